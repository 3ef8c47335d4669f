#include "ui/termination.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

namespace sbx::ui {

namespace {

std::atomic<bool> stop_requested{false};
int wake_fds[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_termination(int) {
  stop_requested.store(true);
  const char byte = 1;
  // Only async-signal-safe calls here; the event loop does the rest.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_fds[1], &byte, 1);
}

}  // namespace

TerminationWatch::TerminationWatch() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wake_fds) != 0) return;
  notifier_ = new QSocketNotifier(wake_fds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [] {
    char bytes[16];
    while (::read(wake_fds[0], bytes, sizeof bytes) > 0) {
    }
    // Every event loop ends, the modal ones of open dialogs too, which
    // return as cancelled; an import that runs has already stopped.
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

TerminationWatch::~TerminationWatch() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
  for (int& fd : wake_fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

const std::atomic<bool>& TerminationWatch::requested() { return stop_requested; }

}  // namespace sbx::ui
