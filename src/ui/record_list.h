// The list of records to pick from: a window of its own beside the main
// window, one row for each record that passes the search criteria, in
// description order, with the values as the panel shows them.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <QWidget>
#include <cstdint>
#include <functional>

namespace sbx {
struct LibraryState;
class RecordHeader;
}  // namespace sbx

namespace sbx::recording {
struct RecordingFormat;
}

namespace sbx::ui {

class RecordFormats;

// The list's columns, in order.
enum RecordColumn : int {
  kDescriptionColumn,
  kKeyWordsColumn,
  kFileColumn,
  kSizeColumn,
  kCompressedColumn,
  kChannelsColumn,
  kBitsColumn,
  kRateColumn,
  kLengthColumn,
  kRecordColumns
};

// One record's row: the texts of the columns, in the panel's formats, with
// channels, bits, rate and length of format, the record's true format.
QStringList record_row(const RecordHeader& record, const recording::RecordingFormat& format);
// The same from the stored header's fixed places alone.
QStringList record_row(const RecordHeader& record);

// The rows themselves. Typing selects the first row whose description
// starts with the letters typed in a run (a pause starts a new run); Enter
// asks for the row to be played.
class RecordRows : public QTreeWidget {
 public:
  explicit RecordRows(QWidget* parent);

  void on_enter(std::function<void()> handler) { enter_ = std::move(handler); }
  void keyboardSearch(const QString& search) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> enter_;
  QString typed_;
  QElapsedTimer since_typed_;
};

class RecordList : public QWidget {
 public:
  // owner: the main window, which the list stays beside and closes with.
  explicit RecordList(QWidget* owner);

  // One row for each entry of library's match list, the current record's
  // row the selected one. Nothing is reported as chosen meanwhile. Each
  // record's true format comes from formats where it is set.
  void show_rows(const LibraryState& library);
  void set_formats(RecordFormats* formats) { formats_ = formats; }
  // Puts the window beside owner, within the screen.
  void place_beside(const QWidget& owner);
  // Each column as wide as its widest text.
  void fit_columns();

  // A row chosen (clicked, reached with the keys or by typing): the file
  // offset of its record.
  void on_choose(std::function<void(std::int32_t offset)> handler) { choose_ = std::move(handler); }
  // A row to play (Enter, a double-click): the file offset of its record.
  void on_play(std::function<void(std::int32_t offset)> handler) { play_ = std::move(handler); }

  [[nodiscard]] RecordRows* rows() const { return rows_; }

 private:
  void chosen(QTreeWidgetItem* item);
  void play(QTreeWidgetItem* item);

  RecordRows* rows_ = nullptr;
  RecordFormats* formats_ = nullptr;
  bool filling_ = false;
  std::function<void(std::int32_t)> choose_;
  std::function<void(std::int32_t)> play_;
};

}  // namespace sbx::ui
