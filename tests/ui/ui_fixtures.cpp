#include "ui_fixtures.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QtEndian>
#include <cmath>

#include "ui/template_dialog.h"

namespace sbx::ui::testing {

namespace {

void put16(QByteArray& bytes, int at, std::uint16_t value) {
  qToLittleEndian(value, reinterpret_cast<uchar*>(bytes.data() + at));
}
void put32(QByteArray& bytes, int at, std::uint32_t value) {
  qToLittleEndian(value, reinterpret_cast<uchar*>(bytes.data() + at));
}

}  // namespace

QByteArray make_wave(const WaveSpec& spec) {
  const auto data_size = static_cast<int>(spec.samples);
  QByteArray bytes(44 + data_size, '\0');
  bytes.replace(0, 4, "RIFF");
  put32(bytes, 4, static_cast<std::uint32_t>(36 + data_size));
  bytes.replace(8, 8, "WAVEfmt ");
  put32(bytes, 16, 16);
  put16(bytes, 20, 1);
  put16(bytes, 22, static_cast<std::uint16_t>(spec.channels));
  put32(bytes, 24, static_cast<std::uint32_t>(spec.rate));
  const int block = spec.channels * (spec.bits / 8);
  put32(bytes, 28, static_cast<std::uint32_t>(spec.rate * block));
  put16(bytes, 32, static_cast<std::uint16_t>(block));
  put16(bytes, 34, static_cast<std::uint16_t>(spec.bits));
  bytes.replace(36, 4, "data");
  put32(bytes, 40, static_cast<std::uint32_t>(data_size));
  for (int i = 0; i < data_size; ++i) {
    bytes[44 + i] = static_cast<char>(128 + static_cast<int>(60.0 * std::sin(i / 40.0)) + (i * 7 % 5));
  }
  return bytes;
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
    dialog_steps.pop_front();
    step(shown);
  });
  seams::watch_status_box([this](const StatusEvent& event) {
    status.push_back(event);
    if (event.kind == StatusEvent::Kind::line) {
      const QCursor* cursor = QApplication::overrideCursor();
      if (cursor == nullptr || cursor->shape() != Qt::WaitCursor) hourglass_at_every_line = false;
    }
  });
}

Answers::~Answers() { seams::reset(); }

ScratchFolder::ScratchFolder() : previous_(QDir::currentPath()) {
  if (!dir_.isValid() || !QDir::setCurrent(dir_.path())) qFatal("no scratch folder");
}

ScratchFolder::~ScratchFolder() { QDir::setCurrent(previous_); }

}  // namespace sbx::ui::testing
