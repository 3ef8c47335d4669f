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
      return kind;
    }
    at += tag;
  }
  return SoundKind::unknown;
}

}  // namespace sbx::formats
