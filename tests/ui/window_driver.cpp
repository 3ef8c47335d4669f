/*
 * Drives the real main window in-process through menu actions, synthetic keys and clicks, and drag
 * events sent straight to a widget. A step that needs an answer queues it in Answers first, then
 * triggers the command, whose choosers and dialogs take it from there. After the command, posted
 * events are run, and the library's state tells whether the step worked.
 */
#include "window_driver.h"

#include <QAction>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include "resources/dialog_templates.h"
#include "transfer/engine.h"
#include "ui/template_dialog.h"

namespace sbx::ui::testing {

namespace id = resources::dialog_id;

void drain() {
  // Repeated because handling one event can post another; the fixed count also ends the loop when
  // events keep coming.
  for (int i = 0; i < 8; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

DialogStep type_record(const QString& description, const QString& key_words) {
  // Captures copies, because the step runs later, when the dialog is shown and the caller's
  // strings may be gone.
  return [=](TemplateDialog& dialog) {
    dialog.control_as<QLineEdit>(id::kEditDescription)->clear();
    QTest::keyClicks(dialog.control_as<QLineEdit>(id::kEditDescription), description);
    dialog.control_as<QLineEdit>(id::kEditKeyWords)->clear();
    QTest::keyClicks(dialog.control_as<QLineEdit>(id::kEditKeyWords), key_words);
    QTest::mouseClick(dialog.control_as<QPushButton>(id::kOk), Qt::LeftButton);
  };
}

DialogStep press(int control) {
  return [=](TemplateDialog& dialog) {
    QTest::mouseClick(dialog.control_as<QPushButton>(control), Qt::LeftButton);
  };
}

bool drag_enter(QWidget& target, const QList<QUrl>& files) {
  QMimeData data;
  data.setUrls(files);
  QDragEnterEvent enter(target.rect().center(), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data,
                        Qt::LeftButton, Qt::NoModifier);
  // sendEvent delivers before it returns, so the mime data can live on the stack.
  QCoreApplication::sendEvent(&target, &enter);
  return enter.isAccepted();
}

bool drop(QWidget& target, const QList<QUrl>& files) {
  QMimeData data;
  data.setUrls(files);
  QDropEvent dropped(QPointF(target.rect().center()), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data,
                     Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &dropped);
  return dropped.isAccepted();
}

namespace {

// Sends a drag event of kind Event and gives the action it was taken with.
template <class Event>
Qt::DropAction send_drag(QWidget& target, const QList<QUrl>& files, const DragSource& source) {
  QMimeData data;
  data.setUrls(files);
  Event event(target.rect().center(), source.actions, &data, Qt::LeftButton, source.modifiers);
  QCoreApplication::sendEvent(&target, &event);
  // A refused event can still carry its proposed action, so acceptance is checked first.
  return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
}

}  // namespace

Qt::DropAction drag_enter(QWidget& target, const QList<QUrl>& files, const DragSource& source) {
  return send_drag<QDragEnterEvent>(target, files, source);
}

Qt::DropAction drag_move(QWidget& target, const QList<QUrl>& files, const DragSource& source) {
  return send_drag<QDragMoveEvent>(target, files, source);
}

Qt::DropAction drop(QWidget& target, const QList<QUrl>& files, const DragSource& source) {
  QMimeData data;
  data.setUrls(files);
  QDropEvent event(QPointF(target.rect().center()), source.actions, &data, Qt::LeftButton, source.modifiers);
  QCoreApplication::sendEvent(&target, &event);
  return event.isAccepted() ? event.dropAction() : Qt::IgnoreAction;
}

// The members are built in the order the header declares them: the folder sets the directory and
// environment, and the seams are in place, before the engine and window start.
WindowDriver::WindowDriver()
    : folder_(std::make_unique<ScratchFolder>()),
      answers_(std::make_unique<Answers>()),
      engine_(std::make_unique<Engine>()),
      window_(std::make_unique<MainWindow>(*engine_)) {
  window_->show();
  window_->activateWindow();
  if (!QTest::qWaitForWindowActive(window_.get())) qWarning("the main window did not become active");
  window_->setFocus();
}

WindowDriver::~WindowDriver() {
  // The window goes first because it was built on a reference to the engine; the folder goes last,
  // so the others end while it still exists.
  window_.reset();
  engine_.reset();
  answers_.reset();
  folder_.reset();
}

bool WindowDriver::can_choose(int command) const {
  QAction* item = window_->menu_item(command);
  if (item == nullptr || !item->isEnabled()) return false;
  // An action whose parent is not a menu counts as one that cannot be picked.
  auto* popup = qobject_cast<QMenu*>(item->parent());
  return popup != nullptr && popup->menuAction()->isEnabled();
}

bool WindowDriver::choose(int command) {
  if (!can_choose(command)) return false;
  window_->menu_item(command)->trigger();
  drain();
  return true;
}

bool WindowDriver::new_library(const QString& name) {
  // Queued before the command, because the chooser asks while the command runs.
  answers_->files.push_back(file(name));
  return choose(command::kNewLibrary) && engine_->library.is_open();
}

bool WindowDriver::add_record(const QString& wave_name, const WaveSpec& spec, const QString& description,
                              const QString& key_words) {
  write_file(file(wave_name), make_wave(spec));
  answers_->files.push_back(file(wave_name));
  answers_->dialog_steps.push_back(type_record(description, key_words));
  // Compared afterwards, so a command that ran but added nothing gives false: from 2 live records
  // the count must reach exactly 3.
  const int before = engine_->library.live_count;
  return choose(command::kAddRecord) && engine_->library.live_count == before + 1;
}

}  // namespace sbx::ui::testing
