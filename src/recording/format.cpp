/*
 * Turns a chunk walk's result into one description of a recording's format, with its playing time.
 * The entry point walks the bytes once and branches on the outcome: a good layout is read from its
 * fmt, data and fact chunks, a failed one is replaced by values at fixed offsets of the stored
 * header, with the walk's fault kept beside them. Both paths fill the same struct and mark its
 * source, and both name the tag through one table. Nothing is shared between calls except
 * constants.
 */
#include "recording/format.h"

#include <array>
#include <cstdio>

namespace sbx::recording {

namespace {

// The GUID of every sub-format that carries a format tag, behind its first
// four bytes (the tag and two zero bytes): xxxxxxxx-0000-0010-8000-00aa00389b71.
constexpr std::array<std::uint8_t, 12> kTagGuidTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                       0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The WaveHeader places the program read before it walked chunks, beside
// the five that headers.h names.
constexpr std::size_t kStoredFormatTag = 20;
constexpr std::size_t kStoredByteRate = 28;
constexpr std::size_t kStoredBlockAlign = 32;

// The formats whose playing time is counted in whole frames of block_align bytes; every other tag
// goes by the fact chunk or the byte rate.
bool is_sample_format(std::uint16_t format_tag) {
  return format_tag == tag::kPcm || format_tag == tag::kFloat;
}

}  // namespace

std::string format_name(std::uint16_t format_tag) {
  struct Name {
    std::uint16_t tag;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {tag::kPcm, "pcm"}, {0x0002, "adpcm"},     {tag::kFloat, "float"}, {0x0006, "a-law"},
      {0x0007, "mu-law"}, {0x0011, "ima-adpcm"}, {0x0031, "gsm610"},     {0x0040, "g721-adpcm"},
      {0x0050, "mpeg"},   {0x0055, "mp3"},       {0x00FF, "aac"},        {0x0161, "wma"},
      {0x2000, "ac3"},    {0x2001, "dts"},       {0xF1AC, "flac"},       {tag::kExtensible, "extensible"},
  };
  for (const Name& entry : kNames) {
    if (entry.tag == format_tag) return entry.name;
  }
  // Room for "0x", four hexadecimal digits and the terminator, seven bytes in all; a 16-bit tag
  // never needs more digits.
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", format_tag);
  return text;
}

std::optional<std::uint16_t> sub_format_tag(const FormatChunk& format) {
  if (!format.extensible) return std::nullopt;
  const auto& guid = format.sub_format;
  // The tag is 16 bits wide in a 32-bit field, so its upper half must be zero before the remaining
  // twelve bytes are compared.
  if (guid[2] != 0 || guid[3] != 0) return std::nullopt;
  for (std::size_t i = 0; i < kTagGuidTail.size(); ++i) {
    if (guid[4 + i] != kTagGuidTail[i]) return std::nullopt;
  }
  // Low byte first: bytes 03 00 give 0x0003, float.
  return static_cast<std::uint16_t>(guid[0] | (guid[1] << 8));
}

std::string guid_text(const FormatChunk& format) {
  const auto& g = format.sub_format;
  char text[40];
  // The first three groups are stored low byte first, hence the reversed indexes; the last two are
  // plain byte order. The text is 36 characters and a terminator.
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return text;
}

RecordingFormat format_from_layout(const WaveLayout& layout) {
  RecordingFormat out;
  out.walk = WalkSource::chunks;
  // Without a fmt chunk the numbers stay zero and the sample format empty, yet the source still
  // reads as chunks.
  if (!layout.format) return out;
  const FormatChunk& f = *layout.format;
  out.channels = f.channels;
  out.sample_rate = f.sample_rate;
  out.block_align = f.block_align;
  out.byte_rate = f.byte_rate;
  if (f.tag == tag::kExtensible) {
    const std::optional<std::uint16_t> sub = sub_format_tag(f);
    // An unknown sub-format leaves tag 0, which is no sample format, so its time below comes from
    // the fact chunk or the byte rate.
    out.format_tag = sub.value_or(0);
    out.sample_format = sub ? format_name(*sub) : format_name(tag::kExtensible);
    out.channel_mask = f.channel_mask;
    out.bits_per_sample = f.bits_per_sample;
    // A valid count of zero, or one larger than the container, falls back to the container's bits.
    out.valid_bits = f.valid_bits > 0 && f.valid_bits <= f.bits_per_sample ? f.valid_bits : f.bits_per_sample;
  } else {
    out.format_tag = f.tag;
    out.sample_format = format_name(f.tag);
    // A plain PCM sample of 12 or 20 bits fills whole bytes, its bits at
    // the top: the container is the next multiple of eight.
    out.bits_per_sample = is_sample_format(f.tag) ? (f.bits_per_sample + 7) / 8 * 8 : f.bits_per_sample;
    // The declared count, not the rounded one: 12 bits give a container of (12 + 7) / 8 * 8 = 16
    // and 12 valid bits.
    out.valid_bits = f.bits_per_sample;
  }
  out.data_size = layout.data_size.value_or(0);
  if (is_sample_format(out.format_tag)) {
    // Integer division drops an unfinished last frame: 10 bytes in frames of 4 count as 2.
    const std::int64_t frames = out.data_size / out.block_align;
    out.seconds = static_cast<double>(frames) / static_cast<double>(out.sample_rate);
  } else if (layout.fact_frames) {
    out.seconds = static_cast<double>(*layout.fact_frames) / static_cast<double>(out.sample_rate);
  } else if (out.byte_rate > 0) {
    out.seconds = static_cast<double>(out.data_size) / static_cast<double>(out.byte_rate);
  }
  return out;
}

RecordingFormat format_from_stored_header(const WaveHeader& wave, WalkFault fault) {
  RecordingFormat out;
  out.walk = WalkSource::stored_header;
  out.fault = fault;
  const WaveHeader::Bytes& bytes = wave.bytes();
  out.channels = wave.channels();
  out.bits_per_sample = wave.bits_per_sample();
  out.valid_bits = out.bits_per_sample;
  out.format_tag = le::get16(&bytes[kStoredFormatTag]);
  out.sample_format = format_name(out.format_tag);
  out.sample_rate = wave.sample_rate();
  out.block_align = le::get16(&bytes[kStoredBlockAlign]);
  out.byte_rate = le::get32(&bytes[kStoredByteRate]);
  // Passing through 32 unsigned bits keeps the size between 0 and 4294967295, never negative.
  out.data_size = static_cast<std::uint32_t>(wave.data_size());
  // The playing time as the panel has always worked it out: with 44100,
  // 2 and 8 in place of a zero rate, channels or bits.
  const std::int64_t rate = out.sample_rate != 0 ? out.sample_rate : 44100;
  const std::int64_t channels = out.channels != 0 ? out.channels : 2;
  const std::int64_t bits = out.bits_per_sample != 0 ? out.bits_per_sample : 8;
  // bits / 8 rounds down: 44100, 2 and 16 make 176400 bytes a second, while 12 bits count as one
  // byte. Fewer than 8 bits make zero, and the playing time then stays 0.
  const std::int64_t bytes_per_second = rate * channels * (bits / 8);
  if (bytes_per_second > 0)
    out.seconds = static_cast<double>(out.data_size) / static_cast<double>(bytes_per_second);
  return out;
}

Recording know_recording(const WaveHeader& stored, std::span<const std::uint8_t> bytes, WalkMode mode,
                         std::optional<std::int64_t> file_size) {
  // The layout must be in place first: the next statement chooses by it and takes the fault from
  // it.
  Recording recording{walk_wave(bytes, mode, file_size), {}};
  recording.format = recording.layout.ok() ? format_from_layout(recording.layout)
                                           : format_from_stored_header(stored, recording.layout.fault);
  return recording;
}

}  // namespace sbx::recording
