// A dialog built from one of the program's dialog templates, its controls
// placed by dialog units and reachable by their ids.
#pragma once

#include <QDialog>
#include <QValidator>
#include <functional>
#include <map>
#include <vector>

#include "resources/dialog_templates.h"

namespace sbx::ui {

// Pixels per dialog unit, across and down.
inline constexpr int kDialogUnit = 2;

// Takes single-byte (Latin-1) text only and turns its letters into capitals.
class Latin1CapitalsValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& position) const override;
};

class TemplateDialog : public QDialog {
 public:
  // owner: the main window; client: its client area, where the template's
  // position counts from.
  TemplateDialog(const resources::DialogTemplate& dialog_template, QWidget* owner, QWidget* client);

  [[nodiscard]] QWidget* control(int id) const;
  template <typename Widget>
  [[nodiscard]] Widget* control_as(int id) const {
    return qobject_cast<Widget*>(control(id));
  }
  [[nodiscard]] const char* template_name() const { return template_->name; }

  // A push button pressed, Enter (the focused button, else OK) or Escape
  // (Cancel), as the control id.
  void on_command(std::function<void(int id)> handler) { command_ = std::move(handler); }
  // Whether showing gives the focus to the first tab stop.
  void set_focus_first_on_show(bool on) { focus_first_ = on; }

  // Runs the dialog modally; the value it ended with.
  int run();

  // Escape, and closing the frame, ask for Cancel; the procedure decides.
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void command(int id);

  const resources::DialogTemplate* template_;
  std::map<int, QWidget*> controls_;
  QWidget* first_tab_stop_ = nullptr;
  std::vector<QWidget*> tab_stops_;  // in the template's order
  std::function<void(int)> command_;
  bool focus_first_ = true;
};

// A text of dialog_template as shown: translated in the template's context.
QString template_text(const resources::DialogTemplate& dialog_template, const char* text);
// Pixels of a template rectangle.
QRect dialog_rect(int x, int y, int width, int height);
// The face and size of the dialogs' texts.
QFont dialog_font();

}  // namespace sbx::ui
