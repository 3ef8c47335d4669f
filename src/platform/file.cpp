#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace sbx {

namespace {

constexpr mode_t kCreateMode = 0666;  // reduced by the user's umask

WriteGate& write_gate() {
  static WriteGate gate;
  return gate;
}

// How many of size bytes the test seam lets through; all without a seam.
std::size_t allowed_by_gate(std::size_t size) {
  const WriteGate& gate = write_gate();
  return gate ? std::min(gate(size), size) : size;
}

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

void set_write_gate(WriteGate gate) { write_gate() = std::move(gate); }

namespace {
ReadGate& read_gate() {
  static ReadGate gate;
  return gate;
}
}  // namespace

void set_read_gate(ReadGate gate) { read_gate() = std::move(gate); }

File::~File() { close(); }

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), open_error_(other.open_error_), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    open_error_ = other.open_error_;
    path_ = std::move(other.path_);
  }
  return *this;
}

File File::opened(int fd, const std::string& path) {
  File file(fd, path);
  if (fd < 0) file.open_error_ = errno;
  return file;
}

File File::open_read_write(const std::string& path) { return opened(open_retrying(path, O_RDWR), path); }

File File::open_read(const std::string& path) { return opened(open_retrying(path, O_RDONLY), path); }

File File::create_new(const std::string& path) {
  return opened(open_retrying(path, O_RDWR | O_CREAT | O_EXCL, kCreateMode), path);
}

File File::create_truncate(const std::string& path) {
  return opened(open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, kCreateMode), path);
}

bool File::seek(std::int64_t position) {
  return fd_ >= 0 && position >= 0 && ::lseek(fd_, position, SEEK_SET) == position;
}

bool File::seek_to_end() { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_END) >= 0; }

std::int64_t File::position() const {
  if (fd_ < 0) return -1;
  return ::lseek(fd_, 0, SEEK_CUR);
}

std::int64_t File::length() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return -1;
  return info.st_size;
}

std::int64_t File::read(void* buffer, std::size_t size) {
  if (fd_ < 0) return -1;
  if (const ReadGate& gate = read_gate()) {
    const std::int64_t allowed = gate(position(), size);
    if (allowed < 0) {
      errno = EIO;
      return -1;
    }
    size = std::min(size, static_cast<std::size_t>(allowed));
  }
  ssize_t got;
  do {
    got = ::read(fd_, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

std::int64_t File::read_fully(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t got = read(bytes + done, size - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

bool File::write(const void* buffer, std::size_t size) {
  if (fd_ < 0) return false;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const std::size_t allowed = allowed_by_gate(size);
  std::size_t done = 0;
  while (done < allowed) {
    const ssize_t put = ::write(fd_, bytes + done, allowed - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  if (allowed < size) errno = ENOSPC;
  return allowed == size;
}

bool File::truncate(std::int64_t length) {
  if (fd_ < 0 || length < 0) return false;
  if (allowed_by_gate(1) < 1) {
    errno = EIO;
    return false;
  }
  int result;
  do {
    result = ::ftruncate(fd_, length);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool File::try_lock() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

bool File::sync() { return fd_ >= 0 && ::fsync(fd_) == 0; }

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileExists file_exists(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return FileExists::yes;
  return errno == ENOENT ? FileExists::no : FileExists::unknown;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::int64_t volume_free_bytes(const std::string& path) {
  // The file may not exist yet: ask about the folder that will hold it.
  std::string folder = ".";
  if (const auto slash = path.find_last_of('/'); slash != std::string::npos) {
    folder = slash == 0 ? "/" : path.substr(0, slash);
  }
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return -1;
  const auto free = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
  constexpr auto kMax = static_cast<unsigned long long>(INT64_MAX);
  return static_cast<std::int64_t>(free > kMax ? kMax : free);
}

}  // namespace sbx
