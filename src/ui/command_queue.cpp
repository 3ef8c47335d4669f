#include "ui/command_queue.h"

#include <QCoreApplication>
#include <QEvent>
#include <utility>

namespace sbx::ui {

namespace {

const QEvent::Type kPostedCommand = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

CommandQueue::CommandQueue(Runner runner) : runner_(std::move(runner)) {}

bool CommandQueue::post(int command) {
  if (queue_.size() >= kQueueCapacity) return false;
  queue_.push_back(command);
  wake();
  return true;
}

bool CommandQueue::run(int command) {
  const bool nested = running_;
  running_ = true;
  const bool known = runner_(command);
  running_ = nested;
  // Commands posted meanwhile run now, one after the other.
  if (!running_ && !queue_.empty()) wake();
  return known;
}

void CommandQueue::wake() { QCoreApplication::postEvent(this, new QEvent(kPostedCommand)); }

// A posted command waits while another command's flow is still running;
// the end of that flow wakes the queue again.
void CommandQueue::customEvent(QEvent* event) {
  if (event->type() != kPostedCommand) return;
  if (running_ || queue_.empty()) return;
  const int command = queue_.front();
  queue_.pop_front();
  run(command);
}

}  // namespace sbx::ui
