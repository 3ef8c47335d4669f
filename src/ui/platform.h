// The few services of the windowing system the program relies on, each
// behind one narrow function with a seam through which a test answers in
// place of a person: message boxes, file choosers, modal dialogs, the
// status box's lines and the wait cursor.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QDialog;
class QWidget;

namespace sbx::ui {

// The caption of the program's message boxes.
QString box_caption();

// Message box styles and answers.
inline constexpr unsigned kMbOk = 0x0000;
inline constexpr unsigned kMbYesNo = 0x0004;
inline constexpr unsigned kMbIconHand = 0x0010;
inline constexpr unsigned kMbIconQuestion = 0x0020;
inline constexpr unsigned kMbIconExclamation = 0x0030;
inline constexpr unsigned kMbDefButton2 = 0x0100;

// The button that answered a message box.
enum class BoxAnswer { ok, yes, no };

struct MessageBoxRequest {
  QWidget* owner;
  QString text;
  QString caption;
  unsigned style;
};

// Shows the box modally over owner (none: a box of its own) and returns
// the button pressed.
BoxAnswer message_box(QWidget* owner, const QString& text, const QString& caption, unsigned style);

// File chooser kinds and flags.
inline constexpr int kChooseWaveToRead = 1;
inline constexpr int kChooseLibrary = 2;
inline constexpr int kChooseWaveToWrite = 3;
inline constexpr int kChooseFolder = 4;  // run_folder_chooser's
inline constexpr unsigned kOfnOverwritePrompt = 0x0002;
inline constexpr unsigned kOfnHideReadOnly = 0x0004;
inline constexpr unsigned kOfnPathMustExist = 0x0800;
inline constexpr unsigned kOfnFileMustExist = 0x1000;
inline constexpr unsigned kOfnNoReadOnlyReturn = 0x8000;

// Room for a chosen path, terminator included: the file system's limit.
inline constexpr std::size_t kPathCapacity = 4096;
// Room for a file title, terminator included.
inline constexpr std::size_t kTitleCapacity = 20;

struct FileChooserRequest {
  QWidget* owner;
  int kind;
  unsigned flags;
  QString initial_text;
  QString caption;
  QString filter;             // "Description(*.ext)"
  QString default_extension;  // without the dot
  bool save;                  // a save-style chooser
  // Several files may be chosen at once: a seam answers with their paths,
  // one a line.
  bool several;
  // Filters offered beside filter, of the same form; an open chooser starts
  // with the first of them, a save chooser with filter. Empty for most kinds.
  QStringList other_filters{};
};

// A file the person chose.
struct ChosenFile {
  std::string path;   // absolute
  std::string title;  // its name alone, shortened to fit the title capacity
};

// The file at path (its bytes, absolute) as a chooser gives it back: the
// path and the file's name shortened to the title capacity.
ChosenFile chosen_file(const std::string& path);
// name (its bytes) made absolute against the current directory.
std::string absolute_path(const std::string& name);

// The library that path names: path itself where it has an extension or
// names a file; else path with ".SBX", or else with ".sbx", whichever names
// a file; nothing when neither does.
std::optional<std::string> library_file_named(const std::string& path);

// Asks for a file, the file-name box starting with initial_text; nothing
// after Cancel. A choice that breaks a rule of flags, or whose path does not
// fit size bytes with its terminator, is refused with a box and the chooser
// is shown again. A name typed without an extension gets the kind's
// default one; in the chooser of an existing library it is first looked
// for as library_file_named finds it.
std::optional<ChosenFile> run_file_chooser(QWidget* owner, int kind, unsigned flags,
                                           std::string_view initial_text, const QString& caption,
                                           std::size_t size);

// As run_file_chooser asks for a .WAV file to read (kChooseWaveToRead),
// but several may be chosen at once; each must pass the rules of flags, or
// the chooser is shown again. None after Cancel.
std::vector<ChosenFile> run_waves_chooser(QWidget* owner, unsigned flags, const QString& caption,
                                          std::size_t size);

// Asks for an existing folder to write into; its path (bytes, absolute),
// or nothing after Cancel. A choice that is no folder is refused with a box
// and the chooser shown again.
std::optional<std::string> run_folder_chooser(QWidget* owner, const QString& caption);

// Runs dialog modally and returns the value it ended with.
int run_modal(QDialog& dialog, const char* template_name);

// The hourglass while an operation runs; the cursor it replaced returns.
class WaitCursor {
 public:
  WaitCursor();
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// What happens to the status box, for a test to watch.
struct StatusEvent {
  enum class Kind { shown, line, destroyed };
  Kind kind;
  QString text;  // the title line when shown, the progress line for line
};

namespace seams {

using MessageBoxResponder = std::function<BoxAnswer(const MessageBoxRequest&)>;
// The chosen file (as typed: an extension may be missing), or nothing for
// Cancel.
using FileChooserResponder = std::function<std::optional<QString>(const FileChooserRequest&)>;
// Works the dialog, which is shown and initialised, and ends it.
using DialogDriver = std::function<void(QDialog&, const QString& template_name)>;
using StatusObserver = std::function<void(const StatusEvent&)>;

void answer_message_boxes(MessageBoxResponder responder);
void answer_file_choosers(FileChooserResponder responder);
void drive_dialogs(DialogDriver driver);
void watch_status_box(StatusObserver observer);
void notify_status(const StatusEvent& event);
// Back to the person at the screen.
void reset();

}  // namespace seams

}  // namespace sbx::ui
