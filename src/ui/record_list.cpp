#include "ui/record_list.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "store/library.h"
#include "store/record_text.h"
#include "store/text.h"
#include "ui/record_formats.h"

namespace sbx::ui {

namespace {

// The offset of a row's record.
constexpr int kOffsetRole = Qt::UserRole;

constexpr int kListWidth = 760;
constexpr int kNarrowestList = 400;
constexpr int kGapToOwner = 8;

// The column headings, short forms of the panel's labels.
constexpr std::array<const char*, kRecordColumns> kHeadings{
    QT_TRANSLATE_NOOP("RecordList", "Description"), QT_TRANSLATE_NOOP("RecordList", "Key words"),
    QT_TRANSLATE_NOOP("RecordList", "Wave file"),   QT_TRANSLATE_NOOP("RecordList", "Size"),
    QT_TRANSLATE_NOOP("RecordList", "Compressed"),  QT_TRANSLATE_NOOP("RecordList", "Channels"),
    QT_TRANSLATE_NOOP("RecordList", "Bits"),        QT_TRANSLATE_NOOP("RecordList", "Rate"),
    QT_TRANSLATE_NOOP("RecordList", "Length"),
};

QString latin1_text(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

bool is_number_column(int column) {
  return column == kSizeColumn || column == kCompressedColumn || column == kBitsColumn ||
         column == kRateColumn || column == kLengthColumn;
}

}  // namespace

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

QStringList record_row(const RecordHeader& record) {
  return record_row(
      record, recording::format_from_stored_header(record.wave(), recording::WalkFault::record_damaged));
}

RecordRows::RecordRows(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(kRecordColumns);
  QStringList headings;
  for (const char* heading : kHeadings) headings << QCoreApplication::translate("RecordList", heading);
  setHeaderLabels(headings);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setAlternatingRowColors(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSortingEnabled(false);  // the order is the index's
  header()->setStretchLastSection(false);
}

void RecordRows::keyboardSearch(const QString& search) {
  if (!since_typed_.isValid() || since_typed_.elapsed() > QApplication::keyboardInputInterval()) {
    typed_.clear();
  }
  since_typed_.start();
  typed_ += search;
  // The rows are in description order, so the first match from the top
  // is the first of its kind.
  for (int row = 0; row < topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (item->text(kDescriptionColumn).startsWith(typed_, Qt::CaseInsensitive)) {
      setCurrentItem(item);
      scrollToItem(item);
      return;
    }
  }
}

void RecordRows::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
    if (currentItem() != nullptr && enter_) enter_();
    return;
  }
  // Every printable character, spaces too, goes to the search: descriptions
  // are several words.
  const QString text = event->text();
  if (!text.isEmpty() && text.at(0).isPrint() &&
      (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0) {
    keyboardSearch(text);
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

RecordList::RecordList(QWidget* owner) : QWidget(owner, Qt::Window) {
  setObjectName(QStringLiteral("RecordList"));
  setWindowTitle(QCoreApplication::translate("RecordList", "Record List"));
  rows_ = new RecordRows(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(rows_);
  resize(kListWidth, owner != nullptr ? owner->height() : 400);

  connect(rows_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item, QTreeWidgetItem*) { chosen(item); });
  connect(rows_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) { play(item); });
  rows_->on_enter([this] { play(rows_->currentItem()); });
}

void RecordList::show_rows(const LibraryState& library) {
  filling_ = true;
  const int count = library.is_open() ? library.match_count : 0;
  // The rows are reused, so the list keeps its place while it follows.
  while (rows_->topLevelItemCount() > count) delete rows_->takeTopLevelItem(count);
  while (rows_->topLevelItemCount() < count) rows_->addTopLevelItem(new QTreeWidgetItem);
  for (int position = 0; position < count; ++position) {
    const RecordHeader& record = library.slot(library.match_list[static_cast<std::size_t>(position)]);
    QTreeWidgetItem* item = rows_->topLevelItem(position);
    const QStringList texts =
        formats_ != nullptr ? record_row(record, formats_->of(record)) : record_row(record);
    for (int column = 0; column < kRecordColumns; ++column) {
      item->setText(column, texts[column]);
      if (is_number_column(column)) item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
    }
    item->setData(kDescriptionColumn, kOffsetRole, record.offset());
  }
  if (library.match_position >= 0 && library.match_position < count) {
    QTreeWidgetItem* current = rows_->topLevelItem(library.match_position);
    rows_->setCurrentItem(current);
    rows_->scrollToItem(current);
  } else {
    rows_->setCurrentItem(nullptr);
    rows_->clearSelection();
  }
  filling_ = false;
}

void RecordList::place_beside(const QWidget& owner) {
  const QRect beside = owner.frameGeometry();
  const QScreen* screen = owner.screen();
  if (screen == nullptr) {
    move(beside.right() + 1 + kGapToOwner, beside.top());
    return;
  }
  // To the right of the owner, narrower where the screen is; where even a
  // narrow list does not fit there, at the screen's right edge.
  const QRect room = screen->availableGeometry();
  // The list gets a frame as wide as its owner's.
  const int frame = beside.width() - owner.width();
  int left = beside.right() + 1 + kGapToOwner;
  int list_width = std::min(kListWidth, room.right() + 1 - left - frame);
  if (list_width < kNarrowestList) {
    list_width = std::min(kListWidth, room.width() - frame);
    left = room.right() + 1 - list_width - frame;
  }
  resize(list_width, height());
  move(left, std::max(beside.top(), room.top()));
}

void RecordList::fit_columns() { rows_->header()->resizeSections(QHeaderView::ResizeToContents); }

void RecordList::chosen(QTreeWidgetItem* item) {
  if (filling_ || item == nullptr || !choose_) return;
  choose_(item->data(kDescriptionColumn, kOffsetRole).toInt());
}

void RecordList::play(QTreeWidgetItem* item) {
  if (item == nullptr) return;
  if (play_) play_(item->data(kDescriptionColumn, kOffsetRole).toInt());
}

}  // namespace sbx::ui
