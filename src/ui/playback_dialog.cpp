/*
 * Plays one sound file through the media layer's text commands while a small dialog shows the time
 * played. The constructor measures the file, start() opens and plays it, a timer redraws the time,
 * and playback_ended() closes the device and ends the dialog, whether the sound ran out or the
 * person cancelled. The sound's end is posted to the dialog's own thread, so device_open_ needs no
 * lock.
 */
#include "ui/playback_dialog.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "platform/file.h"
#include "recording/record_reading.h"
#include "recording/samples.h"
#include "store/headers.h"
#include "ui/platform.h"

namespace sbx::ui {

namespace {

using resources::ControlKind;
using resources::DialogControl;

constexpr std::array kRecordPlayControls{
    DialogControl{ControlKind::static_left, resources::kNoId, 21, 12, 51, 8,
                  QT_TRANSLATE_NOOP("RECORD_PLAY", "Playing record."), resources::kNoStyle},
    DialogControl{ControlKind::push_button, resources::dialog_id::kCancel, 30, 28, 32, 14,
                  QT_TRANSLATE_NOOP("RECORD_PLAY", "Cancel"), resources::kTabStop},
    // One text line in the room between the text above and the button.
    DialogControl{ControlKind::static_left, kPlayingTimeId, 21, 20, 66, 8, "", resources::kNoStyle},
};

constexpr char kCannotPlay[] = QT_TRANSLATE_NOOP("RECORD_PLAY", "Cannot play record.");
constexpr char kOpenCommand[] = "open ";
// The pieces form one command, such as "open /tmp/a.wav type waveaudio alias sounds". The alias
// must be the name that the play and close commands and kAlias use.
constexpr char kOpenOptions[] = " type waveaudio alias sounds";
constexpr char kPlayCommand[] = "play sounds from 0 notify";
constexpr char kCloseCommand[] = "close sounds";
constexpr char kAlias[] = "sounds";
// A failed start, Cancel and the sound's own end share this result, so a caller cannot tell them
// apart by it.
constexpr int kEndResult = 2;
constexpr int kClockMs = 250;

// Seconds are cut, not rounded: 65999 ms gives "1:05" and 3725000 ms gives "1:02:05". ms must not
// be negative; playing_time_text sees to that.
QString clock_text(std::int64_t ms) {
  const std::int64_t seconds = ms / 1000;
  const auto two_digits = [](std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  if (seconds >= 3600) {
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(two_digits(seconds / 60 % 60), two_digits(seconds % 60));
  }
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(two_digits(seconds % 60));
}

}  // namespace

// A negative total means an unknown length, and the elapsed time then stands alone. Otherwise it
// stops at the total: 70000 of 65000 gives "1:05 of 1:05".
QString playing_time_text(std::int64_t elapsed_ms, std::int64_t total_ms) {
  elapsed_ms = std::max<std::int64_t>(elapsed_ms, 0);
  if (total_ms < 0) return clock_text(elapsed_ms);
  return QCoreApplication::translate("RECORD_PLAY", "%1 of %2")
      .arg(clock_text(std::min(elapsed_ms, total_ms)), clock_text(total_ms));
}

// Totals below ten seconds are shown in tenths, again cut: 3450 of 9999 gives "3.4 of 9.9 s".
// Longer and unknown ones go to playing_time_text.
QString elapsed_time_text(std::int64_t elapsed_ms, std::int64_t total_ms) {
  constexpr std::int64_t kTenthsBelowMs = 10000;
  if (total_ms < 0 || total_ms >= kTenthsBelowMs) return playing_time_text(elapsed_ms, total_ms);
  const auto tenths = [](std::int64_t ms) {
    return QStringLiteral("%1.%2").arg(ms / 1000).arg(ms % 1000 / 100);
  };
  elapsed_ms = std::clamp<std::int64_t>(elapsed_ms, 0, total_ms);
  return QCoreApplication::translate("RECORD_PLAY", "%1 of %2 s").arg(tenths(elapsed_ms), tenths(total_ms));
}

// Returns -1 when the length cannot be told, which the text functions above take as unknown.
std::int64_t wave_playing_ms(const std::string& path) {
  File file = File::open_read(path);
  if (!file.is_open()) return -1;
  const recording::RecordReading reading = recording::read_wave_file(file);
  const recording::RecordingFormat& format = reading.recording.format;
  const recording::SampleConverter samples(format);
  if (reading.damaged || !reading.recording.layout.ok() || !samples.ready() || format.sample_rate <= 0)
    return -1;
  // The header may claim more data than the file holds, so the smaller amount counts; an offset
  // past the end leaves none.
  const std::int64_t there = std::max<std::int64_t>(file.length() - reading.recording.layout.data_offset, 0);
  const std::int64_t data = std::min(format.data_size, there);
  // With 4-byte frames at 44100 a second, 176400 bytes are 44100 frames, so 1000 ms. Dividing by
  // the frame size first drops an incomplete last frame.
  return data / samples.frame_bytes() * 1000 / format.sample_rate;
}

const resources::DialogTemplate kRecordPlay{
    "RECORD_PLAY", QT_TRANSLATE_NOOP("RECORD_PLAY", "Record Playback"), 45, 44, 93, 51, kRecordPlayControls};

PlaybackDialog::PlaybackDialog(audio::MediaControl& media, std::string listening_path, QWidget* owner,
                               QWidget* client)
    : TemplateDialog(kRecordPlay, owner, client), media_(media), listening_path_(std::move(listening_path)) {
  setObjectName(QString::fromLatin1(kRecordPlay.name));
  on_command([this](int id) { command(id); });
  total_ms_ = wave_playing_ms(listening_path_);
  clock_.setInterval(kClockMs);
  connect(&clock_, &QTimer::timeout, this, [this] { show_playing_time(); });
  show_playing_time();
}

PlaybackDialog::~PlaybackDialog() {
  // The sound thread must be gone before the dialog it reports to.
  if (device_open_) media_.send(kCloseCommand);
}

bool PlaybackDialog::start() {
  // The media layer takes everything between the verb and the trailing
  // keywords as the file's name, so the path goes in as it stands.
  if (media_.send(kOpenCommand + listening_path_ + kOpenOptions) != 0) {
    message_box(this, template_text(kRecordPlay, kCannotPlay), box_caption(), kMbOk | kMbIconHand);
    done(kEndResult);
    return false;
  }
  device_open_ = true;
  // The sound thread only posts; the end is handled in the dialog's thread.
  const auto notify = [this](audio::PlaybackEnd) {
    QMetaObject::invokeMethod(
        this, [this] { playback_ended(); }, Qt::QueuedConnection);
  };
  if (media_.send(kPlayCommand, notify) != 0) {
    message_box(this, template_text(kRecordPlay, kCannotPlay), box_caption(), kMbOk | kMbIconHand);
    // The open succeeded, so the device must be closed here; clearing the flag keeps the
    // destructor from closing it again.
    media_.send(kCloseCommand);
    device_open_ = false;
    done(kEndResult);
    return false;
  }
  clock_.start();
  show_playing_time();  // the strip's line at the start at once
  return true;
}

void PlaybackDialog::command(int id) {
  // Cancel (the button, Enter on it, Escape) stops the sound the way its
  // end does.
  if (id == resources::dialog_id::kCancel) playback_ended();
}

void PlaybackDialog::playback_ended() {
  // A later end (the stop that the close itself reports) finds nothing
  // open, and ending the dialog again changes nothing.
  media_.send(kCloseCommand);
  device_open_ = false;
  clock_.stop();
  // -1 lies outside the 0 to 1 that show_playing_time reports, so it can mark the end.
  if (position_) position_(-1);
  done(kEndResult);
}

std::int64_t PlaybackDialog::played_ms() const {
  if (!device_open_) return 0;
  return media_.played_ms(kAlias).value_or(0);
}

void PlaybackDialog::show_playing_time() {
  const std::int64_t played = played_ms();
  if (auto* line = control_as<QLabel>(kPlayingTimeId)) line->setText(elapsed_time_text(played, total_ms_));
  // A total of zero or less has no fraction to report and would spoil the division. 2500 of 10000
  // ms gives 0.25, and a count past the total stays at 1.
  if (position_ && device_open_ && total_ms_ > 0) {
    position_(std::min(1.0, static_cast<double>(played) / static_cast<double>(total_ms_)));
  }
}

// The callback is set before start(), which reports the first position once the sound plays. A
// failed start has already shown its box and set the result, so run() is skipped.
int play_record(QWidget* owner, QWidget* client, audio::MediaControl& media,
                const std::string& listening_path, PlayingPosition position) {
  PlaybackDialog dialog(media, listening_path, owner, client);
  dialog.on_position(std::move(position));
  if (!dialog.start()) return dialog.result();
  dialog.run();
  return dialog.result();
}

}  // namespace sbx::ui
