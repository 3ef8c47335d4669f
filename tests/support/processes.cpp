/*
 * Runs test bodies in forked children, tells how they ended, and limits or counts the writes a
 * test makes. run_in_child is start_child plus the wait; a caller of start_child has to wait for
 * the pid itself.
 */
#include "support/processes.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "transfer/engine.h"

namespace sbx::testing {

pid_t start_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      // An exception must not unwind into the child's copy of the test runner, so it becomes exit
      // code 98.
      code = 98;
    }
    ::_exit(code);
  }
  return pid;
}

int run_in_child(const std::function<int()>& body) {
  const pid_t pid = start_child(body);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool killed_by(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

void limit_file_size(std::int64_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // Only the soft limit changes; the hard one is written back as read. The limit holds for the
  // whole process.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

long count_pack_writes(const TempDir& dir, const Bytes& library) {
  const std::string path = dir.file("COUNT.SBX");
  write_bytes(path, library);
  Engine engine;
  if (!open_library(engine, path, "COUNT.SBX").ok()) return -1;
  long writes = 0;
  {
    // The gate is set after the library is opened, so only the pack is counted; returning size
    // lets each write through whole.
    WriteGateScope gate([&](std::size_t size) {
      ++writes;
      return size;
    });
    (void)pack_library(engine, {});
  }
  close_library(engine);
  remove_file(path);
  return writes;
}

}  // namespace sbx::testing
