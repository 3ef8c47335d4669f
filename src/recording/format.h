// The true format of a recording: what its chunks say, or, where the chunk
// walk fails, what the stored header's fixed places say (the values the
// program has always shown), with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "recording/riff.h"
#include "store/headers.h"

namespace sbx::recording {

// Format tags of the fmt chunk (and of an extensible one's sub-format).
namespace tag {
inline constexpr std::uint16_t kPcm = 0x0001;
inline constexpr std::uint16_t kFloat = 0x0003;
inline constexpr std::uint16_t kExtensible = 0xFFFE;
}  // namespace tag

enum class WalkSource {
  chunks,         // from the chunk walk
  stored_header,  // from the stored header's fixed places: the walk failed
};

struct RecordingFormat {
  int channels = 0;
  int bits_per_sample = 0;  // the container's: each sample takes bits_per_sample / 8 bytes
  int valid_bits = 0;       // of those, the bits that carry the sample
  // The tag that tells the samples: the fmt chunk's, or the one an
  // extensible format's sub-format carries; 0 for a sub-format of another
  // family than the usual tags.
  std::uint16_t format_tag = 0;
  std::string sample_format;  // "pcm", "float", or the tag's name (format_name)
  std::int64_t sample_rate = 0;
  std::uint32_t channel_mask = 0;  // 0 where the file names no speakers
  int block_align = 0;
  std::int64_t byte_rate = 0;
  std::int64_t data_size = 0;  // the real size of the sample data
  double seconds = 0.0;        // playing time, from data_size
  WalkSource walk = WalkSource::stored_header;
  WalkFault fault = WalkFault::none;  // why the walk failed, for stored_header

  [[nodiscard]] bool is_float() const { return format_tag == tag::kFloat; }
  [[nodiscard]] std::string_view walk_name() const {
    return walk == WalkSource::chunks ? "chunks" : "stored header";
  }
};

// A format tag's name: "pcm", "float", "a-law", "mu-law", "adpcm", ...,
// or "0x1234" for a tag of no common use.
[[nodiscard]] std::string format_name(std::uint16_t tag);

// The tag an extensible format's sub-format GUID carries: its first two
// bytes where the rest is the GUID family of the usual tags, else none.
[[nodiscard]] std::optional<std::uint16_t> sub_format_tag(const FormatChunk& format);
// The sub-format as text, 00000001-0000-0010-8000-00aa00389b71.
[[nodiscard]] std::string guid_text(const FormatChunk& format);

// The format a successful walk tells. The playing time: frames of
// block_align bytes for PCM and float; for other formats the fact chunk's
// frames where there is one, else the data's bytes at the byte rate.
RecordingFormat format_from_layout(const WaveLayout& layout);

// The stored header's fixed places, as the program read them before it
// walked chunks: channels, rate, bits and data size at offsets 22, 24, 34
// and 40, the format tag at 20, the defaults for zero rate, channels and
// bits in the playing time. fault says why.
RecordingFormat format_from_stored_header(const WaveHeader& wave, WalkFault fault);

// The walk of bytes, and its format, or the stored header's where the walk
// failed: what every place that shows or judges a record uses.
struct Recording {
  WaveLayout layout;
  RecordingFormat format;
};
Recording know_recording(const WaveHeader& stored, std::span<const std::uint8_t> bytes, WalkMode mode,
                         std::optional<std::int64_t> file_size = std::nullopt);

}  // namespace sbx::recording
