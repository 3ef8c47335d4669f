#include "ui/listen.h"

#include <QCoreApplication>
#include <optional>
#include <string>

#include "transfer/engine.h"
#include "transfer/transfer.h"
#include "ui/main_window.h"
#include "ui/platform.h"
#include "ui/playback_dialog.h"
#include "ui/waveform.h"

namespace sbx::ui {

namespace {

// A name found free can be taken by someone else before the copy is made;
// the next free one is tried then, a bounded number of times.
constexpr int kNameAttempts = 100;

void error_box(MainWindow& window, std::string_view text) {
  message_box(&window, QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())), box_caption(),
              kMbOk | kMbIconHand);
}

}  // namespace

void listen(MainWindow& window, audio::MediaControl& media) {
  Engine& engine = window.engine();
  if (!engine.library.has_current()) return;

  std::string path;
  ExportOpen copy{OutputFile(), Status::failure(text::kCannotOpenWave)};
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::optional<std::string> name = make_listening_path();
    if (!name) break;  // every name is taken: nothing is made
    path = *name;
    copy = open_export_file(engine, path, ExportCreation::create_new);
    if (copy.status.cause != Cause::name_taken) break;
  }
  if (copy.status.failed()) {
    error_box(window, copy.status.text);
    return;
  }
  // The copy is played and removed: waiting for a busy disk to hold it
  // would only hold back the sound.
  copy.file.set_scratch();

  Status exported = Status::success();
  window.run_under_status(
      QCoreApplication::translate("Listen", "Setting up to play record."),
      [&](const ProgressSink& progress) { exported = export_current(engine, copy.file, progress); });
  if (exported.failed()) {
    // The partial copy is already gone; a file of that name now is not ours.
    error_box(window, exported.text);
    return;
  }
  WaveformStrip* strip = window.waveform();
  play_record(&window, window.client(), media, path, [strip](double share) {
    if (strip != nullptr) strip->set_playing_position(share);
  });
  if (strip != nullptr) strip->set_playing_position(-1);
  discard_listening_copy(path);
}

}  // namespace sbx::ui
