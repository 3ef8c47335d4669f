// The chunk walk of a .WAV file: its RIFF chunks from byte 12 on, told from
// the file's own bytes. The walk reads the chunks that say what the
// recording is (fmt, data, fact) and what it is called (LIST/INFO, bext,
// iXML, cue with its LIST/adtl labels), steps over every other chunk
// (JUNK, PAD, FLLR, ...) and honours the pad byte behind a chunk of odd
// size. It never reads outside the bytes it is given.
//
// It runs in one of two modes. A head walk stops at the data chunk: all the
// program needs to list, judge and play a recording comes before the
// samples, so a record's stream is expanded only that far. A whole walk has
// the whole file and also reads the chunks behind the samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sbx::recording {

// Every offset and size the walk reads, in one place.
namespace riff {

inline constexpr std::size_t kIdSize = 4;
inline constexpr std::size_t kChunkHeaderSize = 8;  // id, then the body's 32-bit size
inline constexpr std::size_t kFormType = 8;         // "WAVE", behind "RIFF" and its size
inline constexpr std::size_t kFirstChunk = 12;
inline constexpr std::size_t kListType = 0;  // a LIST body starts with its type
// A data chunk of this size, or of size 0, is what a writer that streams
// leaves: the samples run to the end of the file. On any other chunk it is
// a size no real file has.
inline constexpr std::uint32_t kStreamedSize = 0xFFFFFFFF;

// fmt: the 16 bytes of every format, then a count of extra bytes.
inline constexpr std::size_t kFmtTag = 0;
inline constexpr std::size_t kFmtChannels = 2;
inline constexpr std::size_t kFmtSampleRate = 4;
inline constexpr std::size_t kFmtByteRate = 8;
inline constexpr std::size_t kFmtBlockAlign = 12;
inline constexpr std::size_t kFmtBitsPerSample = 14;
inline constexpr std::size_t kFmtPlainSize = 16;
// WAVE_FORMAT_EXTENSIBLE's extra 22 bytes.
inline constexpr std::size_t kFmtValidBits = 18;
inline constexpr std::size_t kFmtChannelMask = 20;
inline constexpr std::size_t kFmtSubFormat = 24;
inline constexpr std::size_t kGuidSize = 16;
inline constexpr std::size_t kFmtExtensibleSize = 40;

// fact: the length in frames, for formats whose data size does not tell it.
inline constexpr std::size_t kFactFrames = 0;
inline constexpr std::size_t kFactSize = 4;

// bext, the broadcast extension, field by field.
inline constexpr std::size_t kBextDescription = 0;
inline constexpr std::size_t kBextDescriptionSize = 256;
inline constexpr std::size_t kBextOriginator = 256;
inline constexpr std::size_t kBextOriginatorSize = 32;
inline constexpr std::size_t kBextOriginatorReference = 288;
inline constexpr std::size_t kBextOriginatorReferenceSize = 32;
inline constexpr std::size_t kBextOriginationDate = 320;  // yyyy-mm-dd
inline constexpr std::size_t kBextOriginationDateSize = 10;
inline constexpr std::size_t kBextOriginationTime = 330;  // hh:mm:ss
inline constexpr std::size_t kBextOriginationTimeSize = 8;
inline constexpr std::size_t kBextTimeReferenceLow = 338;  // samples since midnight, low 32 bits
inline constexpr std::size_t kBextTimeReferenceHigh = 342;
inline constexpr std::size_t kBextVersion = 346;
inline constexpr std::size_t kBextUmid = 348;
inline constexpr std::size_t kBextUmidSize = 64;
inline constexpr std::size_t kBextCodingHistory = 602;  // behind loudness and reserved bytes

// cue: a count, then points of 24 bytes.
inline constexpr std::size_t kCueCount = 0;
inline constexpr std::size_t kCuePoints = 4;
inline constexpr std::size_t kCuePointSize = 24;
inline constexpr std::size_t kCuePointId = 0;
inline constexpr std::size_t kCuePointPosition = 4;
inline constexpr std::size_t kCuePointSampleOffset = 20;  // in frames from the first sample

// labl and note inside LIST/adtl: the cue point's id, then its text.
inline constexpr std::size_t kLabelCueId = 0;
inline constexpr std::size_t kLabelText = 4;

}  // namespace riff

using FourCc = std::array<char, riff::kIdSize>;

[[nodiscard]] constexpr FourCc fourcc(const char (&id)[riff::kIdSize + 1]) {
  return {id[0], id[1], id[2], id[3]};
}
[[nodiscard]] inline std::string_view fourcc_text(const FourCc& id) { return {id.data(), id.size()}; }

enum class WalkMode {
  head,   // stops at the data chunk
  whole,  // the whole file is there: the chunks behind the samples too
};

// Why a walk gave no layout; the caller then takes the stored header's
// fixed places (format.h).
enum class WalkFault {
  none,
  not_riff_wave,          // no "RIFF" ... "WAVE" at the start
  cut_short,              // a head walk ran out of bytes before the data: give it more
  chunk_past_end,         // a chunk before the samples runs past the end of the file
  unknown_size,           // a chunk other than data claims 0xFFFFFFFF bytes
  no_format_before_data,  // the data chunk comes with no fmt before it
  format_after_data,      // a fmt chunk behind the samples
  two_formats,            // a second fmt chunk
  bad_format,             // a fmt chunk too short, or without channels, rate or block size
  bad_list,               // a LIST too short for its type, or a piece running past its end
  no_data,                // the file ends without a data chunk
  too_long_before_data,   // more bytes before the data than a record's head read takes
  record_damaged,         // the record's stream could not be expanded as far as the data
};

// One chunk as the walk met it.
struct Chunk {
  FourCc id{};
  std::int64_t offset = 0;  // of its 8-byte header, from the start of the file
  std::uint32_t size = 0;   // of its body, as its header says
  int depth = 0;            // 0 at the top, 1 for a piece of a LIST
  FourCc list_type{};       // a LIST's type ("INFO", "adtl"), else zeros
};

// The fmt chunk as stored.
struct FormatChunk {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint32_t size = 0;  // of the chunk's body
  // WAVE_FORMAT_EXTENSIBLE (tag 0xFFFE with its 22 extra bytes) only.
  bool extensible = false;
  std::uint16_t valid_bits = 0;
  std::uint32_t channel_mask = 0;
  std::array<std::uint8_t, riff::kGuidSize> sub_format{};
};

// An INFO piece: its id (INAM, IKEY, ICMT, ...) and its text up to the
// first zero byte, as stored.
struct InfoText {
  FourCc id{};
  std::string text;
};

// The broadcast extension's fields, each up to its first zero byte.
struct BroadcastExtension {
  std::string description;
  std::string originator;
  std::string originator_reference;
  std::string origination_date;
  std::string origination_time;
  std::uint64_t time_reference = 0;  // samples since midnight
  std::uint16_t version = 0;
  std::string coding_history;
};

// The iXML fields the program shows, their text with entities resolved.
struct ProductionNotes {
  std::string project;
  std::string scene;
  std::string take;
  std::string note;
  std::string keywords;
};

// A cue point, with the label and note that LIST/adtl gives it.
struct Marker {
  std::uint32_t id = 0;
  std::uint32_t frame = 0;  // its sample offset: frames from the first sample
  std::string label;
  std::string note;
};

struct WaveLayout {
  WalkMode mode = WalkMode::head;
  WalkFault fault = WalkFault::none;
  std::int64_t fault_offset = -1;  // the chunk the walk failed at, where there is one
  // Whole walks: the chunks behind the samples that could not be read (one
  // running past the end, of size 0xFFFFFFFF, a LIST that nests wrongly).
  // What comes before stands; the walk stopped there.
  WalkFault tail_fault = WalkFault::none;
  std::int64_t tail_fault_offset = -1;

  std::vector<Chunk> chunks;  // every chunk met, in order, the pieces of each LIST behind it
  std::optional<FormatChunk> format;
  std::optional<std::uint32_t> fact_frames;

  bool has_data = false;
  std::int64_t data_offset = 0;           // of the first sample byte
  std::uint32_t data_declared = 0;        // the data chunk's size field
  std::optional<std::int64_t> data_size;  // the sample bytes, where known
  bool data_cut_short = false;            // the file ends before the size declared

  std::vector<InfoText> info;
  std::optional<BroadcastExtension> broadcast;
  std::optional<ProductionNotes> production;
  std::vector<Marker> markers;

  [[nodiscard]] bool ok() const { return fault == WalkFault::none; }
  // The text of the first INFO piece with id, or none.
  [[nodiscard]] std::optional<std::string_view> info_text(const FourCc& id) const;
};

// Walks the chunks of bytes, the start of a .WAV file (for a record: the
// stored 44 bytes followed by as much of the expanded stream as there is).
// file_size, when known, is the length of the whole file; a whole walk
// without it takes bytes to be all of it. A head walk that runs out of
// bytes before the data says cut_short unless file_size says the file ends
// there.
//
// The data size: the size declared, but where it is 0 or 0xFFFFFFFF the
// bytes from the first sample to the end of the file when that end is
// known (none otherwise), and where the file ends sooner than declared the
// bytes that are there (data_cut_short).
WaveLayout walk_wave(std::span<const std::uint8_t> bytes, WalkMode mode,
                     std::optional<std::int64_t> file_size = std::nullopt);

// A whole walk of a file of file_size bytes whose samples the caller has
// left out: head holds the file's start, at least as far as the data
// chunk's header, tail the bytes from tail_offset (samples_end of the head
// walk) to the end of the file.
WaveLayout walk_wave_parts(std::span<const std::uint8_t> head, std::int64_t tail_offset,
                           std::span<const std::uint8_t> tail, std::int64_t file_size);

// Where the samples end, and the bytes behind them (a pad byte, then the
// chunks) begin: none where
// the samples run to the end of the file (a streamed size, a file cut
// short) or the walk found no data.
[[nodiscard]] std::optional<std::int64_t> samples_end(const WaveLayout& layout);

// What each INFO id holds, for showing them: "Title" for INAM, ...; empty
// for ids of no common use.
[[nodiscard]] std::string_view info_name(const FourCc& id);

// A sentence that says why a walk failed, for notes and details.
[[nodiscard]] std::string_view fault_text(WalkFault fault);

}  // namespace sbx::recording
