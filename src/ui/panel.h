// The main window's panel: the controls built from the control tables, and
// the small operations on them that the refresh and the commands use.
#pragma once

#include <QCheckBox>
#include <QString>
#include <array>

#include "ui/control_tables.h"

class QLabel;
class QPushButton;
class QScrollBar;
class QWidget;

namespace sbx::ui {

// The "Lock" box is checked and unchecked by the lock toggle alone, never
// by the click itself.
class LockBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void nextCheckState() override {}
};

class Panel {
 public:
  // Builds every control of the tables on client, in table order.
  explicit Panel(QWidget& client);

  // The first static row with this display id shows text, and shows it
  // whole as its tooltip when the field cuts it off; no row, no effect.
  void set_value_text(int display_id, const QString& text);
  // Every value field empty; labels keep their captions.
  void clear_values();

  [[nodiscard]] QString value_text(int display_id) const;
  [[nodiscard]] QLabel* value_field(int display_id) const;
  [[nodiscard]] QPushButton* button(int command) const;
  [[nodiscard]] LockBox* lock_box() const { return lock_box_; }
  [[nodiscard]] QScrollBar* left_bar() const { return scroll_bars_[0]; }
  [[nodiscard]] QScrollBar* right_bar() const { return scroll_bars_[1]; }
  [[nodiscard]] const std::array<QLabel*, kStatics.size()>& statics() const { return statics_; }
  [[nodiscard]] const std::array<QPushButton*, kPushButtons.size()>& buttons() const { return buttons_; }

 private:
  std::array<QPushButton*, kPushButtons.size()> buttons_{};
  LockBox* lock_box_ = nullptr;
  std::array<QScrollBar*, kScrollBars.size()> scroll_bars_{};
  std::array<QLabel*, kStatics.size()> statics_{};
};

// What the control of row shows: its text, translated.
QString panel_text(const ControlEntry& row);

// The face of the panel's texts: "MS Serif" where the system has it, else
// Liberation Serif, else the nearest serif face; at the largest size that
// fits the 20-pixel rows and the labels, and at which a description or key
// words of 39 capitals show whole.
QFont panel_font();

}  // namespace sbx::ui
