#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

namespace sbx {

namespace {

constexpr char kPartial[] = ".partial-";
constexpr std::size_t kRandomLetters = 6;

std::string base_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".NAME.partial-": the start of every temporary name of an output to NAME.
std::string temporary_prefix(const std::string& name) { return "." + name + kPartial; }

std::string random_temporary_name(const std::string& name) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string temporary = temporary_prefix(name);
  for (std::size_t i = 0; i < kRandomLetters; ++i) temporary += kLetters[random() % (sizeof kLetters - 1)];
  return temporary;
}

bool is_temporary_of(const std::string& candidate, const std::string& name) {
  const std::string prefix = temporary_prefix(name);
  return candidate.size() == prefix.size() + kRandomLetters && candidate.starts_with(prefix);
}

// A new file under a free temporary name in folder.
File create_temporary(const Folder& folder, const std::string& name, std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = random_temporary_name(name);
    File file = folder.create_new(candidate);
    if (file.is_open() || file.open_error() != EEXIST) {
      if (file.is_open()) temporary = std::move(candidate);
      errno = file.open_error();
      return file;
    }
  }
  errno = EEXIST;
  return File();
}

FileIdentity identity_from(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::int64_t free_bytes_of_descriptor(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return -1;
  const auto free = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
  constexpr auto kMax = static_cast<unsigned long long>(INT64_MAX);
  return static_cast<std::int64_t>(free > kMax ? kMax : free);
}

// Whether path is "-" or leads to the file standard output is open on.
bool names_standard_output(const std::string& path, struct stat& output) {
  if (::fstat(STDOUT_FILENO, &output) != 0) return false;
  if (path == OutputFile::kStandardOutput) return true;
  FileIdentity named;
  return identity_of(path, named) && named == identity_from(output);
}

}  // namespace

OutputFile::~OutputFile() { abandon(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::move(other.file_)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      direct_(other.direct_),
      sync_direct_(other.sync_direct_),
      new_name_(other.new_name_),
      made_(std::exchange(other.made_, false)),
      scratch_(other.scratch_),
      mode_(other.mode_),
      failure_(other.failure_),
      error_(other.error_),
      free_(other.free_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    abandon();
    file_ = std::move(other.file_);
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    temporary_ = std::move(other.temporary_);
    direct_ = other.direct_;
    sync_direct_ = other.sync_direct_;
    new_name_ = other.new_name_;
    made_ = std::exchange(other.made_, false);
    scratch_ = other.scratch_;
    mode_ = other.mode_;
    failure_ = other.failure_;
    error_ = other.error_;
    free_ = other.free_;
  }
  return *this;
}

OutputFile OutputFile::open(const std::string& path, Mode mode, const FileIdentity* protect,
                            std::int64_t space_needed) {
  OutputFile out;
  out.path_ = path;
  auto fail = [&out](Failure failure, int error) {
    out.failure_ = failure;
    out.error_ = error;
    out.file_.close();
    return std::move(out);
  };
  auto room_for = [&out, space_needed](std::int64_t free) {
    out.free_ = free;
    return space_needed < 0 || (free >= 0 && free >= space_needed);
  };

  struct stat info {};
  if (mode == Mode::replace && names_standard_output(path, info)) {
    // Written through as it stands, from where it stands.
    if (protect != nullptr && identity_from(info) == *protect) return fail(Failure::same_file, 0);
    if (S_ISREG(info.st_mode)) {
      if (!room_for(free_bytes_of_descriptor(STDOUT_FILENO))) return fail(Failure::no_space, ENOSPC);
      out.sync_direct_ = true;
    }
    out.file_ = File::duplicate(STDOUT_FILENO);
    if (!out.file_.is_open()) return fail(Failure::cannot_create, out.file_.open_error());
    out.direct_ = true;
    return out;
  }

  std::string target = path;
  if (mode == Mode::replace) {
    FileIdentity leads_to;
    if (protect != nullptr && identity_of(path, leads_to) && leads_to == *protect)
      return fail(Failure::same_file, 0);
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      // A device, a FIFO or another descriptor's pipe (/dev/fd/3), also
      // through links: written to, never replaced.
      out.file_ = File::open_device_for_writing(path);
      if (!out.file_.is_open()) return fail(Failure::cannot_create, out.file_.open_error());
      out.direct_ = true;
      return out;
    }
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      // The file the link leads to is replaced, and the link stays a link.
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) == nullptr) return fail(Failure::not_regular, errno);
      target = resolved;
    }
  }
  out.name_ = base_of(target);
  if (out.name_.empty() || out.name_ == "." || out.name_ == "..") return fail(Failure::not_regular, EISDIR);
  out.folder_ = Folder::open(folder_of(target));
  if (!out.folder_.is_open()) {
    const int error = errno;
    // A volume that cannot be asked has no room.
    if (space_needed >= 0) return fail(Failure::no_space, error);
    return fail(Failure::cannot_create, error);
  }

  if (out.folder_.look_up(out.name_, info)) {
    if (mode == Mode::create_new) return fail(Failure::name_taken, EEXIST);
    if (protect != nullptr && identity_from(info) == *protect) return fail(Failure::same_file, 0);
    if (S_ISDIR(info.st_mode)) return fail(Failure::not_regular, EISDIR);
    if (S_ISREG(info.st_mode)) {
      out.mode_ = static_cast<int>(info.st_mode & 07777);
    } else if (mode == Mode::replace) {
      // A device or a FIFO the user named: written to, never replaced.
      out.file_ = File::open_device_for_writing(out.folder_.path_of(out.name_));
      if (!out.file_.is_open()) return fail(Failure::cannot_create, out.file_.open_error());
      out.direct_ = true;
      return out;
    }
  } else if (errno != ENOENT) {
    return fail(Failure::cannot_create, errno);
  }

  if (!room_for(out.folder_.free_bytes())) return fail(Failure::no_space, ENOSPC);
  out.file_ = out.folder_.create_unnamed();
  if (!out.file_.is_open() && errno == EOPNOTSUPP) {
    out.file_ = create_temporary(out.folder_, out.name_, out.temporary_);
  }
  if (!out.file_.is_open()) return fail(Failure::cannot_create, errno);
  out.made_ = true;
  out.new_name_ = mode == Mode::create_new;
  // The new file keeps the permission bits of the one it replaces.
  if (out.mode_ >= 0) (void)::fchmod(out.file_.descriptor(), static_cast<mode_t>(out.mode_));
  return out;
}

bool OutputFile::commit() {
  if (!file_.is_open()) return false;
  auto failed = [this] {
    error_ = errno;
    abandon();
    return false;
  };
  if (direct_) {
    // A device or a FIFO: what could be written is written. A regular file
    // standard output is open on is on the disk before it is reported so.
    if (sync_direct_ && !file_.sync()) return failed();
    file_.close();
    return true;
  }
  if ((!scratch_ && !file_.sync_all()) || !place_under_name()) return failed();
  remove_leftovers();
  file_.close();
  made_ = false;
  return true;
}

bool OutputFile::place_under_name() {
  if (temporary_.empty()) {
    // A file without a name: linked to the name where it is free.
    if (folder_.link(file_, name_)) return sync_names();
    if (errno == EEXIST && new_name_) return false;
    if (errno == EEXIST) {
      // Taken: linked to a temporary name first, then renamed over it.
      for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = random_temporary_name(name_);
        if (folder_.link(file_, temporary)) {
          if (folder_.rename(temporary, name_)) return sync_names();
          const int error = errno;
          folder_.remove(temporary);
          errno = error;
          return false;
        }
        if (errno != EEXIST) break;
      }
    }
    // No way here to name a file made without one (no /proc, and a kernel
    // that lets only the privileged link a descriptor): its bytes go to a
    // file under a temporary name instead, which then takes the name.
    if (!copy_to_temporary()) return false;
  }
  if (new_name_) {
    if (folder_.link(temporary_, name_)) {
      folder_.remove(temporary_);
    } else {
      // Taken meanwhile; or a file system without links, where a rename
      // takes their place (it would replace a file that came after the
      // check just made: as near as such a file system gets).
      struct stat info {};
      if (errno == EEXIST || folder_.look_up(name_, info)) {
        errno = EEXIST;
        return false;
      }
      if (!folder_.rename(temporary_, name_)) return false;
    }
  } else if (!folder_.rename(temporary_, name_)) {
    return false;
  }
  temporary_.clear();
  return sync_names();
}

bool OutputFile::copy_to_temporary() {
  std::string temporary;
  File named = create_temporary(folder_, name_, temporary);
  if (!named.is_open()) return false;
  const std::int64_t length = file_.length();
  const bool copied = length >= 0 && named.copy_from(file_, 0, 0, length) &&
                      (mode_ < 0 || ::fchmod(named.descriptor(), static_cast<mode_t>(mode_)) == 0) &&
                      (scratch_ || named.sync_all());
  if (!copied) {
    const int error = errno;
    folder_.remove(temporary);
    errno = error;
    return false;
  }
  file_ = std::move(named);
  temporary_ = std::move(temporary);
  return true;
}

bool OutputFile::sync_names() {
  if (scratch_ || folder_.sync()) return true;
  const int error = errno;
  if (new_name_) folder_.remove(name_);
  errno = error;
  return false;
}

void OutputFile::remove_leftovers() {
  // What an interrupted output to this name left: only files under one of
  // its temporary names that hold nothing but a beginning of this file.
  const std::int64_t length = file_.length();
  std::vector<std::uint8_t> ours;
  std::vector<std::uint8_t> theirs;
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  for (const std::string& name : folder_.names()) {
    if (!is_temporary_of(name, name_)) continue;
    File left = folder_.open_read(name);
    const std::int64_t size = left.length();
    if (!left.is_open() || size < 0 || size > length) continue;
    ours.resize(kPiece);
    theirs.resize(kPiece);
    bool same = true;
    for (std::int64_t at = 0; same && at < size; at += static_cast<std::int64_t>(kPiece)) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kPiece));
      same = left.read_fully_at(at, theirs.data(), n) == static_cast<std::int64_t>(n) &&
             file_.read_fully_at(at, ours.data(), n) == static_cast<std::int64_t>(n) &&
             std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(n), theirs.begin());
    }
    if (same) folder_.remove(name);
  }
}

void OutputFile::abandon() {
  file_.close();
  if (!made_) return;
  made_ = false;
  if (!temporary_.empty()) folder_.remove(temporary_);
  temporary_.clear();
}

}  // namespace sbx
