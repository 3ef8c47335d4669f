// SIGTERM, SIGINT and SIGHUP (the desktop session ending, a kill from a
// terminal) end the program as a person closing it would: an import under
// way stops and is undone, open dialogs close as cancelled, and the library
// is closed.
#pragma once

#include <QObject>
#include <atomic>

class QSocketNotifier;

namespace sbx::ui {

class TerminationWatch : public QObject {
 public:
  TerminationWatch();
  ~TerminationWatch() override;
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // Set as soon as such a signal arrives, from the signal handler: a
  // stream that watches it stops.
  static const std::atomic<bool>& requested();

 private:
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace sbx::ui
