/*
 * Gives tests wave files, a private folder to work in and ready answers to what the program asks.
 * While an Answers lives, its callbacks record each request, then take the next answer from the
 * matching queue or fall back to a default when it is empty. A ScratchFolder moves the current
 * directory and puts the old one back at its end.
 */
#include "ui_fixtures.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <cmath>
#include <cstdlib>

#include "support/wave.h"
#include "ui/template_dialog.h"

namespace sbx::ui::testing {

QByteArray make_wave(const WaveSpec& spec) {
  sbx::testing::Bytes samples(spec.samples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto n = static_cast<int>(i);
    // Stays within 68 to 192, so it fits a byte: at n = 63 the sine part truncates to 59 and 441 %
    // 5 is 1, giving 188.
    samples[i] = static_cast<std::uint8_t>(128 + static_cast<int>(60.0 * std::sin(n / 40.0)) + (n * 7 % 5));
  }
  const sbx::testing::Bytes wave = sbx::testing::make_wave(
      {.channels = spec.channels, .bits = spec.bits, .rate = spec.rate, .samples = samples, .trailing = {}});
  return {reinterpret_cast<const char*>(wave.data()), static_cast<qsizetype>(wave.size())};
}

void write_file(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
  file.write(bytes);
}

QByteArray read_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

Answers::Answers() {
  seams::answer_message_boxes([this](const MessageBoxRequest& request) {
    boxes.push_back(request);
    if (box_answers.empty()) return (request.style & 0x0FU) == kMbYesNo ? BoxAnswer::no : BoxAnswer::ok;
    const BoxAnswer answer = box_answers.front();
    box_answers.pop_front();
    return answer;
  });
  seams::answer_file_choosers([this](const FileChooserRequest& request) -> std::optional<QString> {
    choosers.push_back(request);
    if (files.empty()) return std::nullopt;
    const QString answer = files.front();
    files.pop_front();
    if (answer.isNull()) return std::nullopt;
    return answer;
  });
  seams::drive_dialogs([this](QDialog& dialog, const QString& name) {
    dialogs.push_back(name);
    auto& shown = dynamic_cast<TemplateDialog&>(dialog);
    if (dialog_steps.empty()) {
      shown.reject();
      return;
    }
    const DialogStep step = dialog_steps.front();
    // Taken off the queue before it runs, so a step that opens another dialog finds the next step
    // in front.
    dialog_steps.pop_front();
    step(shown);
  });
  seams::watch_status_box([this](const StatusEvent& event) {
    status.push_back(event);
    if (event.kind == StatusEvent::Kind::line) {
      const QCursor* cursor = QApplication::overrideCursor();
      // Nothing sets the flag back to true, so one line without the wait cursor decides it.
      if (cursor == nullptr || cursor->shape() != Qt::WaitCursor) hourglass_at_every_line = false;
    }
  });
}

// The callbacks hold this, so they must go before the queues do.
Answers::~Answers() { seams::reset(); }

ScratchFolder::ScratchFolder() : previous_(QDir::currentPath()) {
  if (!QDir::setCurrent(QString::fromStdString(dir_.path()))) qFatal("no scratch folder");
  // What the program remembers goes to a configuration folder of the
  // test's own, empty at first, and what it caches (the catalog, which the
  // record list reads) to a cache folder of its own.
  setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
}

// Leaves the folder before dir_ is destroyed, since members go after this body.
ScratchFolder::~ScratchFolder() { QDir::setCurrent(previous_); }

}  // namespace sbx::ui::testing
