/*
 * Builds, in memory, the bytes that stand in front of a .WAV file's samples. wave_header appends
 * field after field to one vector through small little-endian helpers, so the order of the calls
 * is the layout of the header. The sizes are worked out before the first byte goes in, because the
 * RIFF size near the front already counts the chunks behind it.
 */
#include "formats/wave_layout.h"

#include <array>
#include <string_view>

namespace sbx::formats {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint32_t kPlainFmtSize = 16;
constexpr std::uint32_t kExtensibleFmtSize = 40;
constexpr std::uint16_t kExtensionSize = 22;
// The tail of every KSDATAFORMAT_SUBTYPE GUID behind its format tag.
constexpr std::array<std::uint8_t, 14> kSubtypeTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                       0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Low byte first, as RIFF stores numbers; bits above the lowest 16 are dropped, so a wider value
// has to go through put32.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFFU);
  put16(out, v >> 16);
}
void put_id(std::vector<std::uint8_t>& out, std::string_view id) {
  for (const char c : id) out.push_back(static_cast<std::uint8_t>(c));
}

}  // namespace

std::uint32_t default_channel_mask(unsigned channels) {
  // FL FR FC LFE BL BR FLC FRC BC SL SR: bits 0 to 10. Five and six
  // channels have their surround pair at the sides, as FLAC has them.
  constexpr std::array<std::uint32_t, 9> kMasks = {0, 0x4, 0x3, 0x7, 0x33, 0x607, 0x60F, 0x70F, 0x63F};
  // The count is the index: 6 channels give 0x60F, bits 0 to 3 with 9 and 10, which is FL FR FC
  // LFE SL SR.
  return channels < kMasks.size() ? kMasks[channels] : 0;
}

std::vector<std::uint8_t> wave_header(const WaveFormat& format, std::uint32_t data_size,
                                      std::uint32_t frames) {
  const bool extensible = format.extensible();
  const std::uint32_t fmt_size = extensible ? kExtensibleFmtSize : kPlainFmtSize;
  // Twelve bytes are the 8 of a chunk's id and size and the 4 of the frame count.
  const std::uint32_t fact_size = format.floating ? 12 : 0;
  const std::uint32_t pad = data_size & 1U;
  std::vector<std::uint8_t> out;
  put_id(out, "RIFF");
  // The 8 bytes of "RIFF" and this size itself are not counted: 1000 bytes of 16-bit stereo give 4
  // + 24 + 0 + 8 + 1000 = 1036.
  put32(out, 4 + (8 + fmt_size) + fact_size + 8 + data_size + pad);
  put_id(out, "WAVE");
  put_id(out, "fmt ");
  put32(out, fmt_size);
  const std::uint16_t tag = format.floating ? kFormatFloat : kFormatPcm;
  put16(out, extensible ? kFormatExtensible : tag);
  put16(out, format.channels);
  put32(out, format.rate);
  put32(out, format.rate * format.block_align());
  put16(out, format.block_align());
  put16(out, format.bits);
  if (extensible) {
    put16(out, kExtensionSize);
    put16(out, format.valid_bits != 0 ? format.valid_bits : format.bits);
    put32(out, format.channel_mask != 0 ? format.channel_mask : default_channel_mask(format.channels));
    // The tag field above says only "extensible", so the real sample format goes here, as the
    // start of the subtype GUID that kSubtypeTail completes.
    put16(out, tag);
    out.insert(out.end(), kSubtypeTail.begin(), kSubtypeTail.end());
  }
  if (format.floating) {
    put_id(out, "fact");
    put32(out, 4);
    put32(out, frames);
  }
  put_id(out, "data");
  put32(out, data_size);
  return out;
}

}  // namespace sbx::formats
