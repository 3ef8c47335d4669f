#include "ui/panel.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleOptionComplex>
#include <algorithm>
#include <iterator>

#include "ui/dialogs.h"
#include "ui/volume.h"

namespace sbx::ui {

namespace {

constexpr int kRowHeight = 20;

// The panel's face: the one it was laid out for, else Liberation Serif or
// Times New Roman, which share their widths.
constexpr const char* kPanelFaces[] = {"MS Serif", "Liberation Serif", "Times New Roman"};
constexpr int kLargestPixels = 15;
constexpr int kSmallestPixels = 8;
// The value fields that show a typed text of up to 39 characters whole. The
// criteria key words are not among them: at 190 pixels no face holds 39
// capitals at a size that can be read.
constexpr std::int16_t kFullTextFields[] = {display::kDescription, display::kKeyWords};

// 39 capitals of an ordinary mix. A text of the widest ones only (39 W's)
// would need a face too small to read; the tooltip shows such a text whole.
QString typed_capitals() {
  QString capitals;
  for (int i = 0; i < kTypedTextLimit; ++i) capitals += QChar(u'A' + i % 26);
  return capitals;
}

QColor colour(Rgb rgb) { return {rgb.red, rgb.green, rgb.blue}; }

QRect place(const ControlEntry& row) { return {row.x, row.y, row.width, row.height}; }

// Text colour and brush of one control, for every state it can be in.
void paint_with(QWidget& widget, Rgb text, Rgb brush) {
  QPalette palette = widget.palette();
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
    palette.setColor(QPalette::Active, role, colour(text));
    palette.setColor(QPalette::Inactive, role, colour(text));
  }
  for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Button}) {
    palette.setColor(role, colour(brush));
  }
  widget.setPalette(palette);
  widget.setAutoFillBackground(true);
}

// Paints a volume bar's track, the parts above and below the thumb, with the
// scroll-bar brush.
class TrackStyle : public QProxyStyle {
 public:
  TrackStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control != CC_ScrollBar) return;
    const QRect groove = subControlRect(control, option, SC_ScrollBarGroove, widget).adjusted(1, 0, -1, 0);
    const QRect thumb = subControlRect(control, option, SC_ScrollBarSlider, widget);
    const QColor brush(kScrollBarBrush.red, kScrollBarBrush.green, kScrollBarBrush.blue);
    painter->fillRect(QRect(groove.left(), groove.top(), groove.width(), thumb.top() - groove.top()), brush);
    painter->fillRect(
        QRect(groove.left(), thumb.bottom() + 1, groove.width(), groove.bottom() - thumb.bottom()), brush);
  }
};

TrackStyle& track_style() {
  static TrackStyle* style = new TrackStyle;  // lives as long as the program's bars
  return *style;
}

}  // namespace

QString panel_text(const ControlEntry& row) { return QCoreApplication::translate("Panel", row.text); }

QFont panel_font() {
  QFont font;
  const QStringList installed = QFontDatabase::families();
  const auto face =
      std::find_if(std::begin(kPanelFaces), std::end(kPanelFaces),
                   [&installed](const char* name) { return installed.contains(QLatin1String(name)); });
  if (face != std::end(kPanelFaces)) {
    font.setFamily(QLatin1String(*face));
  } else {
    font.setFamily(QStringLiteral("DejaVu Serif"));  // or whatever serif face the system has
    font.setStyleHint(QFont::Serif);
  }
  // The largest size at which every label fits its row and a field of typed
  // text shows 39 capitals whole.
  const QString capitals = typed_capitals();
  const auto fits = [&font, &capitals] {
    const QFontMetrics metrics(font);
    if (metrics.height() > kRowHeight - 2) return false;
    for (const ControlEntry& row : kStatics) {
      if (row.id == kLabelId && metrics.horizontalAdvance(panel_text(row)) > row.width - 2) return false;
      if (std::find(std::begin(kFullTextFields), std::end(kFullTextFields), row.id) !=
          std::end(kFullTextFields)) {
        if (metrics.horizontalAdvance(capitals) > row.width - 2) return false;
      }
    }
    return true;
  };
  int pixels = kLargestPixels;
  font.setPixelSize(pixels);
  while (pixels > kSmallestPixels && !fits()) font.setPixelSize(--pixels);
  return font;
}

Panel::Panel(QWidget& client) {
  for (std::size_t i = 0; i < kPushButtons.size(); ++i) {
    const ControlEntry& row = kPushButtons[i];
    auto* button = new QPushButton(panel_text(row), &client);
    button->setObjectName(QString::number(kFirstButtonChild + static_cast<int>(i)));
    button->setGeometry(place(row));
    button->setAutoDefault(false);
    paint_with(*button, row.text_colour, kButtonBrush);
    button->setEnabled(false);
    buttons_[i] = button;
  }
  {
    const ControlEntry& row = kCheckBoxes[0];
    lock_box_ = new LockBox(panel_text(row), &client);
    lock_box_->setObjectName(QString::number(kFirstCheckBoxChild));
    lock_box_->setGeometry(place(row));
    paint_with(*lock_box_, row.text_colour, kButtonBrush);
  }
  for (std::size_t i = 0; i < kScrollBars.size(); ++i) {
    const ControlEntry& row = kScrollBars[i];
    auto* bar = new QScrollBar(Qt::Vertical, &client);
    bar->setObjectName(QString::number(kFirstScrollBarChild + static_cast<int>(i)));
    bar->setGeometry(place(row));
    bar->setRange(volume_bar::kTop, volume_bar::kBottom);
    bar->setSingleStep(volume_bar::kLineStep);
    bar->setPageStep(volume_bar::kPageStep);
    bar->setValue(volume_bar::kStart);
    bar->setFocusPolicy(Qt::NoFocus);
    // No menu of the bar's own: a volume bar moves by its arrows, its
    // track and its thumb.
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    bar->setStyle(&track_style());
    scroll_bars_[i] = bar;
  }
  const QFont font = panel_font();
  for (std::size_t i = 0; i < kStatics.size(); ++i) {
    const ControlEntry& row = kStatics[i];
    auto* label = new QLabel(panel_text(row), &client);
    label->setObjectName(QString::number(kFirstStaticChild + static_cast<int>(i)));
    label->setGeometry(place(row));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFont(font);
    paint_with(*label, row.text_colour, row.id == kLabelId ? kLabelBrush : kValueBrush);
    statics_[i] = label;
  }
}

QLabel* Panel::value_field(int display_id) const {
  for (std::size_t i = 0; i < kStatics.size(); ++i) {
    if (kStatics[i].id == display_id) return statics_[i];
  }
  return nullptr;
}

// A text cut off at its field's right edge shows whole in the field's
// tooltip; a text that fits has none.
void Panel::set_value_text(int display_id, const QString& text) {
  QLabel* field = value_field(display_id);
  if (field == nullptr) return;
  field->setText(text);
  const bool cut = field->fontMetrics().horizontalAdvance(text) > field->contentsRect().width();
  field->setToolTip(cut ? text : QString());
}

QString Panel::value_text(int display_id) const {
  const QLabel* field = value_field(display_id);
  return field ? field->text() : QString();
}

void Panel::clear_values() {
  for (std::size_t i = 0; i < kStatics.size(); ++i) {
    if (kStatics[i].id != kLabelId) {
      statics_[i]->clear();
      statics_[i]->setToolTip(QString());
    }
  }
}

QPushButton* Panel::button(int command) const {
  for (std::size_t i = 0; i < kPushButtons.size(); ++i) {
    if (kPushButtons[i].id == command) return buttons_[i];
  }
  return nullptr;
}

}  // namespace sbx::ui
