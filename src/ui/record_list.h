// The list of records to pick from: a window of its own beside the main
// window, one row for each record that passes the search criteria and the
// words typed into its filter field, in description order until a column
// header is clicked, with the values as the panel shows them.
#pragma once

#include <QElapsedTimer>
#include <QMargins>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QAction;
class QCheckBox;
class QMimeData;
class QLineEdit;

namespace sbx {
struct LibraryState;
struct Loudness;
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
  kRecordColumns,
  // Worked out in the background as the list fills.
  kLoudnessColumn = kRecordColumns,
  kTruePeakColumn,
  kListColumns
};

// The loudness columns' texts: "-23.0 LUFS", "-1.2 dBTP"; a dash where
// nothing can be measured.
QString loudness_text(double lufs);
QString true_peak_text(double dbtp);

// One record's row: the texts of the columns, in the panel's formats, with
// channels, bits, rate and length of format, the record's true format.
QStringList record_row(const RecordHeader& record, const recording::RecordingFormat& format);
// The same from the stored header's fixed places alone.
QStringList record_row(const RecordHeader& record);

// Texts compared as a person reads them: letters without regard to case,
// runs of digits by their value ("CLIP2" before "CLIP10"). Below 0, 0 or
// above 0, as a before, like or after b.
int natural_compare(const QString& a, const QString& b);

// Whether a record whose description, key words and file name are texts
// holds every word of filter (split at spaces), each anywhere in one of
// them, as part of a word too, without regard to case. An empty filter
// keeps every record.
bool passes_filter(const QStringList& filter_words, const QString& description, const QString& key_words,
                   const QString& file_name);
QStringList filter_words(const QString& filter);

// Where the list goes beside its owner, on a screen whose free room is
// room. owner: the owner's frame; panel_bottom: the screen row where the
// owner's panel ends and its waveform strip begins; strip_left: the
// strip's left edge. size: the list's wanted size, frame included. To
// the right where the screen has room for it whole, else to the left, else
// below; else above or below, whichever side is larger, covering the owner
// no further than its strip. The result is a frame's place and size.
QRect place_for_list(const QRect& owner, int panel_bottom, int strip_left, const QSize& size,
                     const QRect& room);

// The rows themselves. Typing selects the first row whose description
// starts with the letters typed in a run (a pause starts a new run); Enter
// asks for the row to be played, Space (outside a run) for the current
// record to start or stop sounding.
class RecordRows : public QTreeWidget {
 public:
  explicit RecordRows(QWidget* parent);

  void on_enter(std::function<void()> handler) { enter_ = std::move(handler); }
  void on_space(std::function<void()> handler) { space_ = std::move(handler); }
  void keyboardSearch(const QString& search) override;
  // A drag of the selected rows out of the list: what it carries, made by
  // handler (none: nothing to drag).
  void on_drag(std::function<QMimeData*()> handler) { drag_ = std::move(handler); }
  // Sorts by column (below 0: in description order), and keeps the rows in
  // that order as they follow.
  void sort_by(int column, Qt::SortOrder order);
  [[nodiscard]] int order_column() const { return order_column_; }
  [[nodiscard]] Qt::SortOrder order() const { return order_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void startDrag(Qt::DropActions actions) override;

 private:
  [[nodiscard]] bool typing() const;
  std::function<QMimeData*()> drag_;

  std::function<void()> enter_;
  std::function<void()> space_;
  QString typed_;
  QElapsedTimer since_typed_;
  int order_column_ = -1;
  Qt::SortOrder order_ = Qt::AscendingOrder;
};

class RecordList : public QWidget {
 public:
  // owner: the main window, which the list stays beside and closes with.
  explicit RecordList(QWidget* owner);
  ~RecordList() override;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;

  // One row for each entry of library's match list that passes the filter,
  // the current record's row the current one. Nothing is reported as chosen
  // meanwhile.
  void show_rows(const LibraryState& library);
  // Each record's true format comes from formats where it is set.
  void set_formats(RecordFormats* formats) { formats_ = formats; }
  // Puts the window beside owner, within the screen, as place_for_list
  // says.
  void place_beside(const QWidget& owner);
  // Each column as wide as its widest text.
  void fit_columns();
  // The width that shows every column whole, frame left out.
  [[nodiscard]] int full_width() const;
  // The place and the column widths the settings keep, where the place
  // still lies on a screen; false when there is none to take.
  bool restore_place();

  // A row chosen (clicked, reached with the keys or by typing): the file
  // offset of its record.
  void on_choose(std::function<void(std::int32_t offset)> handler) { choose_ = std::move(handler); }
  // A row to play (Enter, a double-click): the file offset of its record.
  void on_play(std::function<void(std::int32_t offset)> handler) { play_ = std::move(handler); }
  // The selection moved to a row, which then is to sound as a preview when
  // "Play on select" is ticked (the file offset of its record), and to stop
  // sounding otherwise (none).
  void on_audition(std::function<void(std::optional<std::int32_t> offset)> handler) {
    audition_ = std::move(handler);
  }
  // Rows dragged out: the files they arrive as.
  void on_drag(std::function<QMimeData*()> handler) { rows_->on_drag(std::move(handler)); }
  // "Extract selected..." of the rows' context menu.
  void on_extract_selected(std::function<void()> handler) { extract_ = std::move(handler); }
  [[nodiscard]] QAction* extract_selected_action() const { return extract_action_; }
  // Space in the rows: the current record to start or stop sounding.
  void on_space(std::function<void()> handler) { rows_->on_space(std::move(handler)); }

  [[nodiscard]] RecordRows* rows() const { return rows_; }
  [[nodiscard]] QLineEdit* filter() const { return filter_; }
  [[nodiscard]] QCheckBox* play_on_select() const { return play_on_select_; }
  [[nodiscard]] QCheckBox* level_preview() const { return level_preview_; }
  // Shows the loudness of the record at offset in its row.
  void show_loudness(std::int32_t offset, const Loudness& loudness);
  // The offsets of the selected rows, in the rows' order.
  [[nodiscard]] std::vector<std::int32_t> selected_offsets() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void chosen(QTreeWidgetItem* item);
  void play(QTreeWidgetItem* item);
  void apply_filter();
  void save_place() const;

  QLineEdit* filter_ = nullptr;
  QCheckBox* play_on_select_ = nullptr;
  QCheckBox* level_preview_ = nullptr;
  RecordRows* rows_ = nullptr;
  RecordFormats* formats_ = nullptr;
  bool filling_ = false;
  std::function<void(std::int32_t)> choose_;
  std::function<void(std::int32_t)> play_;
  std::function<void(std::optional<std::int32_t>)> audition_;
  std::function<void()> extract_;
  QAction* extract_action_ = nullptr;
};

}  // namespace sbx::ui
