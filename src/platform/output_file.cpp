/*
 * Builds an output under a temporary name beside its target and gives it the real name only at
 * commit, so that nobody opening that name finds it half written. Opening picks one of three ways:
 * claim a name that must be free, replace what the path leads to, or write straight into a device
 * or FIFO. For the first two, commit syncs the data, then sets the name, then syncs the folder.
 * Abandoning, which the destructor also does, removes a temporary file that was not committed.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <utility>

namespace sbx {

namespace {

std::string base_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A free name beside target for the new file: ".NAME.XXXXXX".
File create_beside(const std::string& target, std::string& temporary) {
  static std::mt19937_64 random{std::random_device{}()};
  const std::string folder = folder_of(target);
  // The file has to share the target's folder because link and rename do not work across file
  // systems. "out.txt" gives the prefix ".out.txt." and "dir/out.txt" gives "dir/.out.txt.".
  const std::string prefix = (folder == "." && target.find('/') == std::string::npos ? "" : folder + "/") +
                             "." + base_of(target) + ".";
  constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    File file = File::create_new(name);
    if (file.is_open() || file.open_error() != EEXIST) {
      temporary = std::move(name);
      return file;
    }
  }
  errno = EEXIST;
  return File();
}

}  // namespace

OutputFile::~OutputFile() { abandon(); }

// Taking created_ away from other keeps its destructor from removing the temporary file that now
// belongs to this object.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      direct_(other.direct_),
      new_name_(other.new_name_),
      created_(std::exchange(other.created_, false)),
      mode_(other.mode_),
      failure_(other.failure_),
      error_(other.error_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    abandon();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    direct_ = other.direct_;
    new_name_ = other.new_name_;
    created_ = std::exchange(other.created_, false);
    mode_ = other.mode_;
    failure_ = other.failure_;
    error_ = other.error_;
  }
  return *this;
}

OutputFile OutputFile::open(const std::string& path, Mode mode, const FileIdentity* protect) {
  OutputFile out;
  out.path_ = path;
  auto fail = [&out](Failure failure, int error) {
    out.failure_ = failure;
    out.error_ = error;
    return std::move(out);
  };
  FileIdentity leads_to;
  // Compares device and inode, so another name or a link to the protected file is caught too,
  // before anything is created.
  if (protect != nullptr && identity_of(path, leads_to) && leads_to == *protect)
    return fail(Failure::same_file, 0);

  struct stat info {};
  out.target_ = path;
  if (mode == Mode::create_new) {
    // Only an early answer: the name can still be taken before commit, where link_file settles it.
    if (::lstat(path.c_str(), &info) == 0) return fail(Failure::name_taken, EEXIST);
    if (errno != ENOENT) return fail(Failure::cannot_create, errno);
    out.file_ = create_beside(path, out.temporary_);
    if (!out.file_.is_open()) return fail(Failure::cannot_create, errno);
    out.new_name_ = true;
    out.created_ = true;
    return out;
  }
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    // The file the link leads to is replaced, and the link stays a link.
    char resolved[PATH_MAX];
    // A link that leads nowhere is refused here, since realpath fails for it.
    if (::realpath(path.c_str(), resolved) == nullptr) return fail(Failure::not_regular, errno);
    out.target_ = resolved;
  }
  if (::stat(out.target_.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return fail(Failure::not_regular, EISDIR);
    if (!S_ISREG(info.st_mode)) {
      out.file_ = File::open_device_for_writing(out.target_);
      if (!out.file_.is_open()) return fail(Failure::cannot_create, out.file_.open_error());
      out.direct_ = true;
      return out;
    }
    // The mask drops the file type: 0100644 becomes 0644.
    out.mode_ = static_cast<int>(info.st_mode & 07777);
  } else if (errno != ENOENT) {
    return fail(Failure::cannot_create, errno);
  }
  out.file_ = create_beside(out.target_, out.temporary_);
  if (!out.file_.is_open()) return fail(Failure::cannot_create, errno);
  out.created_ = true;
  // The new file keeps the permission bits of the one it replaces.
  if (out.mode_ >= 0) (void)::fchmod(out.file_.descriptor(), static_cast<mode_t>(out.mode_));
  return out;
}

bool OutputFile::commit() {
  if (!file_.is_open()) return false;
  auto failed = [this] {
    // Saved first, because closing and removing files in abandon can change errno.
    error_ = errno;
    abandon();
    return false;
  };
  if (direct_) {
    // A device or a FIFO: what could be written is written.
  } else if (new_name_) {
    if (!file_.sync_all()) return failed();
    // Linking fails when the name exists, so a file that appeared since open is not overwritten,
    // as a rename would do.
    if (link_file(temporary_, path_)) {
      remove_file(temporary_);
    } else if (errno == EEXIST || file_exists(path_) != FileExists::no || !rename_file(temporary_, path_)) {
      // Taken meanwhile; or, on a file system without links, the rename that
      // takes their place failed (it would replace a file that came after
      // the check just made: as near as such a file system gets).
      return failed();
    }
    temporary_.clear();
    if (!sync_folder_of(path_)) {
      const int error = errno;
      // Takes the new name back, so that a commit reported as failed does not leave the file
      // there.
      remove_file(path_);
      errno = error;
      return failed();
    }
  } else {
    if (!(file_.sync_all() && rename_file(temporary_, target_))) return failed();
    temporary_.clear();
    // The old file is already replaced. With temporary_ empty, abandon removes nothing, so the new
    // contents stay at target_ although commit returns false.
    if (!sync_folder_of(target_)) return failed();
  }
  file_.close();
  created_ = false;
  return true;
}

void OutputFile::abandon() {
  file_.close();
  if (!created_) return;
  created_ = false;
  if (!temporary_.empty()) remove_file(temporary_);
  temporary_.clear();
}

}  // namespace sbx
