// How sbxtool shows what it does: the progress line on a terminal, and a
// record as a line of text or as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "codec/progress.h"
#include "recording/format.h"
#include "recording/riff.h"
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

// A record as list --json gives it: the stored header's fields, and under
// "format" the true format (format_json).
nlohmann::json record_json(const RecordHeader& record, const recording::RecordingFormat& format);
// The true format: channels, the container's bits, the valid bits, "pcm",
// "float" or the tag's name, rate, channel mask, data size, playing time,
// and "chunks" or "stored header" as the walk.
nlohmann::json format_json(const recording::RecordingFormat& format);

// The channels, bits, rate and playing time texts of a record whose true
// format is format: "mono", "stereo" or "N channels"; "16 bits", or the
// valid bits and the sample format where it is not PCM ("32 bits float");
// "48.000 kHz"; "2.0 seconds". Where the walk fell back to the stored
// header, the bits, rate and time as the program has always shown them.
struct FormatTexts {
  std::string channels;
  std::string bits;
  std::string rate;
  std::string length;
};
FormatTexts format_texts(const RecordHeader& record, const recording::RecordingFormat& format);

// A record as one line of list, tab-separated; with_mark: "live" or
// "deleted" behind the offset.
std::string record_line(const RecordHeader& record, const recording::RecordingFormat& format, bool with_mark);

// Everything known of one record, read whole: as info prints it, and as
// info --json gives it.
std::string record_details(const RecordHeader& record, const recording::WaveLayout& layout,
                           const recording::RecordingFormat& format, bool damaged);
nlohmann::json record_details_json(const RecordHeader& record, const recording::WaveLayout& layout,
                                   const recording::RecordingFormat& format, bool damaged);

// A stored file name as one line shows it: a control character in it as
// \xNN, a backslash as \\.
std::string shown_name(std::string_view stored);

// "1 record", "2 records".
std::string count_of(std::int64_t count, const char* one, const char* many);

}  // namespace sbx::tool
