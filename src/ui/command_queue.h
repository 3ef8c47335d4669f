// The commands the program posts to itself (a button's click, the keys N, P
// and L, the refresh after a change): at most 100 wait, and they run one
// after the other, each only once no other command's flow is running, also
// not one that waits in a modal dialog.
#pragma once

#include <QObject>
#include <cstddef>
#include <deque>
#include <functional>

namespace sbx::ui {

// Commands waiting to run at most; a post beyond that is refused.
inline constexpr std::size_t kQueueCapacity = 100;

class CommandQueue : public QObject {
 public:
  // Carries out one command's flow; false when the number is not one of the
  // program's commands.
  using Runner = std::function<bool(int command)>;

  explicit CommandQueue(Runner runner);

  // Queues command to run after the current flow; false when the queue is
  // full.
  bool post(int command);
  // Runs command's flow now; the runner's answer.
  bool run(int command);

  [[nodiscard]] std::size_t waiting() const { return queue_.size(); }
  [[nodiscard]] bool running() const { return running_; }

 protected:
  void customEvent(QEvent* event) override;

 private:
  void wake();

  Runner runner_;
  std::deque<int> queue_;
  bool running_ = false;
};

}  // namespace sbx::ui
