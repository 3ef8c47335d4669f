// A file written as a whole under a name: whoever looks at the name, also
// after a power cut, finds the file that was there before (or none) or the
// whole new one, never part of either. The bytes go to a new file in the
// same folder that no name leads to, which gets the name only once it is
// complete and on the disk: linked to it where the name is free (which
// fails when the name has been taken meanwhile), or linked to a temporary
// name and renamed over the old file. A file that is there already is never
// cut short first.
//
// On a file system that cannot make a file without a name, the new file is
// written under a temporary name beside the target, ".NAME.partial-XXXXXX";
// a kill or a power cut can leave it behind, and the next output of the
// same name removes every such file whose bytes it has just written itself
// (all that is there is a beginning of its own file).
//
// An output that is not a regular file (a device, a FIFO someone reads, a
// terminal) is written directly, and never removed; so is standard output
// when it is named ("-", or any name of the file it is open on), written
// from where it stands: that file is the user's, opened by the shell.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace sbx {

class OutputFile {
 public:
  enum class Mode {
    // A name the user gave: a symbolic link there is followed, and the file
    // it leads to replaced when the new one is whole.
    replace,
    // A name the program chose in a folder it fills: whatever is under the
    // name, a symbolic link or a device included, is itself replaced, never
    // followed; a folder there is refused.
    replace_in_folder,
    // The name must be free, and still be when the file is whole.
    create_new,
  };
  enum class Failure {
    none,
    name_taken,   // create_new, and the name exists
    not_regular,  // a folder, or a symbolic link that leads nowhere
    same_file,    // the name leads to the file that must not be written (the library)
    no_space,     // the volume has fewer free bytes than were asked for
    cannot_create,
  };

  // The name that stands for standard output in Mode::replace.
  static constexpr const char* kStandardOutput = "-";

  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares the output under path. protect, when given, is a file the
  // output must never be, whatever name or link leads to it. space_needed,
  // when not negative, is the free bytes a regular file's volume must have
  // before anything is made (outputs that are no file on a volume skip it).
  static OutputFile open(const std::string& path, Mode mode, const FileIdentity* protect = nullptr,
                         std::int64_t space_needed = -1);

  [[nodiscard]] bool is_open() const { return file_.is_open(); }
  [[nodiscard]] Failure failure() const { return failure_; }
  [[nodiscard]] int error() const { return error_; }
  // Failure::no_space: what the volume had free (-1: it could not be asked).
  [[nodiscard]] std::int64_t free_bytes() const { return free_; }
  // The name asked for.
  [[nodiscard]] const std::string& path() const { return path_; }
  File& file() { return file_; }
  // True for a new regular file that this output made and writes from its
  // start: every byte not written reads as zero.
  [[nodiscard]] bool is_new_file() const { return made_ && !direct_; }

  // A copy the program removes once it has used it (a listening copy):
  // commit then names it without waiting for the disk to hold it, since a
  // power cut could only leave a copy that is thrown away anyway.
  void set_scratch() { scratch_ = true; }

  // Puts the whole file on the disk under its name. False when that fails
  // (error() EEXIST: create_new, and the name was taken meanwhile); the
  // output is then abandoned.
  bool commit();
  // Removes what was made for the output, and nothing else.
  void abandon();

 private:
  bool place_under_name();
  bool copy_to_temporary();
  bool sync_names();
  void remove_leftovers();

  File file_;
  Folder folder_;             // where the target's name is
  std::string path_;          // the name asked for
  std::string name_;          // the target's name in folder_
  std::string temporary_;     // the new file's name in folder_, where it has one
  bool direct_ = false;       // written where it is: not a regular file of ours
  bool sync_direct_ = false;  // a direct output that is a regular file, synced at the end
  bool new_name_ = false;     // create_new: the new file is linked to the name
  bool made_ = false;         // a file this run made
  bool scratch_ = false;      // named at commit, never synced
  int mode_ = -1;             // permission bits to keep, of the file replaced
  Failure failure_ = Failure::none;
  int error_ = 0;
  std::int64_t free_ = -1;
};

}  // namespace sbx
