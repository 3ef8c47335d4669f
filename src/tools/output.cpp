/*
 * Turns records into listing lines, detail texts and JSON, and keeps one rewritten progress line
 * on standard error. The callers hand in the header, the format and, for the details, the chunk
 * layout, and get a finished string or JSON value back; nothing here opens or reads a library. The
 * text forms share format_texts for the sound's properties and listed for escaping, while
 * record_details_json starts from record_json and adds what the layout holds. Only ProgressLine
 * keeps state between calls and writes to a stream itself.
 */
#include "tools/output.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "store/record_text.h"
#include "store/text.h"

namespace sbx::tool {

// Standard error is tested, not standard output, so progress still shows when a command's output
// goes to a file or a pipe.
ProgressLine::ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}

// The rewritten line never ends itself, so the cursor is still on it; the newline keeps later
// output from landing behind it. Nothing is written when no progress was shown.
ProgressLine::~ProgressLine() {
  if (shown_) std::fputs("\n", stderr);
}

// The returned function holds this object's address, so it must not be called once the
// ProgressLine is gone. Without a terminal it is an empty function, which a caller has to test
// before calling.
ProgressSink ProgressLine::sink() {
  if (!terminal_) return {};
  // A long stream sends the same percentage many times over; the
  // terminal is written only when the text changes.
  return [this](std::string_view line) {
    // shown_ is tested as well because last_ starts out empty: a first text that is empty would
    // otherwise count as a repeat.
    if (shown_ && line == last_) return;
    // The carriage return goes back to the start of the line and the escape sequence clears from
    // the cursor to its end, so a shorter text leaves no remains of a longer one. The precision is
    // needed because a string_view need not end in a null.
    std::fprintf(stderr, "\r%.*s\033[K", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
    last_.assign(line);
    shown_ = true;
  };
}

nlohmann::json record_json(const RecordHeader& record, const recording::RecordingFormat& format) {
  // The wave header's fields are unsigned, as stored; offset and size are
  // the library's signed 32-bit numbers.
  const WaveHeader wave = record.wave();
  // The casts make a 16-bit field of 0xFFFF come out as 65535 and not as -1. Texts are converted
  // to UTF-8 here because nlohmann's dump by default throws on a string that is not valid UTF-8.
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
      {"format", format_json(format)},
  };
}

nlohmann::json format_json(const recording::RecordingFormat& format) {
  // A format from the stored header has its fields as stored, unsigned;
  // one from the chunks never has them negative.
  return {
      {"channels", static_cast<std::uint16_t>(format.channels)},
      {"bits_per_sample", static_cast<std::uint16_t>(format.bits_per_sample)},
      {"valid_bits", static_cast<std::uint16_t>(format.valid_bits)},
      {"sample_format", format.sample_format},
      {"sample_rate", static_cast<std::uint32_t>(format.sample_rate)},
      {"channel_mask", format.channel_mask},
      {"data_size", format.data_size},
      {"seconds", format.seconds},
      {"walk", format.walk_name()},
  };
}

// A text as one field of a listing line: a tab, a line end or a backslash
// in it written as \t, \n, \r or \\, so that each record stays one line.
std::string listed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Escaping the backslash itself keeps the result unambiguous: a real tab becomes \t, while a
  // typed backslash followed by t becomes \\t. Going byte by byte is sound in UTF-8, where the
  // bytes of a longer character never equal one of these four.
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

FormatTexts format_texts(const RecordHeader& record, const recording::RecordingFormat& format) {
  FormatTexts texts;
  // Read as unsigned, so a stored count with its top bit set shows as a large number and not a
  // negative one. Zero channels gives "0 channels".
  const int channels = static_cast<std::uint16_t>(format.channels);
  texts.channels = channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
  // Here bits, rate and length come from describe_record and not from format; only the channels
  // text is already made from format.
  if (format.walk == recording::WalkSource::stored_header) {
    const RecordTexts stored = describe_record(record);
    texts.bits = stored.bits + " bits";
    texts.rate = stored.rate;
    texts.length = stored.length;
    return texts;
  }
  // The valid bits are shown, not the container's: 24 valid bits in a 32-bit container give "24
  // bits", and the sample format follows when the tag is not PCM.
  texts.bits = std::to_string(format.valid_bits) + " bits";
  if (format.format_tag != recording::tag::kPcm) texts.bits += " " + format.sample_format;
  char digits[400];  // room for any finite double with a few decimals
  auto fixed = [&digits](double value, int decimals) {
    // to_chars ignores the locale, so the decimal sign is a point everywhere. It writes no
    // terminating null, which is why the string is built up to end.ptr.
    const std::to_chars_result end =
        std::to_chars(std::begin(digits), std::end(digits), value, std::chars_format::fixed, decimals);
    return std::string(digits, end.ptr);
  };
  // 44100 becomes 44.1 and is written with three decimals, "44.100 kHz".
  texts.rate = fixed(static_cast<double>(format.sample_rate) / 1000.0, 3) + " kHz";
  texts.length = fixed(format.seconds, 1) + " seconds";
  return texts;
}

std::string record_line(const RecordHeader& record, const recording::RecordingFormat& format,
                        bool with_mark) {
  // Both descriptions are needed: the size and compressed columns come from the stored header's
  // texts, the last four from the format.
  const RecordTexts t = describe_record(record);
  const FormatTexts f = format_texts(record, format);
  std::string line = std::to_string(record.offset());
  if (with_mark) line += record.is_deleted() ? "\tdeleted" : "\tlive";
  // The order here is the column order a reader of the list depends on. Only the three stored
  // texts go through listed. A line has ten columns, or eleven with the mark, which moves all
  // columns behind the offset by one.
  for (const std::string& field :
       {listed(latin1_to_utf8(record.description())), listed(latin1_to_utf8(record.key_words())),
        listed(name_to_utf8(record.file_name())), t.size, t.compressed, f.channels, f.bits, f.rate,
        f.length}) {
    line += '\t';
    line += field;
  }
  return line;
}

std::string shown_name(std::string_view stored) {
  std::string shown;
  for (const char c : name_to_utf8(stored)) {
    // The test needs the unsigned value: where char is signed, the bytes of a non-ASCII character
    // would be negative and pass for control characters. A line feed, 0x0A, splits into 0 and 10
    // and is shown as \x0A.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      constexpr char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else if (c == '\\') {
      // Doubled so that a backslash in the name cannot be mistaken for the start of a \xNN.
      shown += "\\\\";
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string count_of(std::int64_t count, const char* one, const char* many) {
  // Only exactly 1 takes the singular; 0 gives "0 records".
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

namespace {

// A text of a file's chunks: UTF-8 where it is, else Latin-1.
std::string file_text(std::string_view text) { return name_to_utf8(text); }

std::string id_text(const recording::FourCc& id) { return file_text(recording::fourcc_text(id)); }

// No fault gives JSON null, so the key is still there for a reader to test. With a fault, a
// negative offset means there is no place to report, and the offset key is left out.
nlohmann::json walk_fault_json(recording::WalkFault fault, std::int64_t offset) {
  if (fault == recording::WalkFault::none) return nullptr;
  nlohmann::json out = {{"text", std::string(recording::fault_text(fault))}};
  if (offset >= 0) out["offset"] = offset;
  return out;
}

}  // namespace

nlohmann::json record_details_json(const RecordHeader& record, const recording::WaveLayout& layout,
                                   const recording::RecordingFormat& format, bool damaged) {
  nlohmann::json out = record_json(record, format);
  out["damaged"] = damaged;
  out["walk_fault"] = walk_fault_json(layout.fault, layout.fault_offset);
  out["tail_fault"] = walk_fault_json(layout.tail_fault, layout.tail_fault_offset);
  // Left out altogether when no data was found, unlike bext and ixml below, which are then present
  // as null.
  if (layout.has_data) out["data_offset"] = layout.data_offset;
  // Made an array explicitly: a default json value is null, and a record without chunks would then
  // give null where readers expect []. The same holds for info and markers.
  nlohmann::json chunks = nlohmann::json::array();
  for (const recording::Chunk& c : layout.chunks) {
    nlohmann::json chunk = {
        {"id", id_text(c.id)}, {"offset", c.offset}, {"size", c.size}, {"depth", c.depth}};
    // A value-initialised list_type stands for a chunk that has none, so the key appears only on
    // those that carry one.
    if (c.list_type != recording::FourCc{}) chunk["list_type"] = id_text(c.list_type);
    chunks.push_back(std::move(chunk));
  }
  out["chunks"] = std::move(chunks);
  nlohmann::json info = nlohmann::json::array();
  for (const recording::InfoText& piece : layout.info) {
    info.push_back({{"id", id_text(piece.id)},
                    {"name", std::string(recording::info_name(piece.id))},
                    {"text", file_text(piece.text)}});
  }
  out["info"] = std::move(info);
  if (layout.broadcast) {
    const recording::BroadcastExtension& b = *layout.broadcast;
    out["bext"] = {{"description", file_text(b.description)},
                   {"originator", file_text(b.originator)},
                   {"originator_reference", file_text(b.originator_reference)},
                   {"origination_date", file_text(b.origination_date)},
                   {"origination_time", file_text(b.origination_time)},
                   {"time_reference", b.time_reference},
                   {"version", b.version},
                   {"coding_history", file_text(b.coding_history)}};
  } else {
    out["bext"] = nullptr;
  }
  if (layout.production) {
    const recording::ProductionNotes& p = *layout.production;
    out["ixml"] = {{"project", p.project},
                   {"scene", p.scene},
                   {"take", p.take},
                   {"note", p.note},
                   {"keywords", p.keywords}};
  } else {
    out["ixml"] = nullptr;
  }
  nlohmann::json markers = nlohmann::json::array();
  for (const recording::Marker& m : layout.markers) {
    markers.push_back(
        {{"id", m.id}, {"frame", m.frame}, {"label", file_text(m.label)}, {"note", file_text(m.note)}});
  }
  out["markers"] = std::move(markers);
  return out;
}

std::string record_details(const RecordHeader& record, const recording::WaveLayout& layout,
                           const recording::RecordingFormat& format, bool damaged) {
  std::string out;
  // Each value goes through listed, so a coding history of several lines stays on one output line
  // with its line ends written as \r and \n.
  auto line = [&out](std::string_view name, const std::string& value) {
    out += name;
    out += ": ";
    out += listed(value);
    out += '\n';
  };
  const FormatTexts f = format_texts(record, format);
  line("offset", std::to_string(record.offset()));
  if (record.is_deleted()) line("deleted", "yes");
  line("file name", name_to_utf8(record.file_name()));
  line("description", latin1_to_utf8(record.description()));
  line("key words", latin1_to_utf8(record.key_words()));
  std::string walk(format.walk_name());
  if (layout.fault != recording::WalkFault::none)
    walk += " (" + std::string(recording::fault_text(layout.fault)) + ")";
  line("layout", walk);
  if (damaged) line("damaged", "the record's stream cannot be read whole");
  line("channels", f.channels);
  // Both widths are given here, such as "24 of 32", so the bits text of format_texts is not used.
  line("bits", std::to_string(format.valid_bits) + " of " + std::to_string(format.bits_per_sample));
  line("sample format", format.sample_format);
  line("rate", f.rate);
  // A mask of 0 gets no line. The longest text, 0x with eight digits and the null, takes 11 of the
  // 16 bytes.
  if (format.channel_mask != 0) {
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%X", static_cast<unsigned>(format.channel_mask));
    line("channel mask", mask);
  }
  line("data size", std::to_string(format.data_size) + " bytes");
  line("playing time", f.length);
  for (const recording::Chunk& c : layout.chunks) {
    // Any depth above 0 gets the same two spaces, so nesting deeper than one level is not told
    // apart here; the JSON gives the depth itself.
    std::string text = std::string(c.depth > 0 ? "  " : "") + id_text(c.id);
    if (c.list_type != recording::FourCc{}) text += " " + id_text(c.list_type);
    text += " at " + std::to_string(c.offset) + ", " + std::to_string(c.size) + " bytes";
    line("chunk", text);
  }
  // Kept apart from the fault in the layout line: both can be set, and each then shows its own
  // text.
  if (layout.tail_fault != recording::WalkFault::none) {
    line("chunks behind the samples", std::string(recording::fault_text(layout.tail_fault)));
  }
  for (const recording::InfoText& piece : layout.info) {
    const std::string_view name = recording::info_name(piece.id);
    // An id that info_name has no name for is shown by the id itself, so the entry is not lost.
    line(name.empty() ? "info " + id_text(piece.id) : "info " + std::string(name), file_text(piece.text));
  }
  if (layout.broadcast) {
    const recording::BroadcastExtension& b = *layout.broadcast;
    line("bext description", file_text(b.description));
    line("originator", file_text(b.originator));
    line("originator reference", file_text(b.originator_reference));
    line("origination date", file_text(b.origination_date));
    line("origination time", file_text(b.origination_time));
    line("time reference", std::to_string(b.time_reference));
    // Of the broadcast fields only this one is dropped when empty; the others print with an empty
    // value.
    if (!b.coding_history.empty()) line("coding history", file_text(b.coding_history));
  }
  if (layout.production) {
    const recording::ProductionNotes& p = *layout.production;
    line("ixml project", p.project);
    line("ixml scene", p.scene);
    line("ixml take", p.take);
    line("ixml note", p.note);
    if (!p.keywords.empty()) line("ixml keywords", p.keywords);
  }
  for (const recording::Marker& m : layout.markers) {
    // Label and note are added only when present: frame 48000 with id 1, label Verse and note soft
    // reads "frame 48000, id 1: Verse (soft)", and without both it ends after the id.
    std::string text = "frame " + std::to_string(m.frame) + ", id " + std::to_string(m.id);
    if (!m.label.empty()) text += ": " + file_text(m.label);
    if (!m.note.empty()) text += " (" + file_text(m.note) + ")";
    line("marker", text);
  }
  return out;
}

}  // namespace sbx::tool
