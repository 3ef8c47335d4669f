#include "formats/sound_kind.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sbx::formats {

namespace {

constexpr std::size_t kHeadSize = 64;
constexpr std::size_t kId3HeaderSize = 10;
constexpr std::uint8_t kId3FooterFlag = 0x10;
// At most this many ID3v2 tags are skipped one after the other.
constexpr int kMostId3Tags = 8;

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// The Wave64 file and form GUIDs: "riff" and "wave" with their GUID tails.
constexpr std::array<std::uint8_t, 16> kW64Riff = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                                   0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr std::array<std::uint8_t, 16> kW64Wave = {0x77, 0x61, 0x76, 0x65, 0xF3, 0xAC, 0xD3, 0x11,
                                                   0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

bool has_bytes(std::span<const std::uint8_t> bytes, std::size_t at, std::span<const std::uint8_t> magic) {
  return bytes.size() >= at + magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Ogg: the first page's first packet names the codec.
SoundKind ogg_kind(std::span<const std::uint8_t> head) {
  constexpr std::size_t kPageHeaderSize = 27;
  constexpr std::size_t kSegmentCountAt = 26;
  if (head.size() < kPageHeaderSize) return SoundKind::unknown;
  const std::size_t packet = kPageHeaderSize + head[kSegmentCountAt];
  if (starts_with(head, packet, "\x01vorbis")) return SoundKind::ogg_vorbis;
  if (starts_with(head, packet, "OpusHead")) return SoundKind::ogg_opus;
  return SoundKind::unknown;
}

// An MPEG audio frame header: the sync bits and fields that hold no
// reserved values.
bool is_mpeg_frame_header(std::span<const std::uint8_t> head) {
  if (head.size() < 4) return false;
  const unsigned version = (head[1] >> 3) & 3U;
  const unsigned layer = (head[1] >> 1) & 3U;
  const unsigned bitrate = head[2] >> 4;
  const unsigned rate = (head[2] >> 2) & 3U;
  const unsigned emphasis = head[3] & 3U;
  return head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && version != 1 && layer != 0 && bitrate != 0 &&
         bitrate != 15 && rate != 3 && emphasis != 2;
}

// The length of the MPEG audio frame whose valid header starts head.
std::int64_t mpeg_frame_length(std::span<const std::uint8_t> head) {
  constexpr std::array<std::array<int, 16>, 5> kKbps = {{
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG-1 layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG-1 layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG-1 layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG-2 and 2.5 layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},  // MPEG-2 and 2.5 layers II, III
  }};
  constexpr std::array<int, 3> kRates = {44100, 48000, 32000};
  const unsigned version = (head[1] >> 3) & 3U;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const unsigned layer = 4 - ((head[1] >> 1) & 3U);
  const bool mpeg1 = version == 3;
  const std::size_t table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
  const std::int64_t bitrate = kKbps[table][head[2] >> 4] * std::int64_t{1000};
  const int rate = kRates[(head[2] >> 2) & 3U] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const int padding = (head[2] >> 1) & 1;
  if (layer == 1) return (12 * bitrate / rate + padding) * 4;
  return ((layer == 3 && !mpeg1) ? 72 : 144) * bitrate / rate + padding;
}

// Whether an MPEG audio frame at at is followed by another of its kind, or
// by the end of the file: one frame header alone is too easily found in
// other bytes.
bool mpeg_frames_follow(File& file, std::int64_t at, std::span<const std::uint8_t> head) {
  const std::int64_t next = at + mpeg_frame_length(head);
  std::array<std::uint8_t, 4> second{};
  const std::int64_t got = file.read_fully_at(next, second.data(), second.size());
  if (got == 0) return true;
  return got == 4 && is_mpeg_frame_header(second) && (second[1] & 0xFE) == (head[1] & 0xFE) &&
         ((second[2] >> 2) & 3U) == ((head[2] >> 2) & 3U);
}

}  // namespace

std::string_view kind_name(SoundKind kind) {
  switch (kind) {
    case SoundKind::unknown:
      return "unknown";
    case SoundKind::wave:
      return "WAV";
    case SoundKind::rf64:
      return "RF64";
    case SoundKind::w64:
      return "Wave64";
    case SoundKind::aiff:
      return "AIFF";
    case SoundKind::aifc:
      return "AIFF-C";
    case SoundKind::flac:
      return "FLAC";
    case SoundKind::ogg_vorbis:
      return "Ogg Vorbis";
    case SoundKind::ogg_opus:
      return "Opus";
    case SoundKind::mpeg:
      return "MP3";
  }
  return "unknown";
}

bool is_lossy(SoundKind kind) {
  return kind == SoundKind::ogg_vorbis || kind == SoundKind::ogg_opus || kind == SoundKind::mpeg;
}

std::int64_t id3v2_tag_size(std::span<const std::uint8_t> head) {
  if (head.size() < kId3HeaderSize || !starts_with(head, 0, "ID3")) return 0;
  // The size is four 7-bit bytes, high first; a set high bit is no ID3 tag.
  std::int64_t size = 0;
  for (std::size_t i = 6; i < kId3HeaderSize; ++i) {
    if ((head[i] & 0x80) != 0) return 0;
    size = (size << 7) | head[i];
  }
  const bool footer = (head[5] & kId3FooterFlag) != 0;
  return static_cast<std::int64_t>(kId3HeaderSize) + size +
         (footer ? static_cast<std::int64_t>(kId3HeaderSize) : 0);
}

SoundKind kind_of_head(std::span<const std::uint8_t> head) {
  if (starts_with(head, 0, "RIFF")) return SoundKind::wave;
  if (starts_with(head, 0, "RF64") && starts_with(head, 8, "WAVE")) return SoundKind::rf64;
  if (has_bytes(head, 0, kW64Riff) && has_bytes(head, 24, kW64Wave)) return SoundKind::w64;
  if (starts_with(head, 0, "FORM") && starts_with(head, 8, "AIFF")) return SoundKind::aiff;
  if (starts_with(head, 0, "FORM") && starts_with(head, 8, "AIFC")) return SoundKind::aifc;
  if (starts_with(head, 0, "fLaC")) return SoundKind::flac;
  if (starts_with(head, 0, "OggS")) return ogg_kind(head);
  if (is_mpeg_frame_header(head)) return SoundKind::mpeg;
  return SoundKind::unknown;
}

SoundKind identify(File& file) {
  std::array<std::uint8_t, kHeadSize> head{};
  std::int64_t at = 0;
  for (int tags = 0; tags <= kMostId3Tags; ++tags) {
    const std::int64_t got = file.read_fully_at(at, head.data(), head.size());
    if (got <= 0) return SoundKind::unknown;
    const std::span<const std::uint8_t> bytes(head.data(), static_cast<std::size_t>(got));
    const std::int64_t tag = id3v2_tag_size(bytes);
    if (tag == 0) {
      const SoundKind kind = kind_of_head(bytes);
      // Behind an ID3 tag only what carries such tags counts; a RIFF file
      // there is no .WAV file the import could take as it is.
      if (at > 0 && kind != SoundKind::mpeg && kind != SoundKind::flac) return SoundKind::unknown;
      if (kind == SoundKind::mpeg && !mpeg_frames_follow(file, at, bytes)) return SoundKind::unknown;
      return kind;
    }
    at += tag;
  }
  return SoundKind::unknown;
}

}  // namespace sbx::formats
