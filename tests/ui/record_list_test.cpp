// The list as the place to look for a sound: the filter, sorting by any
// column, several rows selected, the place beside the main window and what
// is remembered of it.
#include "ui/record_list.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <memory>

#include "store/library.h"
#include "store/text.h"
#include "ui/commands.h"
#include "ui/control_tables.h"
#include "ui/platform.h"
#include "ui/waveform.h"
#include "window_driver.h"

using namespace sbx;
using namespace sbx::ui;
using namespace sbx::ui::testing;

class RecordListTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WindowDriver> driver_;

  WindowDriver& driver() { return *driver_; }
  MainWindow& window() { return driver_->window(); }
  LibraryState& library() { return driver_->engine().library; }

  struct Sample {
    const char* file;
    WaveSpec spec;
    const char* description;
    const char* key_words;
  };

  // Descriptions whose numbers sort naturally only when read as numbers,
  // and sizes whose texts sort otherwise than their numbers.
  void clips() {
    QVERIFY(driver().new_library(QStringLiteral("CLIPS.SBX")));
    const Sample samples[] = {
        {"ZED.WAV", {1, 8, 11025, 9000}, "clip10 major chord", "piano"},
        {"ALPHA.WAV", {2, 16, 44100, 700}, "clip2 sundown", "guitar pad"},
        {"clip1.wav", {1, 8, 22050, 12000}, "clip1 birds", "morning"},
        {"MID.WAV", {2, 8, 8000, 400}, "hi hat 96", "drum"},
        {"ODD.WAV", {1, 16, 96000, 30000}, "high rate chord", "test"},
    };
    for (const Sample& s : samples) {
      QVERIFY(driver().add_record(QString::fromLatin1(s.file), s.spec, QString::fromLatin1(s.description),
                                  QString::fromLatin1(s.key_words)));
    }
    select_position(library(), 0);
    window().run_command(command::kRefresh);
  }

  RecordList* open_list() {
    window().run_command(command::kRecordList);
    drain();
    RecordList* list = window().record_list();
    if (list == nullptr || !list->isVisible()) return nullptr;
    if (!QTest::qWaitForWindowExposed(list)) return nullptr;
    return list;
  }

  static QStringList shown(const RecordList& list, int column) {
    QStringList texts;
    for (int row = 0; row < list.rows()->topLevelItemCount(); ++row) {
      const QTreeWidgetItem* item = list.rows()->topLevelItem(row);
      if (!item->isHidden()) texts << item->text(column);
    }
    return texts;
  }

  // The descriptions of the matches a plain reading of the rule keeps:
  // every word somewhere in the description, key words or file name.
  static QString latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  }

  QStringList plainly_filtered(const QString& filter) {
    QStringList kept;
    const QStringList words = filter.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (int position = 0; position < library().match_count; ++position) {
      const RecordHeader& r = library().slot(library().match_list[static_cast<std::size_t>(position)]);
      const QString all = (latin1(r.description()) + u'\n' + latin1(r.key_words()) + u'\n' +
                           QString::fromStdString(name_to_utf8(r.file_name())))
                              .toLower();
      bool every = true;
      for (const QString& word : words) {
        // Within one of the three texts, never across them.
        bool found = false;
        for (const QString& part : all.split(u'\n')) found = found || part.contains(word);
        every = every && found;
      }
      if (every) kept << latin1(r.description());
    }
    return kept;
  }

  static void click_header(const RecordList& list, int column) {
    QHeaderView* header = list.rows()->header();
    const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                    header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
  }

  static void click_row(const RecordList& list, int row, Qt::KeyboardModifiers keys = {}) {
    QTreeWidget* rows = list.rows();
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, keys,
                      rows->visualItemRect(rows->topLevelItem(row)).center());
    drain();
  }

 private slots:
  void init() { driver_ = std::make_unique<WindowDriver>(); }
  void cleanup() { driver_.reset(); }

  void natural_order_of_texts() {
    struct Case {
      const char* a;
      const char* b;
      int order;
    };
    const Case cases[] = {
        {"CLIP2", "CLIP10", -1}, {"clip10", "CLIP9", 1},           {"CLIP02", "CLIP2", -1}, {"A", "b", -1},
        {"CLIP", "CLIP1", -1},   {"9 LIVES", "10 A", -1},          {"X2Y10", "X2Y9", 1},    {"", "A", -1},
        {"SAME", "SAME", 0},     {"12345678901234567890", "9", 1},
    };
    for (const Case& c : cases) {
      const int got = natural_compare(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
      const int back = natural_compare(QString::fromLatin1(c.b), QString::fromLatin1(c.a));
      QVERIFY2((got > 0) - (got < 0) == c.order, c.a);
      QVERIFY2((back > 0) - (back < 0) == -c.order, c.b);
    }
  }

  // Typed words narrow the rows to what a plain reading of the rule keeps;
  // the panel's count and Next follow the criteria alone.
  void the_filter_narrows_the_rows() {
    clips();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    QCOMPARE(QApplication::focusWidget(), list->filter());
    QCOMPARE(list->filter()->accessibleName(), QStringLiteral("Filter"));
    for (const char* filter : {"chord", "own", "CHORD high", "hi96", "hi 96", "clip1", "piano chord", "wav",
                               "zed", "  ", "nothing", "sundown guitar", "ird orn"}) {
      list->filter()->clear();
      QTest::keyClicks(list->filter(), QString::fromLatin1(filter));
      drain();
      QCOMPARE(shown(*list, kDescriptionColumn), plainly_filtered(QString::fromLatin1(filter)));
      QCOMPARE(driver().field(display::kMatches), QStringLiteral("1 of 5"));
    }
    QCOMPARE(plainly_filtered(QStringLiteral("chord")).size(), 2);
    // Down moves into the rows, onto the first one shown; the rows make it
    // current, and Next still walks the whole match list.
    list->filter()->clear();
    QTest::keyClicks(list->filter(), QStringLiteral("chord"));
    QTest::keyClick(list->filter(), Qt::Key_Down);
    drain();
    QCOMPARE(QApplication::focusWidget(), list->rows());
    QTest::keyClick(list->rows(), Qt::Key_Down);
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("HIGH RATE CHORD"));
    QCOMPARE(driver().field(display::kMatches), QStringLiteral("5 of 5"));
    // Ctrl+F from the rows goes back to the filter.
    QTest::keyClick(list->rows(), Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), list->filter());
    QCOMPARE(list->filter()->selectedText(), QStringLiteral("chord"));
    // A refresh keeps the filter.
    window().run_command(command::kRefresh);
    QCOMPARE(shown(*list, kDescriptionColumn), plainly_filtered(QStringLiteral("chord")));
  }

  // Each column sorts on a click of its header, the other way on a second;
  // numbers in texts by value, sizes, rates and lengths as numbers. Next
  // keeps the description order.
  void every_column_sorts() {
    clips();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    QCOMPARE(
        shown(*list, kDescriptionColumn),
        (QStringList{"CLIP1 BIRDS", "CLIP10 MAJOR CHORD", "CLIP2 SUNDOWN", "HI HAT 96", "HIGH RATE CHORD"}));
    struct Expected {
      int column;
      QStringList ascending;  // of the column's texts
    };
    const Expected table[] = {
        {kDescriptionColumn,
         {"CLIP1 BIRDS", "CLIP2 SUNDOWN", "CLIP10 MAJOR CHORD", "HI HAT 96", "HIGH RATE CHORD"}},
        {kKeyWordsColumn, {"DRUM", "GUITAR PAD", "MORNING", "PIANO", "TEST"}},
        {kFileColumn, {"ALPHA.WAV", "clip1.wav", "MID.WAV", "ODD.WAV", "ZED.WAV"}},
        {kSizeColumn, {"444 bytes", "744 bytes", "9044 bytes", "12044 bytes", "30044 bytes"}},
        {kChannelsColumn, {"mono", "mono", "mono", "stereo", "stereo"}},
        {kBitsColumn, {"8", "8", "8", "16", "16"}},
        {kRateColumn, {"8.000 kHz", "11.025 kHz", "22.050 kHz", "44.100 kHz", "96.000 kHz"}},
        {kLengthColumn, {"0.0 seconds", "0.0 seconds", "0.2 seconds", "0.5 seconds", "0.8 seconds"}},
    };
    for (const Expected& e : table) {
      click_header(*list, e.column);
      QCOMPARE(shown(*list, e.column), e.ascending);
      click_header(*list, e.column);
      QStringList descending = e.ascending;
      std::reverse(descending.begin(), descending.end());
      QCOMPARE(shown(*list, e.column), descending);
    }
    // Compressed sizes as numbers, whatever their texts.
    click_header(*list, kCompressedColumn);
    std::vector<long> sizes;
    for (const QString& text : shown(*list, kCompressedColumn))
      sizes.push_back(text.section(' ', 0, 0).toLong());
    QVERIFY(std::is_sorted(sizes.begin(), sizes.end()));
    // A sorted list follows changes in its order; Next keeps the index's.
    click_header(*list, kSizeColumn);
    window().run_command(command::kRefresh);
    QCOMPARE(shown(*list, kSizeColumn),
             (QStringList{"444 bytes", "744 bytes", "9044 bytes", "12044 bytes", "30044 bytes"}));
    select_position(library(), 0);
    window().run_command(command::kRefresh);
    window().activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), &window());
    QTest::keyClick(&window(), Qt::Key_N);
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("CLIP10 MAJOR CHORD"));
    QCOMPARE(list->rows()->currentItem()->text(kDescriptionColumn), QStringLiteral("CLIP10 MAJOR CHORD"));
  }

  // Ctrl and Shift add rows to the selection, Ctrl+A takes them all; the row
  // clicked last is the current record.
  void several_rows_are_selected() {
    clips();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    click_row(*list, 1);
    click_row(*list, 3, Qt::ControlModifier);
    QCOMPARE(list->selected_offsets().size(), std::size_t{2});
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("HI HAT 96"));
    // A refresh keeps them.
    window().run_command(command::kRefresh);
    QCOMPARE(list->selected_offsets().size(), std::size_t{2});
    click_row(*list, 0);
    click_row(*list, 2, Qt::ShiftModifier);
    QCOMPARE(list->selected_offsets().size(), std::size_t{3});
    list->rows()->setFocus();
    QTest::keyClick(list->rows(), Qt::Key_A, Qt::ControlModifier);
    drain();
    QCOMPARE(list->selected_offsets().size(), std::size_t{5});
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("CLIP2 SUNDOWN"));
    // The current record moved from the main window: that row alone.
    window().activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), &window());
    QTest::keyClick(&window(), Qt::Key_N);
    drain();
    QCOMPARE(list->selected_offsets().size(), std::size_t{1});
  }

  // Record > Extract record with several rows selected, and the rows'
  // context menu: each record into the chosen folder, under its stored name,
  // byte for byte the file it was made from; files there already are
  // replaced only when the person says so.
  void extract_selected_writes_each_record() {
    clips();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    click_row(*list, 0);
    click_row(*list, 2, Qt::ControlModifier);
    click_row(*list, 4, Qt::ControlModifier);
    const QString folder = driver().file(QStringLiteral("out"));
    QVERIFY(QDir().mkdir(folder));
    driver().answers().files.push_back(folder);
    QVERIFY(driver().choose(command::kExtractRecord));
    QCOMPARE(driver().answers().choosers.back().kind, kChooseFolder);
    const QStringList written = QDir(folder).entryList(QDir::Files, QDir::Name);
    QCOMPARE(written, (QStringList{"ALPHA.WAV", "ODD.WAV", "clip1.wav"}));
    for (const QString& name : written) {
      QCOMPARE(read_file(folder + u'/' + name), read_file(driver().file(name)));
    }
    QVERIFY(driver().answers().boxes.empty());

    // Again, from the context menu: asked, No, and nothing replaced.
    write_file(folder + QStringLiteral("/ODD.WAV"), "mine");
    driver().answers().files.push_back(folder);
    driver().answers().box_answers.push_back(BoxAnswer::no);
    list->extract_selected_action()->trigger();
    drain();
    QCOMPARE(driver().answers().boxes.size(), std::size_t{1});
    QCOMPARE(read_file(folder + QStringLiteral("/ODD.WAV")), QByteArray("mine"));
    // Yes: replaced.
    driver().answers().files.push_back(folder);
    driver().answers().box_answers.push_back(BoxAnswer::yes);
    list->extract_selected_action()->trigger();
    drain();
    QCOMPARE(read_file(folder + QStringLiteral("/ODD.WAV")),
             read_file(driver().file(QStringLiteral("ODD.WAV"))));
  }

  // Rows dragged out arrive as .WAV files under their stored names, byte for
  // byte the files they were made from, in a folder of the program's own
  // that goes when it ends; dropped back on the main window they are
  // ignored, not added again.
  void rows_dragged_out_arrive_as_their_files() {
    clips();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    click_row(*list, 1);
    click_row(*list, 3, Qt::ControlModifier);
    const std::unique_ptr<QMimeData> carried(window().drag_data(list->selected_offsets()));
    QVERIFY(carried != nullptr);
    const QList<QUrl> urls = carried->urls();
    QCOMPARE(urls.size(), 2);
    QStringList names;
    for (const QUrl& url : urls) {
      const QFileInfo file(url.toLocalFile());
      names << file.fileName();
      QCOMPARE(read_file(file.absoluteFilePath()), read_file(driver().file(file.fileName())));
      QVERIFY(!file.absoluteFilePath().startsWith(driver().file({})));
    }
    QCOMPARE(names, (QStringList{"ZED.WAV", "MID.WAV"}));
    const int before = library().live_count;
    QVERIFY(!drag_enter(window(), urls));
    QVERIFY(!drop(window(), urls));
    drain();
    QCOMPARE(library().live_count, before);
    QVERIFY(window().waveform()->notice().isEmpty());
    // A second drag of the same record: files of their own.
    const std::unique_ptr<QMimeData> again(window().drag_data({library().current.offset()}));
    QVERIFY(again != nullptr);
    QVERIFY(again->urls().front() != urls.back());
    QCOMPARE(read_file(again->urls().front().toLocalFile()),
             read_file(driver().file(QStringLiteral("MID.WAV"))));
    // Gone with the program.
    const QString folder = QFileInfo(urls.front().toLocalFile()).absolutePath();
    driver_.reset();
    QVERIFY(!QFileInfo::exists(folder));
  }

  // The current record dragged from the waveform strip, with the mouse,
  // arrives as its .WAV file under its stored name, byte for byte what
  // Extract record writes.
  void the_strip_dragged_out_carries_the_current_record() {
    clips();
    select_position(library(), 4);
    window().run_command(command::kRefresh);
    QCOMPARE(driver().field(display::kFileName), QStringLiteral("ODD.WAV"));
    driver().answers().files.push_back(driver().file(QStringLiteral("OUT.WAV")));
    QVERIFY(driver().choose(command::kExtractRecord));
    const QByteArray extracted = read_file(driver().file(QStringLiteral("OUT.WAV")));
    QVERIFY(!extracted.isEmpty());

    WaveformStrip* strip = window().waveform();
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    // What the drag carries is read once it has started; a platform whose
    // drag runs a loop of its own has that loop called off.
    QList<QUrl> carried;
    bool dragged = false;
    bool moved = false;
    QTimer::singleShot(0, strip, [&] {
      if (auto* drag = strip->findChild<QDrag*>(); drag != nullptr && drag->mimeData() != nullptr) {
        dragged = true;
        carried = drag->mimeData()->urls();
      }
      if (!moved) QDrag::cancel();
    });
    const QPoint from(strip->width() / 4, strip->height() / 2);
    const QPoint to = from + QPoint(QApplication::startDragDistance() + 10, 0);
    QTest::mousePress(strip, Qt::LeftButton, {}, from);
    QTest::mouseMove(strip, to);
    moved = true;
    QTest::mouseRelease(strip, Qt::LeftButton, {}, to);
    QTRY_VERIFY(dragged);
    QCOMPARE(carried.size(), 1);
    const QFileInfo file(carried.front().toLocalFile());
    QCOMPARE(file.fileName(), QStringLiteral("ODD.WAV"));
    QVERIFY(!file.absoluteFilePath().startsWith(driver().file({})));
    QCOMPARE(read_file(file.absoluteFilePath()), extracted);
  }

  // Add record's chooser takes several files: the edit dialog for each in
  // turn, then one import of them all; a file that is not there refuses the
  // choice with the chooser's box and adds nothing.
  void add_record_takes_several_files() {
    QVERIFY(driver().new_library(QStringLiteral("SEVERAL.SBX")));
    write_file(driver().file(QStringLiteral("ONE.WAV")), make_wave({1, 8, 11025, 3000}));
    write_file(driver().file(QStringLiteral("TWO.WAV")), make_wave({2, 16, 22050, 5000}));
    driver().answers().files.push_back(driver().file(QStringLiteral("ONE.WAV")) + u'\n' +
                                       driver().file(QStringLiteral("MISSING.WAV")));
    QVERIFY(driver().choose(command::kAddRecord));
    QVERIFY(driver().answers().choosers.back().several);
    QCOMPARE(driver().answers().boxes.size(), std::size_t{1});
    QCOMPARE(library().live_count, 0);

    driver().answers().files.push_back(driver().file(QStringLiteral("ONE.WAV")) + u'\n' +
                                       driver().file(QStringLiteral("TWO.WAV")));
    driver().answers().dialog_steps.push_back(type_record(QStringLiteral("first"), QStringLiteral("a")));
    driver().answers().dialog_steps.push_back(type_record(QStringLiteral("second"), QStringLiteral("b")));
    const std::size_t status_before = driver().answers().status.size();
    QVERIFY(driver().choose(command::kAddRecord));
    QCOMPARE(library().live_count, 2);
    QCOMPARE(std::count(driver().answers().dialogs.begin(), driver().answers().dialogs.end(),
                        QStringLiteral("RECORD_EDIT")),
             2);
    // One status box for the import of both.
    QCOMPARE(std::count_if(driver().answers().status.begin() + static_cast<std::ptrdiff_t>(status_before),
                           driver().answers().status.end(),
                           [](const StatusEvent& e) { return e.kind == StatusEvent::Kind::shown; }),
             1);
    QCOMPARE(driver().field(display::kRecordCount), QStringLiteral("(2 records)"));
  }

  // The place, worked out: beside the owner where there is room, never over
  // its panel, on screens of several sizes.
  void placement_on_screens_of_several_sizes() {
    const QSize window(600, 430);  // the main window's frame
    const int strip_top = 325;     // the strip's top, below the owner's top
    const int strip_left = 10;
    const QSize list(790, 430);
    struct Case {
      const char* name;
      QRect room;
      QPoint owner;
      QRect expected;
    };
    const Case cases[] = {
        {"right, wide screen", {0, 0, 1920, 1080}, {0, 0}, {608, 0, 790, 430}},
        {"right, lowered to fit", {0, 0, 1920, 1080}, {100, 800}, {708, 650, 790, 430}},
        {"left where the right is short", {0, 0, 1920, 1080}, {1300, 100}, {502, 100, 790, 430}},
        {"above on a tall narrow screen", {0, 0, 1280, 1024}, {641, 440}, {490, 2, 790, 430}},
        {"below", {0, 0, 1280, 1024}, {300, 20}, {300, 458, 790, 430}},
        {"right on a second screen", {1920, 0, 1920, 1080}, {1920, 0}, {2528, 0, 790, 430}},
        {"over the strip at most, 1280 x 800", {0, 0, 1280, 800}, {400, 200}, {410, 525, 790, 275}},
        {"above where there is more room", {0, 0, 1280, 800}, {400, 360}, {410, 0, 790, 352}},
        {"narrow screen: from the strip's edge", {0, 0, 700, 500}, {0, 0}, {10, 325, 690, 175}},
    };
    for (const Case& c : cases) {
      const QRect owner(c.owner, window);
      const QRect got =
          place_for_list(owner, owner.top() + strip_top, owner.left() + strip_left, list, c.room);
      QVERIFY2(got == c.expected, qPrintable(QStringLiteral("%1: %2,%3 %4x%5")
                                                 .arg(QString::fromLatin1(c.name))
                                                 .arg(got.x())
                                                 .arg(got.y())
                                                 .arg(got.width())
                                                 .arg(got.height())));
      QVERIFY2(c.room.contains(got), c.name);
      // Never over the panel: whatever it covers of the owner lies at or
      // below the strip's top.
      const QRect over = got.intersected(owner);
      QVERIFY2(over.isEmpty() || over.top() >= owner.top() + strip_top, c.name);
    }
  }

  // Through the real window: wide enough for every column, off the panel.
  void the_list_opens_beside_the_window_showing_every_column() {
    clips();
    const QRect room = window().screen()->availableGeometry();
    for (const QPoint& at : {QPoint(0, 0), QPoint(room.width() - 620, 0), QPoint(100, 150)}) {
      if (window().record_list() != nullptr) window().record_list()->close();
      QFile::remove(QStringLiteral("%1/sonabox/sonabox.conf").arg(qEnvironmentVariable("XDG_CONFIG_HOME")));
      window().move(at);
      drain();
      RecordList* list = open_list();
      QVERIFY(list != nullptr);
      const QRect place = list->frameGeometry();
      QVERIFY(room.contains(place));
      // Every column shows, where the screen is wide enough for them.
      QVERIFY(list->width() <= list->full_width());
      if (list->full_width() + 20 <= room.width()) QCOMPARE(list->width(), list->full_width());
      const QRect panel(
          window().frameGeometry().topLeft(),
          QPoint(window().frameGeometry().right(), window().waveform()->mapToGlobal(QPoint()).y() - 1));
      QVERIFY(!place.intersects(panel));
    }
  }

  // Closed and opened again, and at the next start: where it was left,
  // with the columns as wide as they were.
  void place_and_columns_are_remembered() {
    clips();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    list->move(40, 30);
    list->resize(500, 300);
    list->rows()->header()->resizeSection(kKeyWordsColumn, 123);
    drain();
    const QRect left_at = list->frameGeometry();
    list->close();
    drain();
    list = open_list();
    QVERIFY(list != nullptr);
    QCOMPARE(list->frameGeometry(), left_at);
    QCOMPARE(list->rows()->header()->sectionSize(kKeyWordsColumn), 123);
    list->close();

    MainWindow next(driver().engine());
    next.show();
    next.run_command(command::kRecordList);
    drain();
    QVERIFY(next.record_list() != nullptr);
    QCOMPARE(next.record_list()->frameGeometry(), left_at);
    QCOMPARE(next.record_list()->rows()->header()->sectionSize(kKeyWordsColumn), 123);
  }
};

QTEST_MAIN(RecordListTest)
#include "record_list_test.moc"
