// Files that reach the program from outside its menus: .WAV and .SBX files
// dropped on the main window, and a library named at start-up or handed
// over by a later copy, as open_given_library takes it; and the .SBX guess
// of the Open library chooser.
#include <QAction>
#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "resources/dialog_templates.h"
#include "support/input_changes.h"
#include "transfer/engine.h"
#include "transfer/transfer.h"
#include "ui/command_queue.h"
#include "ui/commands.h"
#include "ui/control_tables.h"
#include "ui/record_list.h"
#include "ui/single_instance.h"
#include "ui/template_dialog.h"
#include "ui/waveform.h"
#include "window_driver.h"

using namespace sbx;
using namespace sbx::ui;
using namespace sbx::ui::testing;
namespace id = sbx::resources::dialog_id;
using sbx::testing::InputChange;
using sbx::testing::ReadGateScope;

namespace {

constexpr unsigned kStopIcon = 0x10;
constexpr unsigned kGoOnQuestion = 0x24;  // Yes and No, the question mark

// The record edit dialog checks the file it shows, then types a
// description and presses OK.
DialogStep expect_file_then_type(const QString& file_name, const QString& description) {
  return [=](TemplateDialog& dialog) {
    QCOMPARE(dialog.control_as<QLineEdit>(id::kEditFileName)->text(), file_name);
    QCOMPARE(dialog.control_as<QLineEdit>(id::kEditDescription)->text(), QString());
    type_record(description, {})(dialog);
  };
}

// A later copy's hand-over, sent without waiting for the window to read
// it; the connection stays open while the socket lives.
std::unique_ptr<QLocalSocket> send_hand_over(const QString& door, const std::string& path) {
  auto socket = std::make_unique<QLocalSocket>();
  socket->connectToServer(door);
  if (!socket->waitForConnected(1000)) return socket;
  QByteArray message;
  QDataStream out(&message, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_0);
  out << QByteArray("sonabox-open") << QByteArray::fromStdString(path);
  socket->write(message);
  socket->waitForBytesWritten(1000);
  return socket;
}

}  // namespace

class OutsideFilesTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<WindowDriver> driver_;

  WindowDriver& driver() { return *driver_; }
  MainWindow& window() { return driver_->window(); }
  LibraryState& library() { return driver_->engine().library; }
  Answers& answers() { return driver_->answers(); }

  QUrl wave(const QString& name, const WaveSpec& spec = {}) {
    write_file(driver().file(name), make_wave(spec));
    return driver().url(name);
  }
  // A library made and closed again, to be opened.
  QUrl library_file(const QString& name, const QString& record = {}) {
    Engine engine;
    const std::string path = QFile::encodeName(driver().file(name)).toStdString();
    if (!create_library(engine, path, name.toStdString()).ok()) return {};
    if (!record.isEmpty()) {
      write_file(driver().file(QStringLiteral("record.wav")), make_wave({}));
      ImportStart start = begin_import(
          engine, QFile::encodeName(driver().file(QStringLiteral("record.wav"))).toStdString(), "R.WAV");
      start.header.set_description(record.toStdString());
      if (!finish_import(engine, start, {}).ok()) return {};
    }
    close_library(engine);
    return driver().url(name);
  }
  // Drags the files over the window and drops them there; true when both
  // were taken. What the drop starts runs before this returns.
  bool drag_and_drop(const QList<QUrl>& files) {
    const bool entered = drag_enter(window(), files);
    const bool dropped = drop(window(), files);
    drain();
    return entered && dropped;
  }
  QStringList descriptions() {
    QStringList shown;
    for (int position = 0; position < library().match_count; ++position) {
      const std::string_view text =
          library().slot(library().match_list[static_cast<std::size_t>(position)]).description();
      shown << QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    }
    return shown;
  }
  // The titles of the status boxes shown.
  QStringList status_boxes() {
    QStringList titles;
    for (const StatusEvent& event : answers().status) {
      if (event.kind == StatusEvent::Kind::shown) titles << event.text;
    }
    return titles;
  }
  void expect_box(std::size_t index, const QString& text, unsigned style) {
    QVERIFY(answers().boxes.size() > index);
    QCOMPARE(answers().boxes[index].text, text);
    QCOMPARE(answers().boxes[index].caption, QStringLiteral("Sonabox"));
    QCOMPARE(answers().boxes[index].style, style);
    QCOMPARE(answers().boxes[index].owner, &window());
  }

 private slots:
  void init() { driver_ = std::make_unique<WindowDriver>(); }
  void cleanup() { driver_.reset(); }

  // ---- .WAV files dropped -----------------------------------------------

  // One .WAV file runs Add record from the chooser's answer on: the edit
  // dialog on the file's name, the import under the status box, and the
  // refresh that shows the new record.
  void a_dropped_wave_is_added() {
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    answers().dialog_steps.push_back(
        expect_file_then_type(QStringLiteral("SONG.WAV"), QStringLiteral("song")));
    QVERIFY(drag_and_drop({wave(QStringLiteral("SONG.WAV"), {2, 16, 22050, 20000})}));
    QCOMPARE(answers().dialogs, std::vector<QString>{QStringLiteral("RECORD_EDIT")});
    QVERIFY(answers().dialog_steps.empty());
    QCOMPARE(answers().choosers.size(), 1U);  // New library's only
    QCOMPARE(answers().status.front().text, QStringLiteral("Adding new record."));
    QCOMPARE(answers().status.back().kind, StatusEvent::Kind::destroyed);
    QVERIFY(answers().boxes.empty());
    QCOMPARE(descriptions(), QStringList{"SONG"});
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("SONG"));
    QCOMPARE(driver().field(display::kFileName), QStringLiteral("SONG.WAV"));
    QCOMPARE(driver().field(display::kSize), QStringLiteral("20044 bytes"));
    QCOMPARE(driver().field(display::kRecordCount), QStringLiteral("(1 records)"));
  }

  // Several files, dropped or chosen together in Add record's chooser:
  // each is asked for in the order given, and those answered go in
  // together afterwards. Cancel skips a file and asks whether to go on, in
  // words that fit where the files came from: Yes goes on with the next
  // one, No leaves the rest.
  void several_waves_with_cancel_data() {
    QTest::addColumn<bool>("chosen");
    QTest::addColumn<BoxAnswer>("go_on");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QString>("question");
    const QString dropped = QStringLiteral("Go on with the rest of the dropped files?");
    const QString chosen = QStringLiteral("Go on with the rest of the chosen files?");
    QTest::newRow("dropped, Yes: the rest follows")
        << false << BoxAnswer::yes << QStringList{"FIRST", "THIRD"} << dropped;
    QTest::newRow("dropped, No: the rest is left")
        << false << BoxAnswer::no << QStringList{"FIRST"} << dropped;
    QTest::newRow("chosen, Yes: the rest follows")
        << true << BoxAnswer::yes << QStringList{"FIRST", "THIRD"} << chosen;
    QTest::newRow("chosen, No: the rest is left") << true << BoxAnswer::no << QStringList{"FIRST"} << chosen;
  }
  void several_waves_with_cancel() {
    QFETCH(bool, chosen);
    QFETCH(BoxAnswer, go_on);
    QFETCH(QStringList, added);
    QFETCH(QString, question);
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    answers().dialog_steps.push_back(expect_file_then_type(QStringLiteral("1.WAV"), QStringLiteral("first")));
    answers().dialog_steps.push_back([this](TemplateDialog& dialog) {
      // Nothing goes in while the files are asked for.
      QCOMPARE(library().loaded_count, 0);
      QVERIFY(answers().status.empty());
      QCOMPARE(dialog.control_as<QLineEdit>(id::kEditFileName)->text(), QStringLiteral("2.WAV"));
      press(id::kCancel)(dialog);
    });
    answers().dialog_steps.push_back(expect_file_then_type(QStringLiteral("3.WAV"), QStringLiteral("third")));
    answers().box_answers.push_back(go_on);
    const QList<QUrl> files{wave(QStringLiteral("1.WAV")), wave(QStringLiteral("2.WAV")),
                            wave(QStringLiteral("3.WAV"))};
    if (chosen) {
      QStringList paths;
      for (const QUrl& file : files) paths << file.toLocalFile();
      answers().files.push_back(paths.join(u'\n'));
      QVERIFY(driver().choose(command::kAddRecord));
    } else {
      QVERIFY(drag_and_drop(files));
    }
    QCOMPARE(answers().boxes.size(), 1U);
    expect_box(0, question, kGoOnQuestion);
    QCOMPARE(answers().dialogs.size(), go_on == BoxAnswer::yes ? 3U : 2U);
    QCOMPARE(descriptions(), added);
    QCOMPARE(driver().field(display::kDescription), added.back());
    QCOMPARE(status_boxes(), QStringList{"Adding new record."});
  }

  // The files answered go in under one status box, in the order dropped,
  // and the last of them shows.
  void several_waves_go_in_together() {
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    for (const char* description : {"zulu", "alpha", "mike"}) {
      answers().dialog_steps.push_back(type_record(QString::fromLatin1(description), {}));
    }
    QVERIFY(drag_and_drop({wave(QStringLiteral("1.WAV"), {1, 8, 11025, 3000}),
                           wave(QStringLiteral("2.WAV"), {2, 16, 44100, 50000}),
                           wave(QStringLiteral("3.WAV"), {1, 16, 22050, 7000})}));
    QCOMPARE(answers().dialogs.size(), 3U);
    QVERIFY(answers().boxes.empty());
    QCOMPARE(status_boxes(), QStringList{"Adding new record."});
    QCOMPARE(answers().status.back().kind, StatusEvent::Kind::destroyed);
    QStringList in_file_order;
    std::vector<const RecordHeader*> records;
    records.reserve(static_cast<std::size_t>(library().loaded_count));
    for (int i = 0; i < library().loaded_count; ++i) records.push_back(&library().slot(i));
    std::sort(records.begin(), records.end(),
              [](const RecordHeader* a, const RecordHeader* b) { return a->offset() < b->offset(); });
    for (const RecordHeader* record : records) in_file_order << QString::fromLatin1(record->description());
    QCOMPARE(in_file_order, (QStringList{"ZULU", "ALPHA", "MIKE"}));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("MIKE"));
    QCOMPARE(driver().field(display::kRecordCount), QStringLiteral("(3 records)"));
  }

  // A failure in any of them leaves the library as it was, with Add
  // record's box.
  void several_waves_go_in_all_or_none() {
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    answers().dialog_steps.push_back(type_record(QStringLiteral("one"), {}));
    answers().dialog_steps.push_back(type_record(QStringLiteral("two"), {}));
    const QList<QUrl> files = {wave(QStringLiteral("1.WAV"), {1, 8, 11025, 3000}),
                               wave(QStringLiteral("2.WAV"), {1, 8, 11025, 4000})};
    // The first header, its data, then the second header fails.
    int writes = 0;
    set_write_gate([&](std::size_t size) { return size > 0 && ++writes == 3 ? 0 : size; });
    const bool taken = drag_and_drop(files);
    set_write_gate({});
    QVERIFY(taken);
    QCOMPARE(answers().dialogs.size(), 2U);
    QCOMPARE(answers().boxes.size(), 1U);
    expect_box(0, QStringLiteral("Insuffient disk space."), kStopIcon);
    QCOMPARE(library().loaded_count, 0);
    QCOMPARE(library().handle.length(), 256);
    QCOMPARE(driver().field(display::kRecordCount), QStringLiteral("(0 records)"));
  }

  // Cancel on the last file asks nothing: there is no rest.
  void cancel_on_the_last_file_asks_nothing() {
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    answers().dialog_steps.push_back(type_record(QStringLiteral("first"), {}));
    answers().dialog_steps.push_back(press(id::kCancel));
    QVERIFY(drag_and_drop({wave(QStringLiteral("1.WAV")), wave(QStringLiteral("2.WAV"))}));
    QVERIFY(answers().boxes.empty());
    QCOMPARE(descriptions(), QStringList{"FIRST"});
  }

  // A sound file of another kind is dropped as a .WAV is: the Add dialog
  // starts with its own tags and the name it is stored under, and the
  // record is the .WAV it decodes to. One that cannot be read is named in
  // its box.
  void dropped_sound_files_are_added() {
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    const QString folder = QFileInfo(driver().file(QStringLiteral("in.wav"))).absolutePath();
    const std::string shell = "cd '" + folder.toStdString() +
                              "' && sox -n -r 22050 -b 16 -c 1 in.wav synth 0.3 sine 300 && "
                              "flac -s -T TITLE=Chimes -T GENRE=Bells in.wav -o chimes.flac && "
                              "echo no sound > junk.flac";
    QCOMPARE(std::system(shell.c_str()), 0);
    answers().dialog_steps.push_back([](TemplateDialog& dialog) {
      QCOMPARE(dialog.control_as<QLineEdit>(id::kEditFileName)->text(), QStringLiteral("chimes.WAV"));
      QCOMPARE(dialog.control_as<QLineEdit>(id::kEditDescription)->text(), QStringLiteral("CHIMES"));
      QCOMPARE(dialog.control_as<QLineEdit>(id::kEditKeyWords)->text(), QStringLiteral("BELLS"));
      QTest::mouseClick(dialog.control_as<QPushButton>(id::kOk), Qt::LeftButton);
    });
    QVERIFY(drag_and_drop({driver().url(QStringLiteral("chimes.flac"))}));
    QVERIFY(answers().boxes.empty());
    QCOMPARE(descriptions(), QStringList{"CHIMES"});
    QCOMPARE(driver().field(display::kFileName), QStringLiteral("chimes.WAV"));
    QCOMPARE(driver().field(display::kSize), QString::number(44 + 2 * 6615) + QStringLiteral(" bytes"));

    QVERIFY(drag_and_drop({driver().url(QStringLiteral("junk.flac"))}));
    expect_box(0,
               QStringLiteral("Not a sound file this program can read.\n\n") +
                   driver().file(QStringLiteral("junk.flac")),
               kStopIcon);
    QCOMPARE(descriptions(), QStringList{"CHIMES"});
  }

  // A file that is no wave shows Add record's box and the next file
  // follows; the record limit shows its box and ends the drop.
  void error_boxes_as_in_add_record() {
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    write_file(driver().file(QStringLiteral("FAKE.WAV")), "RIFX and then some bytes that are no wave");
    answers().dialog_steps.push_back(type_record(QStringLiteral("real"), {}));
    QVERIFY(drag_and_drop({driver().url(QStringLiteral("FAKE.WAV")), wave(QStringLiteral("REAL.WAV"))}));
    QCOMPARE(answers().boxes.size(), 1U);
    expect_box(0, QStringLiteral("Not a wave file."), kStopIcon);
    QCOMPARE(descriptions(), QStringList{"REAL"});

    // 99 records: one more fits, then the table is full.
    write_file(driver().file(QStringLiteral("FILL.WAV")), make_wave({1, 8, 11025, 16}));
    const std::string fill = QFile::encodeName(driver().file(QStringLiteral("FILL.WAV"))).toStdString();
    while (library().loaded_count < kMaxRecords - 1) {
      ImportStart start = begin_import(driver().engine(), fill, "FILL.WAV");
      QVERIFY(start.status.ok());
      QVERIFY(finish_import(driver().engine(), start, {}).ok());
    }
    answers().boxes.clear();
    answers().dialogs.clear();
    answers().dialog_steps.push_back(type_record(QStringLiteral("last"), {}));
    QVERIFY(drag_and_drop({wave(QStringLiteral("LAST.WAV")), wave(QStringLiteral("NO ROOM.WAV")),
                           wave(QStringLiteral("X.WAV"))}));
    QCOMPARE(answers().dialogs.size(), 1U);
    QCOMPARE(answers().boxes.size(), 1U);
    expect_box(0, QStringLiteral("Out of record space."), kStopIcon);
    QCOMPARE(library().loaded_count, kMaxRecords);
    QCOMPARE(driver().field(display::kRecordCount), QStringLiteral("(100 records)"));
  }

  // What the window does not take is refused while it is dragged over the
  // window, and dropped anyway, it starts nothing.
  void drops_that_are_refused_data() {
    QTest::addColumn<bool>("library_open");
    QTest::addColumn<QStringList>("files");  // "http:..." is a file of no folder
    QTest::newRow(".WAV without a library") << false << QStringList{"A.WAV"};
    QTest::newRow("a text file") << true << QStringList{"NOTES.TXT"};
    QTest::newRow("a file without an extension") << true << QStringList{"README"};
    QTest::newRow(".WAV and a text file") << true << QStringList{"A.WAV", "NOTES.TXT"};
    QTest::newRow(".WAV and .SBX") << true << QStringList{"A.WAV", "B.SBX"};
    QTest::newRow("two libraries") << false << QStringList{"B.SBX", "C.SBX"};
    QTest::newRow("a folder named like a wave") << true << QStringList{"FOLDER.WAV"};
    QTest::newRow("a missing file") << true << QStringList{"GONE.WAV"};
    QTest::newRow("a web address") << true << QStringList{"http://example.org/A.WAV"};
  }
  // While a refused drag is over the window, a line across the waveform
  // strip says why; a drag the window takes clears it.
  void a_refused_drag_says_why_across_the_strip_data() {
    QTest::addColumn<bool>("library_open");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("line");
    const QString open_first = QStringLiteral("Open a library first");
    const QString only = QStringLiteral("Only .WAV files, or one .SBX library");
    QTest::newRow(".WAV without a library") << false << QStringList{"A.WAV"} << open_first;
    QTest::newRow("two .WAV files without a library") << false << QStringList{"A.WAV", "A.WAV"} << open_first;
    QTest::newRow(".WAV and a text file") << true << QStringList{"A.WAV", "NOTES.TXT"} << only;
    QTest::newRow(".WAV and a text file, no library") << false << QStringList{"A.WAV", "NOTES.TXT"} << only;
    QTest::newRow("two libraries") << false << QStringList{"B.SBX", "C.SBX"} << only;
    QTest::newRow(".WAV into a library: taken") << true << QStringList{"A.WAV"} << QString();
    QTest::newRow("one library: taken") << false << QStringList{"B.SBX"} << QString();
  }
  void a_refused_drag_says_why_across_the_strip() {
    QFETCH(bool, library_open);
    QFETCH(QStringList, files);
    QFETCH(QString, line);
    if (library_open) QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    write_file(driver().file(QStringLiteral("A.WAV")), make_wave({}));
    write_file(driver().file(QStringLiteral("NOTES.TXT")), "text");
    QVERIFY(!library_file(QStringLiteral("B.SBX")).isEmpty());
    QVERIFY(!library_file(QStringLiteral("C.SBX")).isEmpty());
    QList<QUrl> urls;
    for (const QString& name : files) urls << driver().url(name);
    QCOMPARE(drag_enter(window(), urls), line.isEmpty());
    QCOMPARE(window().waveform()->notice(), line);
    // Gone a little later, and at once when a drag the window takes comes.
    if (!line.isEmpty()) {
      QTRY_VERIFY_WITH_TIMEOUT(window().waveform()->notice().isEmpty(), 5000);
      QVERIFY(!drag_enter(window(), urls));
      QVERIFY(!window().waveform()->notice().isEmpty());
      QVERIFY(drag_enter(window(), {driver().url(QStringLiteral("B.SBX"))}));
      QVERIFY(window().waveform()->notice().isEmpty());
    }
  }

  void drops_that_are_refused() {
    QFETCH(bool, library_open);
    QFETCH(QStringList, files);
    if (library_open) QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    write_file(driver().file(QStringLiteral("A.WAV")), make_wave({}));
    write_file(driver().file(QStringLiteral("NOTES.TXT")), "text");
    write_file(driver().file(QStringLiteral("README")), "text");
    QVERIFY(!library_file(QStringLiteral("B.SBX")).isEmpty());
    QVERIFY(!library_file(QStringLiteral("C.SBX")).isEmpty());
    QVERIFY(QDir(driver().file({})).mkdir(QStringLiteral("FOLDER.WAV")));
    QList<QUrl> urls;
    for (const QString& name : files) {
      urls << (name.startsWith(QLatin1String("http:")) ? QUrl(name) : driver().url(name));
    }
    const QString title = driver().field(display::kTitle);
    QVERIFY(!drag_enter(window(), urls));
    QVERIFY(!drop(window(), urls));
    drain();
    QVERIFY(answers().dialogs.empty());
    QVERIFY(answers().boxes.empty());
    QVERIFY(answers().status.empty());
    QCOMPARE(library().is_open(), library_open);
    QCOMPARE(library().live_count, 0);
    QCOMPARE(driver().field(display::kTitle), title);
  }

  // ---- a drop is a copy ------------------------------------------------

  // Whatever the source proposes, the window takes the files as a copy: a
  // source that honours a move deletes its files once the drop is taken,
  // before the record is in. A source that allows no copy is refused.
  void a_drop_is_a_copy_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<Qt::DropActions>("actions");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<Qt::DropAction>("proposed");
    QTest::addColumn<bool>("taken");
    const Qt::DropActions all = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QTest::newRow("a move proposed") << "SONG.WAV" << all << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                     << Qt::MoveAction << true;
    QTest::newRow("a copy proposed") << "SONG.WAV" << all << Qt::KeyboardModifiers() << Qt::CopyAction
                                     << true;
    QTest::newRow("a link proposed") << "SONG.WAV" << all << Qt::KeyboardModifiers(Qt::AltModifier)
                                     << Qt::LinkAction << true;
    QTest::newRow("a library, a move proposed")
        << "OTHER.SBX" << all << Qt::KeyboardModifiers(Qt::ShiftModifier) << Qt::MoveAction << true;
    QTest::newRow("only a move allowed") << "SONG.WAV" << Qt::DropActions(Qt::MoveAction)
                                         << Qt::KeyboardModifiers() << Qt::MoveAction << false;
    QTest::newRow("a move or a link allowed")
        << "SONG.WAV" << Qt::DropActions(Qt::MoveAction | Qt::LinkAction)
        << Qt::KeyboardModifiers(Qt::ShiftModifier) << Qt::MoveAction << false;
  }
  void a_drop_is_a_copy() {
    QFETCH(QString, file);
    QFETCH(Qt::DropActions, actions);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(Qt::DropAction, proposed);
    QFETCH(bool, taken);
    const bool library_dropped = file.endsWith(QLatin1String(".SBX"));
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    const QList<QUrl> files = {library_dropped ? library_file(file) : wave(file)};
    const QByteArray bytes = read_file(driver().file(file));
    const DragSource source{actions, modifiers};
    {
      // What the source proposes, as the window hears it.
      QMimeData data;
      data.setUrls(files);
      const QDropEvent offered(QPointF(1, 1), actions, &data, Qt::LeftButton, modifiers);
      QCOMPARE(offered.proposedAction(), proposed);
    }
    if (!library_dropped) answers().dialog_steps.push_back(type_record(QStringLiteral("song"), {}));
    const Qt::DropAction expected = taken ? Qt::CopyAction : Qt::IgnoreAction;
    QCOMPARE(drag_enter(window(), files, source), expected);
    QCOMPARE(drag_move(window(), files, source), expected);
    QCOMPARE(drop(window(), files, source), expected);
    drain();
    QVERIFY(answers().boxes.empty());
    if (library_dropped) {
      QCOMPARE(driver().field(display::kTitle), taken ? file : QStringLiteral("LIB.SBX"));
    } else {
      QCOMPARE(library().live_count, taken ? 1 : 0);
    }
    QCOMPARE(read_file(driver().file(file)), bytes);
  }

  // ---- files that change while they are added ---------------------------

  // A recording another program changes after the window has opened it,
  // while the person types its description or halfway through its
  // reading: Add record, a drop of it alone and a drop among others fail
  // with their box, and the library is byte for byte as it was.
  void a_file_that_changes_is_not_added_data() {
    QTest::addColumn<QString>("how");  // "chosen", "dropped" or "dropped among others"
    QTest::addColumn<int>("change");   // an InputChange
    QTest::addColumn<bool>("halfway");
    for (const char* how : {"chosen", "dropped", "dropped among others"}) {
      for (const InputChange change :
           {InputChange::cut, InputChange::grown, InputChange::replaced, InputChange::rewritten}) {
        for (const bool halfway : {false, true}) {
          const std::string row =
              std::string(how) + ", " + sbx::testing::name_of(change) +
              (halfway ? " halfway through its reading" : " while its description is typed");
          QTest::newRow(row.c_str()) << QString::fromLatin1(how) << static_cast<int>(change) << halfway;
        }
      }
    }
  }
  void a_file_that_changes_is_not_added() {
    QFETCH(QString, how);
    QFETCH(int, change);
    QFETCH(bool, halfway);
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    QVERIFY(driver().add_record(QStringLiteral("OLD.WAV"), {}, QStringLiteral("old")));
    const QString library_path = driver().file(QStringLiteral("LIB.SBX"));
    const QByteArray before = read_file(library_path);
    const QUrl victim = wave(QStringLiteral("VICTIM.WAV"), {2, 16, 44100, 600000});
    const std::string victim_path = QFile::encodeName(victim.toLocalFile()).toStdString();
    sbx::testing::make_old(victim_path);
    const auto change_it = [&] { sbx::testing::change_input(victim_path, static_cast<InputChange>(change)); };
    QList<QUrl> files = {victim};
    if (how == QLatin1String("dropped among others")) files = {wave(QStringLiteral("A.WAV")), victim};
    for (int i = 0; i + 1 < files.size(); ++i)
      answers().dialog_steps.push_back(type_record(QStringLiteral("a"), {}));
    answers().dialog_steps.push_back([&](TemplateDialog& dialog) {
      if (!halfway) change_it();
      type_record(QStringLiteral("victim"), {})(dialog);
    });
    const ReadGateScope gate(halfway ? sbx::testing::at_first_read_past(300000, change_it) : ReadGate());
    if (how == QLatin1String("chosen")) {
      answers().files.push_back(victim.toLocalFile());
      QVERIFY(driver().choose(command::kAddRecord));
    } else {
      QVERIFY(drag_and_drop(files));
    }
    QVERIFY(answers().dialog_steps.empty());
    QCOMPARE(answers().boxes.size(), 1U);
    const QString text = QStringLiteral("The wave file changed while it was being added.");
    expect_box(0, files.size() > 1 ? text + QStringLiteral("\n\n") + victim.toLocalFile() : text, kStopIcon);
    QCOMPARE(library().loaded_count, 1);
    QCOMPARE(driver().field(display::kRecordCount), QStringLiteral("(1 records)"));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("OLD"));
    QCOMPARE(read_file(library_path), before);
  }

  // ---- a library dropped, or given --------------------------------------

  // A .SBX file dropped opens as Open library opens the chosen one; the
  // library open before is closed first, and so is its record list.
  void a_dropped_library_is_opened() {
    QVERIFY(!library_file(QStringLiteral("OTHER.SBX"), QStringLiteral("OTHER RECORD")).isEmpty());
    QVERIFY(drag_and_drop({driver().url(QStringLiteral("OTHER.SBX"))}));
    QVERIFY(library().is_open());
    QCOMPARE(driver().field(display::kTitle), QStringLiteral("OTHER.SBX"));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("OTHER RECORD"));
    QVERIFY(!window().menu_item(command::kOpenLibrary)->isEnabled());
    QVERIFY(window().menu_item(command::kCloseLibrary)->isEnabled());

    QVERIFY(driver().choose(command::kCloseLibrary));
    QVERIFY(driver().new_library(QStringLiteral("NEW.SBX")));
    QVERIFY(driver().add_record(QStringLiteral("N.WAV"), {}, QStringLiteral("new record")));
    window().run_command(command::kRecordList);
    QVERIFY(window().record_list()->isVisible());
    QVERIFY(drag_and_drop({driver().url(QStringLiteral("OTHER.SBX"))}));
    QCOMPARE(driver().field(display::kTitle), QStringLiteral("OTHER.SBX"));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("OTHER RECORD"));
    QVERIFY(!window().record_list()->isVisible());
    QVERIFY(answers().boxes.empty());
    // NEW.SBX was closed: another engine may have it to itself now.
    Engine other;
    QVERIFY(open_library(other, QFile::encodeName(driver().file(QStringLiteral("NEW.SBX"))).toStdString(),
                         "NEW.SBX")
                .ok());
    close_library(other);
  }

  // A .SBX file that is no library: Open library's box, and no library
  // stays open.
  void a_dropped_file_that_is_no_library() {
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    write_file(driver().file(QStringLiteral("FAKE.SBX")), "hello, this is no library at all");
    QVERIFY(drag_and_drop({driver().url(QStringLiteral("FAKE.SBX"))}));
    QCOMPARE(answers().boxes.size(), 1U);
    expect_box(0, QStringLiteral("Not a Sonabox library."), kStopIcon);
    QVERIFY(!library().is_open());
    QVERIFY(window().menu_item(command::kOpenLibrary)->isEnabled());
    QCOMPARE(driver().field(display::kTitle), QString());
  }

  // A library named at start-up or by a later copy: a name without an
  // extension that names no file is tried with .SBX, then .sbx.
  void given_names_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("opened");  // the title shown; empty: none opened
    QTest::newRow("the name as it stands") << QStringList{"LIB.SBX"} << "LIB.SBX"
                                           << "LIB.SBX";
    QTest::newRow("capitals tried") << QStringList{"LIB.SBX"} << "LIB"
                                    << "LIB.SBX";
    QTest::newRow("small letters tried") << QStringList{"lib.sbx"} << "lib"
                                         << "lib.sbx";
    QTest::newRow("capitals first") << QStringList{"LIB.sbx", "LIB.SBX"} << "LIB"
                                    << "LIB.SBX";
    QTest::newRow("a file of that very name") << QStringList{"LIB", "LIB.SBX"} << "LIB"
                                              << "LIB";
    QTest::newRow("an extension is not guessed") << QStringList{"LIB.OLD.SBX"} << "LIB.OLD" << QString();
  }
  void given_names() {
    QFETCH(QStringList, files);
    QFETCH(QString, given);
    QFETCH(QString, opened);
    for (const QString& name : files) QVERIFY(!library_file(name).isEmpty());
    window().open_given_library(QFile::encodeName(driver().file(given)).toStdString());
    QVERIFY(library().is_open() == false);  // it waits for the queue
    drain();
    if (opened.isEmpty()) {
      expect_box(0, QStringLiteral("Cannot open the Sonabox library."), kStopIcon);
      QVERIFY(!library().is_open());
    } else {
      QVERIFY(answers().boxes.empty());
      QVERIFY(library().is_open());
      QCOMPARE(driver().field(display::kTitle), opened);
    }
  }

  // A library given while a flow runs waits for it to end: the record
  // being added goes into the library open before, which is then closed.
  void a_given_library_waits_for_the_running_flow() {
    QVERIFY(!library_file(QStringLiteral("OTHER.SBX"), QStringLiteral("OTHER RECORD")).isEmpty());
    QVERIFY(driver().new_library(QStringLiteral("LIB.SBX")));
    write_file(driver().file(QStringLiteral("A.WAV")), make_wave({}));
    answers().files.push_back(driver().file(QStringLiteral("A.WAV")));
    answers().dialog_steps.push_back([this](TemplateDialog& dialog) {
      window().open_given_library(QFile::encodeName(driver().file(QStringLiteral("OTHER"))).toStdString());
      drain();
      QCOMPARE(driver().field(display::kTitle), QStringLiteral("LIB.SBX"));
      type_record(QStringLiteral("added"), {})(dialog);
    });
    QVERIFY(driver().choose(command::kAddRecord));
    QCOMPARE(driver().field(display::kTitle), QStringLiteral("OTHER.SBX"));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("OTHER RECORD"));
    Engine other;
    QVERIFY(open_library(other, QFile::encodeName(driver().file(QStringLiteral("LIB.SBX"))).toStdString(),
                         "LIB.SBX")
                .ok());
    QCOMPARE(other.library.live_count, 1);
    close_library(other);
  }

  // The Open library chooser makes the same guess for a name typed without
  // an extension; a name that matches no file is refused as before, with
  // the chooser's default extension.
  void open_library_chooser_guesses_the_extension() {
    QVERIFY(!library_file(QStringLiteral("UPPER.SBX")).isEmpty());
    QVERIFY(!library_file(QStringLiteral("lower.sbx")).isEmpty());
    answers().files = {QStringLiteral("UPPER")};
    QVERIFY(driver().choose(command::kOpenLibrary));
    QCOMPARE(driver().field(display::kTitle), QStringLiteral("UPPER.SBX"));
    QVERIFY(driver().choose(command::kCloseLibrary));

    answers().files = {QStringLiteral("NONE"), QStringLiteral("lower")};
    QVERIFY(driver().choose(command::kOpenLibrary));
    QCOMPARE(answers().boxes.size(), 1U);
    QVERIFY(answers().boxes[0].text.contains(QStringLiteral("NONE.sbx")));
    QVERIFY(answers().boxes[0].text.contains(QStringLiteral("File not found")));
    QCOMPARE(driver().field(display::kTitle), QStringLiteral("lower.sbx"));
  }

  // ---- the hand-over between two copies --------------------------------

  // What a later copy hands over reaches the running copy whole, bytes that
  // are no UTF-8 included; a message of another kind is not taken for a
  // file, and with nobody listening the hand-over fails.
  void hand_over_between_two_ends() {
    const QString door = driver().file(QStringLiteral("door.socket"));
    write_file(door, "left by a copy that crashed");
    std::vector<std::string> handed;
    HandOverServer server(door, [&handed](const std::string& path) { handed.push_back(path); });
    QVERIFY(server.listening());
    const std::string odd = "/music/caf\xE9 \n two lines.SBX";
    QVERIFY(hand_over(door, odd));
    QVERIFY(hand_over(door, "/music/B.SBX"));
    QTRY_COMPARE(handed, (std::vector<std::string>{odd, "/music/B.SBX"}));

    // Another program's message, sent in two parts.
    QLocalSocket stranger;
    stranger.connectToServer(door);
    QVERIFY(stranger.waitForConnected(1000));
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    out << QByteArray("something-else") << QByteArray("/music/C.SBX");
    stranger.write(message.left(5));
    QVERIFY(stranger.waitForBytesWritten(1000));
    drain();
    stranger.write(message.mid(5));
    QVERIFY(stranger.waitForBytesWritten(1000));
    QTRY_COMPARE(stranger.state(), QLocalSocket::UnconnectedState);  // read, and let go
    QCOMPARE(handed.size(), 2U);

    QVERIFY(!hand_over(driver().file(QStringLiteral("nobody.socket")), "/music/D.SBX", 200));
  }

  // A hand-over of a file the window cannot open leaves its box up. What a
  // later copy hands over meanwhile waits for the box, and is opened once
  // the box is closed; so is what comes after.
  void hand_overs_are_taken_after_a_failed_one() {
    QVERIFY(!library_file(QStringLiteral("A.SBX"), QStringLiteral("A RECORD")).isEmpty());
    QVERIFY(!library_file(QStringLiteral("B.SBX"), QStringLiteral("B RECORD")).isEmpty());
    write_file(driver().file(QStringLiteral("FAKE.SBX")), "hello, this is no library at all");
    const auto bytes = [this](const char* name) {
      return QFile::encodeName(driver().file(QString::fromLatin1(name))).toStdString();
    };
    const QString door = driver().file(QStringLiteral("door.socket"));
    int received = 0;
    HandOverServer server(door, [&](const std::string& path) {
      ++received;
      window().open_given_library(path);
    });
    QVERIFY(server.listening());
    QStringList boxes;
    bool opened_while_up = false;
    seams::answer_message_boxes([&](const MessageBoxRequest& request) {
      boxes << request.text;
      if (boxes.size() == 1) {
        // The box is up: the next copy hands A over, and the window hears it.
        if (!hand_over(door, bytes("A.SBX"))) return BoxAnswer::ok;
        for (QElapsedTimer waited; received < 2 && (!waited.isValid() || waited.elapsed() < 5000);) {
          if (!waited.isValid()) waited.start();
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        drain();
        opened_while_up = library().is_open();
      }
      return BoxAnswer::ok;
    });
    QVERIFY(hand_over(door, bytes("FAKE.SBX")));
    QTRY_COMPARE(received, 2);
    QTRY_COMPARE(driver().field(display::kTitle), QStringLiteral("A.SBX"));
    QVERIFY(!opened_while_up);
    QCOMPARE(boxes, QStringList{"Not a Sonabox library."});
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("A RECORD"));

    QVERIFY(hand_over(door, bytes("B.SBX")));
    QTRY_COMPARE(driver().field(display::kTitle), QStringLiteral("B.SBX"));
    QCOMPARE(boxes.size(), 1);
  }

  // More hand-overs while the box is up than commands can wait: those the
  // queue has no room for are refused, and the next one after the box is
  // taken, not one of those refused in its place.
  void hand_overs_beyond_the_queue_are_refused_not_left_waiting() {
    QVERIFY(!library_file(QStringLiteral("EMPTY.SBX")).isEmpty());
    QVERIFY(!library_file(QStringLiteral("B.SBX"), QStringLiteral("B RECORD")).isEmpty());
    write_file(driver().file(QStringLiteral("FAKE.SBX")), "hello, this is no library at all");
    const auto bytes = [this](const char* name) {
      return QFile::encodeName(driver().file(QString::fromLatin1(name))).toStdString();
    };
    const QString door = driver().file(QStringLiteral("door.socket"));
    int received = 0;
    HandOverServer server(door, [&](const std::string& path) {
      ++received;
      window().open_given_library(path);
    });
    QVERIFY(server.listening());
    constexpr int kMore = static_cast<int>(kQueueCapacity) + 20;
    int boxes = 0;
    seams::answer_message_boxes([&](const MessageBoxRequest&) {
      if (++boxes > 1) return BoxAnswer::ok;
      // In rounds, as a listening socket takes only so many at once.
      std::vector<std::unique_ptr<QLocalSocket>> copies;
      for (int round = 0; round < kMore / 20; ++round) {
        for (int i = 0; i < 20; ++i) copies.push_back(send_hand_over(door, bytes("EMPTY.SBX")));
        for (QElapsedTimer waited;
             received < 1 + 20 * (round + 1) && (!waited.isValid() || waited.elapsed() < 5000);) {
          if (!waited.isValid()) waited.start();
          QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
      }
      return BoxAnswer::ok;
    });
    QVERIFY(hand_over(door, bytes("FAKE.SBX")));
    QTRY_COMPARE(received, 1 + kMore);
    QTRY_COMPARE(driver().field(display::kTitle), QStringLiteral("EMPTY.SBX"));
    drain();
    QCOMPARE(boxes, 1);

    QVERIFY(hand_over(door, bytes("B.SBX")));
    QTRY_COMPARE(driver().field(display::kTitle), QStringLiteral("B.SBX"));
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("B RECORD"));
  }
};

QTEST_MAIN(OutsideFilesTest)
#include "outside_files_test.moc"
