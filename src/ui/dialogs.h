// The program's dialogs: record edit, search criteria, help, about, and the
// status box that stands while a long operation runs.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <string_view>

#include "codec/progress.h"
#include "recording/proposals.h"

class QWidget;

namespace sbx {
class RecordHeader;
struct SearchCriteria;
}  // namespace sbx

namespace sbx::ui {

class Panel;
class TemplateDialog;

// Longest text typed into a description or key-word field.
inline constexpr int kTypedTextLimit = 39;

// What the button "From file" puts into the two fields: the texts the
// record's own chunks propose.
using FileTexts = std::function<recording::TextProposals()>;

// RECORD_EDIT over record: Accepted after OK (description and key words
// written into record), else Rejected (record untouched). With from_file,
// the button "From file" fills both fields with what it gives (a file that
// proposes neither leaves them as they are); without, it is hidden.
QDialog::DialogCode run_record_edit(QWidget* owner, QWidget* client, RecordHeader& record,
                                    const FileTexts& from_file = {});
// SCOPE_IT: on OK all fields of criteria are set and shown in the panel's
// criteria fields; Accepted after OK, else Rejected.
QDialog::DialogCode run_search_criteria(QWidget* owner, QWidget* client, SearchCriteria& criteria,
                                        Panel& panel);
void run_help(QWidget* owner, QWidget* client);
void run_about(QWidget* owner, QWidget* client);

// STATUS_BOX: shown from construction with its title line until destroyed.
// Each progress line is drawn at once, while the operation keeps the thread.
class StatusBox {
 public:
  StatusBox(QWidget* owner, QWidget* client, const QString& title);
  ~StatusBox();
  StatusBox(const StatusBox&) = delete;
  StatusBox& operator=(const StatusBox&) = delete;

  void show_line(std::string_view line);
  // The box as the operation's progress sink.
  [[nodiscard]] ProgressSink sink();

 private:
  std::unique_ptr<TemplateDialog> dialog_;
  QString shown_line_;
};

}  // namespace sbx::ui
