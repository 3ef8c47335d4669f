/*
 * Shows the library's match list as sortable, filterable rows in a window beside its owner.
 * show_rows pairs rows with records by their offset, rewrites texts and sort numbers, then sorts,
 * filters and sets the current row; filling_ is up meanwhile, so that these changes are not taken
 * for a person's choice. RecordItem asks the RecordRows it sits in for the column to compare by,
 * and falls back on the place in the match list. Choosing, playing, extracting and dragging leave
 * through handlers, each tested before its call. The window's place is kept as its outer frame and
 * turned back into an inner size when restored.
 */
#include "ui/record_list.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDrag>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>

#include "analysis/loudness.h"
#include "store/library.h"
#include "store/record_text.h"
#include "store/text.h"
#include "ui/record_formats.h"
#include "ui/settings.h"

namespace sbx::ui {

namespace {

// The offset of a row's record, and its place in the match list.
constexpr int kOffsetRole = Qt::UserRole;
// Both roles are stored in the description column; the place breaks ties between rows that compare
// equal.
constexpr int kPositionRole = Qt::UserRole + 1;
// The number a column of numbers sorts by.
constexpr int kNumberRole = Qt::UserRole + 2;

// The width inside the frame until place_beside() or restore_place() sets another.
constexpr int kListWidth = 760;
constexpr int kGapToOwner = 8;

constexpr char kGeometryKey[] = "list/geometry";
// Holds one width for each column; restore_place() ignores a stored list of any other length.
constexpr char kColumnsKey[] = "list/columns";
constexpr char kPlayOnSelectKey[] = "list/play_on_select";
constexpr char kLevelPreviewKey[] = "list/level_preview";

// The column headings, short forms of the panel's labels.
constexpr std::array<const char*, kRecordColumns> kHeadings{
    QT_TRANSLATE_NOOP("RecordList", "Description"), QT_TRANSLATE_NOOP("RecordList", "Key words"),
    QT_TRANSLATE_NOOP("RecordList", "Wave file"),   QT_TRANSLATE_NOOP("RecordList", "Size"),
    QT_TRANSLATE_NOOP("RecordList", "Compressed"),  QT_TRANSLATE_NOOP("RecordList", "Channels"),
    QT_TRANSLATE_NOOP("RecordList", "Bits"),        QT_TRANSLATE_NOOP("RecordList", "Rate"),
    QT_TRANSLATE_NOOP("RecordList", "Length"),
};
// The columns behind those of kHeadings, in column order. show_rows leaves them alone and
// show_loudness fills them.
constexpr std::array<const char*, kListColumns - kRecordColumns> kAnalysisHeadings{
    QT_TRANSLATE_NOOP("RecordList", "Loudness"),
    QT_TRANSLATE_NOOP("RecordList", "True peak"),
};

QString latin1_text(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// These columns are also the ones set to the right edge.
bool is_number_column(int column) {
  return column == kSizeColumn || column == kCompressedColumn || column == kBitsColumn ||
         column == kRateColumn || column == kLengthColumn || column == kLoudnessColumn ||
         column == kTruePeakColumn;
}

// The channels column can read as a word such as "stereo", so it stays at the left like text but
// sorts by its count.
bool sorts_by_number(int column) { return is_number_column(column) || column == kChannelsColumn; }

// The numbers behind the texts of the columns that hold numbers: bytes,
// channels, bits, hertz and seconds (unknown lengths first).
double column_number(const RecordHeader& record, int column) {
  const WaveHeader wave = record.wave();
  switch (column) {
    case kSizeColumn:
      // A RIFF size does not count the first 8 bytes of the file: 36 stands for a file of 44
      // bytes. The sum is unsigned because a signed one could overflow, which is undefined.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(wave.riff_size()) + 8U);
    case kCompressedColumn:
      return record.packed_size();
    case kChannelsColumn:
      return wave.channels();
    case kBitsColumn:
      return wave.bits_per_sample();
    case kRateColumn:
      return wave.sample_rate();
    case kLengthColumn: {
      // The defaults go into a copy, so the record itself keeps its stored fields.
      RecordHeader defaulted = record;
      apply_wave_defaults(defaulted);
      const WaveHeader played = defaulted.wave();
      // Whole bytes: fewer than 8 bits give 0, which makes the rate per second 0 and the length
      // unknown.
      const std::int64_t bytes_per_sample = played.bits_per_sample() / 8;
      const std::int64_t per_second =
          std::int64_t{played.sample_rate()} * played.channels() * bytes_per_sample;
      // 88200 bytes at 22050 Hz, one channel and 16 bits are 44100 bytes a second, so 2.0 seconds.
      // The -1 sorts before every real length.
      return per_second > 0 ? static_cast<double>(played.data_size()) / static_cast<double>(per_second)
                            : -1.0;
    }
    default:
      return 0;
  }
}

// The same numbers from a record's true format, where its chunks told it:
// the columns then sort as they read.
double true_column_number(const RecordHeader& record, const recording::RecordingFormat& format, int column) {
  switch (column) {
    case kChannelsColumn:
      return format.channels;
    case kBitsColumn:
      return format.valid_bits;
    case kRateColumn:
      return static_cast<double>(format.sample_rate);
    case kLengthColumn:
      return format.seconds;
    default:
      // The remaining columns, such as both sizes, have no second source and keep the stored
      // header's number.
      return column_number(record, column);
  }
}

// The last digit stays even when it is a zero: "007" becomes "7" and "000" becomes "0".
QString strip_leading_zeros(QStringView digits) {
  qsizetype first = 0;
  while (first + 1 < digits.size() && digits[first] == QLatin1Char('0')) ++first;
  return digits.mid(first).toString();
}

// A row that sorts as its list says: by the clicked column, then in
// description order; with no column clicked, in description order.
class RecordItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;

  bool operator<(const QTreeWidgetItem& other) const override {
    // The column comes from the list and not from Qt's sort column, since the list can say -1 for
    // "none clicked". An item outside a RecordRows compares by place as well.
    const auto* rows = dynamic_cast<const RecordRows*>(treeWidget());
    const int column = rows != nullptr ? rows->order_column() : -1;
    const int order = compare_in(column, other);
    if (order != 0) return order < 0;
    return data(0, kPositionRole).toInt() < other.data(0, kPositionRole).toInt();
  }

 private:
  [[nodiscard]] int compare_in(int column, const QTreeWidgetItem& other) const {
    // Equal here means that the place in the match list decides.
    if (column < 0 || column >= kListColumns) return 0;
    if (sorts_by_number(column)) {
      const double mine = data(column, kNumberRole).toDouble();
      const double theirs = other.data(column, kNumberRole).toDouble();
      return mine < theirs ? -1 : (theirs < mine ? 1 : 0);
    }
    // Texts compare with their numbers read as numbers, so "Take 2" comes before "Take 10".
    return natural_compare(text(column), other.text(column));
  }
};

// The room a window's frame takes around its inside.
QMargins frame_margins(const QWidget& window) {
  // QRect's right and bottom name the last pixel inside; taking one from the other cancels that
  // out. A window without a frame gives four zeros.
  const QRect outer = window.frameGeometry();
  const QRect inner = window.geometry();
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

}  // namespace

QString loudness_text(double lufs) {
  // An infinite or undefined measurement has no number to show. A value of -23.04 reads "-23.0
  // LUFS".
  if (!std::isfinite(lufs)) return QStringLiteral("-");
  return QStringLiteral("%1 LUFS").arg(lufs, 0, 'f', 1);
}

QString true_peak_text(double dbtp) {
  if (!std::isfinite(dbtp)) return QStringLiteral("-");
  return QStringLiteral("%1 dBTP").arg(dbtp, 0, 'f', 1);
}

// The texts must stay in column order, one for each of the kRecordColumns, because show_rows picks
// them by column number. The sizes come from the stored header, the last four from format.
QStringList record_row(const RecordHeader& record, const recording::RecordingFormat& format) {
  const RecordTexts texts = describe_record(record);
  const recording::FormatTexts known = format_texts(record, format);
  return {latin1_text(record.description()),
          latin1_text(record.key_words()),
          QString::fromStdString(name_to_utf8(record.file_name())),
          QString::fromStdString(texts.size),
          QString::fromStdString(texts.compressed),
          QString::fromStdString(known.channels),
          QString::fromStdString(known.bits),
          QString::fromStdString(known.rate),
          QString::fromStdString(known.length)};
}

// For use without a RecordFormats: the format is made from the header's fixed places, as if the
// record's chunks could not be read.
QStringList record_row(const RecordHeader& record) {
  return record_row(
      record, recording::format_from_stored_header(record.wave(), recording::WalkFault::record_damaged));
}

// Walks both texts at once and gives a negative, zero or positive result; just the sign counts. In
// "Take 2" and "Take 10" the starts match, then the digit runs "2" and "10" differ in length, so
// the first is smaller. Runs are compared as text and never turned into integers, so a run of any
// length works.
int natural_compare(const QString& a, const QString& b) {
  qsizetype i = 0;
  qsizetype j = 0;
  while (i < a.size() && j < b.size()) {
    // A digit against a letter is no number comparison and falls through to the characters below.
    if (a[i].isDigit() && b[j].isDigit()) {
      qsizetype end_a = i;
      qsizetype end_b = j;
      while (end_a < a.size() && a[end_a].isDigit()) ++end_a;
      while (end_b < b.size() && b[end_b].isDigit()) ++end_b;
      const QString digits_a = strip_leading_zeros(QStringView(a).mid(i, end_a - i));
      const QString digits_b = strip_leading_zeros(QStringView(b).mid(j, end_b - j));
      // Without leading zeros the longer run is the larger number.
      if (digits_a.size() != digits_b.size()) return digits_a.size() < digits_b.size() ? -1 : 1;
      // Runs of equal length order the same as text and as numbers.
      const int digits = digits_a.compare(digits_b);
      if (digits != 0) return digits;
      // The runs may differ in length, as "007" and "7" do, so each text needs an index of its
      // own.
      i = end_a;
      j = end_b;
      continue;
    }
    const QChar left = a[i].toCaseFolded();
    const QChar right = b[j].toCaseFolded();
    if (left != right) return left < right ? -1 : 1;
    ++i;
    ++j;
  }
  // At least one text is used up here, so a text comes before its own continuation: "Rain" before
  // "Rain 2".
  const qsizetype rest_a = a.size() - i;
  const qsizetype rest_b = b.size() - j;
  if (rest_a != rest_b) return rest_a < rest_b ? -1 : 1;
  // Alike but for case or leading zeros: an order all the same.
  return a.compare(b);
}

// Runs of spaces make no empty words. An empty filter gives an empty list, which passes_filter
// lets every row through.
QStringList filter_words(const QString& filter) { return filter.split(QLatin1Char(' '), Qt::SkipEmptyParts); }

bool passes_filter(const QStringList& words, const QString& description, const QString& key_words,
                   const QString& file_name) {
  // Each word may be found in a different field: "door wood" passes with "door" in the description
  // and "wood" in the key words.
  return std::all_of(words.begin(), words.end(), [&](const QString& word) {
    return description.contains(word, Qt::CaseInsensitive) || key_words.contains(word, Qt::CaseInsensitive) ||
           file_name.contains(word, Qt::CaseInsensitive);
  });
}

// Tries right of the owner, left of it and under it, in that order, and shrinks the list when none
// has room for it whole. All rectangles include window frames. QRect's right() and bottom() are
// the last pixels inside, hence the + 1 wherever an edge is meant.
QRect place_for_list(const QRect& owner, int panel_bottom, int strip_left, const QSize& size,
                     const QRect& room) {
  const int width = std::min(size.width(), room.width());
  const int height = std::min(size.height(), room.height());
  // height is already cut to the room, so the upper bound of the clamp cannot fall below the lower
  // one.
  const int beside_top = std::clamp(owner.top(), room.top(), room.bottom() + 1 - height);
  const int under_left = std::clamp(owner.left(), room.left(), room.right() + 1 - width);
  const bool fits_high = size.height() <= room.height();
  const bool fits_wide = size.width() <= room.width();

  // An owner whose last column is 599 puts the list at 608; 784 pixels wide, it then needs a room
  // that reaches 1392.
  const int right = owner.right() + 1 + kGapToOwner;
  if (fits_high && right + size.width() <= room.right() + 1) return {right, beside_top, width, height};
  // The owner's left edge is the first pixel inside it, so no + 1 here: 900 less 8 and 784 gives
  // 108.
  const int left = owner.left() - kGapToOwner - size.width();
  if (fits_high && left >= room.left()) return {left, beside_top, width, height};
  const int below = owner.bottom() + 1 + kGapToOwner;
  if (fits_wide && below + size.height() <= room.bottom() + 1) return {under_left, below, width, height};

  // No side has room for it whole: it keeps its width, and over the owner
  // it reaches the waveform strip at most, never the panel above it.
  // On a screen no wider than the list, it starts at the strip's edge.
  int side = std::clamp(strip_left, room.left(), room.right() + 1 - width);
  int narrowed = width;
  // At full width the clamp above can give just the room's left edge, so the list is narrowed
  // instead. In a room from 0 to 1023 with the strip at 300 it keeps 724 pixels.
  if (width >= room.width()) {
    side = std::clamp(strip_left, room.left(), room.right());
    narrowed = room.right() + 1 - side;
  }
  // As low as the place under the owner, moved up as far as the height asks, but not above the
  // panel's bottom. With the room ending at 767, a height of 400, below at 700 and the panel's
  // bottom at 450, the height asks for 368, the panel holds it at 450, and 318 pixels remain.
  const int low_top = std::max(panel_bottom, std::min(below, room.bottom() + 1 - height));
  const int low_room = room.bottom() + 1 - low_top;
  const int high_room = owner.top() - kGapToOwner - room.top();
  // The larger of the two rooms wins, and a tie goes to the lower one.
  if (low_room >= high_room) return {side, low_top, narrowed, std::min(height, low_room)};
  const int high_height = std::min(height, high_room);
  // Placed from its bottom edge, so that the gap to the owner stays however high the list is.
  return {side, owner.top() - kGapToOwner - high_height, narrowed, high_height};
}

RecordRows::RecordRows(QWidget* parent) : QTreeWidget(parent) {
  setObjectName(QStringLiteral("records"));
  setAccessibleName(QCoreApplication::translate("RecordList", "Records"));
  setColumnCount(kListColumns);
  QStringList headings;
  for (const char* heading : kHeadings) headings << QCoreApplication::translate("RecordList", heading);
  for (const char* heading : kAnalysisHeadings)
    headings << QCoreApplication::translate("RecordList", heading);
  setHeaderLabels(headings);
  for (int column = 0; column < kListColumns; ++column) {
    // Gives screen readers the heading as the name of its column.
    headerItem()->setData(column, Qt::AccessibleTextRole, headings[column]);
  }
  setRootIsDecorated(false);
  setItemsExpandable(false);
  // Lets the view measure one row and take its height for the others, which keeps long lists
  // quick.
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setAlternatingRowColors(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(true);
  // Rows can be dragged out, while nothing can be dropped on the list or moved within it.
  setDragDropMode(QAbstractItemView::DragOnly);
  // The rows are sorted on request only: in description order until a
  // header is clicked, and the new rows of a refresh find their place.
  setSortingEnabled(false);
  header()->setStretchLastSection(false);
  header()->setSectionsClickable(true);
  header()->setSortIndicatorShown(false);
}

void RecordRows::sort_by(int column, Qt::SortOrder order) {
  // Stored before the sort below, because RecordItem reads the column from here during each
  // comparison. With -1 the column 0 handed to sortItems has no say in the order.
  order_column_ = column;
  order_ = order;
  header()->setSortIndicatorShown(column >= 0);
  // With no column chosen the rows sort by their place in the match list.
  sortItems(std::max(column, 0), column >= 0 ? order : Qt::AscendingOrder);
}

void RecordRows::startDrag(Qt::DropActions /*actions*/) {
  // Without a handler, or when it has nothing to carry, no drag begins.
  if (!drag_) return;
  QMimeData* carried = drag_();
  if (carried == nullptr) return;
  auto* drag = new QDrag(this);
  // The drag takes ownership of the data.
  drag->setMimeData(carried);
  // Copying is the one action offered, so the rows stay where they are.
  drag->exec(Qt::CopyAction, Qt::CopyAction);
}

bool RecordRows::typing() const {
  // Before the first key the timer is not valid, and that counts as not typing. The interval is
  // the one Qt uses for keyboard search.
  return since_typed_.isValid() && since_typed_.elapsed() <= QApplication::keyboardInputInterval();
}

void RecordRows::keyboardSearch(const QString& search) {
  // A pause starts a new search; otherwise the key extends the text typed so far. A text that
  // matches nothing is kept too, and the current row stays.
  if (!typing()) typed_.clear();
  since_typed_.start();
  typed_ += search;
  // The first match from the top, in the order the rows show.
  for (int row = 0; row < topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (item->isHidden()) continue;
    if (item->text(kDescriptionColumn).startsWith(typed_, Qt::CaseInsensitive)) {
      // Moving the current row counts as a choice, just as a click does, and reaches chosen().
      setCurrentItem(item);
      scrollToItem(item);
      return;
    }
  }
}

void RecordRows::keyPressEvent(QKeyEvent* event) {
  // Keys of the number pad carry a modifier of their own; without it the pad's Enter counts as a
  // plain Enter.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
    if (currentItem() != nullptr && enter_) enter_();
    // The key ends here even with no current row, so the base class does not act on it.
    return;
  }
  // Space outside a run of typing starts or stops the sound; within one it
  // is part of the description typed.
  if (event->key() == Qt::Key_Space && modifiers == Qt::NoModifier && !typing()) {
    if (space_) space_();
    return;
  }
  // Every printable character, spaces too, goes to the search: descriptions
  // are several words.
  const QString text = event->text();
  // Shift is let through for capitals. Arrows, which have no text, and combinations with Ctrl, Alt
  // or Meta go on to the base class.
  if (!text.isEmpty() && text.at(0).isPrint() &&
      (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0) {
    keyboardSearch(text);
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

// A window of its own that still belongs to owner, which deletes it as its child.
RecordList::RecordList(QWidget* owner) : QWidget(owner, Qt::Window) {
  setObjectName(QStringLiteral("RecordList"));
  setWindowTitle(QCoreApplication::translate("RecordList", "Record List"));
  filter_ = new QLineEdit(this);
  filter_->setObjectName(QStringLiteral("filter"));
  filter_->setAccessibleName(QCoreApplication::translate("RecordList", "Filter"));
  filter_->setPlaceholderText(QCoreApplication::translate("RecordList", "Filter"));
  filter_->setClearButtonEnabled(true);
  play_on_select_ = new QCheckBox(QCoreApplication::translate("RecordList", "Play on select"), this);
  play_on_select_->setObjectName(QStringLiteral("play_on_select"));
  // On unless the setting says otherwise. The box is set before its signal is connected, so
  // loading does not write the value back.
  play_on_select_->setChecked(open_settings()->value(QLatin1String(kPlayOnSelectKey), true).toBool());
  connect(play_on_select_, &QCheckBox::toggled, this,
          [](bool on) { open_settings()->setValue(QLatin1String(kPlayOnSelectKey), on); });
  level_preview_ = new QCheckBox(QCoreApplication::translate("RecordList", "Level the preview"), this);
  level_preview_->setObjectName(QStringLiteral("level_preview"));
  // Off unless the setting says otherwise.
  level_preview_->setChecked(open_settings()->value(QLatin1String(kLevelPreviewKey), false).toBool());
  connect(level_preview_, &QCheckBox::toggled, this,
          [](bool on) { open_settings()->setValue(QLatin1String(kLevelPreviewKey), on); });
  rows_ = new RecordRows(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  auto* top = new QHBoxLayout;
  top->setContentsMargins(4, 4, 4, 0);
  top->addWidget(filter_, 1);
  top->addWidget(play_on_select_);
  top->addWidget(level_preview_);
  layout->addLayout(top);
  layout->addWidget(rows_);
  resize(kListWidth, owner != nullptr ? owner->height() : 400);
  setTabOrder(filter_, rows_);

  // The rows' context menu.
  extract_action_ = new QAction(QCoreApplication::translate("RecordList", "Extract selected..."), this);
  connect(extract_action_, &QAction::triggered, this, [this] {
    if (extract_) extract_();
  });
  // Qt builds the menu from the actions added to the rows.
  rows_->setContextMenuPolicy(Qt::ActionsContextMenu);
  rows_->addAction(extract_action_);
  connect(rows_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item, QTreeWidgetItem*) { chosen(item); });
  connect(rows_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) { play(item); });
  // Enter does the same as a double click on the current row.
  rows_->on_enter([this] { play(rows_->currentItem()); });
  connect(filter_, &QLineEdit::textChanged, this, [this] { apply_filter(); });
  // Down leaves the filter for the rows.
  filter_->installEventFilter(this);
  auto* find = new QShortcut(QKeySequence::Find, this);
  // Answers while the focus is in this window or one of its children.
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this, [this] {
    filter_->setFocus(Qt::ShortcutFocusReason);
    filter_->selectAll();
  });
  // A click on a header sorts by its column, a second one the other way.
  connect(rows_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
    // Clicks on one heading go ascending, descending, ascending; a click on another column starts
    // ascending again.
    const bool again = rows_->order_column() == column;
    rows_->sort_by(column,
                   again && rows_->order() == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder);
    if (rows_->currentItem() != nullptr) rows_->scrollToItem(rows_->currentItem());
  });
}

RecordList::~RecordList() {
  // Covers a list that is still open when its owner goes; one that was closed has saved its place
  // in closeEvent().
  if (isVisible()) save_place();
}

bool RecordList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == filter_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down) {
    QTreeWidgetItem* current = rows_->currentItem();
    // A current row hidden by the filter is as good as none, and the first row still showing takes
    // its place. Setting it passes through chosen() like any other choice.
    if (current == nullptr || current->isHidden()) {
      for (int row = 0; row < rows_->topLevelItemCount(); ++row) {
        if (rows_->topLevelItem(row)->isHidden()) continue;
        rows_->setCurrentItem(rows_->topLevelItem(row));
        break;
      }
    }
    rows_->setFocus(Qt::TabFocusReason);
    // The key is used up here and does not reach the filter's line.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void RecordList::show_rows(const LibraryState& library) {
  // Deleting rows and setting the current one below both fire currentItemChanged, which chosen()
  // ignores while this is set.
  filling_ = true;
  const int count = library.is_open() ? library.match_count : 0;
  // The rows are kept by record, so the list keeps its place and its
  // selection while it follows.
  QHash<std::int32_t, QTreeWidgetItem*> kept;
  for (int row = 0; row < rows_->topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = rows_->topLevelItem(row);
    kept.insert(item->data(kDescriptionColumn, kOffsetRole).toInt(), item);
  }
  QTreeWidgetItem* current = nullptr;
  for (int position = 0; position < count; ++position) {
    const RecordHeader& record = library.slot(library.match_list[static_cast<std::size_t>(position)]);
    // Taken out of kept: what is left there after the loop belongs to records no longer matched.
    QTreeWidgetItem* item = kept.take(record.offset());
    if (item == nullptr) {
      item = new RecordItem;
      rows_->addTopLevelItem(item);
    }
    // Good until the next call of of(), which may clear what it holds, so it is not kept beyond
    // this round of the loop.
    const recording::RecordingFormat* format = formats_ != nullptr ? &formats_->of(record) : nullptr;
    const QStringList texts = format != nullptr ? record_row(record, *format) : record_row(record);
    // The analysis columns are not written, so a row that stays keeps the loudness already shown
    // in it.
    for (int column = 0; column < kRecordColumns; ++column) {
      item->setText(column, texts[column]);
      if (is_number_column(column)) item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
      if (sorts_by_number(column)) {
        // The number must come from the same source as the text: the chunks where they were read,
        // else the stored header.
        item->setData(column, kNumberRole,
                      format != nullptr && format->walk == recording::WalkSource::chunks
                          ? true_column_number(record, *format, column)
                          : column_number(record, column));
      }
    }
    item->setData(kDescriptionColumn, kOffsetRole, record.offset());
    // Written for kept rows too, since a record's place changes with the match list.
    item->setData(kDescriptionColumn, kPositionRole, position);
    if (position == library.match_position) current = item;
  }
  // Deleting an item also takes it out of the tree.
  for (QTreeWidgetItem* gone : kept) delete gone;
  // Sorts after the loop, once each row has its new numbers and place.
  rows_->sort_by(rows_->order_column(), rows_->order());
  apply_filter();
  if (current != nullptr) {
    // A selection of several rows that holds the current one stays.
    if (rows_->currentItem() != current || !current->isSelected()) rows_->setCurrentItem(current);
    rows_->scrollToItem(current);
  } else {
    // No match is current, so neither a current row nor a selection may remain.
    rows_->setCurrentItem(nullptr);
    rows_->clearSelection();
  }
  filling_ = false;
}

void RecordList::show_loudness(std::int32_t offset, const Loudness& loudness) {
  for (int row = 0; row < rows_->topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = rows_->topLevelItem(row);
    // An offset that is not in the list changes nothing.
    if (item->data(kDescriptionColumn, kOffsetRole).toInt() != offset) continue;
    item->setText(kLoudnessColumn, loudness_text(loudness.integrated_lufs));
    item->setText(kTruePeakColumn, true_peak_text(loudness.true_peak_dbtp));
    // What cannot be measured sorts below everything.
    const auto number = [](double value) { return std::isfinite(value) ? value : -1e9; };
    item->setData(kLoudnessColumn, kNumberRole, number(loudness.integrated_lufs));
    item->setData(kTruePeakColumn, kNumberRole, number(loudness.true_peak_dbtp));
    for (const int column : {kLoudnessColumn, kTruePeakColumn}) {
      item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
    }
    return;
  }
}

// Rows are hidden and not removed, so they keep their numbers and their selection. Code that walks
// the rows has to test isHidden() itself.
void RecordList::apply_filter() {
  const QStringList words = filter_words(filter_->text());
  for (int row = 0; row < rows_->topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = rows_->topLevelItem(row);
    item->setHidden(!passes_filter(words, item->text(kDescriptionColumn), item->text(kKeyWordsColumn),
                                   item->text(kFileColumn)));
  }
}

// Gives the offsets in the order the rows show, not in that of the match list. Selected rows that
// the filter hides are left out.
std::vector<std::int32_t> RecordList::selected_offsets() const {
  std::vector<std::int32_t> offsets;
  for (int row = 0; row < rows_->topLevelItemCount(); ++row) {
    const QTreeWidgetItem* item = rows_->topLevelItem(row);
    if (item->isSelected() && !item->isHidden()) {
      offsets.push_back(item->data(kDescriptionColumn, kOffsetRole).toInt());
    }
  }
  return offsets;
}

// The width at which no column is cut off: the columns, room for the scroll bar whether it shows
// or not, and the frame on both sides.
int RecordList::full_width() const {
  int width = 0;
  for (int column = 0; column < kListColumns; ++column) width += rows_->header()->sectionSize(column);
  return width + rows_->verticalScrollBar()->sizeHint().width() + 2 * rows_->frameWidth();
}

void RecordList::place_beside(const QWidget& owner) {
  const QRect beside = owner.frameGeometry();
  const QScreen* screen = owner.screen();
  // The list gets a frame as wide as its owner's.
  const QMargins frame = frame_margins(owner);
  // Measured with the frame, as place_for_list expects.
  const QSize wanted(full_width() + frame.left() + frame.right(), beside.height());
  // With no screen to fit into, the list goes to the owner's right at its full width and keeps its
  // height.
  if (screen == nullptr) {
    resize(wanted.width() - frame.left() - frame.right(), height());
    move(beside.right() + 1 + kGapToOwner, beside.top());
    return;
  }
  // Without a waveform strip the owner's whole inside counts as the panel.
  int panel_bottom = owner.geometry().bottom();
  int strip_left = owner.geometry().left();
  if (const auto* strip = owner.findChild<const QWidget*>(QStringLiteral("waveform"))) {
    const QPoint corner = strip->mapToGlobal(QPoint(0, 0));
    // The strip's top edge is where the panel above it ends.
    panel_bottom = corner.y();
    strip_left = corner.x();
  }
  const QRect place = place_for_list(beside, panel_bottom, strip_left, wanted, screen->availableGeometry());
  // resize() takes the inside of a window and move() the corner of its frame, so the margins come
  // off the size alone.
  resize(place.width() - frame.left() - frame.right(), place.height() - frame.top() - frame.bottom());
  move(place.topLeft());
}

// full_width() adds up the widths set here, so this belongs before place_beside().
void RecordList::fit_columns() { rows_->header()->resizeSections(QHeaderView::ResizeToContents); }

// Gives false before it has changed anything: when no place is stored, when the number of widths
// is not that of the columns, or when the place does not lie whole on one screen. The caller can
// then place the list afresh.
bool RecordList::restore_place() {
  const std::unique_ptr<QSettings> settings = open_settings();
  const QRect place = settings->value(QLatin1String(kGeometryKey)).toRect();
  const QList<QVariant> widths = settings->value(QLatin1String(kColumnsKey)).toList();
  if (!place.isValid() || widths.size() != kListColumns) return false;
  const QList<QScreen*> screens = QGuiApplication::screens();
  const bool on_a_screen = std::any_of(screens.begin(), screens.end(), [&](const QScreen* screen) {
    // The whole frame must fit: a place across two screens, or on one since removed, does not
    // count.
    return screen->availableGeometry().contains(place);
  });
  if (!on_a_screen) return false;
  for (int column = 0; column < kListColumns; ++column) {
    // A width that cannot be read comes out as 0; with at least 8 pixels the column can still be
    // seen and dragged wider.
    rows_->header()->resizeSection(column, std::max(widths[column].toInt(), 8));
  }
  // Before it first shows, the list has the frame of its owner.
  const QMargins frame = frame_margins(isVisible() || parentWidget() == nullptr ? *this : *parentWidget());
  resize(place.width() - frame.left() - frame.right(), place.height() - frame.top() - frame.bottom());
  move(place.topLeft());
  return true;
}

void RecordList::save_place() const {
  const std::unique_ptr<QSettings> settings = open_settings();
  // Stored with the frame, which restore_place() takes off again.
  settings->setValue(QLatin1String(kGeometryKey), frameGeometry());
  QList<QVariant> widths;
  for (int column = 0; column < kListColumns; ++column) widths << rows_->header()->sectionSize(column);
  settings->setValue(QLatin1String(kColumnsKey), widths);
}

void RecordList::closeEvent(QCloseEvent* event) {
  save_place();
  QWidget::closeEvent(event);
}

void RecordList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each time the list shows, typing goes to the filter at once.
  filter_->setFocus(Qt::OtherFocusReason);
}

void RecordList::chosen(QTreeWidgetItem* item) {
  // The item is null when the list loses its current row.
  if (filling_ || item == nullptr) return;
  const std::int32_t offset = item->data(kDescriptionColumn, kOffsetRole).toInt();
  if (choose_) choose_(offset);
  // The handler is called with the box off as well and then gets no offset, so it still learns
  // that the choice has moved on.
  if (audition_) audition_(play_on_select_->isChecked() ? std::optional(offset) : std::nullopt);
}

void RecordList::play(QTreeWidgetItem* item) {
  // Enter can come here without a current row.
  if (item == nullptr) return;
  if (play_) play_(item->data(kDescriptionColumn, kOffsetRole).toInt());
}

}  // namespace sbx::ui
