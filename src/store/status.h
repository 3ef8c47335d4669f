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
inline constexpr std::string_view kInsufficientDiskSpace = "Insuffient disk space.";
inline constexpr std::string_view kCannotPackLibrary = "Cannot pack the Sonabox library.";
inline constexpr std::string_view kLibraryDamaged =
    "The Sonabox library is damaged: records behind the damage cannot be reached.";
}  // namespace text

// Why an operation failed, for callers that say more than the text.
enum class Cause { none, in_use, name_taken, write_failed };

struct [[nodiscard]] Status {
  enum class Kind { success, notice, failure };

  Kind kind = Kind::success;
  std::string_view text;
  Cause cause = Cause::none;

  static Status success() { return {}; }
  static Status notice(std::string_view t) { return {Kind::notice, t, Cause::none}; }
  static Status failure(std::string_view t, Cause c = Cause::none) { return {Kind::failure, t, c}; }

  [[nodiscard]] bool ok() const { return kind != Kind::failure; }
  [[nodiscard]] bool failed() const { return kind == Kind::failure; }
  [[nodiscard]] bool has_notice() const { return kind == Kind::notice; }
};

}  // namespace sbx
