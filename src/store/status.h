// Results of the operations that can fail: success, success with a notice
// for the user, or failure with one of the program's fixed texts.
#pragma once

#include <string_view>

namespace sbx {

namespace text {
inline constexpr std::string_view kCannotCreateLibrary = "Cannot create a new Sonabox library.";
inline constexpr std::string_view kCannotOpenLibrary = "Cannot open the Sonabox library.";
inline constexpr std::string_view kNotALibrary = "Not a Sonabox library.";
inline constexpr std::string_view kNoMatchingRecords = "No matching records found.";
inline constexpr std::string_view kOutOfRecordSpace = "Out of record space.";
inline constexpr std::string_view kCannotOpenWave = "Cannot open wave file.";
inline constexpr std::string_view kNotAWave = "Not a wave file.";
inline constexpr std::string_view kWaveChanged = "The wave file changed while it was being added.";
// The misspelling is the program's own and stays: users and scripts know
// the text as it is.
inline constexpr std::string_view kInsufficientDiskSpace = "Insuffient disk space.";
inline constexpr std::string_view kCannotPackLibrary = "Cannot pack the Sonabox library.";
inline constexpr std::string_view kLibraryDamaged =
    "The Sonabox library is damaged: records behind the damage cannot be reached.";
inline constexpr std::string_view kCannotDeleteRecord = "Cannot delete the record.";
inline constexpr std::string_view kCannotEditRecord = "Cannot change the record.";
inline constexpr std::string_view kCannotRecallRecords = "Cannot recall the deleted records.";
inline constexpr std::string_view kCannotAddRecord = "Cannot add the record.";
inline constexpr std::string_view kRecordDamaged =
    "The record is damaged: only what could be restored was written.";
inline constexpr std::string_view kCannotReadLibrary = "Cannot read the Sonabox library.";
inline constexpr std::string_view kNothingToSalvage = "No record in the file can be saved.";
}  // namespace text

// Why an operation failed, for callers that say more than the text.
enum class Cause {
  none,
  in_use,
  name_taken,
  write_failed,
  read_failed,
  not_regular,  // a folder, a FIFO or a device where a file belongs
  same_file,    // the output is the open library itself
  closed,       // a write failed midway: the library was closed, the next open finishes the change
  cancelled,    // stopped on request; nothing changed
  too_large,    // beyond what the library's 32-bit sizes hold
  read_only,    // the file or its volume may only be read
  damaged,      // the record's data is cut short: only part of it could be restored
  changed,      // the input changed while it was read: what was read is not the whole of it
};

struct [[nodiscard]] Status {
  enum class Kind { success, notice, failure };

  Kind kind = Kind::success;
  std::string_view text;
  Cause cause = Cause::none;
  int error = 0;  // errno of a failed system call, when there was one

  static Status success() { return {}; }
  static Status notice(std::string_view t) { return {Kind::notice, t, Cause::none}; }
  static Status failure(std::string_view t, Cause c = Cause::none, int e = 0) {
    return {Kind::failure, t, c, e};
  }

  [[nodiscard]] bool ok() const { return kind != Kind::failure; }
  [[nodiscard]] bool failed() const { return kind == Kind::failure; }
  [[nodiscard]] bool has_notice() const { return kind == Kind::notice; }
};

}  // namespace sbx
