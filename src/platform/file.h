// A small owning wrapper over a POSIX file descriptor with exactly the
// operations the library engine needs. Failures come back as results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sbx {

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading and writing.
  static File open_read_write(const std::string& path);
  // Opens an existing file for reading only.
  static File open_read(const std::string& path);
  // Creates a file for reading and writing; fails when the name exists.
  static File create_new(const std::string& path);
  // Creates a file for writing, cutting an existing one to length 0.
  static File create_truncate(const std::string& path);

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] int descriptor() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  // errno of the last failed open, for callers that tell causes apart.
  [[nodiscard]] int open_error() const { return open_error_; }

  bool seek(std::int64_t position);
  bool seek_to_end();
  [[nodiscard]] std::int64_t position() const;  // -1 on failure
  [[nodiscard]] std::int64_t length() const;    // -1 on failure

  // Reads up to size bytes; returns the count read (0 at the end) or -1.
  std::int64_t read(void* buffer, std::size_t size);
  // Reads exactly size bytes unless the file ends first; returns the count.
  std::int64_t read_fully(void* buffer, std::size_t size);
  // Writes all size bytes; returns false on any failed or short write.
  bool write(const void* buffer, std::size_t size);
  bool truncate(std::int64_t length);
  // Takes an exclusive advisory lock without waiting; false if held elsewhere.
  bool try_lock();
  bool sync();
  void close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static File opened(int fd, const std::string& path);

  int fd_ = -1;
  int open_error_ = 0;
  std::string path_;
};

// Test seam, empty in the program: consulted before every write and
// truncation with the bytes asked for (a truncation asks for 1), it returns
// how many may reach the file. Fewer makes the call fail there, as on a full
// disk. Tests use it to fail or interrupt an operation at any write.
using WriteGate = std::function<std::size_t(std::size_t size)>;
void set_write_gate(WriteGate gate);

// Test seam, empty in the program: consulted before every read with the
// file's position and the bytes asked for, it returns how many may be read,
// or -1 to fail the read as a broken disk would.
using ReadGate = std::function<std::int64_t(std::int64_t position, std::size_t size)>;
void set_read_gate(ReadGate gate);

enum class FileExists { yes, no, unknown };

// Tells a missing file from one that exists and from other failures.
FileExists file_exists(const std::string& path);
bool remove_file(const std::string& path);

// Free bytes, for an unprivileged user, on the volume that holds (or will
// hold) the file at path; -1 when the volume cannot be queried.
std::int64_t volume_free_bytes(const std::string& path);

}  // namespace sbx
