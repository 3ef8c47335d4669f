/*
 * Changes a file on disk as another program might, and builds read gates that time such a change
 * or feign an early end of file. A gate from at_first_read_past can call change_input as its
 * before_read. Each gate holds its one-time flag in a shared atomic, so copies of the gate and
 * reads on several threads see the same state.
 */
#include "support/input_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/wave.h"

namespace sbx::testing {

namespace {

void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error("cannot " + what + " " + path);
}

}  // namespace

std::string name_of(InputChange change) {
  switch (change) {
    case InputChange::cut:
      return "cut";
    case InputChange::grown:
      return "grown";
    case InputChange::replaced:
      return "replaced";
    case InputChange::rewritten:
      return "rewritten";
  }
  return "?";
}

void make_old(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) fail("look at", path);
  constexpr time_t kYear = time_t{365} * 24 * 60 * 60;
  // The first entry is the access time, passed back as it was; only the modification time moves,
  // by 365 days.
  const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec - kYear, info.st_mtim.tv_nsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("age", path);
}

void change_input(const std::string& path, InputChange change) {
  const Bytes bytes = read_bytes(path);
  switch (change) {
    case InputChange::cut:
      if (::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 3)) != 0) fail("cut", path);
      return;
    case InputChange::grown: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const Bytes more(5000, 0x5A);
      const bool written =
          fd >= 0 && ::write(fd, more.data(), more.size()) == static_cast<ssize_t>(more.size());
      if (fd >= 0) ::close(fd);
      if (!written) fail("grow", path);
      return;
    }
    case InputChange::replaced: {
      Bytes other = bytes;
      // The first 44 bytes stay, so the header still matches; XOR with a nonzero constant changes
      // every byte after them.
      for (std::size_t i = 44; i < other.size(); ++i) other[i] = static_cast<std::uint8_t>(other[i] ^ 0x3C);
      const std::string beside = path + ".new";
      write_bytes(beside, other);
      // The new file lies in the same folder, so rename can swap it in as one step. A descriptor
      // opened earlier goes on reading the old file.
      if (::rename(beside.c_str(), path.c_str()) != 0) fail("replace", path);
      return;
    }
    case InputChange::rewritten: {
      // Across the end of the header a record keeps: the stored 44 bytes
      // would be the old ones, the samples behind them the new.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      // Written at 36, these cover bytes 36 to 51: the last 8 of the header and the first 8
      // samples bytes. The length is kept only if the file has at least 52 bytes.
      const Bytes other(16, 0xA5);
      const bool written =
          fd >= 0 && ::pwrite(fd, other.data(), other.size(), 36) == static_cast<ssize_t>(other.size());
      if (fd >= 0) ::close(fd);
      if (!written) fail("rewrite", path);
      return;
    }
  }
}

ReadGate at_first_read_past(std::int64_t reach, std::function<void()> before_read) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return [reach, fired, before_read = std::move(before_read)](std::int64_t position, std::size_t size) {
    // With reach 100, a read of 10 bytes at 90 does not fire, one of 11 does. The exchange comes
    // last, so only a crossing read sets the flag and only one thread runs before_read.
    if (position + static_cast<std::int64_t>(size) > reach && !fired->exchange(true)) before_read();
    return static_cast<std::int64_t>(size);
  };
}

ReadGate end_early_past(std::int64_t reach) {
  // Reads across reach stop there, until one has found nothing more.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  return [reach, ended](std::int64_t position, std::size_t size) -> std::int64_t {
    if (ended->load() || position + static_cast<std::int64_t>(size) <= reach) {
      return static_cast<std::int64_t>(size);
    }
    // With reach 100, a read of 20 bytes at 90 gets 10, and the next one at 100 gets 0. That 0 is
    // the feigned end; it sets ended, and later reads pass whole.
    const std::int64_t allowed = std::max<std::int64_t>(reach - position, 0);
    if (allowed == 0) ended->store(true);
    return allowed;
  };
}

}  // namespace sbx::testing
