// Previews through the real window on SDL's disk driver: a row selected
// with the mouse or the keys plays from memory, Space starts and stops it,
// a click on the strip plays from there, and whatever else plays or
// changes the library stops it first.
#include "ui/preview.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "analysis/loudness.h"
#include "catalog/catalog.h"
#include "catalog/places.h"
#include "catalog/scan.h"
#include "codec/codec.h"
#include "store/library.h"
#include "support/sound.h"
#include "ui/commands.h"
#include "ui/listen.h"
#include "ui/playback_dialog.h"
#include "ui/record_list.h"
#include "ui/template_dialog.h"
#include "ui/waveform.h"
#include "window_driver.h"

using namespace sbx;
using namespace sbx::ui;
using namespace sbx::ui::testing;
using sbx::testing::Frame;

class PreviewTest : public QObject {
  Q_OBJECT

 private:
  std::optional<sbx::testing::DiskAudio> disk_;
  std::unique_ptr<audio::OutputVolume> volume_;
  std::unique_ptr<audio::MediaControl> media_;
  std::unique_ptr<WindowDriver> driver_;
  const WaveSpec short_{1, 8, 11025, 3000};
  const WaveSpec long_{1, 8, 11025, std::size_t{11025} * 20};
  const WaveSpec stereo_{2, 16, 22050, 40000};

  WindowDriver& driver() { return *driver_; }
  MainWindow& window() { return driver_->window(); }
  LibraryState& library() { return driver_->engine().library; }
  Preview& preview() { return *window().preview(); }

  // The frames the device gets from a record of that format, at the start
  // levels.
  static std::vector<Frame> heard(const WaveSpec& spec) {
    const QByteArray wave = make_wave(spec);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wave.constData()) + 44;
    const std::vector<std::uint8_t> samples(bytes, bytes + (wave.size() - 44));
    const sbx::testing::Tone tone{spec.channels, spec.bits, spec.rate,
                                  samples.size() / static_cast<std::size_t>(spec.channels * spec.bits / 8)};
    std::vector<Frame> frames = sbx::testing::tone_frames(tone, samples);
    for (Frame& frame : frames) frame = sbx::testing::at_levels(frame, audio::pack_levels(49151, 49151));
    return frames;
  }

  // What the device wrote since it last opened starts with expected.
  bool device_heard(std::vector<Frame> expected, std::size_t at_least) {
    // The device's silence before the sound is left out, and so is the
    // sound's own.
    const auto sound = std::find_if(expected.begin(), expected.end(), [](Frame f) { return f != Frame{}; });
    expected.erase(expected.begin(), sound);
    const std::vector<Frame> played = sbx::testing::played_frames(disk_->output());
    if (played.size() < at_least) return false;
    const std::size_t n = std::min(played.size(), expected.size());
    return std::equal(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(n), expected.begin());
  }

  // "SHORT", "LONG" and "STEREO", in that order in the list.
  void three_records() {
    QVERIFY(driver().new_library(QStringLiteral("PREVIEW.SBX")));
    QVERIFY(driver().add_record(QStringLiteral("A.WAV"), short_, QStringLiteral("a short")));
    QVERIFY(driver().add_record(QStringLiteral("B.WAV"), long_, QStringLiteral("b long")));
    QVERIFY(driver().add_record(QStringLiteral("C.WAV"), stereo_, QStringLiteral("c stereo")));
    select_position(library(), 0);
    window().run_command(command::kRefresh);
  }

  RecordList* open_list() {
    window().run_command(command::kRecordList);
    drain();
    RecordList* list = window().record_list();
    if (list == nullptr || !QTest::qWaitForWindowExposed(list)) return nullptr;
    return list;
  }

  static void click_row(const RecordList& list, int row) {
    QTreeWidget* rows = list.rows();
    QTest::mouseClick(rows->viewport(), Qt::LeftButton, {},
                      rows->visualItemRect(rows->topLevelItem(row)).center());
  }

  static QStringList listening_copies() {
    return QDir::current().entryList({QStringLiteral("SB??.???")}, QDir::Files);
  }

 private slots:
  void init() {
    disk_.emplace(1);
    volume_ = std::make_unique<audio::OutputVolume>();
    media_ = std::make_unique<audio::MediaControl>(*volume_);
    driver_ = std::make_unique<WindowDriver>();
    window().set_sound_output(*media_);
    window().set_listen_handler([this] { listen(window(), *media_); });
    // The window's volume bars set the levels the output plays at.
    window().volume().set_volume(window().volume().left_position(), window().volume().right_position());
  }
  void cleanup() {
    driver_.reset();
    media_.reset();
    volume_.reset();
    disk_.reset();
    setenv("SDL_DISKAUDIODELAY", "1", 1);
  }

  // A click on a row makes it current and plays it from memory: no copy in
  // the working folder, no status box; the samples reach the device.
  void a_click_previews_the_row() {
    three_records();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    QVERIFY(list->play_on_select()->isChecked());
    const std::size_t boxes_before = driver().answers().status.size();
    click_row(*list, 2);
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("C STEREO"));
    QVERIFY(preview().playing());
    QCOMPARE(preview().offset(), library().current.offset());
    QVERIFY(listening_copies().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!preview().playing(), 20000);
    QVERIFY(device_heard(heard(stereo_), heard(stereo_).size()));
    QCOMPARE(driver().answers().status.size(), boxes_before);
    QVERIFY(driver().answers().boxes.empty());
    QVERIFY(!media_->is_open(kPreviewAlias));
    QCOMPARE(window().waveform()->playing_position(), -1.0);
  }

  // The arrow keys preview each row reached; the last preview stops when
  // the selection moves, and Space stops and starts the current record.
  void arrow_keys_preview_and_the_last_one_stops() {
    setenv("SDL_DISKAUDIODELAY", "20", 1);  // the long record lasts
    three_records();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    click_row(*list, 1);
    drain();
    QVERIFY(preview().playing());
    QTRY_VERIFY_WITH_TIMEOUT(device_heard(heard(long_), 2048), 20000);
    QTest::keyClick(list->rows(), Qt::Key_Down);
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("C STEREO"));
    QCOMPARE(preview().offset(), library().current.offset());
    // The device opened afresh for the stereo record: the long one stopped.
    QTRY_VERIFY_WITH_TIMEOUT(device_heard(heard(stereo_), 1024), 20000);
    QTest::keyClick(list->rows(), Qt::Key_Up);
    drain();
    QVERIFY(preview().playing());
    QTest::keyClick(list->rows(), Qt::Key_Space);
    QVERIFY(!preview().playing());
    QVERIFY(!media_->is_open(kPreviewAlias));
    QTest::keyClick(list->rows(), Qt::Key_Space);
    QVERIFY(preview().playing());
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("B LONG"));
    // Without "Play on select" a move stops the preview and starts none.
    list->play_on_select()->setChecked(false);
    QTest::keyClick(list->rows(), Qt::Key_Up);
    drain();
    QCOMPARE(driver().field(display::kDescription), QStringLiteral("A SHORT"));
    QVERIFY(!preview().playing());
    // Moved in the main window: the preview of the record left stops too.
    QTest::keyClick(list->rows(), Qt::Key_Space);
    QVERIFY(preview().playing());
    window().post_command(command::kNext);
    drain();
    QVERIFY(!preview().playing());
  }

  // A click on the strip plays the current record from there; the play
  // line shows where it stands.
  void a_click_on_the_strip_plays_from_there() {
    setenv("SDL_DISKAUDIODELAY", "20", 1);
    three_records();
    select_position(library(), 1);
    window().run_command(command::kRefresh);
    WaveformStrip* strip = window().waveform();
    const QPoint middle(strip->width() / 2, strip->height() / 2);
    QTest::mouseClick(strip, Qt::LeftButton, {}, middle);
    QVERIFY(preview().playing());
    const double share = static_cast<double>(middle.x()) / strip->width();
    const std::vector<Frame> all = heard(long_);
    const std::uint64_t length_ms = std::uint64_t{all.size()} * 1000 / static_cast<std::uint64_t>(long_.rate);
    const auto from_frame = static_cast<std::size_t>(
        static_cast<std::uint64_t>(share * static_cast<double>(length_ms)) * long_.rate / 1000);
    const std::vector<Frame> rest(all.begin() + static_cast<std::ptrdiff_t>(from_frame), all.end());
    QTRY_VERIFY_WITH_TIMEOUT(device_heard(rest, 2048), 20000);
    QTRY_VERIFY(strip->playing_position() >= share);
    QVERIFY(strip->playing_position() < share + 0.2);
    window().post_command(command::kPrevious);
    drain();
    QVERIFY(!preview().playing());
    QCOMPARE(strip->playing_position(), -1.0);
  }

  // Listen, Edit, Delete, Recall, Pack, Add, Close and a hand-over each stop
  // a running preview before they begin.
  void other_flows_stop_the_preview_first() {
    setenv("SDL_DISKAUDIODELAY", "20", 1);
    three_records();
    select_position(library(), 1);
    window().run_command(command::kRefresh);
    bool preview_ran_in_listen = true;
    const int commands[] = {command::kEditRecord,  command::kDeleteRecord, command::kRecallRecords,
                            command::kPackRecords, command::kAddRecord,    command::kListen,
                            command::kCloseLibrary};
    for (const int command : commands) {
      if (command == command::kListen) {
        driver().answers().dialog_steps.push_back(
            [&](TemplateDialog&) { preview_ran_in_listen = media_->is_open(kPreviewAlias); });
      }
      QTest::mouseClick(window().waveform(), Qt::LeftButton);
      QVERIFY2(preview().playing(), qPrintable(QString::number(command)));
      window().run_command(command);
      drain();
      QVERIFY2(!preview().playing(), qPrintable(QString::number(command)));
    }
    QVERIFY(!preview_ran_in_listen);
    // A library handed over while a preview plays.
    QVERIFY(!library().is_open());
    window().open_given_library(driver().file(QStringLiteral("PREVIEW.SBX")).toStdString());
    drain();
    QVERIFY(library().is_open());
    QTest::mouseClick(window().waveform(), Qt::LeftButton);
    QVERIFY(preview().playing());
    window().open_given_library(driver().file(QStringLiteral("PREVIEW.SBX")).toStdString());
    drain();
    QVERIFY(!preview().playing());
    QVERIFY(library().is_open());
  }

  // While Listen plays, on a machine whose every core is busy: a library
  // handed over waits for the end, a click on the strip or Space in the list
  // starts no second sound, and the record plays whole, in real time, with
  // no "Cannot play record."; then the library handed over is open.
  void listen_plays_through_a_hand_over_and_a_preview_on_a_loaded_machine() {
    setenv("SDL_DISKAUDIODELAY", "23", 1);  // about real time at 11025 Hz
    const WaveSpec two_seconds{1, 8, 11025, std::size_t{11025} * 2};
    QVERIFY(driver().new_library(QStringLiteral("OTHER.SBX")));
    QVERIFY(driver().choose(command::kCloseLibrary));
    QVERIFY(driver().new_library(QStringLiteral("PLAY.SBX")));
    QVERIFY(driver().add_record(QStringLiteral("T.WAV"), two_seconds, QStringLiteral("two seconds")));
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2U, 2 * std::thread::hardware_concurrency()); ++i) {
      load.emplace_back([&busy] {
        std::uint64_t spin = 0;
        while (busy.load(std::memory_order_relaxed)) spin = spin * 31 + 1;
        (void)spin;
      });
    }
    QElapsedTimer played;
    qint64 dialog_ms = 0;
    driver().answers().dialog_steps.push_back([&](TemplateDialog& dialog) {
      played.start();
      QTRY_VERIFY_WITH_TIMEOUT(sbx::testing::played_frames(disk_->output()).size() >= 2048, 10000);
      window().open_given_library(driver().file(QStringLiteral("OTHER.SBX")).toStdString());
      QTest::mouseClick(window().waveform(), Qt::LeftButton);
      QVERIFY(!preview().playing());
      QTest::keyClick(list->rows(), Qt::Key_Space);
      QVERIFY(!preview().playing());
      // The playing time is the sound the device has taken, as each new
      // line appears.
      auto* line = dialog.control_as<QLabel>(kPlayingTimeId);
      QVERIFY(line != nullptr);
      const QString before = line->text();
      QTRY_VERIFY_WITH_TIMEOUT(line->text() != before || !dialog.isVisible(), 20000);
      if (dialog.isVisible()) {
        const double shown = line->text().section(QLatin1Char(' '), 0, 0).toDouble();
        const double heard =
            static_cast<double>(sbx::testing::played_frames(disk_->output()).size()) / two_seconds.rate;
        QVERIFY2(std::abs(shown - heard) <= 0.25,
                 qPrintable(QStringLiteral("%1 shown, %2 heard").arg(shown).arg(heard)));
      }
      QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 20000);
      dialog_ms = played.elapsed();
    });
    window().run_command(command::kListen);
    drain();
    busy = false;
    for (std::thread& thread : load) thread.join();
    QVERIFY(driver().answers().boxes.empty());
    QVERIFY(device_heard(heard(two_seconds), heard(two_seconds).size()));
    QVERIFY2(dialog_ms > 1500 && dialog_ms < 3500, qPrintable(QString::number(dialog_ms)));
    QCOMPARE(library().title, std::string("OTHER.SBX"));
  }

  // The list's loudness columns say what the library's records measure,
  // worked out off the window's thread; "Level the preview" plays a record
  // at the gain its loudness and true peak give.
  void loudness_shows_and_levels_the_preview() {
    three_records();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    QVERIFY(!list->level_preview()->isChecked());
    QTRY_VERIFY_WITH_TIMEOUT(!window().measuring(), 20000);
    CodecContext codec;
    File file = File::open_read(library().handle.path());
    std::optional<Loudness> short_loudness;
    for (int position = 0; position < library().match_count; ++position) {
      const RecordHeader& record = library().slot(library().match_list[static_cast<std::size_t>(position)]);
      const std::optional<Loudness> expected = record_loudness(codec, file, record);
      QVERIFY(expected.has_value());
      if (position == 0) short_loudness = expected;
      const QTreeWidgetItem* row = list->rows()->topLevelItem(position);
      QCOMPARE(row->text(kLoudnessColumn), loudness_text(expected->integrated_lufs));
      QCOMPARE(row->text(kTruePeakColumn), true_peak_text(expected->true_peak_dbtp));
    }
    // The long record measures; the short one is under a gating block.
    QVERIFY(list->rows()->topLevelItem(1)->text(kLoudnessColumn).endsWith(QStringLiteral(" LUFS")));
    QCOMPARE(list->rows()->topLevelItem(0)->text(kLoudnessColumn), QStringLiteral("-"));

    // Levelled: the long record, raised or lowered by its gain.
    list->level_preview()->setChecked(true);
    click_row(*list, 1);
    drain();
    QVERIFY(preview().playing());
    const RecordHeader& record = library().current;
    const std::optional<Loudness> loud = record_loudness(codec, file, record);
    const double gain_db = levelling_gain_db(*loud);
    QVERIFY(std::abs(gain_db) > 1.0);  // a gain the test can tell
    const auto gain = static_cast<std::int64_t>(std::lround(std::pow(10.0, gain_db / 20.0) * 65536));
    std::vector<Frame> levelled;
    const QByteArray wave = make_wave(long_);
    for (qsizetype i = 44; i < wave.size(); ++i) {
      const std::int64_t sample = (std::int64_t{static_cast<std::uint8_t>(wave[i])} - 128) * 256;
      const auto scaled =
          static_cast<std::int16_t>(std::clamp<std::int64_t>(sample * gain / 65536, -32768, 32767));
      levelled.push_back(sbx::testing::at_levels({scaled, scaled}, audio::pack_levels(49151, 49151)));
    }
    QTRY_VERIFY_WITH_TIMEOUT(device_heard(levelled, 4096), 20000);
    // Off again: as recorded.
    list->level_preview()->setChecked(false);
    click_row(*list, 0);
    drain();
    QTRY_VERIFY_WITH_TIMEOUT(!preview().playing(), 20000);
    QVERIFY(device_heard(heard(short_), heard(short_).size()));
  }

  // With the library's folder watched, the list takes the loudness the
  // catalog's analysis worked out, and what it measures itself the
  // analysis does not measure again.
  void the_list_and_the_catalog_measure_each_record_once() {
    // The watched folders and the catalog go to the test's own
    // configuration and cache folders.
    driver().engine().sharing = Sharing::readers_welcome;
    three_records();
    const std::string folder =
        QFileInfo(QString::fromStdString(library().handle.path())).absolutePath().toStdString();
    QVERIFY(catalog::save_folders(catalog::folders_file(), {folder}));
    catalog::LibraryReader reader;
    const auto analyse = [&] {
      catalog::Catalog catalog = catalog::Catalog::open(catalog::catalog_file());
      catalog::ScanReport report = catalog::scan_headers(catalog, {folder}, reader, {});
      catalog::analyse(catalog, reader, {}, report);
    };
    analyse();

    std::int64_t runs = record_loudness_runs();
    RecordList* list = open_list();
    QVERIFY(list != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!window().measuring(), 20000);
    drain();
    QCOMPARE(record_loudness_runs(), runs);
    QVERIFY(list->rows()->topLevelItem(1)->text(kLoudnessColumn).endsWith(QStringLiteral(" LUFS")));
    list->close();

    // A record added here: the catalog has its headers at once, the list
    // measures it and keeps what it measured there.
    QVERIFY(driver().add_record(QStringLiteral("D.WAV"), long_, QStringLiteral("d long too")));
    window().wait_for_catalog();
    runs = record_loudness_runs();
    list = open_list();
    QVERIFY(list != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(!window().measuring(), 20000);
    drain();
    QCOMPARE(record_loudness_runs(), runs + 1);
    QVERIFY(list->rows()->topLevelItem(3)->text(kLoudnessColumn).endsWith(QStringLiteral(" LUFS")));
    analyse();
    QCOMPARE(record_loudness_runs(), runs + 1);
    list->close();
  }
};

QTEST_MAIN(PreviewTest)
#include "preview_test.moc"
