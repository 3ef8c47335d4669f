// .WAV files built chunk by chunk, byte by byte, for the tests: any layout
// of RIFF chunks, the common chunks' bodies, and the table of layouts that
// recorders, editors and converters write, with what each must be known as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recording/riff.h"
#include "support/wave.h"

namespace sbx::testing {

void append16(Bytes& bytes, std::uint16_t value);
void append32(Bytes& bytes, std::uint32_t value);
void append_text(Bytes& bytes, std::string_view text);

// id, the body's size (size_field where given, else the body's), the body,
// and the pad byte behind an odd body unless pad is false.
Bytes chunk(std::string_view id, const Bytes& body, std::optional<std::uint32_t> size_field = std::nullopt,
            bool pad = true);
// A LIST of type holding pieces (each a chunk()).
Bytes list_chunk(std::string_view type, const std::vector<Bytes>& pieces);
// "RIFF", the size (riff_size where given, else the true one), "WAVE", the
// chunks one after another.
Bytes riff_file(const std::vector<Bytes>& chunks, std::optional<std::uint32_t> riff_size = std::nullopt);

// fmt bodies: any 16 bytes; PCM or float with block size and byte rate as
// they follow; WAVE_FORMAT_EXTENSIBLE with its 22 extra bytes and the
// sub-format of a tag (1 PCM, 3 float).
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
               std::uint16_t block_align, std::uint32_t byte_rate);
Bytes fmt_plain(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits);
Bytes fmt_with_extra_count(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits);
Bytes fmt_extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t container_bits,
                     std::uint16_t valid_bits, std::uint32_t channel_mask, std::uint16_t sub_format_tag);

Bytes info_list(const std::vector<std::pair<std::string, std::string>>& texts);
struct BextFields {
  std::string description;
  std::string originator;
  std::string originator_reference;
  std::string date;
  std::string time;
  std::uint64_t time_reference = 0;
};
Bytes bext_body(const BextFields& fields);
struct CuePoint {
  std::uint32_t id;
  std::uint32_t frame;
};
Bytes cue_body(const std::vector<CuePoint>& points);
// LIST/adtl with a labl piece for each (cue id, text).
Bytes label_list(const std::vector<std::pair<std::uint32_t, std::string>>& labels);

// Sample bytes: count bytes of a slow wave.
Bytes sample_bytes(std::size_t count);

// One layout of the table, and what the walk must make of it.
struct LayoutCase {
  std::string name;
  Bytes file;
  bool whole = false;  // a whole walk; a head walk otherwise
  // The true format.
  int channels = 0;
  int bits = 0;  // the container's
  int valid_bits = 0;
  std::string sample_format;
  std::int64_t rate = 0;
  std::uint32_t channel_mask = 0;
  std::int64_t data_size = 0;
  double seconds = 0;
  // The proposals and markers.
  std::string title;
  std::string key_words;
  std::vector<std::pair<std::uint32_t, std::string>> markers;  // frame, label
};

// The layouts today's recordings come in, one per row, each walked as
// recorded (a head walk unless the row's chunks lie behind the samples).
std::vector<LayoutCase> recording_layouts();

// Hostile layouts: each must fall back to the stored header's fixed places.
struct HostileCase {
  std::string name;
  Bytes file;
  bool whole = false;  // a whole walk; a head walk of a file whose length is known otherwise
  recording::WalkFault fault = recording::WalkFault::none;
};
std::vector<HostileCase> hostile_layouts();

}  // namespace sbx::testing
