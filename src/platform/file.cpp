/*
 * Wraps Linux file descriptors for reading, writing, copying, locking and syncing, and works on
 * the names in a folder through the folder's own descriptor. Test gates can shorten or fail plain
 * reads and writes, and an observer is told of changes that reached the system. A File may also
 * lay a view over its descriptor: writes then change a map of extents in memory and leave the file
 * alone, and reads are put together from that map. Files may share one view, whose mutex guards
 * the map, while each keeps its own position. Failures mostly leave their cause in errno, so
 * cleaning up must not disturb it.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace sbx {

namespace {

constexpr mode_t kCreateMode = 0666;  // reduced by the user's umask

// Held in a function so that it exists from the first call on, whatever order the statics of other
// files are set up in.
WriteGate& write_gate() {
  static WriteGate gate;
  return gate;
}

// How many of size bytes the test seam lets through; all without a seam.
std::size_t allowed_by_gate(std::size_t size) {
  // The min keeps a gate that answers with more than it was asked from making a write run past the
  // caller's buffer.
  const WriteGate& gate = write_gate();
  return gate ? std::min(gate(size), size) : size;
}

// O_CLOEXEC is added here for every caller, so that a program started by exec does not inherit the
// descriptor. An open broken off by a signal is tried again.
int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// No lock guards the gate, so set it while no other thread is writing; an empty one lets
// everything through again.
void set_write_gate(WriteGate gate) { write_gate() = std::move(gate); }

namespace {
ReadGate& read_gate() {
  static ReadGate gate;
  return gate;
}
}  // namespace

// The read gate is given a position and a size and answers how many bytes may be read, or a
// negative number for a failed read. Like the write gate it has no lock.
void set_read_gate(ReadGate gate) { read_gate() = std::move(gate); }

namespace {

struct Observer {
  std::mutex mutex;
  FileObserver observer;
};

Observer& observer() {
  static Observer instance;
  return instance;
}

// Asked first by the tell functions, so that without an observer no fstat is made and no
// FileChange is built. tell looks again under the mutex, as the observer may be gone by then.
bool observed() { return static_cast<bool>(observer().observer); }

// The observer runs with the mutex held, so changes reach it one at a time. It must not itself
// make an observed change or set another observer: that would wait for the same mutex.
void tell(const FileChange& change) {
  Observer& o = observer();
  const std::lock_guard lock(o.mutex);
  if (o.observer) o.observer(change);
}

FileIdentity identity_of_descriptor(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return {};
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// A failed open returns before anything else is called, which leaves errno for the File::opened
// that follows.
void tell_created(int fd, const std::string& path) {
  if (fd < 0 || !observed()) return;
  FileChange change;
  change.kind = FileChange::Kind::create;
  change.file = identity_of_descriptor(fd);
  change.path = path;
  tell(change);
}

void tell_written(int fd, std::int64_t offset, const void* bytes, std::size_t size) {
  if (size == 0 || !observed()) return;
  FileChange change;
  change.kind = FileChange::Kind::write;
  change.file = identity_of_descriptor(fd);
  change.offset = offset;
  change.length = static_cast<std::int64_t>(size);
  change.bytes = {static_cast<const std::uint8_t*>(bytes), size};
  tell(change);
}

// A change to the names in a folder, or to a folder's being on the disk.
void tell_named(FileChange::Kind kind, const std::string& path, const std::string& to = {}) {
  if (!observed()) return;
  FileChange change;
  change.kind = kind;
  change.path = path;
  change.to = to;
  tell(change);
}

// Writes all size bytes at offset (-1: at the file position), or as many as
// the write gate lets through; false when not all of them got there.
bool write_all(int fd, std::int64_t offset, const void* buffer, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const std::size_t allowed = allowed_by_gate(size);
  // A write at the file position moves that position, so the start is asked for beforehand, and
  // only when an observer will want it.
  const std::int64_t start = offset >= 0 ? offset : (observed() ? ::lseek(fd, 0, SEEK_CUR) : 0);
  std::size_t done = 0;
  bool failed = false;
  while (done < allowed) {
    const ssize_t put = offset >= 0 ? ::pwrite(fd, bytes + done, allowed - done,
                                               static_cast<off_t>(offset + static_cast<std::int64_t>(done)))
                                    : ::write(fd, bytes + done, allowed - done);
    if (put < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure too; going on would repeat it without end.
    if (put <= 0) {
      failed = true;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  // Telling the observer calls fstat and outside code, which may change errno; the caller needs
  // the value the write left. What got through is told even when the write failed half way.
  const int saved = errno;
  tell_written(fd, start, bytes, done);
  errno = saved;
  if (failed) return false;
  // A gate that holds bytes back looks like a full disk: with 600 of 1000 let through, 600 are
  // written and the call fails with ENOSPC.
  if (allowed < size) errno = ENOSPC;
  return allowed == size;
}

}  // namespace

// The swap waits for the mutex, so once this returns the former observer is no longer running in
// any thread.
void set_file_observer(FileObserver new_observer) {
  Observer& o = observer();
  const std::lock_guard lock(o.mutex);
  o.observer = std::move(new_observer);
}

namespace {

// Reads up to size bytes at position of the descriptor, through the read
// gate; the count read, or -1.
std::int64_t read_descriptor_at(int fd, std::int64_t position, void* buffer, std::size_t size) {
  // pread takes its place as an argument and leaves the descriptor's own position alone. A count
  // below size means the end of the file, or a gate that let nothing more through.
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    std::size_t ask = size - done;
    const std::int64_t at = position + static_cast<std::int64_t>(done);
    if (const ReadGate& gate = read_gate()) {
      const std::int64_t allowed = gate(at, ask);
      // The gate is asked anew for each piece. One that allows 100 bytes a call still fills 250,
      // in three rounds; zero ends the read like the end of the file, and a negative answer fails
      // it even after earlier pieces.
      if (allowed < 0) {
        errno = EIO;
        return -1;
      }
      ask = std::min(ask, static_cast<std::size_t>(allowed));
      if (ask == 0) break;
    }
    const ssize_t got = ::pread(fd, bytes + done, ask, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace

// The view: the file as extents, each the base file's bytes from a
// position, bytes held in memory, or zeros.
struct File::View {
  enum class Kind { base, bytes, zeros };
  struct Extent {
    std::int64_t length = 0;
    Kind kind = Kind::base;
    std::int64_t source = 0;  // base: position in the file; bytes: index into data
    // Shared, so that splitting an extent or handing out a piece copies a pointer and not the
    // bytes; const, because several extents may look into the same vector.
    std::shared_ptr<const std::vector<std::uint8_t>> data;
  };
  std::mutex mutex;
  std::map<std::int64_t, Extent> extents;  // by start, without gaps, covering [0, length)
  std::int64_t length = 0;
  // Checked under the mutex by whatever would change the view; nothing in this code sets it back
  // to false.
  bool frozen = false;
  bool changed = false;

  // Makes start a boundary between extents.
  void split(std::int64_t start) {
    // The start and the end of the view are boundaries already.
    if (start <= 0 || start >= length) return;
    // upper_bound gives the first extent behind start, so the one before it holds start. There is
    // one, since the extents cover everything from 0.
    auto it = extents.upper_bound(start);
    --it;
    if (it->first == start) return;
    Extent tail = it->second;
    // A base extent [0, 1000) split at 300 becomes [0, 300) from source 0 and [300, 1000) from
    // source 300. Zeros have no source to move.
    const std::int64_t cut = start - it->first;
    tail.length -= cut;
    if (tail.kind != Kind::zeros) tail.source += cut;
    it->second.length = cut;
    extents.emplace(start, std::move(tail));
  }

  void grow_to(std::int64_t new_length) {
    if (new_length <= length) return;
    // The extents end exactly at length, so that key is free, and the new extent keeps the map
    // without gaps.
    extents.emplace(length, Extent{new_length - length, Kind::zeros, 0, nullptr});
    length = new_length;
  }

  // Lays an extent over whatever the view holds at that place. Growing comes first, since split
  // does nothing beyond the end; after both splits the old extents in the range can be erased
  // whole. In a view of 200 bytes, 100 bytes put at 500 leave zeros in [200, 500) and the new
  // bytes in [500, 600).
  void put(std::int64_t at, Extent extent) {
    if (extent.length <= 0) return;
    const std::int64_t end = at + extent.length;
    grow_to(end);
    split(at);
    split(end);
    extents.erase(extents.lower_bound(at), extents.lower_bound(end));
    auto it = extents.emplace(at, std::move(extent)).first;
    // Joined to the extent before when it goes on where that one ends, so
    // that a move of many pieces stays a few extents.
    if (it != extents.begin()) {
      auto before = std::prev(it);
      Extent& b = before->second;
      const Extent& e = it->second;
      // Zeros join zeros, and base bytes join when their source runs on as well. Extents of bytes
      // stay apart, because separate writes keep their data in separate vectors.
      const bool joins = b.kind == e.kind && before->first + b.length == it->first &&
                         (e.kind == Kind::zeros || (e.kind == Kind::base && b.source + b.length == e.source));
      if (joins) {
        b.length += e.length;
        extents.erase(it);
      }
    }
    changed = true;
  }

  void cut_to(std::int64_t new_length) {
    if (new_length >= length) {
      grow_to(new_length);
    } else {
      // Without this split an extent reaching across the new end would stay whole and cover more
      // than length.
      split(new_length);
      extents.erase(extents.lower_bound(new_length), extents.end());
      length = new_length;
    }
    changed = true;
  }

  // The pieces of [at, at + size) that lie inside the view, each as an
  // extent of its own, with their starts.
  std::vector<std::pair<std::int64_t, Extent>> pieces(std::int64_t at, std::int64_t size) const {
    // The pieces are copies that hold their own reference to the data, so they stay usable after
    // the mutex is released and the view has changed.
    std::vector<std::pair<std::int64_t, Extent>> out;
    const std::int64_t end = std::min(length, at + size);
    // Past this test the view is not empty, which the step back from upper_bound below relies on.
    if (at >= end) return out;
    auto it = extents.upper_bound(at);
    --it;
    for (; it != extents.end() && it->first < end; ++it) {
      const std::int64_t from = std::max(at, it->first);
      const std::int64_t to = std::min(end, it->first + it->second.length);
      Extent piece = it->second;
      // For a read at 150 in an extent that starts at 100 with source 40, skip is 50 and the piece
      // begins at source 90.
      const std::int64_t skip = from - it->first;
      if (piece.kind != Kind::zeros) piece.source += skip;
      piece.length = to - from;
      out.emplace_back(from, std::move(piece));
    }
    return out;
  }
};

// Starts with the whole file as one base extent, or with none for an empty file. A File that has a
// view already keeps it, changes included.
void File::begin_view() {
  if (fd_ < 0 || view_) return;
  auto view = std::make_shared<View>();
  // Must come before view_ is set: length() would otherwise answer from the view and not from the
  // file.
  const std::int64_t base = length();
  if (base > 0) view->extents.emplace(0, View::Extent{base, View::Kind::base, 0, nullptr});
  view->length = std::max<std::int64_t>(base, 0);
  view_position_ = fd_ >= 0 ? ::lseek(fd_, 0, SEEK_CUR) : 0;
  if (view_position_ < 0) view_position_ = 0;
  view_ = std::move(view);
}

// From here on writes, truncation, allocation and copies into the view fail with EROFS, for every
// File that shares it; reading goes on.
void File::freeze_view() {
  if (!view_) return;
  const std::lock_guard lock(view_->mutex);
  view_->frozen = true;
}

bool File::view_changed() const {
  if (!view_) return false;
  const std::lock_guard lock(view_->mutex);
  return view_->changed;
}

// A changed view stays, since its changes exist nowhere else. Seeks and reads on the view moved
// only view_position_, so the descriptor is brought to that place before plain reads take over.
void File::end_view_if_unchanged() {
  if (view_ && !view_changed()) {
    if (fd_ >= 0) ::lseek(fd_, view_position_, SEEK_SET);
    view_.reset();
  }
}

// A second File on the same file, with a descriptor and a position of its own, that sees the
// changes made through the first.
File File::open_read_sharing_view(const std::string& path, const File& like) {
  File file = open_read(path);
  // The path may by now name another file, to which the base extents would not apply; such a file
  // is returned open but without the view.
  if (file.is_open() && like.view_ && file.identity() == like.identity()) {
    file.view_ = like.view_;
    file.view_position_ = 0;
  }
  return file;
}

// Fills buffer from the view and sets got to the bytes delivered, fewer than size at the view's
// end. False means that a read of the base file failed. The position is left to the caller.
bool File::view_read(std::int64_t position, void* buffer, std::size_t size, std::int64_t& got) {
  std::vector<std::pair<std::int64_t, View::Extent>> pieces;
  {
    // Held only while the pieces are copied out, so a slow disk read does not keep other users of
    // the view waiting.
    const std::lock_guard lock(view_->mutex);
    pieces = view_->pieces(position, static_cast<std::int64_t>(size));
  }
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  got = 0;
  for (const auto& [start, piece] : pieces) {
    std::uint8_t* into = bytes + (start - position);
    const auto n = static_cast<std::size_t>(piece.length);
    switch (piece.kind) {
      case View::Kind::zeros:
        std::memset(into, 0, n);
        break;
      case View::Kind::bytes:
        std::memcpy(into, piece.data->data() + piece.source, n);
        break;
      case View::Kind::base: {
        const std::int64_t read = read_descriptor_at(fd_, piece.source, into, n);
        if (read < 0) return false;
        if (read < piece.length) {  // the file shrank under the view
          // Counts the pieces before and the part of this one: for a read at 100 whose second
          // piece starts at 150 and yields 30 bytes, got is 80.
          got = start - position + read;
          return true;
        }
        break;
      }
    }
    got = start - position + piece.length;
  }
  return true;
}

namespace {

// Gives a refused change its errno and its result in one, so that callers can return it directly.
bool view_frozen_failure() {
  errno = EROFS;
  return false;
}

}  // namespace

File::~File() { close(); }

// The descriptor is swapped for -1, so that the destructor of the emptied File does not close it.
// unsent_ is atomic and cannot be moved, hence the exchange.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      open_error_(other.open_error_),
      unsent_(other.unsent_.exchange(0)),
      path_(std::move(other.path_)),
      view_(std::move(other.view_)),
      view_position_(other.view_position_) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, moving a File onto itself would close its descriptor first and then keep
  // nothing.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    open_error_ = other.open_error_;
    unsent_.store(other.unsent_.exchange(0));
    path_ = std::move(other.path_);
    view_ = std::move(other.view_);
    view_position_ = other.view_position_;
  }
  return *this;
}

// Takes errno as the reason when fd is negative, so callers must keep or set errno between the
// failing call and this one.
File File::opened(int fd, const std::string& path) {
  File file(fd, path);
  if (fd < 0) file.open_error_ = errno;
  return file;
}

// Opened without waiting (a FIFO would wait for a writer), then kept only
// when it is a regular file, and made to wait on reads and writes again.
File File::open_regular(const std::string& path, int access) {
  // O_NOCTTY keeps a terminal, opened before its kind is known, from becoming the program's
  // controlling terminal.
  const int fd = open_retrying(path, access | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return opened(fd, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = error;
    return opened(-1, path);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return opened(fd, path);
}

File File::open_read_write(const std::string& path) { return open_regular(path, O_RDWR); }

File File::open_read(const std::string& path) { return open_regular(path, O_RDONLY); }

// Takes whatever kind of file the path names, without the test for a regular file that
// open_regular makes.
File File::open_device_for_writing(const std::string& path) {
  // Without O_NONBLOCK a FIFO nobody reads would keep the open waiting; with
  // it the open fails at once (ENXIO) instead.
  const int fd = open_retrying(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return opened(fd, path);
}

File File::create_new(const std::string& path) {
  // O_EXCL makes a name that is already taken fail with EEXIST, a symbolic link included;
  // create_unnamed counts on that error to try another name.
  const int fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kCreateMode);
  tell_created(fd, path);
  return opened(fd, path);
}

File File::create_truncate(const std::string& path) {
  const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC, kCreateMode);
  tell_created(fd, path);
  // The open does not say whether the file was there before, so an observer hears both: created,
  // and then cut to nothing.
  if (fd >= 0 && observed()) {
    FileChange change;
    change.kind = FileChange::Kind::truncate;
    change.file = identity_of_descriptor(fd);
    tell(change);
  }
  return opened(fd, path);
}

namespace {
std::atomic<bool> unnamed_unavailable{false};
}  // namespace

void set_unnamed_files_unavailable(bool unavailable) { unnamed_unavailable.store(unavailable); }

// The copy shares its file position with the given descriptor, so reading through one moves the
// other. Closing either leaves the other open.
File File::duplicate(int descriptor) {
  const int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  return opened(fd, "/dev/fd/" + std::to_string(descriptor));
}

File File::create_unnamed(const std::string& folder) {
  // With the switch set, errno is given the value of a file system without unnamed files, so the
  // fallback below runs just as it would there.
  const int fd =
      unnamed_unavailable.load() ? (errno = EOPNOTSUPP, -1) : open_retrying(folder, O_TMPFILE | O_RDWR, 0600);
  if (fd >= 0) {
    if (observed()) {
      FileChange change;
      change.kind = FileChange::Kind::create_unnamed;
      change.file = identity_of_descriptor(fd);
      change.path = folder;
      tell(change);
    }
    return opened(fd, folder);
  }
  // A file system without such files says EOPNOTSUPP; a kernel that does
  // not know the flag takes it for a request to open the folder (EISDIR).
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
    return opened(-1, folder);
  }
  // One generator for each thread, so that drawing names needs no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "/.sbx-spill.";
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    File file = create_new(name);
    if (file.is_open()) {
      // An open file outlives its name: the bytes stay until the last descriptor closes, much as
      // with O_TMPFILE.
      remove_file(name);
      return file;
    }
    // Only a name already taken is worth another draw; a full disk or a missing right would fail
    // again.
    if (file.open_error() != EEXIST) return file;
  }
  errno = EEXIST;
  return opened(-1, folder);
}

FileIdentity File::identity() const { return identity_of_descriptor(fd_); }

// Tells files whose bytes live in memory, where spilling to them frees none; false also when the
// system gives no answer.
bool File::on_memory_file_system() const {
  struct statfs seen {};
  if (fd_ < 0 || ::fstatfs(fd_, &seen) != 0) return false;
  return seen.f_type == TMPFS_MAGIC || seen.f_type == RAMFS_MAGIC;
}

// Describes the file on disk, also under a view, whose changes do not show here. Times are single
// counts of nanoseconds: 2 s and 5 ns become 2'000'000'005.
FileState File::state() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return {};
  constexpr std::int64_t kNanoseconds = 1'000'000'000;
  return {{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
          info.st_size,
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNanoseconds + info.st_mtim.tv_nsec,
          static_cast<std::int64_t>(info.st_ctim.tv_sec) * kNanoseconds + info.st_ctim.tv_nsec};
}

// On a view just the number is kept, and a place past the end is accepted; a write there fills the
// gap with zeros. The descriptor does not move.
bool File::seek(std::int64_t position) {
  if (view_ && fd_ >= 0 && position >= 0) {
    view_position_ = position;
    return true;
  }
  return fd_ >= 0 && position >= 0 && ::lseek(fd_, position, SEEK_SET) == position;
}

// Goes forward only; a negative distance is refused with or without a view.
bool File::seek_by(std::int64_t distance) {
  if (view_ && fd_ >= 0 && distance >= 0) {
    view_position_ += distance;
    return true;
  }
  return fd_ >= 0 && distance >= 0 && ::lseek(fd_, distance, SEEK_CUR) >= 0;
}

bool File::seek_to_end() {
  if (view_ && fd_ >= 0) {
    view_position_ = length();
    return true;
  }
  return fd_ >= 0 && ::lseek(fd_, 0, SEEK_END) >= 0;
}

std::int64_t File::position() const {
  if (fd_ < 0) return -1;
  if (view_) return view_position_;
  return ::lseek(fd_, 0, SEEK_CUR);
}

std::int64_t File::length() const {
  if (fd_ >= 0 && view_) {
    // This takes the view's mutex, so code that already holds it must read view_->length instead
    // of calling length().
    const std::lock_guard lock(view_->mutex);
    return view_->length;
  }
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return -1;
  return info.st_size;
}

// May deliver fewer bytes than asked before the end of the file; callers that need them all use
// read_fully.
std::int64_t File::read(void* buffer, std::size_t size) {
  if (fd_ < 0) return -1;
  if (view_) {
    std::int64_t got = 0;
    if (!view_read(view_position_, buffer, size, got)) return -1;
    view_position_ += got;
    return got;
  }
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

// A short count means that the end was reached. After -1 the position may still have moved past
// pieces that were read before the failure.
std::int64_t File::read_fully(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t got = read(bytes + done, size - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

// Leaves the position where it was, with a view and without.
std::int64_t File::read_fully_at(std::int64_t position, void* buffer, std::size_t size) {
  if (fd_ < 0 || position < 0) return -1;
  if (view_) {
    std::int64_t got = 0;
    return view_read(position, buffer, size, got) ? got : -1;
  }
  return read_descriptor_at(fd_, position, buffer, size);
}

bool File::write(const void* buffer, std::size_t size) {
  if (fd_ >= 0 && view_) {
    // The position moves only once the bytes are in the view, so a refused write leaves it in
    // place.
    if (!write_at(view_position_, buffer, size)) return false;
    view_position_ += static_cast<std::int64_t>(size);
    return true;
  }
  if (fd_ < 0 || !write_all(fd_, -1, buffer, size)) return false;
  start_writeback(size);
  return true;
}

bool File::write_at(std::int64_t position, const void* buffer, std::size_t size) {
  if (fd_ >= 0 && view_ && position >= 0) {
    const std::lock_guard lock(view_->mutex);
    if (view_->frozen) return view_frozen_failure();
    if (size == 0) return true;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // The bytes are copied, so the caller may reuse its buffer at once; what is written to a view
    // is held in memory for as long as an extent refers to it. Neither the write gate nor the
    // observer sees such a write.
    auto data = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + size);
    view_->put(position,
               View::Extent{static_cast<std::int64_t>(size), View::Kind::bytes, 0, std::move(data)});
    return true;
  }
  if (fd_ < 0 || position < 0 || !write_all(fd_, position, buffer, size)) return false;
  start_writeback(size);
  return true;
}

void File::start_writeback(std::size_t written) {
  // Every file written at length is synced in the end. Handing the kernel
  // what has been written so far, every few megabytes, lets the disk take it
  // while the program makes the rest, so that the closing sync has little
  // left to wait for. Only a hint: nothing is on stable storage until a sync
  // says so, and a failure here changes nothing. Every 2 MB rather than 8:
  // a long extract onto this machine's disk, whose closing sync is much of
  // its time, measured 2-10 % faster so (bench/RESULTS.md).
  static constexpr std::int64_t kWritebackStep = std::int64_t{2} << 20;
  const auto size = static_cast<std::int64_t>(written);
  // fetch_add returns the count from before, hence the second addition: 1.5 MB already counted and
  // 0.5 MB now make the 2 MB of the step.
  if (unsent_.fetch_add(size) + size < kWritebackStep) return;
  // Counting starts again, as the call below covers the whole file: offset 0 and length 0 mean
  // from the start to the end.
  unsent_.store(0);
  ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool File::truncate(std::int64_t length) {
  if (fd_ < 0 || length < 0) return false;
  if (view_) {
    const std::lock_guard lock(view_->mutex);
    if (view_->frozen) return view_frozen_failure();
    // An equal length must not mark the view as changed, or end_view_if_unchanged could no longer
    // end it.
    if (length != view_->length) view_->cut_to(length);
    return true;
  }
  // Truncation writes no bytes, so the gate is asked for a single one; a gate that lets nothing
  // through makes the call fail.
  if (allowed_by_gate(1) < 1) {
    errno = EIO;
    return false;
  }
  int result;
  do {
    result = ::ftruncate(fd_, length);
  } while (result != 0 && errno == EINTR);
  if (result == 0 && observed()) {
    FileChange change;
    change.kind = FileChange::Kind::truncate;
    change.file = identity();
    change.length = length;
    tell(change);
  }
  return result == 0;
}

bool File::copy_range(std::int64_t from, std::int64_t to, std::int64_t length) {
  return copy_from(*this, from, to, length);
}

// Takes one of three ways: within one shared view extents are rearranged, between plain files the
// kernel copies, and otherwise the bytes go through a buffer. Neither File's position is used or
// moved.
bool File::copy_from(File& source, std::int64_t from, std::int64_t to, std::int64_t length) {
  if (fd_ < 0 || source.fd_ < 0 || from < 0 || to < 0 || length < 0) return false;
  if (view_ && source.view_ == view_) {
    // Within one view: only where the bytes come from is kept.
    const std::lock_guard lock(view_->mutex);
    if (view_->frozen) return view_frozen_failure();
    // Taken out before anything is put, so overlapping ranges come out as if the whole source had
    // been read first.
    auto pieces = view_->pieces(from, length);
    std::int64_t covered = 0;
    for (const auto& piece : pieces) covered += piece.second.length;
    // A source range that runs past the view's end is refused before the view is touched.
    if (covered != length) {
      errno = EIO;
      return false;
    }
    // Each piece keeps its distance from the start: in a copy from 100 to 500 the piece at 150
    // lands at 550.
    for (auto& [start, piece] : pieces) view_->put(to + (start - from), std::move(piece));
    return true;
  }
  // Carried from the kernel's loop into the buffered one, which goes on after what is already
  // copied.
  std::int64_t done = 0;
  // The kernel copies without the bytes passing through the program; where
  // a test seam watches, or the file system cannot, they do.
  if (!observed() && !write_gate() && !read_gate() && !view_ && !source.view_) {
    while (done < length) {
      auto in = static_cast<off_t>(from + done);
      auto out = static_cast<off_t>(to + done);
      const ssize_t copied =
          ::copy_file_range(source.fd_, &in, fd_, &out, static_cast<std::size_t>(length - done), 0);
      if (copied < 0 && errno == EINTR) continue;
      if (copied <= 0) break;
      done += copied;
      start_writeback(static_cast<std::size_t>(copied));
    }
    if (done == length) return true;
    // These four errors say that the copy cannot be made in this way, not that the disk failed, so
    // the loop below tries with a buffer; other errors end the copy.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  }
  constexpr std::int64_t kPiece = std::int64_t{1} << 20;
  // Left uninitialised, since each piece is read in full before any of it is written.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kPiece));
  while (done < length) {
    const std::int64_t n = std::min(kPiece, length - done);
    if (source.read_fully_at(from + done, buffer.get(), static_cast<std::size_t>(n)) != n) {
      if (errno == 0) errno = EIO;
      return false;
    }
    if (!write_at(to + done, buffer.get(), static_cast<std::size_t>(n))) return false;
    done += n;
  }
  return true;
}

bool File::allocate(std::int64_t offset, std::int64_t length) {
  if (fd_ < 0 || offset < 0 || length <= 0) return false;
  if (view_) {
    const std::lock_guard lock(view_->mutex);
    if (view_->frozen) return view_frozen_failure();
    // A view gains only zeros up to the new end; no disk space is set aside for it, and a range
    // inside the view changes nothing.
    if (offset + length > view_->length) view_->cut_to(offset + length);
    return true;
  }
  if (allowed_by_gate(1) < 1) {
    errno = ENOSPC;
    return false;
  }
  const std::int64_t before = this->length();
  // posix_fallocate returns its error and does not set errno, so it is stored by hand below.
  const int result = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
  if (result != 0) {
    errno = result;
    return false;
  }
  // Only growth is told, as a change of length: in a file of 1000 bytes, 300 from 500 end at 800
  // and pass unmentioned, while 800 from 500 are told as 1300.
  if (observed() && offset + length > before) {
    FileChange change;
    change.kind = FileChange::Kind::truncate;
    change.file = identity();
    change.length = offset + length;
    tell(change);
  }
  return true;
}

// Does not wait: false when another holder is in the way. Such a lock belongs to the open file and
// not to the process, so two Files opened separately in one program exclude each other, and
// closing one does not drop the other's lock.
bool File::try_lock(Lock kind) {
  if (fd_ < 0) return false;
  // Zeroed because F_OFD_SETLK requires l_pid to be 0.
  struct flock lock {};
  lock.l_type = kind == Lock::exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file, as far as it ever grows
  int result;
  do {
    result = ::fcntl(fd_, F_OFD_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool File::sync() { return synced(false); }

bool File::sync_all() { return synced(true); }

bool File::synced(bool everything) {
  if (fd_ < 0) return false;
  // Changes to a view are in memory, so there is nothing to bring to the disk; true does not mean
  // that they are stored.
  if (view_) return true;
  int result;
  do {
    // fdatasync leaves out what is not needed to read the bytes back, such as the time of change;
    // fsync stores that too.
    result = everything ? ::fsync(fd_) : ::fdatasync(fd_);
  } while (result != 0 && errno == EINTR);
  if (result == 0 && observed()) {
    FileChange change;
    change.kind = FileChange::Kind::sync;
    change.file = identity();
    tell(change);
  }
  return result == 0;
}

// Lets go of the view as well; its changes are not written to the file and vanish with the last
// File that shares it. May be called again, as fd_ is -1 afterwards.
void File::close() {
  view_.reset();
  view_position_ = 0;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileExists file_exists(const std::string& path) {
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link that leads nowhere still counts as there.
  if (::lstat(path.c_str(), &info) == 0) return FileExists::yes;
  // Any other error, such as a folder that may not be searched, leaves the question open, so that
  // a caller does not take the name for free.
  return errno == ENOENT ? FileExists::no : FileExists::unknown;
}

bool remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return false;
  tell_named(FileChange::Kind::remove, path);
  return true;
}

bool rename_file(const std::string& from, const std::string& to) {
  // A file already named to is replaced in one step, so other programs see the old one or the new
  // one there.
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  tell_named(FileChange::Kind::rename, from, to);
  return true;
}

bool link_file(const std::string& existing, const std::string& to) {
  // Unlike a rename, this fails with EEXIST when to is taken and so never replaces a file.
  if (::link(existing.c_str(), to.c_str()) != 0) return false;
  tell_named(FileChange::Kind::link, existing, to);
  return true;
}

// "a.wav" gives ".", "/a.wav" gives "/" and "/x/a.wav" gives "/x".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file's own sync does not cover its name: after creating, renaming or removing, the folder must
// be synced for the change to last through a power cut.
bool sync_folder_of(const std::string& path) {
  const std::string folder = folder_of(path);
  const int fd = open_retrying(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  ::close(fd);
  // Some file systems cannot sync a folder and say so; their names are then
  // as safe as they will get.
  if (result != 0 && errno != EINVAL && errno != EROFS) return false;
  tell_named(FileChange::Kind::sync_folder, folder);
  return true;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// The descriptor keeps meaning the same folder even if that is renamed later; path_ stays as given
// and serves to build paths for messages and the observer.
Folder Folder::open(const std::string& path) {
  Folder folder;
  folder.fd_ = open_retrying(path, O_RDONLY | O_DIRECTORY);
  folder.path_ = path;
  return folder;
}

std::string Folder::path_of(const std::string& name) const {
  // The root already ends in a slash, which would otherwise be doubled.
  return path_ == "/" ? "/" + name : path_ + "/" + name;
}

bool Folder::look_up(const std::string& name, struct ::stat& info) const {
  return ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> Folder::names() const {
  std::vector<std::string> names;
  // A fresh descriptor and not a duplicate, which would share its reading place with fd_. Once
  // fdopendir succeeds, closedir closes it; before that it has to be closed by hand.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be listed gives the same empty list as one with nothing in it. The names
  // come in the folder's own order, unsorted.
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

File Folder::open_read(const std::string& name) const {
  int fd;
  do {
    // O_NOFOLLOW refuses a symbolic link as the name, which File::open_read would follow.
    fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  struct stat info {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    fd = -1;
  }
  return File::opened(fd, path_of(name));
}

// Has no fallback to a named file, unlike File::create_unnamed: lack of support comes back as the
// one error EOPNOTSUPP, for the caller to act on.
File Folder::create_unnamed() const {
  int fd = -1;
  if (unnamed_unavailable.load()) {
    errno = EOPNOTSUPP;
  } else {
    do {
      // Opened without O_EXCL, which would forbid giving the file a name later through link, and
      // with the usual mode, which it then keeps under that name.
      fd = ::openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kCreateMode);
    } while (fd < 0 && errno == EINTR);
    // A kernel that does not know the flag takes it for a request to open
    // the folder.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL || errno == ENOSYS)) errno = EOPNOTSUPP;
  }
  if (fd >= 0 && observed()) {
    FileChange change;
    change.kind = FileChange::Kind::create_unnamed;
    change.file = identity_of_descriptor(fd);
    change.path = path_;
    tell(change);
  }
  return File::opened(fd, path_);
}

File Folder::create_new(const std::string& name) const {
  int fd;
  do {
    fd = ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCreateMode);
  } while (fd < 0 && errno == EINTR);
  tell_created(fd, path_of(name));
  return File::opened(fd, path_of(name));
}

// Gives an open file a name in this folder, also one made by create_unnamed. A name already taken
// makes it fail.
bool Folder::link(const File& file, const std::string& name) const {
  // Through the descriptor's entry in /proc, which any user may follow;
  // where /proc is not there, by the descriptor itself, which some kernels
  // allow only to the privileged.
  const std::string proc = "/proc/self/fd/" + std::to_string(file.descriptor());
  int result = ::linkat(AT_FDCWD, proc.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW);
  // ENOENT can also mean that this folder is gone, so /proc is looked for before the second way is
  // tried.
  if (result != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    result = ::linkat(file.descriptor(), "", fd_, name.c_str(), AT_EMPTY_PATH);
  }
  if (result != 0) return false;
  if (observed()) {
    FileChange change;
    change.kind = FileChange::Kind::link;
    // An unnamed file has no path to tell, so the observer gets its identity instead.
    change.file = file.identity();
    change.to = path_of(name);
    tell(change);
  }
  return true;
}

bool Folder::link(const std::string& existing, const std::string& to) const {
  if (::linkat(fd_, existing.c_str(), fd_, to.c_str(), 0) != 0) return false;
  tell_named(FileChange::Kind::link, path_of(existing), path_of(to));
  return true;
}

bool Folder::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return false;
  tell_named(FileChange::Kind::rename, path_of(from), path_of(to));
  return true;
}

bool Folder::remove(const std::string& name) const {
  // With flags of 0 a folder is not removed; that would take AT_REMOVEDIR.
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return false;
  tell_named(FileChange::Kind::remove, path_of(name));
  return true;
}

bool Folder::sync() const {
  int result;
  do {
    result = ::fsync(fd_);
  } while (result != 0 && errno == EINTR);
  // Some file systems cannot sync a folder and say so; their names are then
  // as safe as they will get.
  if (result != 0 && errno != EINVAL && errno != EROFS) return false;
  tell_named(FileChange::Kind::sync_folder, path_);
  return true;
}

std::int64_t Folder::free_bytes() const {
  struct statvfs info {};
  if (fd_ < 0 || ::fstatvfs(fd_, &info) != 0) return -1;
  // f_bavail leaves out the blocks kept back for the superuser and counts in units of f_frsize:
  // 1'000'000 units of 4096 give 4'096'000'000 bytes.
  const auto free = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
  constexpr auto kMax = static_cast<unsigned long long>(INT64_MAX);
  return static_cast<std::int64_t>(free > kMax ? kMax : free);
}

// stat follows symbolic links, so this is the identity a File opened through the same path
// reports. On failure the argument is left as it was.
bool identity_of(const std::string& path, FileIdentity& identity) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

// No limit, an unreadable one and one too large for the type all give INT64_MAX, so a caller can
// compare sizes without a special case.
std::int64_t file_size_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(INT64_MAX)) {
    return INT64_MAX;
  }
  return static_cast<std::int64_t>(limit.rlim_cur);
}

std::int64_t volume_free_bytes(const std::string& path) {
  // The file may not exist yet: ask about the folder that will hold it.
  const std::string folder = folder_of(path);
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return -1;
  const auto free = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
  constexpr auto kMax = static_cast<unsigned long long>(INT64_MAX);
  return static_cast<std::int64_t>(free > kMax ? kMax : free);
}

}  // namespace sbx
