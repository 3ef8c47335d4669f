// Browsing beyond Next and Previous: the list of records to pick from, and
// the panel's tooltips for texts its fields cut off.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <cstring>
#include <memory>
#include <optional>

#include "resources/dialog_templates.h"
#include "store/library.h"
#include "store/record_text.h"
#include "transfer/envelope.h"
#include "ui/commands.h"
#include "ui/control_tables.h"
#include "ui/record_list.h"
#include "ui/template_dialog.h"
#include "ui/waveform.h"
#include "window_driver.h"

using namespace sbx;
using namespace sbx::ui;
using namespace sbx::ui::testing;
namespace id = sbx::resources::dialog_id;

class BrowsingTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WindowDriver> driver_;
  std::vector<QString> heard_;  // the current description at each Listen

  WindowDriver& driver() { return *driver_; }
  MainWindow& window() { return driver_->window(); }
  LibraryState& library() { return driver_->engine().library; }

  // Records "APPLE", "BIRD", "BIRD SONG" and "CAT", in browsing order, of
  // which BIRD and BIRD SONG are mono; the first is current.
  void four_records() {
    QVERIFY(driver().new_library(QStringLiteral("FOUR.SBX")));
    QVERIFY(driver().add_record(QStringLiteral("C.WAV"), {2, 16, 44100, 8000}, QStringLiteral("cat"),
                                QStringLiteral("purr")));
    QVERIFY(driver().add_record(QStringLiteral("BS.WAV"), {1, 8, 22050, 6000}, QStringLiteral("bird song"),
                                QStringLiteral("morning")));
    QVERIFY(driver().add_record(QStringLiteral("A.WAV"), {2, 8, 11025, 4000}, QStringLiteral("apple"),
                                QStringLiteral("crunch")));
    QVERIFY(driver().add_record(QStringLiteral("B.WAV"), {1, 8, 11025, 4000}, QStringLiteral("bird"),
                                QStringLiteral("morning")));
    select_position(library(), 0);
    window().run_command(command::kRefresh);
  }

  // Opens the list with the key F and waits until it shows.
  RecordList* open_list() {
    QTest::keyClick(&window(), Qt::Key_F);
    drain();
    RecordList* list = window().record_list();
    if (list == nullptr || !list->isVisible()) return nullptr;
    if (!QTest::qWaitForWindowExposed(list)) return nullptr;
    return list;
  }

  static QStringList descriptions(const RecordList& list) {
    QStringList shown;
    for (int row = 0; row < list.rows()->topLevelItemCount(); ++row) {
      shown << list.rows()->topLevelItem(row)->text(kDescriptionColumn);
    }
    return shown;
  }

  // The rows exactly as the match list has the records, the current one
  // selected.
  void expect_rows_match_the_index(const RecordList& list) {
    QTreeWidget* rows = list.rows();
    QCOMPARE(rows->topLevelItemCount(), static_cast<int>(library().match_count));
    for (int position = 0; position < library().match_count; ++position) {
      const RecordHeader& record = library().slot(library().match_list[static_cast<std::size_t>(position)]);
      QStringList shown;
      for (int column = 0; column < kRecordColumns; ++column) {
        shown << rows->topLevelItem(position)->text(column);
      }
      QCOMPARE(shown, record_row(record));
    }
    if (library().has_current()) {
      QCOMPARE(rows->currentItem(), rows->topLevelItem(library().match_position));
      QCOMPARE(rows->selectedItems(), QList<QTreeWidgetItem*>{rows->currentItem()});
    } else {
      QVERIFY(rows->selectedItems().isEmpty());
    }
  }

  // The keys of the main window act while it is the active window.
  void activate_main_window() {
    window().activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), &window());
  }

  void click_row(const RecordList& list, int row) {
    QTreeWidget* rows = list.rows();
    const QRect place = rows->visualItemRect(rows->topLevelItem(row));
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, place.center());
    drain();
  }

 private slots:
  void init() {
    driver_ = std::make_unique<WindowDriver>();
    heard_.clear();
    window().set_listen_handler([this] {
      heard_.push_back(QString::fromLatin1(library().current.description().data(),
                                           static_cast<qsizetype>(library().current.description().size())));
    });
  }
  void cleanup() { driver_.reset(); }

  // ---- the list of records --------------------------------------------

  // The last item of the Record menu but Details, after a separator, grayed
  // with the rest of the menu while no library is open; the key F does
  // nothing then.
  void find_record_item_and_key() {
    const QList<QAction*> items = window().menu_at(1)->actions();
    QVERIFY(items.size() >= 3);
    QVERIFY(items[items.size() - 3]->isSeparator());
    QCOMPARE(items[items.size() - 2], window().menu_item(command::kRecordList));
    QCOMPARE(items[items.size() - 2]->text(), QStringLiteral("&Find record..."));
    QCOMPARE(items.back(), window().menu_item(command::kRecordDetails));
    QVERIFY(!driver().can_choose(command::kRecordList));
    QTest::keyClick(&window(), Qt::Key_F);
    drain();
    QVERIFY(window().record_list() == nullptr);

    four_records();
    QVERIFY(driver().choose(command::kRecordList));
    QVERIFY(window().record_list() != nullptr);
    QVERIFY(window().record_list()->isVisible());
    QVERIFY(!window().record_list()->isModal());
    QCOMPARE(window().record_list()->windowTitle(), QStringLiteral("Record List"));
    // Beside the main window, as far as the screen leaves room.
    const QRect list = window().record_list()->frameGeometry();
    const QRect room = window().screen()->availableGeometry();
    QVERIFY2(room.contains(list), qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                                 .arg(list.x())
                                                 .arg(list.y())
                                                 .arg(list.width())
                                                 .arg(list.height())
                                                 .arg(room.width())
                                                 .arg(room.height())));
    QVERIFY(list.left() > window().frameGeometry().left());
    if (room.right() - window().frameGeometry().right() >= 400)
      QVERIFY(!list.intersects(window().frameGeometry()));
  }

  void rows_are_the_matches_in_description_order() {
    four_records();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    QCOMPARE(descriptions(*list), (QStringList{"APPLE", "BIRD", "BIRD SONG", "CAT"}));
    expect_rows_match_the_index(*list);
    // The panel's formats, column by column: the row of the current record
    // reads as the panel does.
    select_position(library(), 1);
    window().run_command(command::kRefresh);
    QTreeWidgetItem* bird = list->rows()->topLevelItem(1);
    QStringList row;
    QStringList panel;
    const int fields[] = {display::kDescription, display::kKeyWords,   display::kFileName,
                          display::kSize,        display::kCompressed, display::kChannels,
                          display::kBits,        display::kRate,       display::kLength};
    for (int column = 0; column < kRecordColumns; ++column) {
      row << bird->text(column);
      panel << driver().field(fields[column]);
    }
    QCOMPARE(row, panel);
    QCOMPARE(row, (QStringList{"BIRD", "MORNING", "B.WAV", "4044 bytes", row[4], "mono", "8", "11.025 kHz",
                               "0.4 seconds"}));

    // Under criteria: the mono records only.
    driver().answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      QTest::mouseClick(dialog.control_as<QWidget>(id::kMono), Qt::LeftButton);
      QTest::mouseClick(dialog.control_as<QWidget>(id::kOk), Qt::LeftButton);
    });
    QVERIFY(driver().choose(command::kSetSearchCriteria));
    QCOMPARE(descriptions(*list), (QStringList{"BIRD", "BIRD SONG"}));
    expect_rows_match_the_index(*list);
  }

  // A row picked with the mouse or the arrow keys becomes the current
  // record of the main window, and the panel is refreshed to show it.
  void a_chosen_row_becomes_current() {
    four_records();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    click_row(*list, 2);
    QCOMPARE(library().match_position, 2);
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("BIRD SONG"));
    QCOMPARE(driver().field(display::kMatches), QStringLiteral("3 of 4"));
    QVERIFY(window().panel().button(command::kPrevious)->isEnabled());
    QTest::keyClick(list->rows(), Qt::Key_Down);
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("CAT"));
    QVERIFY(!window().panel().button(command::kNext)->isEnabled());
    // And the other way: Previous in the main window moves the list's row.
    activate_main_window();
    QTest::keyClick(&window(), Qt::Key_P);
    drain();
    expect_rows_match_the_index(*list);
    QCOMPARE(list->rows()->currentItem()->text(kDescriptionColumn), QStringLiteral("BIRD SONG"));
    QVERIFY(heard_.empty());
  }

  void enter_or_a_double_click_plays_the_row() {
    four_records();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    QTest::keyClick(list->rows(), Qt::Key_Down);
    QTest::keyClick(list->rows(), Qt::Key_Return);
    drain();
    QCOMPARE(heard_, std::vector<QString>{QStringLiteral("BIRD")});
    QTreeWidget* rows = list->rows();
    // As a double-click arrives: a click, then the second press.
    const QPoint cat = rows->visualItemRect(rows->topLevelItem(3)).center();
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, cat);
    QTest::mouseDClick(rows->viewport(), Qt::LeftButton, {}, cat);
    drain();
    QCOMPARE(heard_, (std::vector<QString>{"BIRD", "CAT"}));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("CAT"));
  }

  // Typing selects the first row whose description starts with what was
  // typed, in either case, spaces included, also when the current row
  // already matches; a pause starts afresh, and letters that match nothing
  // leave the row where it is.
  void typing_selects_the_first_matching_row() {
    four_records();
    select_position(library(), 1);  // BIRD
    window().run_command(command::kRefresh);
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    QTest::keyClicks(list->rows(), QStringLiteral("bi"));
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("BIRD"));
    QTest::keyClicks(list->rows(), QStringLiteral("rd "));
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("BIRD SONG"));
    QTest::qWait(QApplication::keyboardInputInterval() + 100);
    QTest::keyClicks(list->rows(), QStringLiteral("Ca"));
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("CAT"));
    QTest::keyClicks(list->rows(), QStringLiteral("x"));
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("CAT"));
    expect_rows_match_the_index(*list);
    QVERIFY(heard_.empty());
  }

  // Every change shows in the list at once, and closing the library closes
  // the list.
  void the_list_follows_every_change() {
    four_records();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);

    QVERIFY(driver().add_record(QStringLiteral("D.WAV"), {}, QStringLiteral("dog")));
    QCOMPARE(descriptions(*list), (QStringList{"APPLE", "BIRD", "BIRD SONG", "CAT", "DOG"}));
    expect_rows_match_the_index(*list);  // the new record current

    driver().answers().dialog_steps.push_back(type_record(QStringLiteral("aardvark"), {}));
    QVERIFY(driver().choose(command::kEditRecord));
    QCOMPARE(descriptions(*list), (QStringList{"AARDVARK", "APPLE", "BIRD", "BIRD SONG", "CAT"}));
    expect_rows_match_the_index(*list);

    driver().answers().box_answers.push_back(BoxAnswer::yes);
    QVERIFY(driver().choose(command::kDeleteRecord));
    QCOMPARE(descriptions(*list), (QStringList{"APPLE", "BIRD", "BIRD SONG", "CAT"}));
    expect_rows_match_the_index(*list);

    QVERIFY(driver().choose(command::kRecallRecords));
    QCOMPARE(descriptions(*list), (QStringList{"AARDVARK", "APPLE", "BIRD", "BIRD SONG", "CAT"}));
    expect_rows_match_the_index(*list);

    driver().answers().box_answers.push_back(BoxAnswer::yes);
    QVERIFY(driver().choose(command::kDeleteRecord));  // APPLE, current since the delete before
    QVERIFY(driver().choose(command::kPackRecords));
    QCOMPARE(descriptions(*list), (QStringList{"AARDVARK", "BIRD", "BIRD SONG", "CAT"}));
    expect_rows_match_the_index(*list);

    // Criteria that match nothing: no rows.
    driver().answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      QTest::keyClicks(dialog.control_as<QWidget>(id::kCriteriaKeyWords), QStringLiteral("nothing"));
      QTest::mouseClick(dialog.control_as<QWidget>(id::kOk), Qt::LeftButton);
    });
    QVERIFY(driver().choose(command::kSetSearchCriteria));
    QCOMPARE(list->rows()->topLevelItemCount(), 0);

    QVERIFY(driver().choose(command::kCloseLibrary));
    QVERIFY(!list->isVisible());

    // Opened again on another library, it shows that one's records.
    QVERIFY(driver().new_library(QStringLiteral("OTHER.SBX")));
    driver().engine().criteria.set(0, 0, 0, "");
    QVERIFY(driver().add_record(QStringLiteral("E.WAV"), {}, QStringLiteral("eel")));
    QCOMPARE(open_list(), list);
    QCOMPARE(descriptions(*list), QStringList{"EEL"});
  }

  // Closed on its own, the list leaves the main window as it was, and F
  // brings it back.
  void the_list_closes_on_its_own() {
    four_records();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    list->close();
    QVERIFY(!list->isVisible());
    QVERIFY(library().is_open());
    activate_main_window();
    QTest::keyClick(&window(), Qt::Key_N);
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("BIRD"));
    QVERIFY(!list->isVisible());
    QCOMPARE(open_list(), list);
    expect_rows_match_the_index(*list);
  }

  // ---- the waveform ---------------------------------------------------

  // The envelope the strip should show for a record made from spec.
  static std::optional<Envelope> expected_envelope(const WaveSpec& spec, int columns) {
    const QByteArray bytes = make_wave(spec);
    WaveHeader::Bytes header{};
    std::memcpy(header.data(), bytes.constData(), header.size());
    const auto* samples = reinterpret_cast<const std::uint8_t*>(bytes.constData()) + header.size();
    const auto sample_bytes = static_cast<std::size_t>(bytes.size()) - header.size();
    EnvelopeBuilder builder(WaveHeader(header), static_cast<std::int64_t>(sample_bytes), columns);
    builder.add({samples, sample_bytes});
    return builder.finish();
  }

  void expect_strip_shows(const WaveSpec& spec) {
    WaveformStrip* strip = window().waveform();
    QTRY_VERIFY(!strip->working());
    const std::optional<Envelope> expected = expected_envelope(spec, strip->width());
    QVERIFY(expected.has_value());
    QVERIFY(strip->envelope().has_value());
    QCOMPARE(strip->envelope()->channels, expected->channels);
    QCOMPARE(strip->envelope()->columns, strip->width());
    QCOMPARE(strip->envelope()->low, expected->low);
    QCOMPARE(strip->envelope()->high, expected->high);
  }

  // The strip under the panel shows the current record's waveform, worked
  // out from the library, mono or stereo, 8 or 16 bits, longer or shorter
  // than the strip is wide; it follows the current record and empties when
  // there is none.
  void the_strip_shows_the_current_record() {
    WaveformStrip* strip = window().waveform();
    QVERIFY(strip != nullptr);
    QVERIFY(strip->isVisible());
    QVERIFY(!strip->envelope().has_value());
    // Clear of the panel's fields and buttons, inside the client area.
    QVERIFY(window().client()->rect().contains(strip->geometry()));
    for (const QWidget* control : window().client()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (control != strip && control->isVisible()) {
        QVERIFY2(!control->geometry().intersects(strip->geometry()), qPrintable(control->objectName()));
      }
    }

    four_records();
    expect_strip_shows({2, 8, 11025, 4000});  // APPLE: stereo, 8 bits
    QCOMPARE(strip->envelope()->channels, 2);
    QTest::keyClick(&window(), Qt::Key_N);
    drain();
    expect_strip_shows({1, 8, 11025, 4000});  // BIRD
    QCOMPARE(strip->envelope()->channels, 1);
    QTest::keyClick(&window(), Qt::Key_N);
    QTest::keyClick(&window(), Qt::Key_N);
    drain();
    expect_strip_shows({2, 16, 44100, 8000});  // CAT
    QVERIFY(driver().add_record(QStringLiteral("TINY.WAV"), {1, 16, 8000, 50}, QStringLiteral("tiny")));
    expect_strip_shows({1, 16, 8000, 50});

    QVERIFY(driver().choose(command::kCloseLibrary));
    QVERIFY(!strip->working());
    QVERIFY(!strip->envelope().has_value());
  }

  // ---- tooltips -------------------------------------------------------

  // A text wider than its field shows whole as the field's tooltip; one
  // that fits has none, also after a longer one stood there.
  void cut_texts_show_whole_in_their_tooltip() {
    const QString wide(39, QLatin1Char('W'));
    QVERIFY(driver().new_library(QStringLiteral("WWWWWWWWWWWWWWW.SBX")));
    QVERIFY(driver().add_record(QStringLiteral("SHORT.WAV"), {}, QStringLiteral("b"), QStringLiteral("k")));
    QVERIFY(
        driver().add_record(QStringLiteral("W.WAV"), {}, QStringLiteral("a") + wide.mid(1), wide.toLower()));
    QLabel* description = window().panel().value_field(display::kDescription);
    QLabel* key_words = window().panel().value_field(display::kKeyWords);
    QLabel* file_name = window().panel().value_field(display::kFileName);
    QLabel* title = window().panel().value_field(display::kTitle);
    for (QLabel* field : {description, key_words, title}) {
      QVERIFY2(field->fontMetrics().horizontalAdvance(field->text()) > field->width(),
               qPrintable(field->text()));
      QCOMPARE(field->toolTip(), field->text());
    }
    QCOMPARE(description->toolTip(), QStringLiteral("A") + wide.mid(1));
    QCOMPARE(file_name->text(), QStringLiteral("W.WAV"));
    QCOMPARE(file_name->toolTip(), QString());
    QCOMPARE(window().panel().value_field(display::kMatches)->toolTip(), QString());

    QTest::keyClick(&window(), Qt::Key_N);
    drain();
    QCOMPARE(description->text(), QStringLiteral("B"));
    QCOMPARE(description->toolTip(), QString());
    QCOMPARE(key_words->toolTip(), QString());
    QCOMPARE(title->toolTip(), title->text());

    QVERIFY(driver().choose(command::kCloseLibrary));
    QCOMPARE(title->toolTip(), QString());
  }
};

QTEST_MAIN(BrowsingTest)
#include "browsing_test.moc"
