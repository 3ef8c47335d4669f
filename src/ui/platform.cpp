/*
 * Puts questions to the person at the screen through Qt, or takes the answers from functions
 * installed beforehand. A message box or file choice is packed into one request, which goes either
 * to the installed function or to the Qt code that shows it. The choosers then hold an answer from
 * either source to the same rules and ask again when one is broken. The installed functions sit in
 * one shared object without a lock, so they must be set and used from a single thread.
 */
#include "ui/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <cerrno>
#include <utility>
#include <vector>

#include "store/library.h"
#include "store/text.h"

namespace sbx::ui {

namespace {

// An empty member means that nothing is installed. It must be tested before use, since calling an
// empty std::function throws.
struct Seams {
  seams::MessageBoxResponder message_box;
  seams::FileChooserResponder file_chooser;
  seams::DialogDriver dialog;
  seams::StatusObserver status;
};

// Built at the first call, so a responder can be installed even before main.
Seams& installed() {
  static Seams the_seams;
  return the_seams;
}

// The file chooser's own texts.
class FileChooser {
  Q_DECLARE_TR_FUNCTIONS(FileChooser)
};

struct ChooserKindInfo {
  const char* filter;
  const char* extension;
  bool save;
  const char* other_filter;  // offered beside filter, and chosen at the start; or none
};

// Every kind of sound file an import reads (its content decides; these are
// the names such files go by).
constexpr char kSoundFilesFilter[] = QT_TRANSLATE_NOOP(
    "FileChooser", "Sound files(*.wav *.flac *.ogg *.oga *.opus *.mp3 *.aif *.aiff *.aifc *.w64 *.rf64)");

// Indexed by kind less one, so the rows must stay in the order of the kinds: kChooseWaveToRead (1)
// takes row 0, kChooseWaveToWrite (3) row 2. kChooseFolder (4) has no row.
constexpr ChooserKindInfo kChooserKinds[] = {
    {QT_TRANSLATE_NOOP("FileChooser", "Wave File(*.wav)"), "wav", false, kSoundFilesFilter},
    {QT_TRANSLATE_NOOP("FileChooser", "Sonabox Library(*.sbx)"), "sbx", false, nullptr},
    {QT_TRANSLATE_NOOP("FileChooser", "Wave File(*.wav)"), "wav", true,
     QT_TRANSLATE_NOOP("FileChooser", "FLAC file (*.flac)")},
};

// The icon sits in the second hex digit alone: kMbYesNo | kMbIconExclamation | kMbDefButton2 is
// 0x0134, which masks to 0x30 and gives Warning.
QMessageBox::Icon icon_of(unsigned style) {
  switch (style & 0xF0U) {
    case kMbIconHand:
      return QMessageBox::Critical;
    case kMbIconExclamation:
      return QMessageBox::Warning;
    case kMbIconQuestion:
      return QMessageBox::Question;
    case 0x40:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

// A question with Yes and No and no Cancel ends by one of its buttons
// alone: Escape and the frame's Close do nothing there. Qt would take them
// for No.
class MessageBox : public QMessageBox {
 public:
  MessageBox(Icon icon, const QString& caption, const QString& text, StandardButtons buttons, QWidget* owner)
      : QMessageBox(icon, caption, text, buttons, owner),
        answer_required_(buttons.testFlag(Yes) && buttons.testFlag(No) && !buttons.testFlag(Cancel)) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (answer_required_ && event->matches(QKeySequence::Cancel)) return;
    QMessageBox::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    if (answer_required_) {
      // A close event starts out accepted, so returning without ignore() would still let the box
      // close.
      event->ignore();
      return;
    }
    QMessageBox::closeEvent(event);
  }

 private:
  bool answer_required_;
};

BoxAnswer show_message_box(const MessageBoxRequest& request) {
  const bool yes_no = (request.style & 0x0FU) == kMbYesNo;
  MessageBox box(icon_of(request.style), request.caption, request.text,
                 yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, request.owner);
  if (yes_no) {
    box.setDefaultButton((request.style & kMbDefButton2) != 0 ? QMessageBox::No : QMessageBox::Yes);
  }
  const int pressed = box.exec();
  // Whatever is not Yes counts as no, so an unexpected end does not pass for consent.
  if (yes_no) return pressed == QMessageBox::Yes ? BoxAnswer::yes : BoxAnswer::no;
  return BoxAnswer::ok;
}

// Shows Qt's chooser once and leaves the judging of the answer to the caller. Cancel and an empty
// selection both give nothing; several files come back as one string, a path on each line.
std::optional<QString> show_file_dialog(const FileChooserRequest& request) {
  QStringList filters{request.filter};
  filters += request.other_filters;
  QFileDialog dialog(request.owner, request.caption, QDir::currentPath(), filters.join(QStringLiteral(";;")));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // Overwriting is confirmed by run_file_chooser, for every way of choosing.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setAcceptMode(request.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(request.several                            ? QFileDialog::ExistingFiles
                     : (request.flags & kOfnFileMustExist) != 0 ? QFileDialog::ExistingFile
                                                                : QFileDialog::AnyFile);
  dialog.setDefaultSuffix(request.default_extension);
  // A save chooser's filters each name the extension a bare name gets.
  if (request.save && !request.other_filters.isEmpty()) {
    // Takes the extension out of the filter the person picked. In "FLAC file (*.flac)" star is 11
    // and end is 17, so the 4 characters from 13 on give "flac". A filter without this form leaves
    // the suffix as it was.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& chosen) {
      const qsizetype star = chosen.indexOf(QStringLiteral("*."));
      const qsizetype end = chosen.indexOf(QLatin1Char(')'), star);
      if (star >= 0 && end > star) dialog.setDefaultSuffix(chosen.mid(star + 2, end - star - 2));
    });
  }
  if (!request.save && !request.other_filters.isEmpty())
    dialog.selectNameFilter(request.other_filters.front());
  if (!request.initial_text.isEmpty()) dialog.selectFile(request.initial_text);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return request.several ? dialog.selectedFiles().join(QLatin1Char('\n'))
                         : dialog.selectedFiles().constFirst();
}

// Why a chosen file is not acceptable under flags, or nothing when it is.
std::optional<QString> refusal(const QFileInfo& file, unsigned flags, bool save, std::size_t size,
                               QWidget* owner, const QString& caption) {
  // There are three outcomes: nothing accepts the file, a text is the reason to show, and an empty
  // string refuses without a box. The question about replacing comes last, so nobody is asked to
  // replace a file that another rule already excludes.
  const QString name = QDir::toNativeSeparators(file.absoluteFilePath());
  // Measured in encoded bytes, not characters, as an accented letter may take two. The >= keeps
  // room for the terminator: with size 4096 a path of 4095 bytes passes and one of 4096 is
  // refused.
  if (static_cast<std::size_t>(QFile::encodeName(file.absoluteFilePath()).size()) >= size) {
    return FileChooser::tr("%1\nThe path is too long.\nChoose a shorter name.").arg(name);
  }
  if (file.isDir()) return FileChooser::tr("%1\nThis is a folder.\nChoose a file.").arg(name);
  const QFileInfo folder(file.absolutePath());
  if (!file.exists()) {
    if ((flags & kOfnFileMustExist) != 0) {
      return FileChooser::tr("%1\nFile not found.\nPlease verify the correct filename was given.").arg(name);
    }
    // A save needs the folder even without kOfnPathMustExist, as the file is to be created in it.
    if (((flags & kOfnPathMustExist) != 0 || save) && !folder.isDir()) {
      return FileChooser::tr("%1\nPath does not exist.\nPlease verify the correct path was given.").arg(name);
    }
    // A file that does not exist yet has no permissions to look at, so its folder is asked
    // instead.
    if ((flags & kOfnNoReadOnlyReturn) != 0 && folder.isDir() && !folder.isWritable()) {
      return FileChooser::tr("%1\nThis folder is write-protected.\nChoose another folder.").arg(name);
    }
    return std::nullopt;
  }
  // Read-only: no write permission for us, or none at all (which counts
  // also for a user whom the permissions do not bind).
  const bool read_only =
      !file.isWritable() ||
      (file.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther)) == 0;
  if ((flags & kOfnNoReadOnlyReturn) != 0 && read_only) {
    return FileChooser::tr("%1\nThis file is read-only.\nUse a different filename.").arg(name);
  }
  if ((flags & kOfnOverwritePrompt) != 0) {
    const BoxAnswer answer =
        message_box(owner, FileChooser::tr("%1 already exists.\nDo you want to replace it?").arg(name),
                    caption, kMbYesNo | kMbIconExclamation);
    if (answer != BoxAnswer::yes) return QString();  // declined: choose again, without a further box
  }
  return std::nullopt;
}

}  // namespace

QString box_caption() { return QCoreApplication::translate("MessageBox", "Sonabox"); }

BoxAnswer message_box(QWidget* owner, const QString& text, const QString& caption, unsigned style) {
  const MessageBoxRequest request{owner, text, caption, style};
  if (installed().message_box) return installed().message_box(request);
  return show_message_box(request);
}

// The name is what follows the last slash, or the whole path where there is none. The limit of 19
// leaves one place of kTitleCapacity for the terminator.
ChosenFile chosen_file(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return ChosenFile{path, shorten_name(name, kTitleCapacity - 1)};
}

// Joins without tidying: "../a.wav" in /home/x gives "/home/x/../a.wav". A name that starts with a
// slash comes back unchanged, and so does any name when the current directory cannot be read.
std::string absolute_path(const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  std::vector<char> folder(4096);
  // ERANGE means that the buffer is too small, so it doubles, from 4096 to 8192 and on, until the
  // path fits. Growing would not cure another error.
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) return name;
    folder.resize(folder.size() * 2);
  }
  std::string path(folder.data());
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

std::optional<std::string> library_file_named(const std::string& path) {
  const auto is_file = [](const std::string& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  };
  const std::size_t slash = path.rfind('/');
  // The search for a dot starts after the last slash, so "/music.old/songs" has no extension while
  // "/music/songs.v2" has one. A path with an extension is returned even if no such file exists.
  const bool has_extension = path.find('.', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
  if (has_extension || is_file(path)) return path;
  // The order matters where a folder holds both spellings: ".SBX" wins.
  for (const char* extension : {".SBX", ".sbx"}) {
    if (is_file(path + extension)) return path + extension;
  }
  return std::nullopt;
}

std::optional<ChosenFile> run_file_chooser(QWidget* owner, int kind, unsigned flags,
                                           std::string_view initial_text, const QString& caption,
                                           std::size_t size) {
  // Guards the index below: kChooseFolder and unknown kinds give nothing, as Cancel does.
  if (kind < kChooseWaveToRead || kind > kChooseWaveToWrite) return std::nullopt;
  const ChooserKindInfo& info = kChooserKinds[kind - 1];
  FileChooserRequest request{owner,
                             kind,
                             flags,
                             QString::fromStdString(name_to_utf8(initial_text)),
                             caption,
                             QCoreApplication::translate("FileChooser", info.filter),
                             QString::fromLatin1(info.extension),
                             info.save,
                             false};
  if (info.other_filter != nullptr) {
    request.other_filters.push_back(QCoreApplication::translate("FileChooser", info.other_filter));
  }
  for (;;) {
    const std::optional<QString> chosen =
        installed().file_chooser ? installed().file_chooser(request) : show_file_dialog(request);
    if (!chosen || chosen->isEmpty()) return std::nullopt;

    QString typed = *chosen;
    // The last part of the path alone is searched, so "takes.d/one" gets an extension and "one.2"
    // stays as it is.
    if (!QFileInfo(typed).fileName().contains(QLatin1Char('.'))) {
      std::optional<std::string> library;
      // "songs" may stand for songs.SBX, which the default "sbx" would miss on a case-sensitive
      // file system. When neither spelling is found, the default is added all the same and refusal
      // turns the missing file down.
      if (kind == kChooseLibrary && (flags & kOfnFileMustExist) != 0) {
        library =
            library_file_named(QFile::encodeName(QDir::current().absoluteFilePath(typed)).toStdString());
      }
      if (library) {
        typed = QFile::decodeName(QByteArray::fromStdString(*library));
      } else {
        typed += QLatin1Char('.') + request.default_extension;
      }
    }
    const QFileInfo file(QDir::current().absoluteFilePath(typed));
    if (const std::optional<QString> why = refusal(file, flags, info.save, size, owner, caption)) {
      if (!why->isEmpty()) message_box(owner, *why, caption, kMbOk | kMbIconExclamation);
      // The chooser reopens with the refused name, an added extension included, so that it can be
      // corrected.
      request.initial_text = typed;
      continue;
    }
    return chosen_file(QFile::encodeName(QDir::cleanPath(file.absoluteFilePath())).toStdString());
  }
}

// The choice stands or falls as a whole: the first refused file ends the walk, and the files
// gathered so far are dropped with that turn's vector. No extension is added here, unlike in
// run_file_chooser.
std::vector<ChosenFile> run_waves_chooser(QWidget* owner, unsigned flags, const QString& caption,
                                          std::size_t size) {
  const ChooserKindInfo& info = kChooserKinds[kChooseWaveToRead - 1];
  FileChooserRequest request{owner,
                             kChooseWaveToRead,
                             flags,
                             {},
                             caption,
                             QCoreApplication::translate("FileChooser", info.filter),
                             QString::fromLatin1(info.extension),
                             false,
                             true};
  request.other_filters.push_back(QCoreApplication::translate("FileChooser", info.other_filter));
  for (;;) {
    const std::optional<QString> chosen =
        installed().file_chooser ? installed().file_chooser(request) : show_file_dialog(request);
    if (!chosen || chosen->isEmpty()) return {};
    std::vector<ChosenFile> files;
    bool refused = false;
    for (const QString& typed : chosen->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      const QFileInfo file(QDir::current().absoluteFilePath(typed));
      if (const std::optional<QString> why = refusal(file, flags, false, size, owner, caption)) {
        if (!why->isEmpty()) message_box(owner, *why, caption, kMbOk | kMbIconExclamation);
        refused = true;
        break;
      }
      files.push_back(chosen_file(QFile::encodeName(QDir::cleanPath(file.absoluteFilePath())).toStdString()));
    }
    if (!refused && !files.empty()) return files;
    // A seam that keeps giving the same answer would ask for ever.
    if (installed().file_chooser && refused) return {};
  }
}

// The request serves an installed responder; Qt's folder dialog gets the caption and the current
// directory directly. That dialog gives an empty string on Cancel, which ends the loop just as no
// answer does.
std::optional<std::string> run_folder_chooser(QWidget* owner, const QString& caption) {
  const FileChooserRequest request{owner, kChooseFolder, kOfnPathMustExist, {}, caption, {}, {},
                                   false, false};
  for (;;) {
    std::optional<QString> chosen;
    if (installed().file_chooser) {
      chosen = installed().file_chooser(request);
    } else {
      chosen = QFileDialog::getExistingDirectory(
          owner, caption, QDir::currentPath(), QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    }
    if (!chosen || chosen->isEmpty()) return std::nullopt;
    const QFileInfo folder(QDir::current().absoluteFilePath(*chosen));
    if (folder.isDir()) return QFile::encodeName(QDir::cleanPath(folder.absoluteFilePath())).toStdString();
    message_box(owner, QCoreApplication::translate("FileChooser", "%1\nis no folder.").arg(*chosen), caption,
                kMbOk | kMbIconExclamation);
    // A seam that keeps giving the same answer would ask for ever.
    if (installed().file_chooser) return std::nullopt;
  }
}

// Without a driver this is a plain exec(). With one, the dialog is shown without a modal loop, the
// driver works it and returns, and the result is then read from the dialog. template_name serves
// the driver alone.
int run_modal(QDialog& dialog, const char* template_name) {
  if (!installed().dialog) return dialog.exec();
  dialog.setResult(0);
  dialog.show();
  dialog.activateWindow();
  installed().dialog(dialog, QString::fromLatin1(template_name));
  // A driver that returns without ending the dialog has it ended here as rejected, so it does not
  // stay on the screen.
  if (dialog.isVisible()) dialog.done(QDialog::Rejected);
  return dialog.result();
}

// Qt keeps override cursors on a stack, so WaitCursors may nest: each destructor takes off one.
WaitCursor::WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }

namespace seams {

// Passing an empty function to one of these setters uninstalls what was there.
void answer_message_boxes(MessageBoxResponder responder) { installed().message_box = std::move(responder); }
void answer_file_choosers(FileChooserResponder responder) { installed().file_chooser = std::move(responder); }
void drive_dialogs(DialogDriver driver) { installed().dialog = std::move(driver); }
void watch_status_box(StatusObserver observer) { installed().status = std::move(observer); }
void notify_status(const StatusEvent& event) {
  if (installed().status) installed().status(event);
}
// Assigning a fresh Seams empties its members together, so one added to the struct later is reset
// as well.
void reset() { installed() = Seams{}; }

}  // namespace seams

}  // namespace sbx::ui
