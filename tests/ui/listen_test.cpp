// Listen through the real main window: the copy in the current directory,
// the status box, the playback dialog on SDL's disk driver, and the copy
// removed afterwards.
#include "ui/listen.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QScrollBar>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "support/chunks.h"
#include "support/sound.h"
#include "support/temp_dir.h"
#include "transfer/engine.h"
#include "transfer/transfer.h"
#include "ui/commands.h"
#include "ui/main_window.h"
#include "ui/platform.h"

namespace sbx::ui {

// Each test starts from a fresh engine, window and audio chain built in init() and taken apart in
// cleanup(). The working directory is the exception: all tests share it, so a copy left behind by
// one would show up in the listing of the next.
class ListenTest : public QObject {
  Q_OBJECT

 private:
  std::optional<testing::DiskAudio> disk_;
  testing::TempDir work_dir_;
  QString previous_dir_;
  std::vector<QString> boxes_;
  std::vector<StatusEvent> status_;
  std::vector<QString> dialogs_run_;
  // The window holds a reference to the engine and the media control one to the volume. Members
  // are destroyed in reverse order of declaration, so the users go before what they use; keep that
  // order when adding one.
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<audio::OutputVolume> volume_;
  std::unique_ptr<audio::MediaControl> media_;
  std::unique_ptr<MainWindow> window_;
  const testing::Tone tone_{2, 16, 11025, 4000};

  // The files in the current directory whose names a listening copy has.
  static QStringList listening_copies() {
    // Each ? stands for exactly one character, so SBAA.AAA matches and SBAA.AA does not. The
    // directory is read anew on every call.
    return QDir::current().entryList({QStringLiteral("SB??.???")}, QDir::Files);
  }

  // Needs an open library. The imported record becomes the current one, which is what Listen
  // plays, so a test can add several and hear each in turn. A failed QVERIFY here leaves only this
  // helper; the calling test runs on, though already marked as failed.
  void add_record(const std::vector<std::uint8_t>& wave) {
    const std::string path = disk_->file("import.wav");
    testing::write_bytes(path, wave);
    ImportStart start = begin_import(*engine_, path, "IMPORT.WAV");
    QVERIFY(start.status.ok());
    start.header.set_description("TONE");
    QVERIFY(finish_import(*engine_, start, {}).ok());
    QVERIFY(engine_->library.has_current());
  }

  void open_library_with_tone() {
    QVERIFY(create_library(*engine_, disk_->file("LIB.SBX"), "LIB.SBX").ok());
    add_record(testing::wave_file(tone_, testing::tone_samples(tone_)));
  }

  void listen_now() { QVERIFY(window_->run_command(command::kListen)); }

  void expect_the_tone_played(std::uint32_t levels) {
    const std::vector<testing::Frame> played = testing::played_frames(disk_->output());
    const std::vector<testing::Frame> source = testing::tone_frames(tone_, testing::tone_samples(tone_));
    // The output may run on past the record, so only its first frames are compared. This check
    // also keeps played[i] within bounds.
    QVERIFY(played.size() >= source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      QCOMPARE(played[i], testing::at_levels(source[i], levels));
    }
  }

 private slots:
  void initTestCase() {
    previous_dir_ = QDir::currentPath();
    QVERIFY(QDir::setCurrent(QString::fromStdString(work_dir_.path())));
  }

  void cleanupTestCase() { QDir::setCurrent(previous_dir_); }

  void init() {
    disk_.emplace(1);
    boxes_.clear();
    status_.clear();
    dialogs_run_.clear();
    // Drops the answers and watchers of the previous test before new ones are installed.
    seams::reset();
    seams::answer_message_boxes([this](const MessageBoxRequest& request) {
      boxes_.push_back(request.text);
      return BoxAnswer::ok;
    });
    seams::watch_status_box([this](const StatusEvent& event) { status_.push_back(event); });
    engine_ = std::make_unique<Engine>();
    volume_ = std::make_unique<audio::OutputVolume>();
    volume_->set(0);  // the window must apply its own start levels
    media_ = std::make_unique<audio::MediaControl>(*volume_);
    // The window's levels go into the same volume object that media_ was built on, which is how a
    // bar setting reaches the sound.
    window_ = std::make_unique<MainWindow>(*engine_, [this](std::uint32_t levels) { volume_->set(levels); });
    window_->set_listen_handler([this] { listen(*window_, *media_); });
  }

  void cleanup() {
    // The window goes first because its callbacks use media_ and volume_. The library is closed
    // while its engine still exists, and disk_ goes last because the library file lies at a path
    // it gave out. volume_ stays until the next init() replaces it, when nothing refers to it any
    // more.
    window_.reset();
    media_.reset();
    if (engine_->library.is_open()) close_library(*engine_);
    engine_.reset();
    seams::reset();
    for (const QString& name : listening_copies()) QFile::remove(name);
    disk_.reset();
  }

  void plays_the_record_and_removes_the_copy() {
    open_library_with_tone();
    listen_now();

    QVERIFY(boxes_.empty());
    QVERIFY(status_.size() >= 2);
    QCOMPARE(status_.front().kind, StatusEvent::Kind::shown);
    QCOMPARE(status_.front().text, QStringLiteral("Setting up to play record."));
    QCOMPARE(status_.back().kind, StatusEvent::Kind::destroyed);
    // 49151 is three quarters of 65535, rounded down. As init() set the volume to 0, these levels
    // can only come from the window's own start setting.
    expect_the_tone_played(audio::pack_levels(49151, 49151));
    QVERIFY(listening_copies().isEmpty());
    QVERIFY(!media_->is_open("sounds"));
  }

  void plays_at_the_levels_of_the_bars() {
    open_library_with_tone();
    // A bar counts down from full level: 0 gives 65535, and 75 leaves a quarter, 65535 * 25 / 100
    // = 16383.75, cut to 16383.
    window_->volume().set_volume(0, 75);
    listen_now();
    expect_the_tone_played(audio::pack_levels(65535, 16383));
  }

  void leaves_files_of_the_same_name_alone() {
    open_library_with_tone();
    // This is the name a copy gets when it is free, as cancel_in_the_middle() shows, so Listen has
    // to pick another one here.
    QFile taken(QStringLiteral("SBAA.AAA"));
    QVERIFY(taken.open(QIODevice::WriteOnly));
    taken.write("not ours");
    taken.close();

    listen_now();

    QVERIFY(boxes_.empty());
    expect_the_tone_played(audio::pack_levels(49151, 49151));
    QCOMPARE(listening_copies(), QStringList{QStringLiteral("SBAA.AAA")});
    QVERIFY(taken.open(QIODevice::ReadOnly));
    QCOMPARE(taken.readAll(), QByteArray("not ours"));
  }

  void does_nothing_without_a_current_record() {
    listen_now();  // no library open
    QVERIFY(create_library(*engine_, disk_->file("EMPTY.SBX"), "EMPTY.SBX").ok());
    listen_now();  // a library without records
    QVERIFY(boxes_.empty());
    QVERIFY(status_.empty());
    QVERIFY(listening_copies().isEmpty());
    // No output file means that playback was never started, not merely that it was silent.
    QVERIFY(!QFile::exists(QString::fromStdString(disk_->output())));
  }

  // A record whose file the loader cannot read: one box, and the copy goes.
  void unreadable_record_shows_one_box_and_the_copy_goes() {
    QVERIFY(create_library(*engine_, disk_->file("LIB.SBX"), "LIB.SBX").ok());
    std::vector<std::uint8_t> junk = testing::wave_file(tone_, testing::tone_samples(tone_));
    junk[8] = 'X';  // RIFF, but not WAVE
    // The import accepts the damaged header, so the failure first shows when Listen loads the
    // copy.
    add_record(junk);

    listen_now();

    QCOMPARE(boxes_, std::vector<QString>{QStringLiteral("Cannot play record.")});
    QVERIFY(listening_copies().isEmpty());
    QVERIFY(!media_->is_open("sounds"));
  }

  // No output device: one box, the copy goes, and once a device works the
  // next Listen plays.
  void failed_play_then_a_second_listen_plays() {
    open_library_with_tone();
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    listen_now();

    QCOMPARE(boxes_, std::vector<QString>{QStringLiteral("Cannot play record.")});
    QVERIFY(listening_copies().isEmpty());
    QVERIFY(!media_->is_open("sounds"));

    setenv("SDL_AUDIODRIVER", "disk", 1);
    listen_now();
    // boxes_ is not cleared between the two calls, so a count still at 1 means the second Listen
    // showed no box.
    QCOMPARE(boxes_.size(), std::size_t{1});
    expect_the_tone_played(audio::pack_levels(49151, 49151));
    QVERIFY(listening_copies().isEmpty());
  }

  // Listen plays today's layouts through the window as the sound layer
  // plays them: 24-bit, float and six channels mixed down, each side within
  // 1 of the record's own sample at the bars' levels; a compressed record
  // keeps the one box.
  void plays_deep_float_and_multichannel_records() {
    QVERIFY(create_library(*engine_, disk_->file("LIB.SBX"), "LIB.SBX").ok());
    window_->volume().set_volume(0, 50);
    // Read back after the bars were set: left is 65535 and right 32767.
    const std::uint32_t levels = volume_->levels();
    constexpr double kK = 0.70710678118654752440;
    testing::SoundLayout deep;
    deep.name = "24-bit stereo extensible";
    deep.extensible = true;
    deep.channels = 2;
    deep.bits = 24;
    deep.mask = 0x3;
    deep.rate = 48000;
    testing::SoundLayout floating = deep;
    floating.name = "64-bit float mono";
    floating.tag = 3;
    floating.extensible = false;
    floating.channels = 1;
    floating.bits = 64;
    testing::SoundLayout surround = deep;
    surround.name = "5.1 32-bit float";
    surround.tag = 3;
    surround.channels = 6;
    surround.bits = 32;
    surround.mask = 0x3F;
    // One {left, right} pair for each channel in the order of the mask bits: front left, front
    // right, centre, low frequency, back left, back right. The centre goes to both sides at 0.707
    // and the low-frequency channel is dropped.
    surround.gains = {{1, 0}, {0, 1}, {kK, kK}, {0, 0}, {kK, 0}, {0, kK}};
    for (const testing::SoundLayout& layout : {deep, floating, surround}) {
      const testing::LayoutSound sound = testing::layout_sound(layout);
      add_record(sound.file);
      listen_now();
      QVERIFY2(boxes_.empty(), layout.name.c_str());
      // Frames are compared from index 0 in every round, so the output must hold the latest play
      // alone.
      const std::vector<testing::Frame> played = testing::played_frames(disk_->output());
      QVERIFY(played.size() >= sound.sides.size());
      const double left = audio::left_level(levels) / 65535.0;
      const double right = audio::right_level(levels) / 65535.0;
      for (std::size_t i = 0; i < sound.sides.size(); ++i) {
        // The tolerance covers rounding. On the right, a sample of 10000 becomes about 4999.92, so
        // 4999 and 5000 both pass.
        QVERIFY2(std::abs(played[i].left - sound.sides[i][0] * left) <= 1.0, layout.name.c_str());
        QVERIFY2(std::abs(played[i].right - sound.sides[i][1] * right) <= 1.0, layout.name.c_str());
      }
    }
    testing::Bytes adpcm =
        testing::riff_file({testing::chunk("fmt ", testing::fmt_body(2, 1, 8000, 4, 256, 4096)),
                            testing::chunk("data", testing::Bytes(4096, 0x11))});
    add_record(adpcm);
    listen_now();
    QCOMPARE(boxes_, std::vector<QString>{QStringLiteral("Cannot play record.")});
    QVERIFY(listening_copies().isEmpty());
  }

  // Cancel in the middle of a long record stops it and the copy goes.
  void cancel_in_the_middle() {
    QVERIFY(create_library(*engine_, disk_->file("LIB.SBX"), "LIB.SBX").ok());
    // 307200 frames at 11025 a second are nearly 28 seconds of sound.
    const testing::Tone long_tone{1, 8, 11025, std::size_t{1024} * 300};
    add_record(testing::wave_file(long_tone, testing::tone_samples(long_tone)));
    // SDL's disk driver waits this many milliseconds between writes; without a delay the record
    // could end before the key arrives.
    setenv("SDL_DISKAUDIODELAY", "10", 1);
    seams::drive_dialogs([this](QDialog& dialog, const QString& name) {
      dialogs_run_.push_back(name);
      QVERIFY(QFile::exists(QStringLiteral("SBAA.AAA")));
      // Handles events while it waits, so playback goes on. Escape is sent once 1024 frames are
      // out, which proves that sound had started.
      QTRY_VERIFY_WITH_TIMEOUT(testing::played_frames(disk_->output()).size() >= 1024, 20000);
      QTest::keyClick(&dialog, Qt::Key_Escape);
      QVERIFY(!dialog.isVisible());
    });

    listen_now();

    QCOMPARE(dialogs_run_, std::vector<QString>{QStringLiteral("RECORD_PLAY")});
    QVERIFY(boxes_.empty());
    // Fewer frames than the record has show that the key stopped the play before its end.
    QVERIFY(testing::played_frames(disk_->output()).size() < long_tone.frames);
    QVERIFY(listening_copies().isEmpty());
  }
};

}  // namespace sbx::ui

QTEST_MAIN(sbx::ui::ListenTest)
#include "listen_test.moc"
