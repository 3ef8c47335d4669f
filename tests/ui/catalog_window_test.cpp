// Find in all libraries and Catalog folders through the real window: the
// results follow every keystroke as a plain filter of the catalog's
// records would, a newer query replaces an older one, a row chosen opens
// its library with that record current, an offline library's rows are
// grayed, a read-only library is played and extracted from the results,
// the folders dialog adds and removes, and a change made in the main
// window shows in the catalog at once.
#include "ui/catalog_window.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "catalog/catalog.h"
#include "catalog/places.h"
#include "ui/catalog_folders_dialog.h"
#include "ui/commands.h"
#include "ui/control_tables.h"
#include "window_driver.h"

using namespace sbx;
using namespace sbx::ui;
using namespace sbx::ui::testing;

namespace {

struct Made {
  QString library;  // its file in the scratch folder
  QString wave;
  QString description;
  QString key_words;
};

}  // namespace

class CatalogWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WindowDriver> driver_;
  std::vector<Made> made_;

  WindowDriver& driver() { return *driver_; }
  MainWindow& window() { return driver_->window(); }
  LibraryState& library() { return driver_->engine().library; }

  QString music() const { return driver_->file(QStringLiteral("music")); }

  // Two libraries in the watched folder music, made through the window,
  // which then has none open.
  void two_libraries() {
    QVERIFY(QDir().mkpath(music()));
    QVERIFY(catalog::save_folders(catalog::folders_file(), {music().toStdString()}));
    const std::vector<Made> records = {
        {QStringLiteral("music/STORMS.SBX"), QStringLiteral("R1.WAV"), QStringLiteral("RAIN ON A ROOF"),
         QStringLiteral("WET")},
        {QStringLiteral("music/STORMS.SBX"), QStringLiteral("D1.WAV"), QStringLiteral("DOWNPOUR"),
         QStringLiteral("RAIN")},
        {QStringLiteral("music/STORMS.SBX"), QStringLiteral("T1.WAV"), QStringLiteral("THUNDER"), QString()},
        {QStringLiteral("music/BIRDS.SBX"), QStringLiteral("S1.WAV"), QStringLiteral("SUNDOWN BIRDS"),
         QStringLiteral("EVENING")},
        {QStringLiteral("music/BIRDS.SBX"), QStringLiteral("O1.WAV"), QStringLiteral("OWL"),
         QStringLiteral("NIGHT")},
    };
    QString open;
    for (const Made& record : records) {
      if (record.library != open) {
        if (library().is_open()) QVERIFY(driver().choose(command::kCloseLibrary));
        QVERIFY(driver().new_library(record.library));
        open = record.library;
      }
      QVERIFY(driver().add_record(record.wave, {1, 8, 11025, 3000 + 500 * made_.size()}, record.description,
                                  record.key_words));
      made_.push_back({driver().file(record.library), record.wave, record.description, record.key_words});
    }
    QVERIFY(driver().choose(command::kCloseLibrary));
  }

  // The catalog window, opened through its menu item, once its first scan
  // has ended.
  CatalogWindow* find_window() {
    if (!driver().choose(command::kFindInAllLibraries)) return nullptr;
    CatalogWindow* found = window().catalog_window();
    if (found == nullptr || !found->isVisible()) return nullptr;
    settle(*found);
    return found;
  }

  // Waits until the scans, the queries and the catalog's updates have all
  // ended and what they left is shown.
  void settle(CatalogWindow& found) {
    for (int round = 0; round < 4; ++round) {
      window().wait_for_catalog();
      found.wait_idle(10000);
      drain();
    }
  }

  // The descriptions a plain filter of the records made gives for text:
  // each word in the description, the key words or the file name, in any
  // case.
  std::set<QString> plain_filter(const QString& text) const {
    std::set<QString> kept;
    const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const Made& record : made_) {
      bool all = true;
      for (const QString& word : words) {
        all = all && (record.description.contains(word, Qt::CaseInsensitive) ||
                      record.key_words.contains(word, Qt::CaseInsensitive) ||
                      record.wave.contains(word, Qt::CaseInsensitive));
      }
      if (all) kept.insert(record.description);
    }
    return kept;
  }

  static std::set<QString> shown(const CatalogWindow& found) {
    std::set<QString> descriptions;
    for (int row = 0; row < found.results()->rowCount(); ++row) {
      descriptions.insert(found.results()->item(row, CatalogWindow::description)->text());
    }
    return descriptions;
  }

  static int row_of(const CatalogWindow& found, const QString& description) {
    for (int row = 0; row < found.results()->rowCount(); ++row) {
      if (found.results()->item(row, CatalogWindow::description)->text() == description) return row;
    }
    return -1;
  }

  void type_into(CatalogWindow& found, const QString& text) {
    found.search_field()->clear();
    settle(found);
    for (const QChar letter : text) {
      QTest::keyClicks(found.search_field(), QString(letter));
      settle(found);
      QCOMPARE(found.shown_text(), found.search_field()->text());
      QCOMPARE(shown(found), plain_filter(found.search_field()->text()));
    }
  }

  void click_row(CatalogWindow& found, int row, bool twice = false) {
    QTableWidget* table = found.results();
    table->setCurrentCell(row, CatalogWindow::description);
    const QPoint at = table->visualItemRect(table->item(row, CatalogWindow::description)).center();
    // A double-click is a click with a second press at once, as the mouse gives it.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    if (twice) QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
    // A click counts once no double-click has followed it.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    drain();
  }

 private slots:
  void init() {
    driver_ = std::make_unique<WindowDriver>();
    // Where the program's own setting and cache go, for this test alone.
    qputenv("XDG_CONFIG_HOME", driver_->file(QStringLiteral("config")).toUtf8());
    qputenv("XDG_CACHE_HOME", driver_->file(QStringLiteral("cache")).toUtf8());
    // As the program shares the library it keeps open.
    driver_->engine().sharing = Sharing::readers_welcome;
    made_.clear();
  }

  void cleanup() {
    driver_.reset();
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CACHE_HOME");
  }

  void typing_narrows_the_results_as_a_plain_filter_would() {
    two_libraries();
    QCOMPARE(window().menu_item(command::kFindInAllLibraries)->shortcut(),
             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    CatalogWindow* found = find_window();
    QVERIFY(found != nullptr);
    QCOMPARE(found->progress_line()->text(), QStringLiteral("2 libraries catalogued."));
    // Every record before a word is typed.
    QCOMPARE(shown(*found), plain_filter(QString()));
    QCOMPARE(found->results()->rowCount(), 5);
    for (const QString& text : {QStringLiteral("rain"), QStringLiteral("dow"), QStringLiteral("r roof"),
                                QStringLiteral("o1.w"), QStringLiteral("xyz")}) {
      type_into(*found, text);
    }
    QCOMPARE(shown(*found), std::set<QString>{});
    QCOMPARE(found->count_line()->text(), QStringLiteral("No matching records found."));
    // The analysis filled the format and the length.
    type_into(*found, QStringLiteral("owl"));
    QCOMPARE(found->results()->item(0, CatalogWindow::format)->text(),
             QStringLiteral("1 ch, 8 bits, 11025 Hz"));
    QCOMPARE(found->results()->item(0, CatalogWindow::length)->text(), QStringLiteral("0:00.5"));
    QCOMPARE(found->results()->item(0, CatalogWindow::library)->text(), made_[4].library);
    // A scan that reads both libraries again says how far it is.
    QStringList lines;
    connect(found, &CatalogWindow::progress_shown, this, [&lines](const QString& line) { lines << line; });
    for (const int library_made : {0, 3}) {
      const std::filesystem::path path = made_[static_cast<std::size_t>(library_made)].library.toStdString();
      std::filesystem::last_write_time(path,
                                       std::filesystem::last_write_time(path) + std::chrono::seconds(5));
    }
    found->start_scan();
    settle(*found);
    QVERIFY2(lines.contains(QStringLiteral("Scanning 1 of 2 libraries…")), qPrintable(lines.join('|')));
    QVERIFY(lines.contains(QStringLiteral("Scanning 2 of 2 libraries…")));
    QCOMPARE(lines.constLast(), QStringLiteral("2 libraries catalogued."));
    QCOMPARE(grouped(2000), QStringLiteral("2,000"));
    QCOMPARE(grouped(1234567), QStringLiteral("1,234,567"));
  }

  void a_newer_query_replaces_an_older_one() {
    two_libraries();
    CatalogWindow* found = find_window();
    QVERIFY(found != nullptr);
    // The query for "r" is held back until the one for "ro" has shown.
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    found->set_query_gate([&](const std::string& text) {
      if (text != "r") return;
      std::unique_lock<std::mutex> lock(mutex);
      released.wait(lock, [&] { return go; });
    });
    QTest::keyClicks(found->search_field(), QStringLiteral("r"));
    QTest::keyClicks(found->search_field(), QStringLiteral("o"));
    QTRY_COMPARE(found->shown_text(), QStringLiteral("ro"));
    QCOMPARE(shown(*found), plain_filter(QStringLiteral("ro")));
    {
      const std::lock_guard<std::mutex> lock(mutex);
      go = true;
    }
    released.notify_all();
    settle(*found);
    // What the older query found, late, is not shown.
    QCOMPARE(found->shown_text(), QStringLiteral("ro"));
    QCOMPARE(shown(*found), plain_filter(QStringLiteral("ro")));
    QVERIFY(plain_filter(QStringLiteral("r")) != plain_filter(QStringLiteral("ro")));
    found->set_query_gate({});
  }

  void a_row_chosen_opens_its_library_with_that_record_current() {
    two_libraries();
    int listened = 0;
    QString heard;
    window().set_listen_handler([&] {
      ++listened;
      heard = QString::fromLatin1(library().current.description());
    });
    // The other library open in the main window: it is closed first.
    answers().files.push_back(made_[0].library);
    QVERIFY(driver().choose(command::kOpenLibrary));
    CatalogWindow* found = find_window();
    QVERIFY(found != nullptr);
    type_into(*found, QStringLiteral("owl"));
    click_row(*found, 0);
    QVERIFY(library().is_open());
    QCOMPARE(QString::fromStdString(library().handle.path()), made_[4].library);
    QCOMPARE(QString::fromLatin1(library().current.description()), QStringLiteral("OWL"));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("OWL"));
    QCOMPARE(listened, 0);
    // Enter on a row of the library that is open plays it.
    type_into(*found, QStringLiteral("sundown"));
    found->results()->setCurrentCell(0, 0);
    QTest::keyClick(found->results(), Qt::Key_Return);
    drain();
    QCOMPARE(listened, 1);
    QCOMPARE(heard, QStringLiteral("SUNDOWN BIRDS"));
    // A double-click, in the other library.
    type_into(*found, QStringLiteral("thunder"));
    click_row(*found, 0, true);
    QCOMPARE(QString::fromStdString(library().handle.path()), made_[2].library);
    QCOMPARE(heard, QStringLiteral("THUNDER"));
    QCOMPARE(answers().boxes.size(), 0U);
  }

  void an_offline_librarys_rows_are_grayed_and_say_so() {
    two_libraries();
    CatalogWindow* found = find_window();
    QVERIFY(found != nullptr);
    QVERIFY(QDir().rename(music(), driver().file(QStringLiteral("unplugged"))));
    found->start_scan();
    settle(*found);
    type_into(*found, QStringLiteral("rain"));
    QCOMPARE(found->results()->rowCount(), 2);
    const QColor grayed = found->palette().color(QPalette::Disabled, QPalette::Text);
    QCOMPARE(found->results()->item(0, CatalogWindow::description)->foreground().color(), grayed);
    QVERIFY(found->results()->item(0, CatalogWindow::library)->toolTip().contains(QStringLiteral("Offline")));
    click_row(*found, 0);
    QCOMPARE(answers().boxes.size(), 1U);
    QVERIFY(answers().boxes[0].text.contains(QStringLiteral("offline")));
    QVERIFY(!library().is_open());
  }

  void a_read_only_library_is_played_and_extracted_from_the_results() {
    two_libraries();
    QVERIFY(QFile::setPermissions(made_[3].library, QFile::ReadOwner | QFile::ReadUser));
    CatalogWindow* found = find_window();
    QVERIFY(found != nullptr);
    QByteArray played;
    QString played_path;
    window().set_player([&](QWidget*, const std::string& path) {
      played_path = QString::fromStdString(path);
      played = read_file(played_path);
    });
    type_into(*found, QStringLiteral("sundown"));
    // Chosen: the main window says it is read-only, as Open library does.
    click_row(*found, 0);
    QCOMPARE(answers().boxes.size(), 1U);
    QVERIFY(answers().boxes[0].text.contains(QStringLiteral("read-only")));
    QVERIFY(!library().is_open());
    // Played from here: the listening copy is the record's .WAV file, gone after.
    click_row(*found, 0, true);
    QCOMPARE(played, read_file(driver().file(made_[3].wave)));
    QVERIFY(!QFile::exists(played_path));
    // Extracted from here.
    found->results()->setCurrentCell(0, 0);
    answers().files.push_back(driver().file(QStringLiteral("OUT.WAV")));
    QTest::mouseClick(found->extract_button(), Qt::LeftButton);
    QCOMPARE(read_file(driver().file(QStringLiteral("OUT.WAV"))), read_file(driver().file(made_[3].wave)));
    QCOMPARE(answers().boxes.size(), 1U);
    QVERIFY(!library().is_open());
  }

  void the_folders_dialog_adds_and_removes_watched_folders() {
    // Before any folder is watched the window says where to start.
    QVERIFY(driver().choose(command::kFindInAllLibraries));
    settle(*window().catalog_window());
    QCOMPARE(window().catalog_window()->results()->rowCount(), 0);
    QVERIFY(
        window().catalog_window()->count_line()->text().contains(QStringLiteral("File > Catalog folders")));
    QVERIFY(driver().choose(command::kCatalogFolders));
    CatalogFoldersDialog* folders = window().catalog_folders();
    QVERIFY(folders != nullptr && folders->isVisible());
    QCOMPARE(folders->list()->count(), 0);
    QVERIFY(!folders->scan_button()->isEnabled());
    QVERIFY(QDir().mkpath(driver().file(QStringLiteral("one"))));
    QVERIFY(QDir().mkpath(driver().file(QStringLiteral("two/deeper"))));
    write_file(driver().file(QStringLiteral("plain.txt")), "x");
    // A file is no folder: refused with a box, and nothing added.
    answers().files = {QStringLiteral("plain.txt")};
    QTest::mouseClick(folders->add_button(), Qt::LeftButton);
    QCOMPARE(answers().boxes.size(), 1U);
    QCOMPARE(answers().choosers.back().kind, kChooseFolder);
    QCOMPARE(folders->list()->count(), 0);
    answers().files = {QStringLiteral("one")};
    QTest::mouseClick(folders->add_button(), Qt::LeftButton);
    answers().files = {QStringLiteral("two/deeper/..")};
    QTest::mouseClick(folders->add_button(), Qt::LeftButton);
    const std::vector<std::string> both = {driver().file(QStringLiteral("one")).toStdString(),
                                           driver().file(QStringLiteral("two")).toStdString()};
    QCOMPARE(catalog::load_folders(catalog::folders_file()), both);
    QCOMPARE(folders->list()->count(), 2);
    // A folder watched already is not added twice; Cancel adds nothing.
    answers().files = {QStringLiteral("one"), QString()};
    QTest::mouseClick(folders->add_button(), Qt::LeftButton);
    QTest::mouseClick(folders->add_button(), Qt::LeftButton);
    QCOMPARE(catalog::load_folders(catalog::folders_file()), both);
    folders->list()->setCurrentRow(0);
    QTest::mouseClick(folders->remove_button(), Qt::LeftButton);
    QCOMPARE(catalog::load_folders(catalog::folders_file()), std::vector<std::string>{both[1]});
    QCOMPARE(folders->list()->count(), 1);
    QCOMPARE(folders->list()->item(0)->text(), driver().file(QStringLiteral("two")));
    // Scan now: the catalog window scans in the background.
    QVERIFY(folders->scan_button()->isEnabled());
    QTest::mouseClick(folders->scan_button(), Qt::LeftButton);
    CatalogWindow* found = window().catalog_window();
    QVERIFY(found != nullptr && found->isVisible());
    settle(*found);
    QCOMPARE(found->progress_line()->text(), QStringLiteral("0 libraries catalogued."));
  }

  void a_change_in_the_main_window_shows_in_the_catalog() {
    two_libraries();
    CatalogWindow* found = find_window();
    QVERIFY(found != nullptr);
    answers().files.push_back(made_[0].library);
    QVERIFY(driver().choose(command::kOpenLibrary));
    // Added.
    QVERIFY(driver().add_record(QStringLiteral("H1.WAV"), {2, 16, 22050, 8820}, QStringLiteral("HAIL"),
                                QStringLiteral("ICE")));
    made_.push_back(
        {made_[0].library, QStringLiteral("H1.WAV"), QStringLiteral("HAIL"), QStringLiteral("ICE")});
    type_into(*found, QStringLiteral("hail"));
    QCOMPARE(shown(*found), std::set<QString>{QStringLiteral("HAIL")});
    // Edited: the record current after the add is HAIL.
    QCOMPARE(QString::fromLatin1(library().current.description()), QStringLiteral("HAIL"));
    answers().dialog_steps.push_back(type_record(QStringLiteral("HAIL STONES"), QStringLiteral("ICE")));
    QVERIFY(driver().choose(command::kEditRecord));
    settle(*found);
    QCOMPARE(shown(*found), std::set<QString>{QStringLiteral("HAIL STONES")});
    // Deleted.
    answers().box_answers.push_back(BoxAnswer::yes);
    QVERIFY(driver().choose(command::kDeleteRecord));
    settle(*found);
    QCOMPARE(shown(*found), std::set<QString>{});
    // Recalled.
    QVERIFY(driver().choose(command::kRecallRecords));
    settle(*found);
    QCOMPARE(shown(*found), std::set<QString>{QStringLiteral("HAIL STONES")});
    // Packed after the first record's delete: the others move up, and the
    // catalog knows them where they now are.
    auto thunder = [&] {
      for (int i = 0; i < library().loaded_count; ++i) {
        if (QString::fromLatin1(library().slot(i).description()) == QStringLiteral("THUNDER")) {
          return library().slot(i).offset();
        }
      }
      return std::int32_t{-1};
    };
    const std::int32_t before = thunder();
    select_position(library(), 2);  // RAIN ON A ROOF, in description order
    window().run_command(command::kRefresh);
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("RAIN ON A ROOF"));
    answers().box_answers.push_back(BoxAnswer::yes);
    QVERIFY(driver().choose(command::kDeleteRecord));
    QVERIFY(driver().choose(command::kPackRecords));
    const std::int32_t after = thunder();
    QVERIFY(after < before);
    found->search_field()->setText(QStringLiteral("thunder"));
    // The results follow the catalog's update as it ends.
    settle(*found);
    QCOMPARE(found->shown().size(), 1U);
    QCOMPARE(found->shown()[0].offset, std::int64_t{after});
    QVERIFY(driver().choose(command::kCloseLibrary));
    const std::size_t boxes = answers().boxes.size();
    click_row(*found, 0);
    QCOMPARE(QString::fromLatin1(library().current.description()), QStringLiteral("THUNDER"));
    QCOMPARE(answers().boxes.size(), boxes);
    // A new library in the watched folder is catalogued at once, empty.
    QVERIFY(driver().choose(command::kCloseLibrary));
    QVERIFY(driver().new_library(QStringLiteral("music/NEW.SBX")));
    window().wait_for_catalog();
    bool listed = false;
    catalog::Catalog catalog = catalog::Catalog::open(catalog::catalog_file());
    for (const catalog::LibraryRow& row : catalog.libraries()) {
      listed = listed || row.path == driver().file(QStringLiteral("music/NEW.SBX")).toStdString();
    }
    QVERIFY(listed);
  }

 private:
  Answers& answers() { return driver_->answers(); }
};

QTEST_MAIN(CatalogWindowTest)
#include "catalog_window_test.moc"
