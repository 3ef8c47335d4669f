// A file written as a whole under a name: whoever looks at the name, also
// after a power cut, finds the file that was there before (or none) or the
// whole new one, never part of either. The bytes go to a new file beside it,
// which takes the name only once it is complete and on the disk (renamed
// over the old file, or, for a name that must be new, linked to it, which
// fails when the name has been taken meanwhile); a file that is there
// already is never cut short first. An output that is not a regular file (a
// device, a FIFO someone reads) is written directly, and never removed.
#pragma once

#include <string>

#include "platform/file.h"

namespace sbx {

class OutputFile {
 public:
  enum class Mode {
    replace,     // an existing file under the name is replaced when the new one is whole
    create_new,  // the name must be free, and still be when the file is whole
  };
  enum class Failure {
    none,
    name_taken,   // create_new, and the name exists
    not_regular,  // a folder, or a symbolic link that leads nowhere
    same_file,    // the name leads to the file that must not be written (the library)
    cannot_create,
  };

  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares the output under path. protect, when given, is a file the
  // output must never be, whatever name or link leads to it.
  static OutputFile open(const std::string& path, Mode mode, const FileIdentity* protect = nullptr);

  [[nodiscard]] bool is_open() const { return file_.is_open(); }
  [[nodiscard]] Failure failure() const { return failure_; }
  [[nodiscard]] int error() const { return error_; }
  // The name asked for.
  [[nodiscard]] const std::string& path() const { return path_; }
  File& file() { return file_; }
  // True for a new regular file that this output made and writes from its
  // start: every byte not written reads as zero.
  [[nodiscard]] bool is_new_file() const { return created_ && !direct_; }

  // Puts the whole file on the disk under its name. False when that fails
  // (error() EEXIST: create_new, and the name was taken meanwhile); the
  // output is then abandoned.
  bool commit();
  // Removes what was made for the output, and nothing else.
  void abandon();

 private:
  File file_;
  std::string path_;       // the name asked for
  std::string target_;     // where a replacing file goes (path_, or where its symbolic link leads)
  std::string temporary_;  // the new file beside target_, while it is written
  bool direct_ = false;    // written under its name: not a regular file
  bool new_name_ = false;  // create_new: the new file is linked to the name
  bool created_ = false;   // a file this run made, under temporary_
  int mode_ = -1;          // permission bits to keep, of the file replaced
  Failure failure_ = Failure::none;
  int error_ = 0;
};

}  // namespace sbx
