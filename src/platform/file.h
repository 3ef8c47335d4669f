// A small owning wrapper over a POSIX file descriptor with exactly the
// operations the library engine needs. Failures come back as results.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sbx {

// Which file a descriptor or a path leads to, whatever name reached it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What tells one state of a file's contents from a later one: which file it
// is, its length, and when its data and its facts last changed, to the
// nanosecond the file system keeps. A write, a truncation or a change of
// the file's facts after it was taken shows as a different state (within
// the file system's clock: two writes in one tick of it may look alike,
// unless the length tells them apart).
struct FileState {
  FileIdentity identity;
  std::int64_t length = -1;
  std::int64_t modified_ns = 0;  // data last changed
  std::int64_t changed_ns = 0;   // data or facts (permissions, links) last changed
  friend bool operator==(const FileState&, const FileState&) = default;
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing regular file for reading and writing. Anything else
  // (a folder, a FIFO, a device) is refused without waiting on it.
  static File open_read_write(const std::string& path);
  // Opens an existing regular file for reading only, refusing the same.
  static File open_read(const std::string& path);
  // Opens an existing file that is not a regular file (a device, a FIFO
  // with a reader) for writing, without waiting for a reader.
  static File open_device_for_writing(const std::string& path);
  // Creates a file for reading and writing; fails when the name exists,
  // also as a symbolic link (which is never followed).
  static File create_new(const std::string& path);
  // Creates a file for writing, cutting an existing one to length 0.
  static File create_truncate(const std::string& path);
  // Creates a file for reading and writing in folder that no name leads to:
  // nobody else can open it, and it is gone once closed, also when the
  // process is killed or the power fails. Where the file system cannot make
  // such a file, it is made under a free name that is removed at once.
  static File create_unnamed(const std::string& folder);
  // A second descriptor of one this process has open (standard output),
  // written from where that one stands.
  static File duplicate(int descriptor);

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] int descriptor() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // errno of the last failed open, for callers that tell causes apart. A
  // file refused because it is not a regular file gives EINVAL, a folder
  // EISDIR.
  [[nodiscard]] int open_error() const { return open_error_; }
  [[nodiscard]] FileIdentity identity() const;
  // The open file's state now; length -1 when it cannot be asked.
  [[nodiscard]] FileState state() const;
  // The file lives in memory (tmpfs, ramfs): its writes are copies into
  // pages, with no disk behind them. False when it cannot be asked.
  [[nodiscard]] bool on_memory_file_system() const;

  // A view in memory. Once begun, the file reads as the descriptor's bytes
  // with every later write_at, write, copy_range, copy_from, truncate and
  // allocate laid over them in memory only: nothing reaches the disk, the
  // write gate is not asked and the file observer is not told; sync does
  // nothing and succeeds. The view has a position of its own. Copies within
  // the view keep only where the bytes come from, never the bytes, so that
  // a view may move nearly the whole file. Used to see a library as the
  // next read-write open will leave it without writing to it.
  void begin_view();
  // No later change is taken: writes fail with EROFS. Other opens may then
  // share the view (open_read_sharing_view).
  void freeze_view();
  [[nodiscard]] bool has_view() const { return view_ != nullptr; }
  // Something was written to the view since it began.
  [[nodiscard]] bool view_changed() const;
  // Ends a view that holds no change: the file reads the disk again.
  void end_view_if_unchanged();
  // Opens path for reading as open_read does; when it leads to the same
  // file as like and like has a view, the new open reads through the same
  // view (frozen by now). Callers still compare identities.
  static File open_read_sharing_view(const std::string& path, const File& like);

  bool seek(std::int64_t position);
  // Moves the position on by distance bytes, past the end too: what a
  // later write leaves between reads as zeros.
  bool seek_by(std::int64_t distance);
  bool seek_to_end();
  [[nodiscard]] std::int64_t position() const;  // -1 on failure
  [[nodiscard]] std::int64_t length() const;    // -1 on failure

  // Reads up to size bytes; returns the count read (0 at the end) or -1.
  std::int64_t read(void* buffer, std::size_t size);
  // Reads exactly size bytes unless the file ends first; returns the count,
  // short only at the end of the file, or -1 when a read fails, also after
  // some bytes came in.
  std::int64_t read_fully(void* buffer, std::size_t size);
  // The same at a position, without moving the file position.
  std::int64_t read_fully_at(std::int64_t position, void* buffer, std::size_t size);
  // Writes all size bytes; returns false on any failed or short write.
  bool write(const void* buffer, std::size_t size);
  // The same at a position, without moving the file position. write_at,
  // copy_from and sync may run on several threads at once, for stretches of
  // the file that do not overlap.
  bool write_at(std::int64_t position, const void* buffer, std::size_t size);
  // Copies length bytes at position from to position to of this file (the
  // two stretches must not overlap), in the kernel where it can; the test
  // seams see it as the reads and writes it stands for.
  bool copy_range(std::int64_t from, std::int64_t to, std::int64_t length);
  // The same from the file source into this one.
  bool copy_from(File& source, std::int64_t from, std::int64_t to, std::int64_t length);
  bool truncate(std::int64_t length);
  // Makes room on the disk for [offset, offset + length), growing the file
  // with zeros where it is shorter; false when the disk has no room.
  bool allocate(std::int64_t offset, std::int64_t length);
  // Takes an advisory lock on the whole file without waiting, or changes
  // the one this open file holds to the other kind; false when another open
  // of the file holds a lock in the way. A change of kind is atomic: it
  // either happens or leaves the lock as it was, so nobody can slip in
  // between. (Locks of the open file description: the process's other opens
  // of the file do not share them, and closing the file lets go.)
  enum class Lock { shared, exclusive };
  bool try_lock(Lock kind = Lock::exclusive);
  // Puts everything written so far on stable storage (the data, and of the
  // file's own facts what it takes to read it back: its length).
  bool sync();
  // The same, and every other fact of the file too (its permission bits).
  bool sync_all();
  void close();

 private:
  friend class Folder;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static File opened(int fd, const std::string& path);
  static File open_regular(const std::string& path, int access);
  bool synced(bool everything);
  void start_writeback(std::size_t written);

  struct View;
  bool view_read(std::int64_t position, void* buffer, std::size_t size, std::int64_t& got);

  int fd_ = -1;
  int open_error_ = 0;
  std::atomic<std::int64_t> unsent_{0};  // bytes written since the kernel was last asked to write back
  std::string path_;
  std::shared_ptr<View> view_;
  std::int64_t view_position_ = 0;
};

// A folder held open: names are made, replaced and removed in this folder,
// whatever becomes of the path that led to it, and a name in it is never
// followed as a symbolic link.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  static Folder open(const std::string& path);
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string path_of(const std::string& name) const;

  // What the name is, the name itself and not where a link leads; false
  // (errno) when there is nothing under it.
  bool look_up(const std::string& name, struct ::stat& info) const;
  // The names in the folder, "." and ".." left out.
  [[nodiscard]] std::vector<std::string> names() const;
  // Opens the regular file under name for reading; never follows a link.
  [[nodiscard]] File open_read(const std::string& name) const;
  // Creates a file for reading and writing that no name leads to yet; on a
  // file system that cannot make one, fails with EOPNOTSUPP.
  [[nodiscard]] File create_unnamed() const;
  // Creates a file under a name that must be free (a link there is no
  // free name, and is never followed).
  [[nodiscard]] File create_new(const std::string& name) const;
  // Gives the file, made by create_unnamed, the name; fails (EEXIST) when
  // the name is taken.
  bool link(const File& file, const std::string& name) const;
  // Gives the file under existing the name to as well; fails when taken.
  bool link(const std::string& existing, const std::string& to) const;
  // Renames from to to, replacing whatever to is (a link itself, never
  // where it leads), unless it is a folder.
  bool rename(const std::string& from, const std::string& to) const;
  bool remove(const std::string& name) const;
  // Puts the folder's names on stable storage.
  bool sync() const;
  // Free bytes for an unprivileged user on the folder's volume, or -1.
  [[nodiscard]] std::int64_t free_bytes() const;

 private:
  int fd_ = -1;
  std::string path_;
};

// Test seam, false in the program: when true, the file layer acts as on a
// file system that cannot make files without a name, so that the way taken
// there can be tested.
void set_unnamed_files_unavailable(bool unavailable);

// Test seam, empty in the program: consulted before every write and
// truncation with the bytes asked for (a truncation asks for 1), it returns
// how many may reach the file. Fewer makes the call fail there, as on a full
// disk. Tests use it to fail or interrupt an operation at any write. It is
// called from every thread that writes, several at once where write_at runs
// on several (the decoder's threads writing a new file).
using WriteGate = std::function<std::size_t(std::size_t size)>;
void set_write_gate(WriteGate gate);

// Test seam, empty in the program: consulted before every read with the
// file's position and the bytes asked for, it returns how many may be read,
// or -1 to fail the read as a broken disk would.
using ReadGate = std::function<std::int64_t(std::int64_t position, std::size_t size)>;
void set_read_gate(ReadGate gate);

// One change that the file layer makes to what is on the disk, as the test
// seam below sees it, after the change has been made.
struct FileChange {
  enum class Kind {
    create,          // path made, file its identity
    create_unnamed,  // file made in the folder path, with no name that leads to it
    write,           // bytes written to file at offset
    truncate,        // file cut (or grown) to length
    sync,            // file's data on stable storage
    rename,          // path renamed to, replacing what was there
    link,            // a second name, to, made for the file at path (path empty: for file, made unnamed)
    remove,          // path removed
    sync_folder,     // the names in folder on stable storage
  };
  Kind kind = Kind::write;
  FileIdentity file;
  std::string path;
  std::string to;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::span<const std::uint8_t> bytes;
};

// Test seam, empty in the program: told of every change that succeeded,
// from whichever thread made it, one at a time. Tests record a command's
// changes with it and replay them to build what a power cut could leave.
using FileObserver = std::function<void(const FileChange& change)>;
void set_file_observer(FileObserver observer);

enum class FileExists { yes, no, unknown };

// Tells a missing file from one that exists and from other failures.
FileExists file_exists(const std::string& path);
bool remove_file(const std::string& path);
// Renames from to to, replacing a file at to.
bool rename_file(const std::string& from, const std::string& to);
// Gives the file at existing the name to as well; fails when to exists.
bool link_file(const std::string& existing, const std::string& to);
// Puts the names in the folder that holds path on stable storage, so that a
// file created, renamed or removed there stays so after a power cut.
bool sync_folder_of(const std::string& path);
// The folder that holds path: "." for a bare name.
std::string folder_of(const std::string& path);
// The identity of the file that path leads to (following symbolic links);
// false when there is none.
bool identity_of(const std::string& path, FileIdentity& identity);

// The largest file this process may write (ulimit -f), or INT64_MAX.
std::int64_t file_size_limit();

// Free bytes, for an unprivileged user, on the volume that holds (or will
// hold) the file at path; -1 when the volume cannot be queried.
std::int64_t volume_free_bytes(const std::string& path);

}  // namespace sbx
