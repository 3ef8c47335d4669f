// RECORD_PLAY, the playback dialog: plays the listening copy through the
// media control layer and ends itself when the sound ends or is cancelled.
#pragma once

#include <string>

#include "audio/media_control.h"
#include "resources/dialog_templates.h"
#include "ui/template_dialog.h"

namespace sbx::ui {

extern const resources::DialogTemplate kRecordPlay;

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

 private:
  void command(int id);
  // The end of playback, reported by the sound thread or made by Cancel.
  void playback_ended();

  audio::MediaControl& media_;
  std::string listening_path_;
  bool device_open_ = false;
};

// Runs the dialog modally over owner and returns what it ended with: 2.
int play_record(QWidget* owner, QWidget* client, audio::MediaControl& media,
                const std::string& listening_path);

}  // namespace sbx::ui
