// The real main window on a fresh engine in a scratch folder, with the
// seams answering for the person, and the few steps that the tests of the
// window take again and again.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <memory>

#include "transfer/engine.h"
#include "ui/main_window.h"
#include "ui_fixtures.h"

namespace sbx::ui::testing {

// Runs what is posted until nothing more is.
void drain();

// The record edit dialog: types both texts (made capitals by the fields)
// and presses OK.
DialogStep type_record(const QString& description, const QString& key_words);
DialogStep press(int control);

// Whether target accepts files dragged over it, and whether it takes them
// when they are dropped, as a file manager drags and drops them.
bool drag_enter(QWidget& target, const QList<QUrl>& files);
bool drop(QWidget& target, const QList<QUrl>& files);

// The same from a source that allows actions and proposes the one that
// modifiers (the keys held) pick among them, as a file manager does: Shift
// proposes a move. Each gives the action target took the event with, or
// Qt::IgnoreAction where it refused it.
struct DragSource {
  Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
  Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};
Qt::DropAction drag_enter(QWidget& target, const QList<QUrl>& files, const DragSource& source);
Qt::DropAction drag_move(QWidget& target, const QList<QUrl>& files, const DragSource& source);
Qt::DropAction drop(QWidget& target, const QList<QUrl>& files, const DragSource& source);

class WindowDriver {
 public:
  WindowDriver();
  ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  [[nodiscard]] MainWindow& window() { return *window_; }
  [[nodiscard]] Engine& engine() { return *engine_; }
  [[nodiscard]] Answers& answers() { return *answers_; }
  [[nodiscard]] QString file(const QString& name) const { return folder_->file(name); }
  [[nodiscard]] QUrl url(const QString& name) const { return QUrl::fromLocalFile(file(name)); }
  [[nodiscard]] QString field(int display_id) { return window_->panel().value_text(display_id); }

  // A menu item that a person could pick: it and its popup are enabled.
  [[nodiscard]] bool can_choose(int command) const;
  // Picks the item and runs what it posted; false when it cannot be picked.
  bool choose(int command);
  bool new_library(const QString& name);
  bool add_record(const QString& wave_name, const WaveSpec& spec, const QString& description,
                  const QString& key_words = {});

 private:
  std::unique_ptr<ScratchFolder> folder_;
  std::unique_ptr<Answers> answers_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace sbx::ui::testing
