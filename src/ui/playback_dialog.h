// RECORD_PLAY, the playback dialog: plays the listening copy through the
// media control layer and ends itself when the sound ends or is cancelled.
// Under "Playing record." it shows how far the sound has played and how
// long it lasts: the samples handed to the output, not the time since the
// play began, so a device that starts late or falls behind shows as it
// sounds.
#pragma once

#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>

#include "audio/media_control.h"
#include "resources/dialog_templates.h"
#include "ui/template_dialog.h"

namespace sbx::ui {

extern const resources::DialogTemplate kRecordPlay;

// The line under "Playing record." with the playing time.
inline constexpr int kPlayingTimeId = 100;

// "0:03 of 0:12": the time played and the sound's whole length, in whole
// seconds (hours in front from an hour on); the time played never passes
// the length. Without a known length (total_ms below 0) the time played
// alone.
QString playing_time_text(std::int64_t elapsed_ms, std::int64_t total_ms);

// The line the dialog shows: as playing_time_text from ten seconds on;
// below that in tenths of a second, "0.4 of 0.8 s", so that a short record
// shows its time move.
QString elapsed_time_text(std::int64_t elapsed_ms, std::int64_t total_ms);

// How long the .WAV file at path plays, in milliseconds, from its own
// chunks: its frames of samples, no more than the file holds, at its rate;
// -1 when the file cannot be read or holds no samples the output plays.
std::int64_t wave_playing_ms(const std::string& path);

// Where playback stands, as a share of the sound's length, each time the
// playing time is shown; -1 once it has ended.
using PlayingPosition = std::function<void(double share)>;

// PLAYREC: the dialog's own procedure.
class PlaybackDialog : public TemplateDialog {
 public:
  // owner: the main window; client: its client area.
  PlaybackDialog(audio::MediaControl& media, std::string listening_path, QWidget* owner, QWidget* client);
  ~PlaybackDialog() override;
  PlaybackDialog(const PlaybackDialog&) = delete;
  PlaybackDialog& operator=(const PlaybackDialog&) = delete;

  // Opens the file and starts it playing. On failure one box has told the
  // person so and the dialog has ended; false then.
  bool start();
  void on_position(PlayingPosition position) { position_ = std::move(position); }

 private:
  void command(int id);
  // The end of playback, reported by the sound thread or made by Cancel.
  void playback_ended();
  void show_playing_time();
  // How much of the sound has been handed to the output, in milliseconds.
  [[nodiscard]] std::int64_t played_ms() const;

  audio::MediaControl& media_;
  std::string listening_path_;
  bool device_open_ = false;
  std::int64_t total_ms_ = -1;
  QTimer clock_;
  PlayingPosition position_;
};

// Runs the dialog modally over owner and returns what it ended with: 2.
int play_record(QWidget* owner, QWidget* client, audio::MediaControl& media,
                const std::string& listening_path, PlayingPosition position = {});

}  // namespace sbx::ui
