/*
 * Builds a dialog's widgets from a table of controls and turns button clicks, Enter, Escape and
 * closing into command ids for one handler. The constructor scales the template's units to pixels,
 * creates the widgets in table order and records them by id and, for tab stops, in a list that
 * drives keyboard focus. Clicks, keyPressEvent and reject can all end in command, which calls the
 * handler set with on_command; without one nothing happens, and Escape does not close the dialog.
 * The font is chosen by measuring the translated texts of several templates together.
 */
#include "ui/template_dialog.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

#include "resources/icon.h"
#include "store/text.h"
#include "ui/platform.h"

namespace sbx::ui {

using resources::ControlKind;
using resources::DialogControl;

// Characters above 0xFF are refused before the conversion, since toLatin1 could not keep them: é
// (0xE9) passes, € (0x20AC) does not.
QValidator::State Latin1CapitalsValidator::validate(QString& input, int& /*position*/) const {
  for (const QChar c : input) {
    if (c.unicode() > 0xFF) return Invalid;
  }
  input = QString::fromLatin1(latin1_capitals(input.toLatin1().toStdString()));
  return Acceptable;
}

QString template_text(const resources::DialogTemplate& dialog_template, const char* text) {
  return QCoreApplication::translate(dialog_template.name, text);
}

QRect dialog_rect(int x, int y, int width, int height) {
  return {x * kDialogUnit, y * kDialogUnit, width * kDialogUnit, height * kDialogUnit};
}

namespace {

// Whether every one-line static text of the templates fits its width.
bool texts_fit(const QFont& font) {
  const QFontMetrics metrics(font);
  for (const resources::DialogTemplate* page :
       {&resources::kRecordEdit, &resources::kScopeIt, &resources::kStatusBox, &resources::kHelp,
        &resources::kAbout}) {
    for (const DialogControl& row : page->controls) {
      // Rows up to 12 units high, 24 pixels, count as one line; the labels of taller ones can
      // wrap, so their text may be longer than the row is wide.
      const bool one_line_static =
          (row.kind == ControlKind::static_left || row.kind == ControlKind::static_center) &&
          row.height <= 12;
      if (one_line_static &&
          metrics.horizontalAdvance(template_text(*page, row.text)) > row.width * kDialogUnit) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// A bold face like the system font where the texts fit in it, else the
// largest plain one that fits.
QFont dialog_font() {
  QFont font;
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(12);
  font.setBold(true);
  if (texts_fit(font)) return font;
  font.setBold(false);
  // Each round tests the present size and then sets the next smaller one: if plain 12 and 11 are
  // too wide and 10 fits, the third test ends the loop at 10. The smallest result is 8, which is
  // returned without a test.
  for (int pixels = 12; pixels > 8 && !texts_fit(font); --pixels) font.setPixelSize(pixels - 1);
  return font;
}

TemplateDialog::TemplateDialog(const resources::DialogTemplate& dialog_template, QWidget* owner,
                               QWidget* client)
    : QDialog(owner), template_(&dialog_template) {
  // A modal frame with a caption and no system menu, or a bare frame.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
  if (dialog_template.caption != nullptr) {
    flags |= Qt::WindowTitleHint;
    setWindowTitle(template_text(dialog_template, dialog_template.caption));
  } else {
    flags |= Qt::FramelessWindowHint;
  }
  setWindowFlags(flags);
  setFont(dialog_font());
  const QRect frame =
      dialog_rect(dialog_template.x, dialog_template.y, dialog_template.width, dialog_template.height);
  setFixedSize(frame.size());
  // The template's position counts from the client area's corner on the screen, or from the
  // screen's origin when there is no client.
  const QPoint origin = client != nullptr ? client->mapToGlobal(QPoint(0, 0)) : QPoint(0, 0);
  move(origin + frame.topLeft());

  // The set that the next radio button joins; null makes that button open a new one. A row with
  // the group style resets it after being built, so the change takes effect from the following row
  // on.
  QButtonGroup* group = nullptr;
  QWidget* previous = nullptr;
  for (const DialogControl& row : dialog_template.controls) {
    const QRect place = dialog_rect(row.x, row.y, row.width, row.height);
    const QString text = template_text(dialog_template, row.text);
    QWidget* widget = nullptr;
    switch (row.kind) {
      case ControlKind::static_left:
      case ControlKind::static_center: {
        auto* label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment((row.kind == ControlKind::static_center ? Qt::AlignHCenter : Qt::AlignLeft) |
                            Qt::AlignTop);
        widget = label;
        break;
      }
      case ControlKind::edit: {
        auto* edit = new QLineEdit(text, this);
        edit->setFrame((row.style & resources::kBorder) != 0);
        if ((row.style & resources::kUpperCase) != 0) edit->setValidator(new Latin1CapitalsValidator(edit));
        widget = edit;
        break;
      }
      case ControlKind::push_button: {
        auto* button = new QPushButton(text, this);
        // QDialog would otherwise let Enter press a default button of its own choosing; here
        // keyPressEvent alone decides what Enter does.
        button->setAutoDefault(false);
        button->setDefault(false);
        const int id = row.id;
        connect(button, &QPushButton::clicked, this, [this, id] { command(id); });
        widget = button;
        break;
      }
      case ControlKind::auto_radio: {
        auto* radio = new QRadioButton(text, this);
        if (group == nullptr) {
          // Without explicit groups, Qt would treat all radio buttons of this dialog as one
          // exclusive set.
          group = new QButtonGroup(this);
          group->setExclusive(true);
        }
        group->addButton(radio, row.id);
        widget = radio;
        break;
      }
      case ControlKind::icon: {
        auto* icon = new QLabel(this);
        icon->setPixmap(QPixmap::fromImage(resources::draw_sonatek_icon(32)));
        widget = icon;
        break;
      }
    }
    // A label with the group style starts a new group of radio buttons.
    if ((row.style & resources::kGroup) != 0) group = nullptr;
    widget->setGeometry(place);
    const bool tab_stop = (row.style & resources::kTabStop) != 0;
    widget->setFocusPolicy(tab_stop ? Qt::StrongFocus : Qt::NoFocus);
    if ((row.style & resources::kDisabled) != 0) widget->setEnabled(false);
    if (tab_stop) {
      if (first_tab_stop_ == nullptr) first_tab_stop_ = widget;
      if (previous != nullptr) setTabOrder(previous, widget);
      previous = widget;
      tab_stops_.push_back(widget);
    }
    if (row.id != resources::kNoId) {
      widget->setObjectName(QString::number(row.id));
      // emplace keeps the first widget if an id occurs twice, so control() finds the earlier row.
      controls_.emplace(row.id, widget);
    }
  }
}

QWidget* TemplateDialog::control(int id) const {
  const auto found = controls_.find(id);
  return found == controls_.end() ? nullptr : found->second;
}

int TemplateDialog::run() { return run_modal(*this, template_->name); }

void TemplateDialog::command(int id) {
  if (command_) command_(id);
}

void TemplateDialog::keyPressEvent(QKeyEvent* event) {
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      // Enter on a focused button goes through click(), so a disabled button sends nothing. With
      // the focus elsewhere, on a radio button for example, it means OK.
      if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
        button->click();
      } else {
        command(resources::dialog_id::kOk);
      }
      return;
    }
  }
  QDialog::keyPressEvent(event);
}

// Tab and Shift+Tab go through the template's tab stops in its order, each
// radio button on its own: Qt would reach a group of radio buttons only at
// its checked one.
bool TemplateDialog::focusNextPrevChild(bool next) {
  if (tab_stops_.empty()) return QDialog::focusNextPrevChild(next);
  const auto count = static_cast<std::ptrdiff_t>(tab_stops_.size());
  const auto found = std::find(tab_stops_.begin(), tab_stops_.end(), focusWidget());
  // When the focus is on none of the stops, the start lies just outside the list: with 3 stops, -1
  // leads forward to 0, and 3 leads backward to (3 + 2) % 3 = 2.
  std::ptrdiff_t at = found == tab_stops_.end() ? (next ? -1 : count) : found - tab_stops_.begin();
  for (std::ptrdiff_t step = 0; step < count; ++step) {
    // Going back adds count - 1 instead of subtracting 1, so the remainder never turns negative:
    // from 0 of 3 stops it gives 2.
    at = (at + (next ? 1 : count - 1)) % count;
    QWidget* stop = tab_stops_[static_cast<std::size_t>(at)];
    // Disabled and hidden stops are passed over. The last of the count steps comes back to the
    // starting stop, so a sole usable one keeps the focus.
    if (stop->isEnabled() && stop->isVisible()) {
      stop->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return false;
}

void TemplateDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (focus_first_ && first_tab_stop_ != nullptr) first_tab_stop_->setFocus(Qt::OtherFocusReason);
}

// QDialog::reject is not called, so the dialog stays open until the handler ends it.
void TemplateDialog::reject() { command(resources::dialog_id::kCancel); }

}  // namespace sbx::ui
