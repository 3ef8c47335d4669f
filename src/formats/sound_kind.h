// What a sound file is, told by its content: the magic numbers at its start
// (behind any ID3v2 tags), never its name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/file.h"

namespace sbx::formats {

enum class SoundKind {
  unknown,
  wave,  // RIFF: the import takes it as it is
  rf64,
  w64,
  aiff,
  aifc,
  flac,
  ogg_vorbis,
  ogg_opus,
  mpeg,  // MPEG audio, layers I to III: what people call MP3
};

// A name for messages and logs: "FLAC", "Ogg Vorbis", ...
std::string_view kind_name(SoundKind kind);

// Lossless sources keep their samples exactly; lossy ones decode to 16 bits.
bool is_lossy(SoundKind kind);

// The kind of the bytes at the start of a file (or behind its ID3v2 tags),
// which must hold at least the first 64 bytes there, or the whole file when
// it is shorter.
SoundKind kind_of_head(std::span<const std::uint8_t> head);

// The size of the ID3v2 tag at the start of head (its header, footer and
// body), or 0 when head does not start with one.
std::int64_t id3v2_tag_size(std::span<const std::uint8_t> head);

// The kind of the file, read from its start and past its ID3v2 tags. The
// file's position is left where it was.
SoundKind identify(File& file);

}  // namespace sbx::formats
