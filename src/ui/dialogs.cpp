/*
 * Runs the modal dialogs and the progress box on top of TemplateDialog, which builds each one from
 * a resource template. A dialog's flow fills the controls from the caller's object, installs a
 * handler for the buttons and blocks in run() until that handler calls done(). The caller's object
 * is written in the OK branch alone, so any other ending leaves it as it was. Text crosses between
 * stored bytes and the fields as Latin-1, and radio groups cross through small tables read in both
 * directions. StatusBox has no loop of its own: the operation pushes lines into it through a sink
 * on the same thread.
 */
#include "ui/dialogs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QWindow>
#include <array>

#include "store/headers.h"
#include "store/library.h"
#include "store/text.h"
#include "ui/control_tables.h"
#include "ui/panel.h"
#include "ui/platform.h"
#include "ui/template_dialog.h"

namespace sbx::ui {

namespace id = resources::dialog_id;

namespace {

// Each byte becomes the character of the same code, so no input is rejected. The length is passed
// along because a string_view need not end in a null.
QString latin1_text(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string typed_bytes(const QLineEdit& edit) {
  // The field takes Latin-1 alone, so every character is one byte.
  return edit.text().left(kTypedTextLimit).toLatin1().toStdString();
}

void set_limited_text(QLineEdit& edit, const QString& text) {
  edit.setMaxLength(32767);
  edit.setText(text);
  edit.setMaxLength(kTypedTextLimit);
}

// A button the template lacks counts as unchecked, so value_checked simply goes on to the next
// row.
bool checked(const TemplateDialog& dialog, int button) {
  const auto* radio = dialog.control_as<QRadioButton>(button);
  return radio != nullptr && radio->isChecked();
}

void check(TemplateDialog& dialog, int button) {
  if (auto* radio = dialog.control_as<QRadioButton>(button)) radio->setChecked(true);
}

// A criterion's value and the radio button that stands for it; the last
// row of each group is its "Don't care".
struct Choice {
  std::int32_t value;
  int button;
};
// The 0 row must stay last in these three tables: both lookups stop before it and fall back to it
// without comparing.
constexpr std::array<Choice, 3> kChannelChoices{{{2, id::kStereo}, {1, id::kMono}, {0, id::kAnyChannels}}};
constexpr std::array<Choice, 3> kBitsChoices{{{16, id::kBits16}, {8, id::kBits8}, {0, id::kAnyBits}}};
constexpr std::array<Choice, 4> kRateChoices{
    {{44100, id::kRate44100}, {22050, id::kRate22050}, {11025, id::kRate11025}, {0, id::kAnyRate}}};

// A value without a row of its own selects the last button: 22050 gives kRate22050, while 48000
// matches nothing and gives kAnyRate.
template <std::size_t N>
int button_for(const std::array<Choice, N>& choices, std::int32_t value) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (choices[i].value == value) return choices[i].button;
  }
  return choices[N - 1].button;
}

// The reverse of button_for. The last button is not read: with none of the others checked the
// answer is 0. A rate of 48000 therefore opens as "Don't care" and becomes 0 on OK.
template <std::size_t N>
std::int32_t value_checked(const TemplateDialog& dialog, const std::array<Choice, N>& choices) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (checked(dialog, choices[i].button)) return choices[i].value;
  }
  return 0;
}

// What a dialog ended with: Accepted for OK, Rejected for everything else
// (Cancel, or a run that the program's end cut short).
QDialog::DialogCode ended_with(int result) {
  return result == QDialog::Accepted ? QDialog::Accepted : QDialog::Rejected;
}

}  // namespace

// The file name is shown but not written back. The handler holds references to these locals, which
// is sound because run() returns before they go out of scope.
QDialog::DialogCode run_record_edit(QWidget* owner, QWidget* client, RecordHeader& record,
                                    const FileTexts& from_file) {
  TemplateDialog dialog(resources::kRecordEdit, owner, client);
  auto* file_name = dialog.control_as<QLineEdit>(id::kEditFileName);
  auto* description = dialog.control_as<QLineEdit>(id::kEditDescription);
  auto* key_words = dialog.control_as<QLineEdit>(id::kEditKeyWords);
  file_name->setText(QString::fromStdString(name_to_utf8(record.file_name())));
  set_limited_text(*description, latin1_text(record.description()));
  set_limited_text(*key_words, latin1_text(record.key_words()));
  if (!from_file) dialog.control(id::kFromFile)->hide();
  dialog.on_command([&](int control) {
    // Testing from_file again keeps an empty std::function from being called, which would throw.
    if (control == id::kFromFile && from_file) {
      // The proposals are fitted as typed text is: they go in whole.
      const recording::TextProposals texts = from_file();
      if (texts.description.empty() && texts.key_words.empty()) return;
      // Both fields are replaced even when one proposal is empty: a description without key words
      // clears the key-word field.
      set_limited_text(*description, latin1_text(texts.description));
      set_limited_text(*key_words, latin1_text(texts.key_words));
    } else if (control == id::kOk) {
      record.set_description(typed_bytes(*description));
      record.set_key_words(typed_bytes(*key_words));
      dialog.done(QDialog::Accepted);
    } else if (control == id::kCancel) {
      dialog.done(QDialog::Rejected);
    }
  });
  return ended_with(dialog.run());
}

QDialog::DialogCode run_search_criteria(QWidget* owner, QWidget* client, SearchCriteria& criteria,
                                        Panel& panel) {
  TemplateDialog dialog(resources::kScopeIt, owner, client);
  check(dialog, button_for(kChannelChoices, criteria.channels));
  check(dialog, button_for(kBitsChoices, criteria.bits_per_sample));
  check(dialog, button_for(kRateChoices, criteria.sample_rate));
  auto* key_words = dialog.control_as<QLineEdit>(id::kCriteriaKeyWords);
  set_limited_text(*key_words, latin1_text(criteria.key_words_text()));
  dialog.on_command([&](int control) {
    if (control == id::kOk) {
      // Channels and bits reach at most 2 and 16 and fit 16 bits; the rate stays 32 bits wide
      // because 44100 exceeds 32767.
      criteria.set(static_cast<std::int16_t>(value_checked(dialog, kChannelChoices)),
                   static_cast<std::int16_t>(value_checked(dialog, kBitsChoices)),
                   value_checked(dialog, kRateChoices), typed_bytes(*key_words));
      // The panel must be filled after set(), since it shows the texts held in criteria, not the
      // dialog's controls.
      panel.set_value_text(display::kCriteriaChannels, QString::fromStdString(criteria.channels_text));
      panel.set_value_text(display::kCriteriaBits, QString::fromStdString(criteria.bits_text));
      panel.set_value_text(display::kCriteriaRate, QString::fromStdString(criteria.rate_text));
      panel.set_value_text(display::kCriteriaKeyWords, latin1_text(criteria.key_words_text()));
      dialog.done(QDialog::Accepted);
    } else if (control == id::kCancel) {
      dialog.done(QDialog::Rejected);
    }
  });
  return ended_with(dialog.run());
}

namespace {

// HELP and ABOUT end with their one button only; Escape does nothing.
void run_page(const resources::DialogTemplate& page, QWidget* owner, QWidget* client) {
  TemplateDialog dialog(page, owner, client);
  dialog.on_command([&](int control) {
    if (control == id::kOk) dialog.done(QDialog::Accepted);
  });
  dialog.run();
}

}  // namespace

void run_help(QWidget* owner, QWidget* client) { run_page(resources::kHelp, owner, client); }
void run_about(QWidget* owner, QWidget* client) { run_page(resources::kAbout, owner, client); }

StatusBox::StatusBox(QWidget* owner, QWidget* client, const QString& title)
    : dialog_(std::make_unique<TemplateDialog>(resources::kStatusBox, owner, client)) {
  dialog_->set_focus_first_on_show(false);
  dialog_->setModal(false);
  // The dialog frame around a box without a caption.
  auto* frame = new QFrame(dialog_.get());
  frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
  frame->setLineWidth(3);
  frame->setGeometry(dialog_->rect());
  frame->lower();
  if (auto* line = dialog_->control_as<QLabel>(id::kStatusTitle)) line->setText(title);
  dialog_->show();
  // Lets the box reach the screen before the operation takes the thread;
  // input waits until the operation is over.
  QElapsedTimer waited;
  waited.start();
  // At least one pass runs, each given up to 10 ms. The wait ends once the window is exposed, or
  // after about 500 ms if that doesn't happen, so the operation still starts.
  do {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
  } while (dialog_->windowHandle() != nullptr && !dialog_->windowHandle()->isExposed() &&
           waited.elapsed() < 500);
  dialog_->repaint();
  seams::notify_status({StatusEvent::Kind::shown, title});
}

// The notice goes out after the reset, when the dialog is already gone.
StatusBox::~StatusBox() {
  dialog_->close();
  dialog_.reset();
  seams::notify_status({StatusEvent::Kind::destroyed, QString()});
}

void StatusBox::show_line(std::string_view line) {
  const QString text = latin1_text(line);
  // A repeated line costs neither a repaint nor a notice. An empty first line is dropped as well,
  // because shown_line_ starts empty.
  if (text == shown_line_) return;
  shown_line_ = text;
  if (auto* progress = dialog_->control_as<QLabel>(id::kStatusProgress)) {
    progress->setText(text);
    progress->repaint();
  }
  seams::notify_status({StatusEvent::Kind::line, text});
}

// The sink captures this, so it must not be called after the box is destroyed.
ProgressSink StatusBox::sink() {
  return [this](std::string_view line) { show_line(line); };
}

}  // namespace sbx::ui
