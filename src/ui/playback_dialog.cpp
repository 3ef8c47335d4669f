#include "ui/playback_dialog.h"

#include <QMetaObject>
#include <array>
#include <utility>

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
};

constexpr char kCannotPlay[] = QT_TRANSLATE_NOOP("RECORD_PLAY", "Cannot play record.");
constexpr char kOpenCommand[] = "open ";
constexpr char kOpenOptions[] = " type waveaudio alias sounds";
constexpr char kPlayCommand[] = "play sounds from 0 notify";
constexpr char kCloseCommand[] = "close sounds";
constexpr int kEndResult = 2;

}  // namespace

const resources::DialogTemplate kRecordPlay{
    "RECORD_PLAY", QT_TRANSLATE_NOOP("RECORD_PLAY", "Record Playback"), 45, 44, 93, 51, kRecordPlayControls};

PlaybackDialog::PlaybackDialog(audio::MediaControl& media, std::string listening_path, QWidget* owner,
                               QWidget* client)
    : TemplateDialog(kRecordPlay, owner, client), media_(media), listening_path_(std::move(listening_path)) {
  setObjectName(QString::fromLatin1(kRecordPlay.name));
  on_command([this](int id) { command(id); });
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
    media_.send(kCloseCommand);
    device_open_ = false;
    done(kEndResult);
    return false;
  }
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
  done(kEndResult);
}

int play_record(QWidget* owner, QWidget* client, audio::MediaControl& media,
                const std::string& listening_path) {
  PlaybackDialog dialog(media, listening_path, owner, client);
  if (!dialog.start()) return dialog.result();
  dialog.run();
  return dialog.result();
}

}  // namespace sbx::ui
