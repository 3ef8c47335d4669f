// The desktop program driven through its menus, buttons and keys, with the
// seams answering for the person at the screen.
#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTranslator>
#include <QtTest>
#include <cstdlib>
#include <memory>

#include "platform/file.h"
#include "resources/menu_table.h"
#include "store/record_text.h"
#include "transfer/engine.h"
#include "ui/commands.h"
#include "ui/control_tables.h"
#include "ui/single_instance.h"
#include "ui/template_dialog.h"
#include "ui_fixtures.h"

using namespace sbx;
using namespace sbx::ui;
using namespace sbx::ui::testing;
namespace id = sbx::resources::dialog_id;

// Runs a real MainWindow over a real Engine in a scratch folder and checks what the panel, the
// menus, the volume levels and the files hold afterwards. A test queues its replies in Answers
// (file names, box answers, dialog steps), triggers a command, then reads what Answers recorded,
// the panel fields and the bytes on disk. Replies must be queued before the command, because
// choosers, boxes and dialogs are answered while the command is still running. init() builds the
// fixture anew and cleanup() takes it down in reverse order, so no test depends on another's
// library or panel.
Q_DECLARE_METATYPE(sbx::RecordHeader)

namespace {

// expect_box() compares the whole style word with this, so an error box that also carried a button
// set or a default button would fail the check.
constexpr unsigned kStopIcon = 0x10;

// Handling one event may post another, so a single pass can stop short of the last effect of a
// command. Eight rounds let a short chain settle, and the fixed count ends the loop even when
// something keeps posting.
void drain() {
  for (int i = 0; i < 8; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

QLineEdit* edit(TemplateDialog& dialog, int control) { return dialog.control_as<QLineEdit>(control); }

// Sends a press and a release through Qt's event handling instead of calling a slot, so the
// button's own enabled state and focus rules take part as they do for a person.
void click(TemplateDialog& dialog, int control) {
  QTest::mouseClick(dialog.control_as<QPushButton>(control), Qt::LeftButton);
}

// Types text key by key, as a keyboard delivers it, also beyond ASCII.
void retype(QLineEdit* field, const QString& text) {
  // Emptied first, since the key presses below insert at the cursor and would otherwise add to the
  // text the dialog opened with.
  field->clear();
  for (const QChar c : text) {
    // The character travels as the text of the event, with an unknown key code, because QTest's
    // own key functions take ASCII only. Going through the key handler lets the field apply its
    // rules for typed input, such as the capitals and the limit of 39 that
    // typed_fields_take_39_latin1_capitals checks.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(field, &press);
  }
}

// The record edit dialog: types both texts and presses OK.
DialogStep type_record(const QString& description, const QString& key_words) {
  // The step runs later, inside the command that opens the dialog, when the arguments of this call
  // may be gone. The capture by value keeps copies of both texts alive until then.
  return [=](TemplateDialog& dialog) {
    retype(edit(dialog, id::kEditDescription), description);
    retype(edit(dialog, id::kEditKeyWords), key_words);
    click(dialog, id::kOk);
  };
}

// A step that leaves the fields as the dialog opened them and presses one button, for example
// Cancel in add_record_cancelled_or_refused.
DialogStep press(int control) {
  return [=](TemplateDialog& dialog) { click(dialog, control); };
}

// Moves of a volume bar besides its own actions: the thumb dragged to a
// place and let go, or pressed and let go where it is.
constexpr int kDragThumb = 100;
// Both thumb codes lie above the values of QAbstractSlider::SliderAction, so one int column in
// bar_moves_data can hold either a slider action or one of these.
constexpr int kPressThumb = 101;

// Plays one move from bar_moves_data on a bar. The argument thumb is the place to drag to and
// matters for kDragThumb alone; the other moves ignore it.
void move_bar(QScrollBar* bar, int move, int thumb) {
  if (move == kDragThumb || move == kPressThumb) {
    // Between the two setSliderDown() calls the bar counts as held, so the new position arrives as
    // a drag and the release as its end. A plain setValue() would send neither signal and so would
    // not look like a person's move.
    bar->setSliderDown(true);
    if (move == kDragThumb) bar->setSliderPosition(thumb);
    bar->setSliderDown(false);
    return;
  }
  // triggerAction() announces the action before the value changes, which gives a listener the
  // chance to put its own step size in place of the bar's.
  bar->triggerAction(static_cast<QAbstractSlider::SliderAction>(move));
}

// Makes a record header in memory, without a file, so that the refresh tests can give it values
// that make_wave() would not naturally produce. The arguments go in unchecked: a negative size or
// a rate of 0 is allowed and is the point of some rows.
RecordHeader header_with(std::int32_t riff_size, std::int32_t packed, std::int16_t channels,
                         std::int16_t bits, std::int32_t rate, std::int32_t data_size) {
  RecordHeader record;
  WaveHeader wave;
  wave.set_riff_size(riff_size);
  wave.set_channels(channels);
  wave.set_bits_per_sample(bits);
  wave.set_sample_rate(rate);
  wave.set_data_size(data_size);
  record.set_wave(wave);
  record.set_packed_size(packed);
  // 256 is where the first record of a library begins, right behind the library's own 256 bytes;
  // damaged_library_shows_and_extracts_what_exists builds such a file by hand.
  record.set_offset(256);
  return record;
}

}  // namespace

// Qt Test calls the private slots one by one in the order of declaration. A slot whose name ends
// in _data fills the table for the slot of the same name without the ending, and init() and
// cleanup() run around every row of such a table. The functions above the slots section are
// helpers that Qt does not call.
class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // The four owners are declared in the order in which init() fills them. The window holds on to
  // the engine, and the engine may have a library open in this folder, so the later ones must go
  // first.
  std::unique_ptr<ScratchFolder> folder_;
  // Holds both the replies still to be given and the record of what was asked: choosers, boxes,
  // dialogs and status events. Indexes into those records count from the start of the test unless
  // the test clears them.
  std::unique_ptr<Answers> answers_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<MainWindow> window_;
  // Each level word the window hands to its volume callback, oldest first. The low 16 bits are the
  // left side and the high 16 bits the right, as levels_of_every_position shows.
  std::vector<std::uint32_t> volume_levels_;

  // Asks the window anew at each call instead of keeping a pointer, so the helpers still work
  // after shown_texts_go_through_translation has replaced the window.
  Panel& panel() { return window_->panel(); }
  QString field(int display_id) { return panel().value_text(display_id); }
  Answers& answers() { return *answers_; }

  // A menu item that a person could pick: it and its popup are enabled.
  bool can_choose(int command) {
    // Two flags decide: the item's own and that of the popup it sits in. Without a library the
    // whole Record popup is off, so its items cannot be picked whatever their own flags say.
    QAction* item = window_->menu_item(command);
    if (item == nullptr || !item->isEnabled()) return false;
    // Relies on the popup being the parent of its items. An item with any other parent gives null
    // here and counts as one that cannot be chosen.
    auto* popup = qobject_cast<QMenu*>(item->parent());
    return popup != nullptr && popup->menuAction()->isEnabled();
  }
  // Picks a menu item the way a person would and lets the effects settle. The whole command, with
  // its choosers, boxes and dialogs, runs inside trigger(), so their replies must be queued before
  // this call; drain() then lets a posted refresh reach the panel.
  void choose(int command) {
    // Checked first because trigger() on a disabled action does nothing, and the test would go on
    // as if the command had run. The command number is printed to tell which item was off.
    QVERIFY2(can_choose(command), qPrintable(QString::number(command)));
    window_->menu_item(command)->trigger();
    drain();
  }
  // A field that only a refresh writes again.
  void mark_stale() { panel().set_value_text(display::kCriteriaChannels, QStringLiteral("STALE")); }
  // Means something only after mark_stale(), since the field normally reads "all" or a criterion
  // and never the marker. Once it has turned true it stays so until the next mark, so a second
  // command needs its own mark_stale().
  bool refreshed() { return field(display::kCriteriaChannels) != QLatin1String("STALE"); }

  // Needs the library to be closed, because the New item is off while one is open. Afterwards the
  // library is open with no records.
  void new_library(const QString& name) {
    answers().files.push_back(folder_->file(name));
    choose(command::kNewLibrary);
  }
  // Needs an open library. The command asks twice, first the chooser for the wave file and then
  // the edit dialog for the two texts, so both replies are queued before it starts.
  void add_record(const QString& wave_name, const WaveSpec& spec, const QString& description,
                  const QString& key_words = {}) {
    write_file(folder_->file(wave_name), make_wave(spec));
    answers().files.push_back(folder_->file(wave_name));
    answers().dialog_steps.push_back(type_record(description, key_words));
    choose(command::kAddRecord);
  }
  // A library with records "A", "B" and "C" (in browsing order).
  void three_records() {
    new_library(QStringLiteral("THREE.SBX"));
    // Added as C, A, B so that browsing order differs from file order: the matches are sorted by
    // description. The three also differ in channels, bits, rate and key words, so that criteria
    // can tell them apart.
    add_record(QStringLiteral("C.WAV"), {2, 16, 44100, 8000}, QStringLiteral("c"), QStringLiteral("sea"));
    add_record(QStringLiteral("A.WAV"), {1, 8, 11025, 4000}, QStringLiteral("a"), QStringLiteral("bird"));
    add_record(QStringLiteral("B.WAV"), {1, 8, 22050, 6000}, QStringLiteral("b"), QStringLiteral("wind"));
    // Puts the browsing position on "A" whichever record the last addition left current. This
    // changes the library alone, so the refresh below is needed to bring the panel into step.
    select_position(engine_->library, 0);
    window_->run_command(command::kRefresh);
  }
  // Checks one recorded box as a whole, owner included. The index counts from the start of the
  // test or from the last boxes.clear(), and earlier questions count too: an error after a delete
  // question is at index 1.
  void expect_box(std::size_t index, const QString& text, unsigned style) {
    // Comes before the access below, so that a box that was not shown fails the check instead of
    // reading past the end.
    QVERIFY(answers().boxes.size() > index);
    const MessageBoxRequest& box = answers().boxes[index];
    QCOMPARE(box.text, text);
    QCOMPARE(box.caption, QStringLiteral("Sonabox"));
    QCOMPARE(box.style, style);
    QCOMPARE(box.owner, window_.get());
  }
  // One library at a time: while it is open, New and Open are off and Close and the Record popup
  // are on; without it everything is the other way round.
  void expect_menu_state(bool open) {
    QCOMPARE(window_->menu_at(1)->menuAction()->isEnabled(), open);
    QCOMPARE(window_->menu_item(command::kNewLibrary)->isEnabled(), !open);
    QCOMPARE(window_->menu_item(command::kOpenLibrary)->isEnabled(), !open);
    QCOMPARE(window_->menu_item(command::kCloseLibrary)->isEnabled(), open);
  }
  // These three items act on the current record, so they follow whether there is one and not
  // whether a library is open. An open library without matches has them off, as
  // set_search_criteria shows.
  void expect_record_items(bool on) {
    for (const int item : {command::kDeleteRecord, command::kEditRecord, command::kExtractRecord}) {
      QCOMPARE(window_->menu_item(item)->isEnabled(), on);
    }
  }
  // The arguments follow the place among the matches. At 1 of 3 they are true, false, true; at 3
  // of 3 false, true, true; with a single match false, false, true; with no match all three are
  // false.
  void expect_buttons(bool next, bool previous, bool listen) {
    QCOMPARE(panel().button(command::kNext)->isEnabled(), next);
    QCOMPARE(panel().button(command::kPrevious)->isEnabled(), previous);
    QCOMPARE(panel().button(command::kListen)->isEnabled(), listen);
  }

 private slots:
  void init() {
    folder_ = std::make_unique<ScratchFolder>();
    answers_ = std::make_unique<Answers>();
    engine_ = std::make_unique<Engine>();
    // Emptied before the window is built, because building it already applies the starting levels,
    // and start_up_state expects exactly that one entry.
    volume_levels_.clear();
    window_ = std::make_unique<MainWindow>(
        *engine_, [this](std::uint32_t levels) { volume_levels_.push_back(levels); });
    window_->show();
    window_->activateWindow();
    // Key presses and hasFocus() depend on the window being active, and activation comes
    // asynchronously from the window system. Going on without this wait would make the keyboard
    // tests a matter of timing.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    // The letter keys N, P and L are handled by the window itself, so it and not one of its
    // buttons must start with the focus.
    window_->setFocus();
  }

  // Runs after a failed test too. The order is the reverse of init(): the window refers to the
  // engine and the engine may still have a library file in the folder.
  void cleanup() {
    window_.reset();
    engine_.reset();
    answers_.reset();
    folder_.reset();
  }

  // ---- start-up -------------------------------------------------------

  void panel_rows_come_from_the_tables() {
    // The child id checked here is the object name, which is separate from the id column of the
    // row: a static's row id says which value it shows, while its object name gives its place in
    // the table.
    const auto expect_row = [](QWidget* widget, const ControlEntry& row, int child_id) {
      QCOMPARE(widget->geometry(), QRect(row.x, row.y, row.width, row.height));
      QCOMPARE(widget->objectName(), QString::number(child_id));
    };
    // Child ids are a base plus the index in the table: 1000 for push buttons, 2000 for the check
    // box, 3000 for scroll bars and 4000 for statics. The second scroll bar, for instance, is
    // "3001". Reordering a table therefore renames its widgets.
    for (std::size_t i = 0; i < kPushButtons.size(); ++i) {
      QPushButton* button = panel().buttons()[i];
      expect_row(button, kPushButtons[i], 1000 + static_cast<int>(i));
      QCOMPARE(button->text(), QString::fromLatin1(kPushButtons[i].text));
      QCOMPARE(button->palette().color(QPalette::Active, QPalette::ButtonText), QColor(Qt::white));
      // No button can be pressed at start-up, since Next, Previous and Listen need a record and no
      // library is open.
      QVERIFY(!button->isEnabled());
    }
    expect_row(panel().lock_box(), kCheckBoxes[0], 2000);
    QCOMPARE(panel().lock_box()->text(), QStringLiteral("Lock"));
    QCOMPARE(panel().lock_box()->palette().color(QPalette::Active, QPalette::WindowText), QColor(255, 0, 0));
    QVERIFY(!panel().lock_box()->isChecked());
    const std::array<QScrollBar*, 2> bars{panel().left_bar(), panel().right_bar()};
    for (std::size_t i = 0; i < bars.size(); ++i) {
      expect_row(bars[i], kScrollBars[i], 3000 + static_cast<int>(i));
      QCOMPARE(bars[i]->orientation(), Qt::Vertical);
      // Position 0 at the top of a vertical bar is the loudest and 100 the quietest, so a smaller
      // value means more volume. Both sides start at 25.
      QCOMPARE(bars[i]->minimum(), 0);
      QCOMPARE(bars[i]->maximum(), 100);
      QCOMPARE(bars[i]->value(), 25);
    }
    for (std::size_t i = 0; i < kStatics.size(); ++i) {
      QLabel* label = panel().statics()[i];
      const ControlEntry& row = kStatics[i];
      expect_row(label, row, 4000 + static_cast<int>(i));
      // The colour tells labels from values: rows with kLabelId carry fixed text in one colour,
      // the others show library data in green. The checks below follow the same split, since only
      // labels have their text in the table.
      const QColor text = row.id == kLabelId ? QColor(15, 247, 253) : QColor(0, 255, 0);
      QCOMPARE(label->palette().color(QPalette::Active, QPalette::WindowText), text);
      QCOMPARE(label->palette().color(QPalette::Window), QColor(Qt::black));
      if (row.id == kLabelId) QCOMPARE(label->text(), QString::fromLatin1(row.text));
      QVERIFY(QFontMetrics(label->font()).height() <= 20);
      // A label's text is known beforehand, so its width can be checked here. Values vary, and the
      // two widest typed ones are measured in typed_texts_fit_their_fields.
      if (row.id == kLabelId)
        QVERIFY(QFontMetrics(label->font()).horizontalAdvance(label->text()) <= row.width);
    }
    QCOMPARE(window_->client()->palette().color(QPalette::Window), QColor(Qt::black));
  }

  // A description or key words of 39 capitals shows whole in the panel's
  // face, even when every capital is the widest.
  void typed_texts_fit_their_fields_data() {
    QTest::addColumn<QString>("text");
    // The 26 letters and 13 more make 39 capitals, the longest text the edit dialog accepts. The
    // other row has the same length but the mix of a real description.
    QTest::newRow("alphabet") << QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLM");
    QTest::newRow("a description") << QStringLiteral("DOG BARKING AT THE POSTMAN, FAR GARDENS");
  }
  void typed_texts_fit_their_fields() {
    QFETCH(QString, text);
    // The widths hold for one particular typeface, so without it the measurement would say nothing
    // about the panel, and the test is skipped rather than failed.
    if (!QFontDatabase::families().contains(QStringLiteral("Liberation Serif")))
      QSKIP("Liberation Serif is not installed (Debian package fonts-liberation2)");
    // Guards the rows themselves: a shorter text added to the table would pass the width check
    // without testing the limit.
    QCOMPARE(text.size(), 39);
    for (const ControlEntry& row : kStatics) {
      if (row.id != display::kDescription && row.id != display::kKeyWords) continue;
      const QFont font = panel().value_field(row.id)->font();
      // QFontInfo gives the family really used for drawing, while QFont gives just the one asked
      // for. Where MS Serif is installed it may be picked instead, so the family is then left
      // unchecked.
      if (!QFontDatabase::families().contains(QStringLiteral("MS Serif")))
        QCOMPARE(QFontInfo(font).family(), QStringLiteral("Liberation Serif"));
      QVERIFY2(QFontMetrics(font).horizontalAdvance(text) <= row.width,
               qPrintable(QStringLiteral("%1 pixels for %2 in field %3")
                              .arg(QFontMetrics(font).horizontalAdvance(text))
                              .arg(row.width)
                              .arg(row.id)));
    }
  }

  void start_up_state() {
    QCOMPARE(window_->windowTitle(), QStringLiteral("The Sonabox Library"));
    QCOMPARE(window_->size(), QSize(600, 400));
    // Equal minimum and maximum sizes keep the window from being resized, which the fixed pixel
    // positions of the control tables rely on.
    QCOMPARE(window_->minimumSize(), QSize(600, 400));
    QCOMPARE(window_->maximumSize(), QSize(600, 400));
    for (const int criterion : {display::kCriteriaChannels, display::kCriteriaBits, display::kCriteriaRate}) {
      QCOMPARE(field(criterion), QStringLiteral("all"));
    }
    for (const ControlEntry& row : kStatics) {
      // Ids 1000 to 1002 are the three criteria that read "all" and were checked above. Everything
      // else that is not a label starts empty, the key words criterion 1003 included.
      if (row.id != kLabelId && (row.id < 1000 || row.id > 1002)) QCOMPARE(field(row.id), QString());
    }
    expect_buttons(false, false, false);
    expect_menu_state(false);
    // Both bars start at 25, and the level is (100 - 25) * 65535 / 100 = 49151 with the fraction
    // dropped. One word carries it twice, left in the low half and right in the high half. A
    // vector of one entry also shows that start-up applies the volume exactly once.
    QCOMPARE(volume_levels_, std::vector<std::uint32_t>{49151U | (49151U << 16)});
  }

  void menu_is_main_menu() {
    QMenuBar* bar = window_->menuBar();
    const QList<QAction*> top = bar->actions();
    QStringList titles;
    for (QAction* action : top) {
      // The bar may hold separators between its titles, so they are left out before the titles are
      // compared.
      if (!action->isSeparator()) titles << action->text();
    }
    QCOMPARE(titles, (QStringList{"&File", "&Record", "&Help"}));
    // Help sits at the right end of the bar.
    QVERIFY(bar->actionGeometry(window_->menu_at(2)->menuAction()).right() > bar->width() - 10);
    // Together with the check above this shows a gap in the bar: Record stays in the left half
    // while Help ends within 10 pixels of the right edge.
    QVERIFY(bar->actionGeometry(window_->menu_at(1)->menuAction()).right() < bar->width() / 2);
    for (std::size_t position = 0; position < resources::kMainMenu.size(); ++position) {
      const QList<QAction*> items = window_->menu_at(static_cast<int>(position))->actions();
      const auto& rows = resources::kMainMenu[position].items;
      QCOMPARE(static_cast<std::size_t>(items.size()), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // A row without text in the menu table stands for a separator and has no enabled state to
        // compare.
        if (rows[i].text == nullptr) {
          QVERIFY(items[static_cast<qsizetype>(i)]->isSeparator());
          continue;
        }
        QCOMPARE(items[static_cast<qsizetype>(i)]->text(), QString::fromLatin1(rows[i].text));
        // Compares the item's own flag as it is at start-up. A popup that is off as a whole does
        // not alter the flags of its items here, so this works for the Record menu too.
        QCOMPARE(items[static_cast<qsizetype>(i)]->isEnabled(), !rows[i].grayed);
      }
    }
    // The three items without a flow never come alive, and do nothing.
    three_records();
    // Checked with a library open and a record current, when the other record items are on, so
    // these are off for good and not for want of a record. run_command() is tried as well, because
    // it goes past the menu's enabled state.
    for (const int dead : {command::kPrintLibrary, command::kSampleRecord, command::kDiagnostics}) {
      QVERIFY(!window_->menu_item(dead)->isEnabled());
      QVERIFY(!window_->run_command(dead));
    }
  }

  // ---- library commands -------------------------------------------------

  void new_library_proposes_a_free_name_and_creates_it() {
    // With NONAME00.SBX taken, the next free number is proposed, which is the NONAME01.SBX
    // expected below.
    write_file(folder_->file("NONAME00.SBX"), "x");
    mark_stale();
    answers().files.push_back(QStringLiteral("MINE"));  // typed without an extension
    choose(command::kNewLibrary);
    QCOMPARE(answers().choosers.size(), 1U);
    const FileChooserRequest& asked = answers().choosers[0];
    QCOMPARE(asked.kind, 2);
    QCOMPARE(asked.flags, 0x0804U);
    QCOMPARE(asked.caption, QStringLiteral("New Sonabox Library"));
    QCOMPARE(asked.initial_text, QStringLiteral("NONAME01.SBX"));
    QCOMPARE(asked.filter, QStringLiteral("Sonabox Library(*.sbx)"));
    // New uses the opening kind of chooser, which asks no overwrite question. A name already taken
    // is refused later, when the library is created, as new_library_cancelled_or_refused shows.
    QVERIFY(!asked.save);
    // The extension comes from the chooser's filter in lower case, hence "MINE.sbx" both on disk
    // and in the title field.
    QVERIFY(QFile::exists(folder_->file("MINE.sbx")));
    QCOMPARE(read_file(folder_->file("MINE.sbx")).left(4), QByteArray("SBX1"));
    expect_menu_state(true);
    QVERIFY(refreshed());
    QCOMPARE(field(display::kTitle), QStringLiteral("MINE.sbx"));
    QCOMPARE(field(display::kRecordCount), QStringLiteral("(0 records)"));
    // With no records there is no position to count from, so the text is "0 of 0" and not "1 of
    // 0".
    QCOMPARE(field(display::kMatches), QStringLiteral("0 of 0"));
    QVERIFY(answers().boxes.empty());
  }

  void new_library_cancelled_or_refused() {
    mark_stale();
    choose(command::kNewLibrary);  // the chooser is cancelled
    QVERIFY(!refreshed());
    QVERIFY(answers().boxes.empty());

    // An existing file under the chosen name must survive. Its content is compared afterwards,
    // because an error box alone would not show that the file had been left as it was.
    write_file(folder_->file("TAKEN.SBX"), "keep me");
    answers().files.push_back(folder_->file("TAKEN.SBX"));
    choose(command::kNewLibrary);
    expect_box(0, QStringLiteral("Cannot create a new Sonabox library."), kStopIcon);
    QCOMPARE(read_file(folder_->file("TAKEN.SBX")), QByteArray("keep me"));
    expect_menu_state(false);
    QVERIFY(!refreshed());
  }

  void open_library_refuses_what_is_no_library_data() {
    QTest::addColumn<QByteArray>("contents");
    // An empty file has no bytes to compare with the signature, so it takes a different way to the
    // same refusal as a file with wrong bytes.
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("text file") << QByteArray("hello, this is no library at all");
  }
  void open_library_refuses_what_is_no_library() {
    QFETCH(QByteArray, contents);
    write_file(folder_->file("BAD.SBX"), contents);
    mark_stale();
    answers().files.push_back(folder_->file("BAD.SBX"));
    choose(command::kOpenLibrary);
    const FileChooserRequest& asked = answers().choosers.at(0);
    QCOMPARE(asked.flags, 0x9004U);
    QCOMPARE(asked.caption, QStringLiteral("Open Sonabox Library"));
    QCOMPARE(asked.initial_text, QStringLiteral("*.SBX"));
    expect_box(0, QStringLiteral("Not a Sonabox library."), kStopIcon);
    QVERIFY(!engine_->library.is_open());
    expect_menu_state(false);
    QVERIFY(!refreshed());
    // A refused file may belong to another program, so opening it must not write anything to it.
    QCOMPARE(read_file(folder_->file("BAD.SBX")), contents);
  }

  void open_library_notices_when_nothing_matches() {
    three_records();
    choose(command::kCloseLibrary);
    // C is stereo but 16-bit, and A and B are 8-bit but mono, so no record passes both conditions.
    // The criteria are set on the engine while the library is closed, which shows that they
    // outlive it and apply to the next one opened.
    engine_->criteria.set(2, 8, 0, "");  // no stereo 8-bit record
    answers().files.push_back(folder_->file("THREE.SBX"));
    choose(command::kOpenLibrary);
    expect_box(0, QStringLiteral("No matching records found."), kStopIcon);
    expect_menu_state(true);
    // The two counts measure different things: the matches follow the criteria, while the record
    // count includes records the criteria hide. That gives "0 of 0" beside "(3 records)".
    QCOMPARE(field(display::kMatches), QStringLiteral("0 of 0"));
    QCOMPARE(field(display::kRecordCount), QStringLiteral("(3 records)"));
    QCOMPARE(field(display::kCriteriaChannels), QStringLiteral("stereo"));
    QCOMPARE(field(display::kDescription), QString());
    expect_buttons(false, false, false);

    // A library without records opens without a box.
    choose(command::kCloseLibrary);
    new_library(QStringLiteral("EMPTY.SBX"));
    choose(command::kCloseLibrary);
    answers().files.push_back(folder_->file("EMPTY.SBX"));
    choose(command::kOpenLibrary);
    // Still the one box from the first part. The notice is for records that the criteria hide, not
    // for a library that has none.
    QCOMPARE(answers().boxes.size(), 1U);
    expect_menu_state(true);
  }

  void close_library_empties_the_panel() {
    three_records();
    choose(command::kCloseLibrary);
    QVERIFY(!engine_->library.is_open());
    expect_menu_state(false);
    expect_record_items(false);
    expect_buttons(false, false, false);
    for (const ControlEntry& row : kStatics) {
      // Ids 1000 to 1003 show the search criteria, which belong to the engine and not to the
      // library, so closing must leave them. The remaining value fields describe the library or a
      // record and have to go blank.
      const bool criterion = row.id >= 1000 && row.id <= 1003;
      if (row.id != kLabelId && !criterion) QCOMPARE(field(row.id), QString());
    }
    QCOMPARE(field(display::kCriteriaChannels), QStringLiteral("all"));
  }

  // ---- records ------------------------------------------------------------

  void add_record_with_ok() {
    new_library(QStringLiteral("LIB.SBX"));
    write_file(folder_->file("SONG.WAV"), make_wave({2, 16, 22050, 20000}));
    answers().files.push_back(folder_->file("SONG.WAV"));
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      QCOMPARE(edit(dialog, id::kEditFileName)->text(), QStringLiteral("SONG.WAV"));
      QCOMPARE(edit(dialog, id::kEditDescription)->text(), QString());  // a new record starts empty
      QCOMPARE(edit(dialog, id::kEditKeyWords)->text(), QString());
      // type_record() returns a step, which is called here at once on the same dialog, so one
      // queued step both checks the opening state and fills in the texts.
      type_record(QStringLiteral("a song"), QStringLiteral("loud, long"))(dialog);
    });
    mark_stale();
    choose(command::kAddRecord);
    // Index 0 is the chooser of new_library(), so the one for the wave file is at 1.
    const FileChooserRequest& asked = answers().choosers.at(1);
    QCOMPARE(asked.kind, 1);
    QCOMPARE(asked.flags, 0x9004U);
    QCOMPARE(asked.caption, QStringLiteral("Add New Sonabox Record"));
    QCOMPARE(asked.initial_text, QString());
    QCOMPARE(asked.filter, QStringLiteral("Wave File(*.wav)"));
    QCOMPARE(answers().dialogs, std::vector<QString>{QStringLiteral("RECORD_EDIT")});

    // At least one progress line must come between the showing and the destruction of the status
    // box, hence three events or more. The first, second and last are checked and the number of
    // lines between is left open, as it depends on the size of the import.
    QVERIFY(answers().status.size() >= 3);
    QCOMPARE(answers().status.front().kind, StatusEvent::Kind::shown);
    QCOMPARE(answers().status.front().text, QStringLiteral("Adding new record."));
    QCOMPARE(answers().status[1].kind, StatusEvent::Kind::line);
    QVERIFY(answers().status[1].text.endsWith(QStringLiteral("% complete")));
    QCOMPARE(answers().status.back().kind, StatusEvent::Kind::destroyed);
    QVERIFY(answers().hourglass_at_every_line);
    // The hourglass is an override cursor, and Qt keeps those on a stack. A null pointer here
    // means that each one set during the import was taken back.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(window_->hasFocus());

    QVERIFY(refreshed());
    QCOMPARE(field(display::kDescription), QStringLiteral("A SONG"));
    QCOMPARE(field(display::kKeyWords), QStringLiteral("LOUD, LONG"));
    QCOMPARE(field(display::kFileName), QStringLiteral("SONG.WAV"));
    // The size of the whole wave file: 20000 bytes of samples and a header of 44.
    QCOMPARE(field(display::kSize), QStringLiteral("20044 bytes"));
    QCOMPARE(field(display::kChannels), QStringLiteral("stereo"));
    QCOMPARE(field(display::kRecordCount), QStringLiteral("(1 records)"));
    QCOMPARE(field(display::kMatches), QStringLiteral("1 of 1"));
    // The new record is the sole match, so there is nowhere to step to, but it can be listened to.
    expect_buttons(false, false, true);
    expect_record_items(true);
  }

  void add_record_cancelled_or_refused() {
    new_library(QStringLiteral("LIB.SBX"));
    // The bytes are kept to show that three attempts without success leave the library file
    // exactly as it was.
    const QByteArray before = read_file(folder_->file("LIB.SBX"));
    mark_stale();
    choose(command::kAddRecord);  // chooser cancelled
    write_file(folder_->file("SONG.WAV"), make_wave({}));
    answers().files.push_back(folder_->file("SONG.WAV"));
    answers().dialog_steps.push_back(press(id::kCancel));
    choose(command::kAddRecord);  // dialog cancelled
    write_file(folder_->file("FAKE.WAV"), "RIFX and then some bytes that are no wave");
    answers().files.push_back(folder_->file("FAKE.WAV"));
    choose(command::kAddRecord);
    expect_box(0, QStringLiteral("Not a wave file."), kStopIcon);
    // One box for three attempts: the two that were cancelled end silently, and only the refused
    // file gets a message.
    QCOMPARE(answers().boxes.size(), 1U);
    QVERIFY(!refreshed());
    // The status box belongs to the import itself, so its absence shows that none of the three
    // attempts got that far.
    QVERIFY(answers().status.empty());
    QCOMPARE(read_file(folder_->file("LIB.SBX")), before);
    QVERIFY(!engine_->library.has_current());
  }

  // A record edit dialog that ends without its OK (its run cut short, as
  // when the session ends) counts as Cancel: the import is dropped.
  void add_record_dialog_ended_without_ok() {
    new_library(QStringLiteral("LIB.SBX"));
    const QByteArray before = read_file(folder_->file("LIB.SBX"));
    write_file(folder_->file("SONG.WAV"), make_wave({}));
    answers().files.push_back(folder_->file("SONG.WAV"));
    answers().dialog_steps.push_back([](TemplateDialog&) {});  // neither OK nor Cancel
    mark_stale();
    choose(command::kAddRecord);
    // Proves that the dialog did open. Without this check the test would also pass if the command
    // had stopped before the dialog.
    QCOMPARE(answers().dialogs, std::vector<QString>{QStringLiteral("RECORD_EDIT")});
    QVERIFY(answers().status.empty());
    QVERIFY(!refreshed());
    QCOMPARE(read_file(folder_->file("LIB.SBX")), before);
  }

  void next_and_previous_by_button_and_key() {
    three_records();
    QCOMPARE(field(display::kDescription), QStringLiteral("A"));
    QCOMPARE(field(display::kMatches), QStringLiteral("1 of 3"));
    // At the first of three matches there is a next record but no previous one.
    expect_buttons(true, false, true);

    QTest::mouseClick(panel().button(command::kNext), Qt::LeftButton);
    // A clicked button must hand the focus back to the window, or the letter keys used next would
    // go to the button.
    QVERIFY(window_->hasFocus());
    drain();
    QCOMPARE(field(display::kDescription), QStringLiteral("B"));
    expect_buttons(true, true, true);
    QTest::keyClick(window_.get(), 'n');
    drain();
    QCOMPARE(field(display::kMatches), QStringLiteral("3 of 3"));
    expect_buttons(false, true, true);
    // From here the position cannot change, so the description alone would not show whether the
    // key did anything. The marker shows that not even a refresh happened.
    mark_stale();
    QTest::keyClick(window_.get(), 'N');  // at the last match: nothing, not even a refresh
    drain();
    QVERIFY(!refreshed());
    QTest::mouseClick(panel().button(command::kPrevious), Qt::LeftButton);
    QVERIFY(window_->hasFocus());
    drain();
    QCOMPARE(field(display::kDescription), QStringLiteral("B"));
    QTest::keyClick(window_.get(), 'P');
    drain();
    QCOMPARE(field(display::kDescription), QStringLiteral("A"));
    mark_stale();
    QTest::keyClick(window_.get(), 'p');
    drain();
    QVERIFY(!refreshed());
  }

  // The keys as a keyboard sends them: a capital comes with Shift, and Meta
  // held changes nothing; with Ctrl the letter is no key of the panel.
  void keys_with_shift_act_and_with_ctrl_do_not() {
    three_records();
    QTest::keyClick(window_.get(), Qt::Key_N, Qt::ShiftModifier);
    drain();
    QCOMPARE(field(display::kDescription), QStringLiteral("B"));
    QTest::keyClick(window_.get(), Qt::Key_P, Qt::ShiftModifier);
    drain();
    QCOMPARE(field(display::kDescription), QStringLiteral("A"));
    // Two steps from "A" with one drain() after them: Meta gives "B", then Meta with Shift gives
    // "C". Both presses have to count for the check below to hold.
    QTest::keyClick(window_.get(), Qt::Key_N, Qt::MetaModifier);
    QTest::keyClick(window_.get(), Qt::Key_N, Qt::MetaModifier | Qt::ShiftModifier);
    drain();
    QCOMPARE(field(display::kDescription), QStringLiteral("C"));
    QTest::keyClick(window_.get(), Qt::Key_P, Qt::MetaModifier);
    QTest::keyClick(window_.get(), Qt::Key_P, Qt::MetaModifier);
    drain();
    QCOMPARE(field(display::kDescription), QStringLiteral("A"));
    mark_stale();
    QTest::keyClick(window_.get(), Qt::Key_N, Qt::ControlModifier);
    drain();
    QVERIFY(!refreshed());
    // The position is checked beside the marker, so a move that forgot its refresh would be caught
    // as well.
    QCOMPARE(engine_->library.match_position, 0);
  }

  void listen_goes_to_its_handler() {
    int heard = 0;
    window_->set_listen_handler([&heard] { ++heard; });
    // No library is open yet and the Listen button is off, but the key still reaches the handler.
    QTest::keyClick(window_.get(), 'l');
    QTest::keyClick(window_.get(), 'L');
    drain();
    QCOMPARE(heard, 2);  // the keys act whatever the button's state
    three_records();
    QTest::mouseClick(panel().button(command::kListen), Qt::LeftButton);
    QVERIFY(window_->hasFocus());
    drain();
    QCOMPARE(heard, 3);
    QTest::keyClick(window_.get(), 'x');
    drain();
    // A letter without a meaning must not fall through to the Listen handler, so the count stays
    // as it was.
    QCOMPARE(heard, 3);
  }

  void edit_record_ok_and_cancel() {
    three_records();
    // The offset in the file identifies the record. Its place among the matches may change with
    // the description, so that would be no proof that the same record is still current.
    const std::int32_t offset = engine_->library.current.offset();
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      QCOMPARE(edit(dialog, id::kEditDescription)->text(), QStringLiteral("A"));
      retype(edit(dialog, id::kEditDescription), QStringLiteral("zebra"));
      click(dialog, id::kCancel);
    });
    // The typed text was dropped, so the panel would read "A" with or without a refresh. The
    // marker is what shows that Cancel refreshes.
    mark_stale();
    choose(command::kEditRecord);
    QVERIFY(refreshed());  // Cancel refreshes too
    QCOMPARE(field(display::kDescription), QStringLiteral("A"));

    answers().dialog_steps.push_back(type_record(QStringLiteral("zebra"), QStringLiteral("stripes")));
    choose(command::kEditRecord);
    QCOMPARE(field(display::kDescription), QStringLiteral("ZEBRA"));
    // "ZEBRA" sorts after "B" and "C", so the record moves from the first place to the third and
    // the browsing position has to follow it there.
    QCOMPARE(field(display::kMatches), QStringLiteral("3 of 3"));  // sorted last, still current
    QCOMPARE(engine_->library.current.offset(), offset);
    // Stored in the file: the description is there at the record's offset.
    const QByteArray file = read_file(folder_->file("THREE.SBX"));
    // The description starts 74 bytes into the record's header. Six bytes are compared, so that
    // the terminator behind the five letters is checked too.
    QCOMPARE(file.mid(offset + 74, 6), QByteArray("ZEBRA\0", 6));
  }

  // OK takes both fields whole as the dialog left them, tails behind the
  // terminators included, into the record and its header in the file;
  // nothing else of the record is written.
  void edit_record_stores_its_two_fields_whole() {
    // Description and key words lie side by side in the header, 40 bytes each (39 characters and a
    // terminator), so 80 bytes from the start of the first cover both, with whatever stands behind
    // the terminators.
    const auto two_fields = [](const RecordHeader& record) {
      return QByteArray(reinterpret_cast<const char*>(record.description_field()), 80);
    };
    new_library(QStringLiteral("LIB.SBX"));
    add_record(QStringLiteral("A.WAV"), {}, QStringLiteral("a long description"),
               QStringLiteral("many key words"));
    const std::int32_t offset = engine_->library.current.offset();
    // A copy that goes through the setters gives the bytes to expect, and leaves the engine's own
    // record alone until the command changes it.
    RecordHeader expected = engine_->library.current;
    expected.set_description("SHORT");
    expected.set_key_words("");
    const QByteArray typed = two_fields(expected);
    // "SHORT" and its terminator replace the first six characters of "A LONG DESCRIPTION". From
    // byte 5 that leaves the terminator, a space and the 11 letters of the last word, 13 bytes in
    // all.
    QCOMPARE(typed.mid(5, 13), QByteArray("\0 DESCRIPTION", 13));  // the old tail stays
    const QByteArray before = read_file(folder_->file("LIB.SBX"));
    answers().dialog_steps.push_back(type_record(QStringLiteral("short"), {}));
    choose(command::kEditRecord);
    QCOMPARE(two_fields(engine_->library.current), typed);
    const QByteArray after = read_file(folder_->file("LIB.SBX"));
    QCOMPARE(after.mid(offset + 74, 80), typed);
    // Leaves out the 80 bytes from offset + 74 to offset + 154 and compares the rest of the file,
    // so a write that touched any other part of the record or the library shows up.
    QCOMPARE(after.left(offset + 74) + after.mid(offset + 154),
             before.left(offset + 74) + before.mid(offset + 154));
    QCOMPARE(field(display::kDescription), QStringLiteral("SHORT"));
    QCOMPARE(field(display::kKeyWords), QString());
  }

  void delete_record_no_and_yes() {
    three_records();
    mark_stale();
    choose(command::kDeleteRecord);  // answered No
    // 0x104 is Yes and No with the second button as default, as message_box_styles_reach_the_seam
    // spells out. A person who just presses Enter therefore keeps the record.
    expect_box(0, QStringLiteral("OK to delete this record?"), 0x104);
    QVERIFY(refreshed());
    QCOMPARE(field(display::kRecordCount), QStringLiteral("(3 records)"));
    answers().box_answers.push_back(BoxAnswer::yes);
    choose(command::kDeleteRecord);
    QCOMPARE(field(display::kRecordCount), QStringLiteral("(2 records)"));
    // Deleting the first of three leaves the position at 1, and the next match, "B", moves up into
    // it.
    QCOMPARE(field(display::kMatches), QStringLiteral("1 of 2"));
    QCOMPARE(field(display::kDescription), QStringLiteral("B"));
  }

  void set_search_criteria() {
    three_records();
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      for (const int any : {id::kAnyChannels, id::kAnyBits, id::kAnyRate}) {
        QVERIFY(dialog.control_as<QRadioButton>(any)->isChecked());
      }
      QCOMPARE(edit(dialog, id::kCriteriaKeyWords)->text(), QString());
      // Typing can begin at once: the dialog opens with the focus in the key words, not on its
      // first radio button.
      QVERIFY(dialog.focusWidget() == edit(dialog, id::kCriteriaKeyWords));
      QTest::mouseClick(dialog.control_as<QRadioButton>(id::kMono), Qt::LeftButton);
      QTest::mouseClick(dialog.control_as<QRadioButton>(id::kBits8), Qt::LeftButton);
      QTest::mouseClick(dialog.control_as<QRadioButton>(id::kRate22050), Qt::LeftButton);
      // Each group keeps exactly one button checked.
      QVERIFY(!dialog.control_as<QRadioButton>(id::kAnyChannels)->isChecked());
      QVERIFY(dialog.control_as<QRadioButton>(id::kBits8)->isChecked());
      // Plain keyClicks() is enough for ASCII. The field turns the letters into the capitals that
      // are read back as "WIND" below.
      QTest::keyClicks(edit(dialog, id::kCriteriaKeyWords), QStringLiteral("wind"));
      click(dialog, id::kOk);
    });
    choose(command::kSetSearchCriteria);
    QCOMPARE(engine_->criteria.channels, 1);
    QCOMPARE(engine_->criteria.bits_per_sample, 8);
    QCOMPARE(engine_->criteria.sample_rate, 22050);
    QCOMPARE(field(display::kCriteriaChannels), QStringLiteral("mono"));
    QCOMPARE(field(display::kCriteriaBits), QStringLiteral("8"));
    QCOMPARE(field(display::kCriteriaRate), QStringLiteral("22.050 kHz"));
    QCOMPARE(field(display::kCriteriaKeyWords), QStringLiteral("WIND"));
    // B alone is mono, 8-bit, 22050 and has the key word WIND. A fails on the rate and C on all of
    // them. The second number counts the matches, so it is 1 and not 3.
    QCOMPARE(field(display::kMatches), QStringLiteral("1 of 1"));
    QCOMPARE(field(display::kDescription), QStringLiteral("B"));
    QVERIFY(answers().boxes.empty());

    // Shown again as stored; Cancel after changes keeps them.
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      QVERIFY(dialog.control_as<QRadioButton>(id::kMono)->isChecked());
      QVERIFY(dialog.control_as<QRadioButton>(id::kBits8)->isChecked());
      QVERIFY(dialog.control_as<QRadioButton>(id::kRate22050)->isChecked());
      QCOMPARE(edit(dialog, id::kCriteriaKeyWords)->text(), QStringLiteral("WIND"));
      QTest::mouseClick(dialog.control_as<QRadioButton>(id::kStereo), Qt::LeftButton);
      // Escape takes the same way out as the Cancel button, so the stereo button clicked just
      // before must leave no trace in the criteria.
      QTest::keyClick(&dialog, Qt::Key_Escape);
    });
    mark_stale();
    choose(command::kSetSearchCriteria);
    QVERIFY(refreshed());
    QCOMPARE(engine_->criteria.channels, 1);
    QCOMPARE(field(display::kCriteriaChannels), QStringLiteral("mono"));

    // Criteria that match nothing: a box without an icon, then the refresh.
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      QTest::mouseClick(dialog.control_as<QRadioButton>(id::kStereo), Qt::LeftButton);
      click(dialog, id::kOk);
    });
    choose(command::kSetSearchCriteria);
    // The same text as in open_library_notices_when_nothing_matches, but with style 0 where that
    // one has the stop icon. Index 0 also proves that the earlier two uses of the dialog showed no
    // box.
    expect_box(0, QStringLiteral("No matching records found."), 0);
    QCOMPARE(field(display::kMatches), QStringLiteral("0 of 0"));
    QCOMPARE(field(display::kCriteriaChannels), QStringLiteral("stereo"));
    expect_buttons(false, false, false);
    expect_record_items(false);
  }

  // Tab goes through every tab stop of the criteria dialog in template
  // order, each radio button on its own whether checked or not, and round
  // again; Shift+Tab goes the other way.
  void criteria_dialog_tab_order() {
    new_library(QStringLiteral("LIB.SBX"));
    // Qt normally lets Tab stop at the checked button of a radio group and skip the others. Having
    // one checked in each group would bring that habit to light if the dialog did not override it.
    engine_->criteria.set(1, 8, 22050, "");  // a checked button inside each group
    // The object names of the dialog's controls, in the order Tab should reach them. There are 13,
    // starting with the one that has the focus when the dialog opens.
    const QStringList stops{"1630", "1",    "2",    "1520", "1510", "1600", "1530",
                            "1540", "1610", "1570", "1560", "1550", "1620"};
    answers().dialog_steps.push_back([&stops](TemplateDialog& dialog) {
      // Keys reach the dialog once it is the active window.
      QVERIFY(QTest::qWaitForWindowExposed(&dialog));
      dialog.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&dialog));
      QCOMPARE(QApplication::focusWidget()->objectName(), stops.constFirst());
      // Sends the key to whichever widget has the focus at that moment and notes where the focus
      // lands, so the result is the path really taken and not a chain read from the widgets.
      const auto focus_after = [](Qt::Key key, int count) {
        QStringList reached;
        for (int i = 0; i < count; ++i) {
          QTest::keyClick(QApplication::focusWidget(), key);
          reached << QApplication::focusWidget()->objectName();
        }
        return reached;
      };
      // The first stop already has the focus, so a round of key presses begins with the second and
      // ends on the first again. Two rounds, 26 presses, show that the order repeats.
      const QStringList round = stops.mid(1) + stops.mid(0, 1);
      QCOMPARE(focus_after(Qt::Key_Tab, 2 * static_cast<int>(stops.size())), round + round);
      // After full rounds the focus is back on the first stop, so going backwards reaches the last
      // one first and the first one last, which is the list reversed.
      QStringList back = stops;
      std::reverse(back.begin(), back.end());
      QCOMPARE(focus_after(Qt::Key_Backtab, static_cast<int>(stops.size())), back);
      QTest::keyClick(&dialog, Qt::Key_Escape);
    });
    choose(command::kSetSearchCriteria);
    QCOMPARE(answers().dialogs, std::vector<QString>{QStringLiteral("SCOPE_IT")});
    QCOMPARE(engine_->criteria.sample_rate, 22050);
  }

  void pack_and_recall() {
    three_records();
    answers().box_answers.push_back(BoxAnswer::yes);
    choose(command::kDeleteRecord);  // "A"
    QCOMPARE(field(display::kRecordCount), QStringLiteral("(2 records)"));
    // Counted instead of cleared, so that the check below can show that Recall added no status
    // event of its own.
    const std::size_t status_events = answers().status.size();
    // Delete merely marks the record, and its data stays in the file until a pack. That is why
    // Recall can bring it back here and finds nothing after the pack below.
    choose(command::kRecallRecords);
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(answers().status.size(), status_events);  // no status box for Recall
    QCOMPARE(field(display::kRecordCount), QStringLiteral("(3 records)"));
    // The one box is the delete question from the start of the test.
    QCOMPARE(answers().boxes.size(), 1U);  // Recall asks nothing

    answers().box_answers.push_back(BoxAnswer::yes);
    choose(command::kDeleteRecord);
    // Taken after the second delete and before the pack, so that the shrinking can be put down to
    // Pack alone.
    const qint64 before = QFileInfo(folder_->file("THREE.SBX")).size();
    answers().status.clear();
    choose(command::kPackRecords);
    QCOMPARE(answers().boxes.size(), 2U);  // Pack asks nothing
    QCOMPARE(answers().status.front().text, QStringLiteral("Packing records."));
    QCOMPARE(answers().status.back().kind, StatusEvent::Kind::destroyed);
    QVERIFY(answers().hourglass_at_every_line);
    QVERIFY(QFileInfo(folder_->file("THREE.SBX")).size() < before);
    QCOMPARE(field(display::kRecordCount), QStringLiteral("(2 records)"));
    choose(command::kRecallRecords);  // nothing left to recall
    QCOMPARE(field(display::kRecordCount), QStringLiteral("(2 records)"));
    QVERIFY(window_->hasFocus());
  }

  void damaged_library_shows_and_extracts_what_exists() {
    // One record whose data is cut short: its header claims 5000 bytes, the
    // file holds 4, which restore to 16.
    QByteArray file(256, '\0');
    file.replace(0, 4, "SBX1");
    QByteArray header(256, '\0');
    // Numbers are stored with the low byte first. Bytes 2 and 3 hold 00 01, which is 0x0100 = 256,
    // the place where this header itself begins.
    header[2] = 0x00;
    header[3] = 0x01;  // offset 256
    // Bytes 6 and 7 hold 88 13, which is 0x1388 = 5000. The cast is needed because 0x88 does not
    // fit a signed char.
    header[6] = static_cast<char>(0x88);
    header[7] = 0x13;  // packed size 5000
    // The record keeps the 44 bytes of its wave header from byte 10, so the next field, the file
    // name, starts at 54, and the description follows 20 bytes later at 74.
    header.replace(10, 44, make_wave({1, 8, 11025, 16}).left(44));
    header.replace(54, 7, "CUT.WAV");
    header.replace(74, 3, "CUT");
    file += header;
    // Four bytes of packed data where 5000 were promised. They restore to 16, so each pair gives
    // eight samples.
    file += QByteArray("\x41\x00\x42\x00", 4);
    write_file(folder_->file("CUT.SBX"), file);
    answers().files.push_back(folder_->file("CUT.SBX"));
    choose(command::kOpenLibrary);
    QCOMPARE(answers().boxes.size(), 0U);
    QCOMPARE(field(display::kDescription), QStringLiteral("CUT"));
    QCOMPARE(field(display::kMatches), QStringLiteral("1 of 1"));

    answers().files.push_back(folder_->file("OUT.WAV"));
    choose(command::kExtractRecord);
    QCOMPARE(answers().boxes.size(), 0U);
    const QByteArray restored = read_file(folder_->file("OUT.WAV"));
    // The extracted file is the 44-byte wave header and the 16 samples that could be restored. The
    // first pair fills bytes 44 to 51 and the second begins at 52, which the two checks below look
    // at.
    QCOMPARE(restored.size(), 44 + 16);
    QCOMPARE(restored.at(44), '\x41');
    QCOMPARE(restored.at(52), '\x42');
    // Extracting from a damaged library must not try to repair it.
    QCOMPARE(read_file(folder_->file("CUT.SBX")), file);
  }

  void pack_that_cannot_write() {
    three_records();
    answers().box_answers.push_back(BoxAnswer::yes);
    choose(command::kDeleteRecord);
    const QByteArray before = read_file(folder_->file("THREE.SBX"));
    // Drops the delete question from the record, so that the pack's error box is at index 0.
    answers().boxes.clear();
    // Every write fails, as on a full disk: the pack cannot even begin.
    set_write_gate([](std::size_t) -> std::size_t { return 0; });
    mark_stale();
    choose(command::kPackRecords);
    // Lifted before the checks, because a failed check leaves the test at once and the gate would
    // then stay in force for the tests that follow.
    set_write_gate({});
    expect_box(0, QStringLiteral("Cannot pack the Sonabox library."), kStopIcon);
    QVERIFY(!refreshed());
    // A pack that fails must leave the old library whole, with the deleted record still in it, and
    // the library stays open for further work.
    QCOMPARE(read_file(folder_->file("THREE.SBX")), before);
    QVERIFY(engine_->library.is_open());
    expect_menu_state(true);
  }

  // The choosers offer the other kinds beside the .WAV: sound files to
  // add, FLAC to extract to. A name ending in .flac gets a FLAC that the
  // FLAC tools decode to the record's .WAV; a record FLAC cannot hold is
  // refused before anything is written.
  void sound_files_in_the_choosers() {
    new_library(QStringLiteral("LIB.SBX"));
    const QByteArray wave = make_wave({2, 16, 44100, 30000});
    write_file(folder_->file("ORIG.WAV"), wave);
    answers().files.push_back(folder_->file("ORIG.WAV"));
    answers().dialog_steps.push_back(type_record(QStringLiteral("x"), {}));
    choose(command::kAddRecord);
    // The choosers count from the start of the test: 0 for the new library, 1 for the addition and
    // 2 for the extraction.
    QCOMPARE(answers().choosers.at(1).other_filters,
             QStringList{QStringLiteral(
                 "Sound files(*.wav *.flac *.ogg *.oga *.opus *.mp3 *.aif *.aiff *.aifc *.w64 *.rf64)")});

    answers().files.push_back(folder_->file("OUT.flac"));
    choose(command::kExtractRecord);
    QCOMPARE(answers().choosers.at(2).filter, QStringLiteral("Wave File(*.wav)"));
    QCOMPARE(answers().choosers.at(2).other_filters, QStringList{QStringLiteral("FLAC file (*.flac)")});
    QVERIFY(answers().boxes.empty());
    // Decodes with the separate flac command instead of the program's own code, so an error shared
    // by its writer and its reader could not hide. The command must therefore be installed
    // wherever this test runs.
    const std::string decode = "flac -s -f -d '" + folder_->file("OUT.flac").toStdString() + "' -o '" +
                               folder_->file("BACK.WAV").toStdString() + "' 2>/dev/null";
    QCOMPARE(std::system(decode.c_str()), 0);
    // Compares the whole file and not just the samples: the header has to come back byte for byte
    // as well.
    QCOMPARE(read_file(folder_->file("BACK.WAV")), wave);

    // 32-bit floating point samples.
    QByteArray floating = make_wave({1, 16, 44100, 1000});
    // Turns a 16-bit mono header into one for floating point by hand: byte 20 is the format, where
    // 3 means floating point, byte 34 the bits per sample, 32, and byte 32 the bytes per frame, 4
    // for one channel.
    floating[20] = 3;
    floating[34] = 32;
    floating[32] = 4;
    write_file(folder_->file("FLOAT.WAV"), floating);
    answers().files.push_back(folder_->file("FLOAT.WAV"));
    answers().dialog_steps.push_back(type_record(QStringLiteral("y"), {}));
    choose(command::kAddRecord);
    answers().files.push_back(folder_->file("FLOAT.flac"));
    choose(command::kExtractRecord);
    expect_box(
        0,
        QStringLiteral("This record cannot be written as FLAC: its samples are floating point. Extract it "
                       "as a .WAV file."),
        kStopIcon);
    // The refusal must come before the output file is created, or an empty or half-written FLAC
    // would be left in the folder.
    QVERIFY(!QFile::exists(folder_->file("FLOAT.flac")));
  }

  void extract_record() {
    new_library(QStringLiteral("LIB.SBX"));
    const QByteArray wave = make_wave({1, 16, 44100, 30000});
    write_file(folder_->file("ORIG.WAV"), wave);
    answers().files.push_back(folder_->file("ORIG.WAV"));
    answers().dialog_steps.push_back(type_record(QStringLiteral("x"), {}));
    choose(command::kAddRecord);
    write_file(folder_->file("OUT.wav"), "old");
    answers().files.push_back(QStringLiteral("OUT"));  // exists once .wav is added: declined
    // The second reply, used once the first name has been declined. Neither name has an extension,
    // and both get .wav from the filter.
    answers().files.push_back(folder_->file("NEW"));
    // Removes the events of the import, so that the first status event left is the one from
    // Extract.
    answers().status.clear();
    mark_stale();
    choose(command::kExtractRecord);
    // Chooser 2 is the first one of Extract, after those for the new library and for the addition.
    // It proposes the file name stored with the record.
    const FileChooserRequest& asked = answers().choosers.at(2);
    QCOMPARE(asked.kind, 3);
    QCOMPARE(asked.flags, 0x8006U);
    QCOMPARE(asked.caption, QStringLiteral("Extract Sonabox Record"));
    QCOMPARE(asked.initial_text, QStringLiteral("ORIG.WAV"));
    QVERIFY(asked.save);
    QCOMPARE(answers().choosers.size(), 4U);  // declining the overwrite asks again
    // No box answer was queued, so the overwrite question gets No. The old file keeps its content
    // and the chooser comes up a second time.
    QCOMPARE(answers().boxes.at(0).style, kMbYesNo | kMbIconExclamation);
    QCOMPARE(read_file(folder_->file("OUT.wav")), QByteArray("old"));
    QCOMPARE(read_file(folder_->file("NEW.wav")), wave);
    QCOMPARE(answers().status.front().text, QStringLiteral("Extracting record."));
    QVERIFY(!refreshed());  // Extract never refreshes

    // Replacing an existing file once confirmed.
    answers().files.push_back(folder_->file("OUT.wav"));
    answers().box_answers.push_back(BoxAnswer::yes);
    choose(command::kExtractRecord);
    QCOMPARE(read_file(folder_->file("OUT.wav")), wave);
  }

  // A record whose stored wave header has 0 channels, bits and rate shows
  // the defaults, and they are never stored: browsed, edited, deleted and
  // recalled, it still extracts byte for byte as imported.
  void zero_format_record_extracts_as_imported() {
    new_library(QStringLiteral("ZERO.SBX"));
    const QByteArray wave = make_wave({0, 0, 0, 5000});
    write_file(folder_->file("ZERO.WAV"), wave);
    answers().files.push_back(folder_->file("ZERO.WAV"));
    answers().dialog_steps.push_back(type_record(QStringLiteral("zero"), {}));
    choose(command::kAddRecord);
    // The defaults reach the panel at the second refresh, as defaults_show_at_the_second_refresh
    // shows, so two are needed before they could leak into a later write.
    window_->run_command(command::kRefresh);
    window_->run_command(command::kRefresh);
    QCOMPARE(field(display::kRate), QStringLiteral("44.100 kHz"));  // the defaults are shown
    answers().dialog_steps.push_back(type_record(QStringLiteral("zero edited"), QStringLiteral("k")));
    choose(command::kEditRecord);
    window_->run_command(command::kRefresh);
    answers().box_answers.push_back(BoxAnswer::yes);
    // Deleting and recalling both write to the record in the file, which makes them, like the edit
    // before, occasions on which the defaults could have been stored.
    choose(command::kDeleteRecord);
    choose(command::kRecallRecords);
    window_->run_command(command::kRefresh);
    const QByteArray library = read_file(folder_->file("ZERO.SBX"));
    // The record starts at 256 and its wave header 10 bytes further on. The comparison catches
    // stored defaults directly in the file, before the extraction repeats the proof from outside.
    QCOMPARE(library.mid(256 + 10, 44), wave.left(44));  // the stored header as imported
    answers().files.push_back(folder_->file("BACK.WAV"));
    choose(command::kExtractRecord);
    QCOMPARE(read_file(folder_->file("BACK.WAV")), wave);
  }

  // A change the disk refuses shows its box; the panel keeps showing what
  // the file holds.
  void failed_changes_show_their_box() {
    three_records();
    const QByteArray before = read_file(folder_->file("THREE.SBX"));
    // One case for each command: the menu item, the error text and whether a question comes before
    // the change, which needs an answer and shifts the index of the error box.
    struct Failing {
      int command;
      QString text;
      bool question;
    };
    for (const Failing& f :
         {Failing{command::kDeleteRecord, QStringLiteral("Cannot delete the record."), true},
          Failing{command::kEditRecord, QStringLiteral("Cannot change the record."), false}}) {
      answers().boxes.clear();
      if (f.question) answers().box_answers.push_back(BoxAnswer::yes);
      if (f.command == command::kEditRecord) {
        answers().dialog_steps.push_back(type_record(QStringLiteral("renamed"), {}));
      }
      const QString shown = field(display::kDescription);
      long writes = 0;
      // Refuses the first write and lets later ones pass at full size. Had the command carried on
      // after the failure, its later writes would reach the file and the comparison below would
      // notice.
      set_write_gate([&writes](std::size_t size) -> std::size_t { return ++writes == 1 ? 0 : size; });
      mark_stale();
      choose(f.command);
      set_write_gate({});
      // Delete asks first, so its error is the second box. Edit shows no question, so its error is
      // the first.
      const std::size_t box = f.question ? 1 : 0;
      expect_box(box, f.text, kStopIcon);
      QVERIFY(!refreshed());
      QCOMPARE(field(display::kDescription), shown);
      QCOMPARE(read_file(folder_->file("THREE.SBX")), before);
      QVERIFY(engine_->library.is_open());
      // The copy of the record in memory must agree with the entry it came from. A failed edit
      // that kept the new text in the copy would show or store it later.
      QCOMPARE(engine_->library.current, engine_->library.slot(engine_->library.current_index));
    }
  }

  // ---- the refresh --------------------------------------------------------

  void record_texts_data() {
    QTest::addColumn<RecordHeader>("record");
    QTest::addColumn<QStringList>("texts");  // size, compressed, channels, bits, rate, length
    // The size is the RIFF size and 8 bytes more: 1000036 gives 1000044. The share is 500018 of
    // 1000044, which rounds to 50%, and the length is 1000000 / (44100 * 2 channels * 2 bytes) =
    // 5.67 seconds, shown as 5.7.
    QTest::newRow("stereo 16-bit") << header_with(1000036, 500018, 2, 16, 44100, 1000000)
                                   << QStringList{"1000044 bytes", "500018 bytes (50%)", "stereo", "16",
                                                  "44.100 kHz",    "5.7 seconds"};
    // 3000 of 11069 bytes is 27.1%, shown as 27%. One byte per sample and one channel make 11025
    // bytes exactly one second.
    QTest::newRow("mono 8-bit") << header_with(11061, 3000, 1, 8, 11025, 11025)
                                << QStringList{"11069 bytes", "3000 bytes (27%)", "mono",
                                               "8",           "11.025 kHz",       "1.0 seconds"};
    // A count of channels other than one or two is shown as it stands.
    QTest::newRow("no channels") << header_with(36, 10, 0, 8, 22050, 22050 * 2)
                                 << QStringList{"44 bytes", "10 bytes (23%)", "0 channels",
                                                "8",        "22.050 kHz",     "1.0 seconds"};
    // The real number of channels goes into the length: 3000 / (1000 * 3 channels * 1 byte) is one
    // second. 10 of 44 bytes is 22.7%, rounded up to 23%.
    QTest::newRow("three channels") << header_with(36, 10, 3, 8, 1000, 3000)
                                    << QStringList{"44 bytes", "10 bytes (23%)", "3 channels",
                                                   "8",        "1.000 kHz",      "1.0 seconds"};
    // The rate is shown as stored, but the length cannot be divided by 0 and uses 44100: 88200 /
    // (44100 * 1 channel * 2 bytes) is one second.
    QTest::newRow("rate 0") << header_with(36, 44, 1, 16, 0, 88200)
                            << QStringList{"44 bytes", "44 bytes (100%)", "mono",
                                           "16",       "0.000 kHz",       "1.0 seconds"};
  }
  void record_texts() {
    QFETCH(RecordHeader, record);
    QFETCH(QStringList, texts);
    // Sets the browsing state by hand, with no library open. The refresh draws the record from
    // these four values, so headers can be tested that no imported file would give.
    engine_->library.current = record;
    engine_->library.current_index = 0;
    engine_->library.match_position = 0;
    engine_->library.match_count = 1;
    window_->run_command(command::kRefresh);
    const QStringList shown{field(display::kSize), field(display::kCompressed), field(display::kChannels),
                            field(display::kBits), field(display::kRate),       field(display::kLength)};
    QCOMPARE(shown, texts);
    // The record items come on although no library is open, which shows that they depend on there
    // being a current record.
    expect_record_items(true);
    expect_buttons(false, false, true);
  }

  void defaults_show_at_the_second_refresh() {
    // Channels, bits and rate are all 0, so each of the three defaults has to come into play.
    engine_->library.current = header_with(36, 10, 0, 0, 0, 44100);
    engine_->library.current_index = 0;
    engine_->library.match_count = 1;
    engine_->library.match_position = 0;
    window_->run_command(command::kRefresh);
    // The texts are written before the defaults are filled in, so the first refresh still shows
    // the zeros and the second shows the replacements. The length is worked out after that and is
    // right from the start: 44100 / (44100 * 2 channels * 1 byte) is 0.5 seconds.
    QCOMPARE(field(display::kRate), QStringLiteral("0.000 kHz"));
    QCOMPARE(field(display::kBits), QStringLiteral("0"));
    QCOMPARE(field(display::kLength), QStringLiteral("0.5 seconds"));  // worked out with the defaults
    window_->run_command(command::kRefresh);
    QCOMPARE(field(display::kRate), QStringLiteral("44.100 kHz"));
    QCOMPARE(field(display::kBits), QStringLiteral("8"));
    QCOMPARE(field(display::kChannels), QStringLiteral("stereo"));
    // The defaults are put into the copy of the record in memory.
    // zero_format_record_extracts_as_imported checks that they do not get from there into the
    // file.
    QCOMPARE(engine_->library.current.wave().channels(), 2);
  }

  void refresh_survives_odd_headers() {
    // A RIFF size of -8 makes a total of 0, which the percentage cannot be divided by, and 4 bits
    // are less than one whole byte per sample, which would spoil the length in the same way. No
    // particular text is required for those two, just that something is shown.
    engine_->library.current = header_with(-8, 10, 1, 4, 8000, 100);
    engine_->library.current_index = 0;
    window_->run_command(command::kRefresh);
    QCOMPARE(field(display::kSize), QStringLiteral("0 bytes"));
    QVERIFY(!field(display::kCompressed).isEmpty());
    QVERIFY(!field(display::kLength).isEmpty());
  }

  // ---- volume -------------------------------------------------------------

  // Each way a person moves a bar: where it goes from a position, alone
  // while the lock is off, and the levels applied.
  void bar_moves_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("move");
    QTest::addColumn<int>("thumb");
    QTest::addColumn<int>("to");
    // A line is 4 positions and the result is kept within 0 and 100: 98 would give 102 and stops
    // at 100, 95 gives 99, and 96 lands exactly on the end. Down means a higher position and so
    // less volume.
    QTest::newRow("line down from 98") << 98 << int{QAbstractSlider::SliderSingleStepAdd} << 0 << 100;
    QTest::newRow("line down from 95") << 95 << int{QAbstractSlider::SliderSingleStepAdd} << 0 << 99;
    QTest::newRow("line down from 96") << 96 << int{QAbstractSlider::SliderSingleStepAdd} << 0 << 100;
    QTest::newRow("line up from 4") << 4 << int{QAbstractSlider::SliderSingleStepSub} << 0 << 0;
    QTest::newRow("line up from 30") << 30 << int{QAbstractSlider::SliderSingleStepSub} << 0 << 26;
    // A page is 16 positions: 10 would give -6 and stops at 0, and 50 gives 34. Downwards, 84
    // lands exactly on 100 and 20 goes to 36.
    QTest::newRow("page up from 10") << 10 << int{QAbstractSlider::SliderPageStepSub} << 0 << 0;
    QTest::newRow("page up from 50") << 50 << int{QAbstractSlider::SliderPageStepSub} << 0 << 34;
    QTest::newRow("page down from 84") << 84 << int{QAbstractSlider::SliderPageStepAdd} << 0 << 100;
    QTest::newRow("page down from 20") << 20 << int{QAbstractSlider::SliderPageStepAdd} << 0 << 36;
    QTest::newRow("thumb dragged") << 20 << kDragThumb << 73 << 73;
    // The 73 is there to be ignored: pressing and letting go must leave the bar at 20 whatever the
    // column holds.
    QTest::newRow("thumb pressed and released") << 20 << kPressThumb << 73 << 20;
    // Jumps to either end are slider actions that the program does not follow, so the bar has to
    // stay where it was.
    QTest::newRow("top") << 20 << int{QAbstractSlider::SliderToMinimum} << 0 << 20;
    QTest::newRow("bottom") << 20 << int{QAbstractSlider::SliderToMaximum} << 0 << 20;
    QTest::newRow("no action") << 20 << int{QAbstractSlider::SliderNoAction} << 0 << 20;
  }
  void bar_moves() {
    QFETCH(int, from);
    QFETCH(int, move);
    QFETCH(int, thumb);
    QFETCH(int, to);
    panel().left_bar()->setValue(from);
    panel().right_bar()->setValue(from);
    // Emptied after both bars are in place, so that what is counted below comes from the move
    // under test.
    volume_levels_.clear();
    move_bar(panel().left_bar(), move, thumb);
    QCOMPARE(panel().left_bar()->value(), to);
    QCOMPARE(panel().right_bar()->value(), from);         // not locked: the partner stays
    // A move that ends where it began is not held to a number here, so the count is checked just
    // for rows that change the position.
    if (to != from) QCOMPARE(volume_levels_.size(), 1U);  // applied at once, once
    QCOMPARE(window_->volume().applied_levels(),
             volume_levels(static_cast<std::uint16_t>(to), static_cast<std::uint16_t>(from)));
    // The same move on the other bar. The left one already stands at its new place, so the
    // expected levels now have the new position on both sides.
    move_bar(panel().right_bar(), move, thumb);
    QCOMPARE(panel().right_bar()->value(), to);
    QCOMPARE(window_->volume().applied_levels(),
             volume_levels(static_cast<std::uint16_t>(to), static_cast<std::uint16_t>(to)));
  }

  void bars_answer_their_arrows() {
    QScrollBar* left = panel().left_bar();
    // Starts from 25, the value at start-up: one line down gives 29 and one page up gives 13.
    left->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    QCOMPARE(left->value(), 29);
    left->triggerAction(QAbstractSlider::SliderPageStepSub);
    QCOMPARE(left->value(), 13);
    left->triggerAction(QAbstractSlider::SliderToMaximum);  // no such bar message: stays
    QCOMPARE(left->value(), 13);
    // The right bar was not touched and still counts with its starting position of 25.
    QCOMPARE(volume_levels_.back(), volume_levels(13, 25));
    QCOMPARE(window_->volume().left_position(), 13);
  }

  // The bar's own arrows, as a person clicks them.
  void a_click_on_an_arrow_steps_the_bar() {
    QScrollBar* right = panel().right_bar();
    // Three pixels from the end lies within the arrow button, and the middle of the width keeps
    // clear of the edges. The step must be the program's 4 and not the bar's default.
    QTest::mouseClick(right, Qt::LeftButton, {}, QPoint(right->width() / 2, right->height() - 3));
    QCOMPARE(right->value(), 29);
    QTest::mouseClick(right, Qt::LeftButton, {}, QPoint(right->width() / 2, 3));
    QTest::mouseClick(right, Qt::LeftButton, {}, QPoint(right->width() / 2, 3));
    // Two clicks on the upper arrow take 29 to 25 and then to 21.
    QCOMPARE(right->value(), 21);
    QCOMPARE(panel().left_bar()->value(), 25);
    QCOMPARE(volume_levels_.back(), volume_levels(25, 21));
    QCOMPARE(window_->volume().right_position(), 21);
  }

  void lock_toggle() {
    QScrollBar* left = panel().left_bar();
    QScrollBar* right = panel().right_bar();
    // The bars are set apart first, left 30 and right 10, so that locking has something to even
    // out.
    move_bar(left, kDragThumb, 30);
    move_bar(right, kDragThumb, 10);
    QTest::mouseClick(panel().lock_box(), Qt::LeftButton);
    QVERIFY(window_->hasFocus());
    QVERIFY(panel().lock_box()->isChecked());
    QCOMPARE(left->value(), 30);
    // Locking brings both bars to the higher position, which is the quieter of the two, so the
    // sound never jumps up. Here the left one has it; the end of the test has it on the right.
    QCOMPARE(right->value(), 30);
    QCOMPARE(volume_levels_.back(), volume_levels(30, 30));
    // Locked: either bar moves both.
    right->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // Moved by the right bar's arrow: one line of 4 from 30, and the left bar follows.
    QCOMPARE(left->value(), 34);
    QCOMPARE(right->value(), 34);
    QCOMPARE(volume_levels_.back(), volume_levels(34, 34));
    // Unlocking moves neither bar.
    QTest::mouseClick(panel().lock_box(), Qt::LeftButton);
    QVERIFY(!panel().lock_box()->isChecked());
    QCOMPARE(left->value(), 34);
    QCOMPARE(right->value(), 34);
    // The mirror image of the first case. There the left bar was at 30, so a lock that simply
    // copied the left bar would have passed. With the 30 on the right, the result shows that the
    // higher position counts and not the side.
    move_bar(left, kDragThumb, 10);
    move_bar(right, kDragThumb, 30);
    QTest::mouseClick(panel().lock_box(), Qt::LeftButton);
    QCOMPARE(left->value(), 30);
    QCOMPARE(right->value(), 30);
  }

  // A right click on a bar offers no menu of its own: its "Scroll here",
  // "Top" and "Bottom" moved one bar without the volume, even when locked.
  void volume_bars_offer_no_menu() {
    QTest::mouseClick(panel().lock_box(), Qt::LeftButton);
    QVERIFY(window_->volume().locked());
    // A copy of everything applied so far, the locking included. Comparing the whole list later
    // shows that the right click added nothing to it.
    const std::vector<std::uint32_t> levels = volume_levels_;
    for (QScrollBar* bar : {panel().left_bar(), panel().right_bar()}) {
      QStringList offered;
      // Were a menu offered, its first item is taken, as a person might.
      QTimer::singleShot(0, this, [&offered] {
        // A menu would run an event loop of its own and hold up the test, so this part is started
        // by a timer and would run inside that loop. Without a popup it returns at once and the
        // list stays empty.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) return;
        for (const QAction* item : menu->actions()) offered << item->text();
        menu->setActiveAction(menu->actions().constFirst());
        QTest::keyClick(menu, Qt::Key_Return);
      });
      // The point is worked out in window coordinates, because the click goes to the window. It
      // lies above the lower arrow, inside the bar.
      const QPoint near_bottom = bar->mapTo(window_.get(), QPoint(bar->width() / 2, bar->height() - 25));
      // Sent to the window and not to the bar: Qt makes the request for a context menu out of a
      // mouse event that arrives at the window, and a click delivered straight to the widget would
      // not raise one.
      QTest::mouseClick(window_->windowHandle(), Qt::RightButton, {}, near_bottom);
      drain();
      QVERIFY2(offered.isEmpty(), qPrintable(offered.join(QLatin1Char(','))));
      QCOMPARE(panel().left_bar()->value(), 25);
      QCOMPARE(panel().right_bar()->value(), 25);
      QCOMPARE(volume_levels_, levels);
    }
  }

  void levels_of_every_position() {
    // Goes through all 101 positions of a bar. The division drops the fraction and runs from 65535
    // at the top to 0 at the bottom.
    for (std::uint16_t position = 0; position <= 100; ++position) {
      QCOMPARE(static_cast<int>(volume_level(position)), (100 - position) * 65535 / 100);
    }
    // Full level on the left alone fills the low half of the word, and on the right alone the high
    // half. This fixes which side is which for the other volume tests.
    QCOMPARE(volume_levels(0, 100), 65535U);
    QCOMPARE(volume_levels(100, 0), 65535U << 16);
  }

  // ---- dialogs ------------------------------------------------------------

  void help_and_about_end_with_their_button_only() {
    for (const int page : {command::kHelp, command::kAbout}) {
      answers().dialog_steps.push_back([](TemplateDialog& dialog) {
        // Escape closes an ordinary Qt dialog, so the visibility check right after it shows that
        // these two pages override that.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        // The focus has to be on the button for the keyboard to end the dialog, now that Escape
        // does not.
        QVERIFY(qobject_cast<QPushButton*>(dialog.focusWidget()) != nullptr);
        click(dialog, id::kOk);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), 1);
      });
      mark_stale();
      choose(page);
      QVERIFY(!refreshed());
    }
    QCOMPARE(answers().dialogs, (std::vector<QString>{"HELP", "ABOUT"}));
    // An empty queue shows that both steps ran, and with them the checks inside them. A step that
    // was never called would fail nothing by itself.
    QVERIFY(answers().dialog_steps.empty());
  }

  void dialogs_sit_on_the_client_area() {
    answers().dialog_steps.push_back([this](TemplateDialog& dialog) {
      QCOMPARE(dialog.windowTitle(), QStringLiteral("Edit Record Information"));
      QCOMPARE(dialog.size(), QSize(350, 188));
      // The place is measured from the client area, below the menu bar, and turned into screen
      // coordinates, so it holds wherever the window stands.
      QCOMPARE(dialog.pos(), window_->client()->mapToGlobal(QPoint(64, 54)));
      QCOMPARE(edit(dialog, id::kEditDescription)->geometry(), QRect(104, 60, 232, 24));
      dialog.reject();
    });
    three_records();
    choose(command::kEditRecord);
    QCOMPARE(answers().dialogs.back(), QStringLiteral("RECORD_EDIT"));
  }

  void typed_fields_take_39_latin1_capitals() {
    three_records();
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      QLineEdit* description = edit(dialog, id::kEditDescription);
      QLineEdit* key_words = edit(dialog, id::kEditKeyWords);
      QLineEdit* file_name = edit(dialog, id::kEditFileName);
      QCOMPARE(dialog.focusWidget(), description);
      QVERIFY(!file_name->isEnabled());
      // Tab: description, key words, OK, Cancel and round again.
      QCOMPARE(description->nextInFocusChain(), key_words);
      QCOMPARE(key_words->nextInFocusChain(), dialog.control(id::kOk));
      QCOMPARE(dialog.control(id::kOk)->nextInFocusChain(), dialog.control(id::kCancel));
      // 45 letters go in and 39 stay, which with the terminator fills the 40 bytes of the field in
      // the record.
      retype(description, QString(45, QLatin1Char('x')));
      QCOMPARE(description->text(), QString(39, QLatin1Char('X')));
      // Three cases in one text: the accented e has a capital that fits one byte, the euro sign
      // has no Latin-1 byte and is dropped, leaving two spaces side by side, and the sharp s has
      // no single-byte capital and stays as it is.
      retype(key_words, QStringLiteral("caf\u00e9 \u20ac stra\u00dfe"));
      QCOMPARE(key_words->text(), QStringLiteral("CAF\u00c9  STRA\u00dfE"));  // no euro: not one byte
      click(dialog, id::kOk);
    });
    choose(command::kEditRecord);
    const RecordHeader& record = engine_->library.current;
    QCOMPARE(record.description().size(), 39U);
    // In the record each character takes one byte, C9 and DF for the two beyond ASCII. The literal
    // is split before the last E because a hex escape takes in every hex digit that follows, and E
    // is one.
    QCOMPARE(QByteArray(record.key_words().data(), static_cast<qsizetype>(record.key_words().size())),
             QByteArray("CAF\xC9  STRA\xDF"
                        "E"));
    QCOMPARE(field(display::kKeyWords), QStringLiteral("CAF\u00c9  STRA\u00dfE"));
  }

  void enter_presses_ok_unless_on_cancel() {
    three_records();
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      retype(edit(dialog, id::kEditDescription), QStringLiteral("entered"));
      // Return is pressed in a text field and not on a button, so it is the dialog's default
      // button that has to answer.
      QTest::keyClick(edit(dialog, id::kEditDescription), Qt::Key_Return);
    });
    choose(command::kEditRecord);
    QCOMPARE(field(display::kDescription), QStringLiteral("ENTERED"));
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      retype(edit(dialog, id::kEditDescription), QStringLiteral("dropped"));
      // With the focus on Cancel, Return belongs to that button. The old text must survive, or
      // Enter would have stored a change the person was about to drop.
      dialog.control(id::kCancel)->setFocus();
      QTest::keyClick(dialog.control(id::kCancel), Qt::Key_Return);
    });
    choose(command::kEditRecord);
    QCOMPARE(field(display::kDescription), QStringLiteral("ENTERED"));
  }

  // ---- the platform layer ---------------------------------------------------

  void file_chooser_rules() {
    write_file(folder_->file("THERE.WAV"), "x");
    // Must exist: a missing name is refused with a box and asked again.
    answers().files = {QStringLiteral("MISSING.WAV"), QStringLiteral("THERE.WAV")};
    // The call comes back just once for two names: it shows a box for the missing one and asks
    // again by itself, until it has a usable name or is cancelled.
    std::optional<ChosenFile> chosen =
        run_file_chooser(window_.get(), kChooseWaveToRead, 0x9004, "", "Add", kPathCapacity);
    QVERIFY(chosen);
    QCOMPARE(answers().boxes.size(), 1U);
    QCOMPARE(QString::fromStdString(chosen->path), folder_->file("THERE.WAV"));
    QCOMPARE(chosen->title, std::string("THERE.WAV"));
    // The second chooser opens with the refused name in it, so a person can correct it instead of
    // typing it again.
    QCOMPARE(answers().choosers[1].initial_text, QStringLiteral("MISSING.WAV"));

    // No read-only return: a file without write permission is refused.
    write_file(folder_->file("LOCKED.SBX"), "x");
    QFile::setPermissions(folder_->file("LOCKED.SBX"), QFile::ReadOwner | QFile::ReadUser);
    // The empty second entry cancels the chooser. It is needed because a refusal asks again, and
    // the locked file would otherwise never let the call end.
    answers().files = {QStringLiteral("LOCKED.SBX"), QString()};
    QVERIFY(!run_file_chooser(window_.get(), kChooseLibrary, 0x9004, chosen->path, "Open", kPathCapacity));
    QCOMPARE(answers().boxes.size(), 2U);
    QVERIFY(answers().boxes[1].text.contains(QStringLiteral("read-only")));

    // A new name in a folder that exists passes; one in a missing folder not.
    answers().files = {QStringLiteral("nowhere/NEW.SBX"), QStringLiteral("NEW")};
    chosen = run_file_chooser(window_.get(), kChooseLibrary, 0x0804, chosen->path, "New", kPathCapacity);
    // Two names were given and one box was added, so the missing folder was refused and the bare
    // name passed. That name belongs to a file that does not exist yet, which the flags of this
    // call allow.
    QVERIFY(chosen);
    QCOMPARE(answers().boxes.size(), 3U);
    QCOMPARE(chosen->title, std::string("NEW.sbx"));

    // A long name gives a title that fits its 20 bytes, extension kept.
    answers().files = {QStringLiteral("a very long recording name.wav")};
    chosen =
        run_file_chooser(window_.get(), kChooseWaveToWrite, 0x8006, chosen->path, "Extract", kPathCapacity);
    QVERIFY(chosen);
    QCOMPARE(chosen->title, std::string("a very long rec.wav"));  // 19 bytes and the terminator
    QVERIFY(chosen->path.size() > chosen->title.size());
  }

  void message_box_styles_reach_the_seam() {
    // Ties the 0x104 that the delete question is checked against to the two named flags, and shows
    // that a box may be asked for without an owner.
    QCOMPARE(message_box(nullptr, "t", "c", kMbYesNo | kMbDefButton2), BoxAnswer::no);
    QCOMPARE(answers().boxes.at(0).owner, nullptr);
    QCOMPARE(answers().boxes.at(0).style, 0x104U);
  }

  // The real box: a question with Yes and No but no Cancel ends only by one
  // of its buttons; Escape and closing its frame leave it standing. A box
  // with OK alone still ends with Escape.
  void questions_ignore_escape_data() {
    QTest::addColumn<unsigned>("style");
    QTest::addColumn<int>("button");  // pressed once Escape and Close are past; 0: none
    QTest::addColumn<BoxAnswer>("answer");
    QTest::newRow("delete question, Yes")
        << (kMbYesNo | kMbDefButton2) << int{QMessageBox::Yes} << BoxAnswer::yes;
    QTest::newRow("delete question, No")
        << (kMbYesNo | kMbDefButton2) << int{QMessageBox::No} << BoxAnswer::no;
    QTest::newRow("overwrite question")
        << (kMbYesNo | kMbIconExclamation) << int{QMessageBox::Yes} << BoxAnswer::yes;
    // With OK alone there is no choice to force, so Escape is allowed to end the box. The 0 in the
    // button column says that nothing is left to press.
    QTest::newRow("error box") << kMbIconHand << 0 << BoxAnswer::ok;
  }
  void questions_ignore_escape() {
    QFETCH(unsigned, style);
    QFETCH(int, button);
    QFETCH(BoxAnswer, answer);
    // Takes the fixture's automatic answers away, so that message_box() opens a real QMessageBox.
    seams::answer_message_boxes({});
    bool stood = false;
    // message_box() blocks until the box is gone, so the keys and clicks are set up first and run
    // by a timer inside the box's own event loop.
    QTimer::singleShot(0, this, [&stood, button] {
      QMessageBox* box = nullptr;
      for (QWidget* shown : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<QMessageBox*>(shown); found != nullptr && found->isVisible())
          box = found;
      }
      if (box == nullptr) return;
      // Keys go to the widget that has the focus within the box, usually a button, and to the box
      // itself when there is none.
      QWidget* keys = box->focusWidget() != nullptr ? box->focusWidget() : box;
      QTest::keyClick(keys, Qt::Key_Escape);
      // Closing the frame is tried after Escape, and only on a box that is still there. What is
      // visible after both has withstood both.
      if (box->isVisible()) box->close();
      stood = box->isVisible();
      // A box that is still standing would block the test for good, so the row's button is pressed
      // to end it and give the expected answer.
      if (stood)
        QTest::mouseClick(box->button(static_cast<QMessageBox::StandardButton>(button)), Qt::LeftButton);
    });
    QCOMPARE(message_box(window_.get(), QStringLiteral("OK to delete this record?"), box_caption(), style),
             answer);
    // Questions name a button and must have stood; the error box has 0 and must have gone at
    // Escape. The answer alone would not tell the two apart.
    QCOMPARE(stood, button != 0);
  }

  void single_instance_per_lock() {
    const QString lock = folder_->file("instance.lock");
    {
      // Both objects live at the same time in this block, so the second finds the lock held by the
      // first. At the end of the block both are destroyed and the lock is released.
      const SingleInstance first(lock);
      QCOMPARE(first.outcome(), SingleInstance::Outcome::first);
      const SingleInstance second(lock);
      QCOMPARE(second.outcome(), SingleInstance::Outcome::running);
    }
    QVERIFY(!QFile::exists(lock));  // nothing left behind
    write_file(lock, "");           // as a crashed copy leaves it: no lock held
    // The file exists but nobody holds its lock, so it does not count as a running copy. If the
    // mere presence of the file decided, one crash would keep the program from ever starting
    // again.
    const SingleInstance after(lock);
    QCOMPARE(after.outcome(), SingleInstance::Outcome::first);
  }

  // Every text that the program shows of its own goes through translation;
  // the texts that come from the library and its operations stay as they
  // are.
  void shown_texts_go_through_translation() {
    // Puts brackets around whatever is translated, so a text that went past translation is easy to
    // tell: it shows up bare. No translation file is needed.
    class Bracketing : public QTranslator {
     public:
      // A QTranslator without a loaded file counts as empty, and Qt reports the installing of an
      // empty one as failed. This one makes its texts itself and so has to say that it has some.
      bool isEmpty() const override { return false; }
      QString translate(const char*, const char* text, const char*, int) const override {
        // A null result tells Qt that there is no translation, and it falls back to the source
        // text. Without this an empty label would turn into a pair of brackets.
        if (text == nullptr || *text == '\0') return {};
        return QStringLiteral("[%1]").arg(QString::fromUtf8(text));
      }
    } bracketing;
    QCoreApplication::installTranslator(&bracketing);
    // A failed check returns from the test at once, so the removal is tied to the end of the
    // scope. The guard is declared after the translator and therefore runs before that is
    // destroyed.
    const auto uninstall = qScopeGuard([&bracketing] { QCoreApplication::removeTranslator(&bracketing); });
    // The window from init() took its texts before the translator was installed, so a new one is
    // built. The old one goes first, so that two windows do not share the engine. No volume
    // callback is passed this time, as no levels are checked.
    window_.reset();
    window_ = std::make_unique<MainWindow>(*engine_);
    QCOMPARE(window_->windowTitle(), QStringLiteral("[The Sonabox Library]"));
    QCOMPARE(window_->menu_at(0)->title(), QStringLiteral("[&File]"));
    QCOMPARE(window_->menu_item(command::kNewLibrary)->text(), QStringLiteral("[&New library...]"));
    QCOMPARE(panel().button(command::kNext)->text(), QStringLiteral("[&Next]"));
    QCOMPARE(panel().lock_box()->text(), QStringLiteral("[Lock]"));
    QCOMPARE(panel().statics()[0]->text(), QStringLiteral("[Library:]"));
    QCOMPARE(field(display::kCriteriaChannels), QStringLiteral("all"));

    write_file(folder_->file("TAKEN.SBX"), "x");
    // Two names for two uses of New: the first is taken and fails, which leaves the library closed
    // and the menu item on, and the second succeeds.
    answers().files = {folder_->file("TAKEN.SBX"), folder_->file("NEW.SBX")};
    choose(command::kNewLibrary);
    QCOMPARE(answers().choosers.at(0).caption, QStringLiteral("[New Sonabox Library]"));
    QCOMPARE(answers().choosers.at(0).filter, QStringLiteral("[Sonabox Library(*.sbx)]"));
    // The message comes from the failed operation and stays bare, while its caption belongs to the
    // program and is in brackets. One box thus shows both halves of the rule.
    QCOMPARE(answers().boxes.at(0).text, QStringLiteral("Cannot create a new Sonabox library."));
    QCOMPARE(answers().boxes.at(0).caption, QStringLiteral("[Sonabox]"));
    choose(command::kNewLibrary);
    QCOMPARE(field(display::kRecordCount), QStringLiteral("[(0 records)]"));
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      QCOMPARE(dialog.windowTitle(), QStringLiteral("[Edit Record Information]"));
      // The texts of the dialog's controls are translated like its title. The numbers that
      // identify the controls are not affected, so the step still finds its button.
      QCOMPARE(dialog.control_as<QPushButton>(id::kCancel)->text(), QStringLiteral("[Cancel]"));
      click(dialog, id::kCancel);
    });
    write_file(folder_->file("A.WAV"), make_wave({}));
    answers().files.push_back(folder_->file("A.WAV"));
    choose(command::kAddRecord);
    QCOMPARE(answers().choosers.back().caption, QStringLiteral("[Add New Sonabox Record]"));
    // Shows that the checks inside the step were reached. The recorded name is the template's own
    // and has no brackets, as it is not shown to anyone.
    QCOMPARE(answers().dialogs, std::vector<QString>{QStringLiteral("RECORD_EDIT")});
  }

  void exit_closes_the_window_and_the_library() {
    three_records();
    choose(command::kExit);
    drain();
    QVERIFY(!window_->isVisible());
    // Leaving with a library open closes it without a question, which the empty list of boxes
    // below confirms.
    QVERIFY(!engine_->library.is_open());
    QVERIFY(answers().boxes.empty());
  }
};

// Supplies main() with a QApplication, which the widgets need, and runs the slots. The class with
// Q_OBJECT stands in this source file and not in a header, so the generated .moc has to be
// included at the end, after the class is complete.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
