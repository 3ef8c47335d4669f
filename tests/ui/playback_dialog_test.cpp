// The playback dialog on SDL's disk driver, with the message-box seam
// answering for the person.
#include "ui/playback_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "support/chunks.h"
#include "support/sound.h"
#include "ui/platform.h"

namespace sbx::ui {

class PlaybackDialogTest : public QObject {
  Q_OBJECT

 private:
  std::optional<testing::DiskAudio> disk_;
  std::vector<MessageBoxRequest> boxes_;
  std::vector<QString> box_owners_;  // the owner's name, while it exists
  std::vector<QString> dialogs_run_;
  // Not reset by init, so levels set in one test carry over to those that run after it.
  audio::OutputVolume volume_;

  std::string write_tone(const testing::Tone& tone) {
    std::string path = disk_->file("SBAA.AAA");
    testing::write_bytes(path, testing::wave_file(tone, testing::tone_samples(tone)));
    return path;
  }

  // Waits until the device has written the first part of the sound.
  void wait_until_playing() {
    // Keeps the event loop turning while it waits, so the dialog stays alive. 1024 frames at 11025
    // Hz are about 93 ms of sound.
    QTRY_VERIFY_WITH_TIMEOUT(testing::played_frames(disk_->output()).size() >= 1024, 20000);
  }

  // The size check comes first because a failed QCOMPARE leaves this helper, so the indexing below
  // is not reached with an empty vector. It leaves only the helper, and the calling test goes on.
  void expect_one_cannot_play_box() {
    QCOMPARE(boxes_.size(), std::size_t{1});
    QCOMPARE(boxes_[0].text, QStringLiteral("Cannot play record."));
    QCOMPARE(boxes_[0].caption, QStringLiteral("Sonabox"));
    QCOMPARE(boxes_[0].style, kMbOk | kMbIconHand);
    QCOMPARE(box_owners_[0], QStringLiteral("RECORD_PLAY"));
  }

 private slots:
  void init() {
    disk_.emplace(10);
    boxes_.clear();
    box_owners_.clear();
    dialogs_run_.clear();
    // Has to come before the handler below is installed, so that the reset cannot undo it.
    seams::reset();
    seams::answer_message_boxes([this](const MessageBoxRequest& request) {
      boxes_.push_back(request);
      // The name is copied now because the owner may be destroyed by the time the test looks at
      // the stored request. A box without an owner records an empty string.
      box_owners_.push_back(request.owner != nullptr ? request.owner->objectName() : QString());
      return BoxAnswer::ok;
    });
  }

  void cleanup() {
    // Dialog drivers capture locals of their test by reference, so they must not outlast it.
    seams::reset();
    disk_.reset();
  }

  void plays_to_the_end_and_closes_itself() {
    const testing::Tone tone{2, 16, 22050, std::size_t{1024} * 8};
    const std::string path = write_tone(tone);
    volume_.set(audio::pack_levels(65535, 32767));
    audio::MediaControl media(volume_);

    QCOMPARE(play_record(nullptr, nullptr, media, path), 2);

    QVERIFY(boxes_.empty());
    QVERIFY(!media.is_open("sounds"));
    const std::vector<testing::Frame> played = testing::played_frames(disk_->output());
    const std::vector<testing::Frame> source = testing::tone_frames(tone, testing::tone_samples(tone));
    QVERIFY(played.size() >= source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      QCOMPARE(played[i], testing::at_levels(source[i], volume_.levels()));
    }
  }

  void cancel_stops_at_once_data() {
    QTest::addColumn<int>("way");
    QTest::newRow("Cancel button") << 0;
    QTest::newRow("Escape") << 1;
    QTest::newRow("Enter") << 2;
  }

  void cancel_stops_at_once() {
    QFETCH(int, way);
    const testing::Tone tone{1, 16, 11025, std::size_t{1024} * 200};
    const std::string path = write_tone(tone);
    audio::MediaControl media(volume_);
    std::size_t frames_at_cancel = 0;
    seams::drive_dialogs([&](QDialog& dialog, const QString& name) {
      dialogs_run_.push_back(name);
      wait_until_playing();
      auto* cancel = dialog.findChild<QPushButton*>(QStringLiteral("2"));
      QVERIFY(cancel != nullptr);
      QVERIFY(!cancel->isDefault());
      QTRY_VERIFY(cancel->hasFocus());
      if (way == 0) QTest::mouseClick(cancel, Qt::LeftButton);
      if (way == 1) QTest::keyClick(&dialog, Qt::Key_Escape);
      if (way == 2) QTest::keyClick(cancel, Qt::Key_Return);
      QVERIFY(!dialog.isVisible());
      QVERIFY(!media.is_open("sounds"));
      QCOMPARE(dialog.result(), 2);
      frames_at_cancel = testing::played_frames(disk_->output()).size();
    });

    QCOMPARE(play_record(nullptr, nullptr, media, path), 2);

    QCOMPARE(dialogs_run_, std::vector<QString>{QStringLiteral("RECORD_PLAY")});
    QVERIFY(boxes_.empty());
    QVERIFY(frames_at_cancel < tone.frames);
    // Nothing more reaches the device once the dialog has gone.
    QTest::qWait(50);
    QCOMPARE(testing::played_frames(disk_->output()).size(), frames_at_cancel);
  }

  void failed_open_shows_one_box() {
    audio::MediaControl media(volume_);
    bool ran = false;
    // The dialog must not run, yet the box is expected to name RECORD_PLAY as its owner: it exists
    // by then but is never shown to the driver.
    seams::drive_dialogs([&](QDialog&, const QString&) { ran = true; });

    QCOMPARE(play_record(nullptr, nullptr, media, disk_->file("SBAA.AAA")), 2);

    expect_one_cannot_play_box();
    QVERIFY(!ran);
    QVERIFY(!media.is_open("sounds"));
  }

  // A record the device cannot play in real time is refused with the one
  // box before anything plays, so Cancel never waits for its sound.
  void unplayable_rate_shows_one_box() {
    // One frame a second: 2000 frames would take over half an hour.
    const std::string path = write_tone({1, 16, 1, 2000});
    audio::MediaControl media(volume_);
    bool ran = false;
    seams::drive_dialogs([&](QDialog& dialog, const QString&) {
      ran = true;
      // Reached only if the dialog does run; it ends the dialog so that the test fails instead of
      // playing on.
      QTest::keyClick(&dialog, Qt::Key_Escape);
    });

    QCOMPARE(play_record(nullptr, nullptr, media, path), 2);

    expect_one_cannot_play_box();
    QVERIFY(!ran);
    QVERIFY(!media.is_open("sounds"));
  }

  void failed_play_shows_one_box_and_closes() {
    const testing::Tone tone{1, 8, 11025, 2000};
    const std::string path = write_tone(tone);
    audio::MediaControl media(volume_);
    // SDL reads this variable when its audio starts, so the device fails although the wave file is
    // sound.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);

    QCOMPARE(play_record(nullptr, nullptr, media, path), 2);

    expect_one_cannot_play_box();
    QVERIFY(!media.is_open("sounds"));

    // Once a device works again, the same file plays.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    boxes_.clear();
    // Uses the same MediaControl, so the failed attempt must leave it fit to open and play again.
    QCOMPARE(play_record(nullptr, nullptr, media, path), 2);
    QVERIFY(boxes_.empty());
    QVERIFY(testing::played_frames(disk_->output()).size() >= tone.frames);
  }

  // ---- the playing time -------------------------------------------------

  void playing_time_texts_data() {
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("at the start") << qint64{0} << qint64{12400} << QStringLiteral("0:00 of 0:12");
    QTest::newRow("within a second") << qint64{3999} << qint64{12400} << QStringLiteral("0:03 of 0:12");
    QTest::newRow("minutes") << qint64{61000} << qint64{600000} << QStringLiteral("1:01 of 10:00");
    QTest::newRow("hours") << qint64{59000} << qint64{3723000} << QStringLiteral("0:59 of 1:02:03");
    // Elapsed time is cut to the total before it is formatted: 15000 of 12000 ms reads 0:12.
    QTest::newRow("never past the end") << qint64{15000} << qint64{12000} << QStringLiteral("0:12 of 0:12");
    QTest::newRow("shorter than a second") << qint64{300} << qint64{500} << QStringLiteral("0:00 of 0:00");
    QTest::newRow("length unknown") << qint64{65000} << qint64{-1} << QStringLiteral("1:05");
  }
  void playing_time_texts() {
    QFETCH(qint64, elapsed);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(playing_time_text(elapsed, total), text);
  }

  // The dialog's line: tenths of a second for records under ten seconds.
  void elapsed_time_texts_data() {
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("under a second") << qint64{450} << qint64{820} << QStringLiteral("0.4 of 0.8 s");
    QTest::newRow("at the start") << qint64{0} << qint64{3000} << QStringLiteral("0.0 of 3.0 s");
    QTest::newRow("never past the end") << qint64{900} << qint64{820} << QStringLiteral("0.8 of 0.8 s");
    QTest::newRow("just under ten") << qint64{9999} << qint64{9999} << QStringLiteral("9.9 of 9.9 s");
    QTest::newRow("ten seconds on: as before")
        << qint64{1500} << qint64{10000} << QStringLiteral("0:01 of 0:10");
    QTest::newRow("length unknown") << qint64{1500} << qint64{-1} << QStringLiteral("0:01");
  }
  void elapsed_time_texts() {
    QFETCH(qint64, elapsed);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QCOMPARE(elapsed_time_text(elapsed, total), text);
  }

  // The length comes from the copy's header, as the panel's does, but never
  // from more data than the file holds.
  void playing_length_of_a_wave_file() {
    // 33075 frames of 4 bytes are 132300 bytes; at 88200 bytes a second that is 1500 ms.
    const testing::Tone tone{2, 16, 22050, 22050 * 3 / 2};
    std::vector<std::uint8_t> wave = testing::wave_file(tone, testing::tone_samples(tone));
    const std::string path = disk_->file("SBAA.AAA");
    testing::write_bytes(path, wave);
    QCOMPARE(wave_playing_ms(path), qint64{1500});
    // The size field is little-endian; three bytes of 0xFF make it 16777215 against the 132300
    // bytes present, and the length must stay 1500 ms.
    wave[40] = 0xFF;  // a data size far beyond the file's end
    wave[41] = 0xFF;
    wave[42] = 0xFF;
    testing::write_bytes(path, wave);
    QCOMPARE(wave_playing_ms(path), qint64{1500});
    wave[34] = 4;  // 4 bits a sample: no whole bytes a second
    testing::write_bytes(path, wave);
    QCOMPARE(wave_playing_ms(path), qint64{-1});
    testing::write_bytes(path, {'R', 'I', 'F', 'F'});
    QCOMPARE(wave_playing_ms(path), qint64{-1});
    QCOMPARE(wave_playing_ms(disk_->file("MISSING")), qint64{-1});
  }

  // Today's layouts: the length their chunks tell, whatever the fixed
  // places of the first 44 bytes hold; a layout the output cannot play has
  // none.
  void playing_length_of_todays_layouts() {
    const std::string path = disk_->file("SBAA.AAA");
    struct Case {
      const char* name;
      testing::Bytes file;
      qint64 ms;
    };
    const Case cases[] = {
        {"24-bit stereo extensible",
         testing::riff_file({testing::chunk("fmt ", testing::fmt_extensible(2, 48000, 24, 24, 0x3, 1)),
                             testing::chunk("data", testing::sample_bytes(std::size_t{48000} * 6 * 2))}),
         2000},
        {"float mono behind a bext chunk",
         testing::riff_file({testing::chunk("bext", testing::bext_body({})),
                             testing::chunk("fmt ", testing::fmt_plain(3, 1, 8000, 32)),
                             testing::chunk("data", testing::sample_bytes(std::size_t{8000} * 4 * 3 / 2))}),
         1500},
        {"mu-law",
         testing::riff_file({testing::chunk("fmt ", testing::fmt_with_extra_count(7, 1, 8000, 8)),
                             testing::chunk("data", testing::sample_bytes(8000))}),
         -1},
    };
    for (const Case& c : cases) {
      testing::write_bytes(path, c.file);
      QVERIFY2(wave_playing_ms(path) == c.ms, c.name);
    }
  }

  // While it plays, the line under "Playing record." counts the seconds up
  // to the record's length; the dialog keeps its size, the line sits
  // between the text and the button.
  void playing_time_counts_while_playing() {
    const testing::Tone tone{1, 8, 11025, std::size_t{11025} * 20};
    const std::string path = write_tone(tone);
    audio::MediaControl media(volume_);
    QStringList shown;
    seams::drive_dialogs([&](QDialog& dialog, const QString&) {
      auto* line = dialog.findChild<QLabel*>(QString::number(kPlayingTimeId));
      QVERIFY(line != nullptr);
      shown << line->text();
      QTRY_COMPARE_WITH_TIMEOUT(line->text(), QStringLiteral("0:01 of 0:20"), 5000);
      shown << line->text();
      QCOMPARE(dialog.size(), QSize(186, 102));
      const auto* cancel = dialog.findChild<QPushButton*>(QStringLiteral("2"));
      QVERIFY(!line->geometry().intersects(cancel->geometry()));
      const QLabel* above = nullptr;
      for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text() == QLatin1String("Playing record.")) above = label;
      }
      QVERIFY(above != nullptr);
      QVERIFY(!line->geometry().intersects(above->geometry()));
      QVERIFY(line->fontMetrics().horizontalAdvance(playing_time_text(3723000, 3723000)) <=
              line->contentsRect().width());
      QTest::keyClick(&dialog, Qt::Key_Escape);
    });

    QCOMPARE(play_record(nullptr, nullptr, media, path), 2);

    QCOMPARE(shown, (QStringList{"0:00 of 0:20", "0:01 of 0:20"}));
    QVERIFY(boxes_.empty());
  }

  // The line tells how much of the sound the device has taken, not how long
  // ago the play began: on a device that takes the samples at a fifth of
  // their rate, the line keeps to what it has written.
  void playing_time_is_what_the_device_took() {
    // 256 frames a buffer at 11025 Hz last 23 ms; each takes 116 ms.
    setenv("SDL_DISKAUDIODELAY", "116", 1);
    const testing::Tone tone{1, 8, 11025, std::size_t{11025} * 5};
    const std::string path = write_tone(tone);
    audio::MediaControl media(volume_);
    const auto seconds_heard = [&] {
      return static_cast<double>(testing::played_frames(disk_->output()).size()) / tone.rate;
    };
    std::vector<std::pair<double, double>> shown_and_heard;
    seams::drive_dialogs([&](QDialog& dialog, const QString&) {
      auto* line = dialog.findChild<QLabel*>(QString::number(kPlayingTimeId));
      QVERIFY(line != nullptr);
      QTRY_VERIFY_WITH_TIMEOUT(seconds_heard() >= 0.3, 20000);
      // Each new line against what the device holds as it appears.
      for (int change = 0; change < 3; ++change) {
        const QString before = line->text();
        QTRY_VERIFY_WITH_TIMEOUT(line->text() != before, 20000);
        shown_and_heard.emplace_back(line->text().section(QLatin1Char(' '), 0, 0).toDouble(),
                                     seconds_heard());
      }
      QTest::keyClick(&dialog, Qt::Key_Escape);
    });

    QCOMPARE(play_record(nullptr, nullptr, media, path), 2);

    QCOMPARE(shown_and_heard.size(), std::size_t{3});
    for (const auto& [shown, heard] : shown_and_heard) {
      QVERIFY2(std::abs(shown - heard) <= 0.25,
               qPrintable(QStringLiteral("%1 shown, %2 heard").arg(shown).arg(heard)));
    }
    QVERIFY(boxes_.empty());
  }

  // The position reported while it plays climbs from the start towards the
  // end, never beyond it, and -1 says once that playback is over, whether
  // it ran out or was cancelled.
  void playing_position_follows_the_sound_data() {
    QTest::addColumn<bool>("cancel");
    QTest::newRow("played out") << false;
    QTest::newRow("cancelled") << true;
  }
  void playing_position_follows_the_sound() {
    QFETCH(bool, cancel);
    const testing::Tone tone{1, 8, 11025, cancel ? std::size_t{11025} * 20 : std::size_t{11025} * 3 / 2};
    const std::string path = write_tone(tone);
    audio::MediaControl media(volume_);
    std::vector<double> shares;
    if (cancel) {
      seams::drive_dialogs([&](QDialog& dialog, const QString&) {
        QTRY_VERIFY_WITH_TIMEOUT(!shares.empty() && shares.back() > 0.02, 5000);
        QTest::keyClick(&dialog, Qt::Key_Escape);
      });
    }

    QCOMPARE(play_record(nullptr, nullptr, media, path, [&](double share) { shares.push_back(share); }), 2);

    QVERIFY(shares.size() >= 3);
    QCOMPARE(shares.back(), -1.0);
    QCOMPARE(std::count(shares.begin(), shares.end(), -1.0), std::ptrdiff_t{1});
    shares.pop_back();
    QVERIFY(std::is_sorted(shares.begin(), shares.end()));
    QVERIFY(shares.front() >= 0.0);
    QVERIFY(shares.back() <= 1.0);
    if (cancel) QVERIFY(shares.back() < 0.5);
  }
};

}  // namespace sbx::ui

QTEST_MAIN(sbx::ui::PlaybackDialogTest)
#include "playback_dialog_test.moc"
