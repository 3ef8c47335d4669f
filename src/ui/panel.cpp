#include "ui/panel.h"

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

namespace sbx::ui {

namespace {

constexpr int kRowHeight = 20;
constexpr int kVolumeMinimum = 0;
constexpr int kVolumeMaximum = 100;
constexpr int kVolumeStart = 25;
constexpr int kLineStep = 4;
constexpr int kPageStep = 16;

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

QFont panel_font() {
  QFont font;
  if (QFontDatabase::families().contains(QStringLiteral("MS Serif"))) {
    font.setFamily(QStringLiteral("MS Serif"));
  } else {
    font.setFamilies({QStringLiteral("MS Serif"), QStringLiteral("Times New Roman"),
                      QStringLiteral("Liberation Serif"), QStringLiteral("DejaVu Serif")});
    font.setStyleHint(QFont::Serif);
  }
  // The largest size at which every label fits its row.
  const auto fits = [&font] {
    const QFontMetrics metrics(font);
    if (metrics.height() > kRowHeight - 2) return false;
    for (const ControlEntry& row : kStatics) {
      if (row.id == kLabelId && metrics.horizontalAdvance(QString::fromLatin1(row.text)) > row.width - 2)
        return false;
    }
    return true;
  };
  int pixels = 15;
  font.setPixelSize(pixels);
  while (pixels > 8 && !fits()) font.setPixelSize(--pixels);
  return font;
}

Panel::Panel(QWidget& client) {
  for (std::size_t i = 0; i < kPushButtons.size(); ++i) {
    const ControlEntry& row = kPushButtons[i];
    auto* button = new QPushButton(QString::fromLatin1(row.text), &client);
    button->setObjectName(QString::number(kFirstButtonChild + static_cast<int>(i)));
    button->setGeometry(place(row));
    button->setAutoDefault(false);
    paint_with(*button, row.text_colour, kButtonBrush);
    button->setEnabled(false);
    buttons_[i] = button;
  }
  {
    const ControlEntry& row = kCheckBoxes[0];
    lock_box_ = new LockBox(QString::fromLatin1(row.text), &client);
    lock_box_->setObjectName(QString::number(kFirstCheckBoxChild));
    lock_box_->setGeometry(place(row));
    paint_with(*lock_box_, row.text_colour, kButtonBrush);
  }
  for (std::size_t i = 0; i < kScrollBars.size(); ++i) {
    const ControlEntry& row = kScrollBars[i];
    auto* bar = new QScrollBar(Qt::Vertical, &client);
    bar->setObjectName(QString::number(kFirstScrollBarChild + static_cast<int>(i)));
    bar->setGeometry(place(row));
    bar->setRange(kVolumeMinimum, kVolumeMaximum);
    bar->setSingleStep(kLineStep);
    bar->setPageStep(kPageStep);
    bar->setValue(kVolumeStart);
    bar->setFocusPolicy(Qt::NoFocus);
    // No menu of the bar's own: every move goes through the bar messages,
    // which apply the volume and keep a locked pair together.
    bar->setContextMenuPolicy(Qt::PreventContextMenu);
    bar->setStyle(&track_style());
    scroll_bars_[i] = bar;
  }
  const QFont font = panel_font();
  for (std::size_t i = 0; i < kStatics.size(); ++i) {
    const ControlEntry& row = kStatics[i];
    auto* label = new QLabel(QString::fromLatin1(row.text), &client);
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

void Panel::set_value_text(int display_id, const QString& text) {
  if (QLabel* field = value_field(display_id)) field->setText(text);
}

QString Panel::value_text(int display_id) const {
  const QLabel* field = value_field(display_id);
  return field ? field->text() : QString();
}

void Panel::clear_values() {
  for (std::size_t i = 0; i < kStatics.size(); ++i) {
    if (kStatics[i].id != kLabelId) statics_[i]->clear();
  }
}

QPushButton* Panel::button(int command) const {
  for (std::size_t i = 0; i < kPushButtons.size(); ++i) {
    if (kPushButtons[i].id == command) return buttons_[i];
  }
  return nullptr;
}

void Panel::enable_button(int command, bool on) {
  if (QPushButton* target = button(command)) target->setEnabled(on);
}

}  // namespace sbx::ui
