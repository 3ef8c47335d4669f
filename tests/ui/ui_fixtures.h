// What the desktop program's tests share: a scratch folder that is the
// current directory, .WAV files written in the test, and seams that answer
// message boxes, choosers and dialogs from queues while recording what
// was asked.
#pragma once

#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "ui/platform.h"

namespace sbx::ui {
class TemplateDialog;
}

namespace sbx::ui::testing {

struct WaveSpec {
  std::int16_t channels = 1;
  std::int16_t bits = 8;
  std::int32_t rate = 11025;
  std::size_t samples = 4000;
};

// A canonical 44-byte header and a slow wave of samples (spec.samples
// bytes of them).
QByteArray make_wave(const WaveSpec& spec);
void write_file(const QString& path, const QByteArray& bytes);
QByteArray read_file(const QString& path);

using DialogStep = std::function<void(TemplateDialog&)>;

class Answers {
 public:
  Answers();
  ~Answers();

  std::deque<BoxAnswer> box_answers;    // empty: OK (or No for a question)
  std::deque<QString> files;            // a null text, or none left: Cancel
  std::deque<DialogStep> dialog_steps;  // empty: Cancel (Escape)

  std::vector<MessageBoxRequest> boxes;
  std::vector<FileChooserRequest> choosers;
  std::vector<QString> dialogs;  // template names, in the order shown
  std::vector<StatusEvent> status;
  bool hourglass_at_every_line = true;
};

// A fresh scratch folder, made the current directory while it lives.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  [[nodiscard]] QString file(const QString& name) const {
    return QString::fromStdString(dir_.file(name.toStdString()));
  }

 private:
  sbx::testing::TempDir dir_;
  sbx::testing::TempDir config_;
  sbx::testing::TempDir cache_;
  QString previous_;
};

}  // namespace sbx::ui::testing
