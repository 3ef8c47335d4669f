// How sbxtool shows what it does: the progress line on a terminal, and a
// record as a line of text or as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "codec/progress.h"
#include "store/headers.h"

namespace sbx::tool {

// Rewrites one line on standard error while an operation runs, when it is a
// terminal; says nothing otherwise.
class ProgressLine {
 public:
  ProgressLine();
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  [[nodiscard]] ProgressSink sink();

 private:
  bool terminal_;
  bool shown_ = false;
  std::string last_;
};

// A text as one field of a listing line: a tab, a line end or a backslash
// in it written as \t, \n, \r or \\, so that each record stays one line.
std::string listed(const std::string& text);

// A record as list --json gives it.
nlohmann::json record_json(const RecordHeader& record);

// A record as one line of list, tab-separated; with_mark: "live" or
// "deleted" behind the offset.
std::string record_line(const RecordHeader& record, bool with_mark);

// A stored file name as one line shows it: a control character in it as
// \xNN, a backslash as \\.
std::string shown_name(std::string_view stored);

// "1 record", "2 records".
std::string count_of(std::int64_t count, const char* one, const char* many);

}  // namespace sbx::tool
