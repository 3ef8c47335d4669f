#include "tools/output.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "store/record_text.h"
#include "store/text.h"

namespace sbx::tool {

ProgressLine::ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
  if (shown_) std::fputs("\n", stderr);
}

ProgressSink ProgressLine::sink() {
  if (!terminal_) return {};
  // A long stream sends the same percentage many times over; the
  // terminal is written only when the text changes.
  return [this](std::string_view line) {
    if (shown_ && line == last_) return;
    std::fprintf(stderr, "\r%.*s\033[K", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
    last_.assign(line);
    shown_ = true;
  };
}

nlohmann::json record_json(const RecordHeader& record) {
  // The wave header's fields are unsigned, as stored; offset and size are
  // the library's signed 32-bit numbers.
  const WaveHeader wave = record.wave();
  return {
      {"offset", record.offset()},
      {"deleted", static_cast<std::uint16_t>(record.deleted())},
      {"packed_size", record.packed_size()},
      {"file_name", name_to_utf8(record.file_name())},
      {"description", latin1_to_utf8(record.description())},
      {"key_words", latin1_to_utf8(record.key_words())},
      {"channels", static_cast<std::uint16_t>(wave.channels())},
      {"bits_per_sample", static_cast<std::uint16_t>(wave.bits_per_sample())},
      {"sample_rate", static_cast<std::uint32_t>(wave.sample_rate())},
      {"riff_size", static_cast<std::uint32_t>(wave.riff_size())},
      {"data_size", static_cast<std::uint32_t>(wave.data_size())},
  };
}

// A text as one field of a listing line: a tab, a line end or a backslash
// in it written as \t, \n, \r or \\, so that each record stays one line.
std::string listed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string record_line(const RecordHeader& record, bool with_mark) {
  const RecordTexts t = describe_record(record);
  std::string line = std::to_string(record.offset());
  if (with_mark) line += record.is_deleted() ? "\tdeleted" : "\tlive";
  for (const std::string& field :
       {listed(latin1_to_utf8(record.description())), listed(latin1_to_utf8(record.key_words())),
        listed(name_to_utf8(record.file_name())), t.size, t.compressed, t.channels, t.bits + " bits", t.rate,
        t.length}) {
    line += '\t';
    line += field;
  }
  return line;
}

std::string shown_name(std::string_view stored) {
  std::string shown;
  for (const char c : name_to_utf8(stored)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      constexpr char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else if (c == '\\') {
      shown += "\\\\";
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string count_of(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace sbx::tool
