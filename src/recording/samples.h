// A recording's samples on the scale of 16-bit samples, for the sound
// output (always 16-bit stereo) and for the waveform strip.
//
// Integer samples of 8 (unsigned), 16, 24 and 32 bits and float samples of
// 32 and 64 bits, in plain or extensible records of 1 to 8 channels:
// - 8 bits: (sample - 128) * 256; 16 bits: as they are.
// - 24 and 32 bits: rounded to the nearest 16-bit value (halves upwards),
//   clipped at 32767. A sample's bits sit at the top of its container, so
//   a 20-bit sample in 24 bits is read as a 24-bit one.
// - float: times 32768, rounded to the nearest, clipped to -32768..32767
//   (NaN as 0). With 32768 a float made from a 16-bit sample (s / 32768,
//   as converters write them) comes back as that very sample.
// So each sample that reaches the output lies within 1 of the record's
// own. Mono goes to both sides; stereo as it is.
//
// More than two channels are mixed down to the two sides. Each channel is
// a speaker: the set bits of the channel mask from the lowest, in the
// order WAVE_FORMAT_EXTENSIBLE defines (front left 0x1, front right 0x2,
// front centre 0x4, low frequency 0x8, back left 0x10, back right 0x20,
// front left and right of centre 0x40 and 0x80, back centre 0x100, side
// left and right 0x200 and 0x400, then the top speakers 0x800 to
// 0x20000); where a record names no speakers (mask 0), the usual layout of
// its count: 3 = L R C, 4 = L R BL BR, 5 = L R C BL BR, 6 = L R C LFE BL BR
// (5.1), 7 = L R C LFE BC SL SR, 8 = L R C LFE BL BR SL SR (7.1). Channels
// beyond the mask's speakers count as centre. The gains, as the usual
// downmix has them (k = 1/sqrt(2)): a left speaker 1 (front) or k (back,
// side, top) to the left only, a right one likewise, a centre one k to
// each side (back and top centre k*k), low frequency nothing. Each side's
// gains are then divided by their sum, so that the mix never clips: a
// 5.1 record's left is (L + k C + k BL) / (1 + 2k).
//
// The waveform strip draws a mono record as one channel, a stereo record
// as its two, and a record of more channels as the same two-sided downmix
// the output plays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "recording/format.h"

namespace sbx::recording {

inline constexpr int kMostChannels = 8;

enum class Conversion {
  ready,
  no_samples,         // no channels, or a block size that holds none
  too_many_channels,  // more than 8
  packed,             // samples that do not fill whole bytes, or a block of another size
  compressed,         // a format other than PCM and float (ADPCM, a-law, mu-law, ...)
  unsupported_bits,   // PCM of other than 8, 16, 24 or 32 bits, float of other than 32 or 64
};

[[nodiscard]] std::string_view conversion_text(Conversion conversion);

class SampleConverter {
 public:
  explicit SampleConverter(const RecordingFormat& format);

  [[nodiscard]] Conversion conversion() const { return conversion_; }
  [[nodiscard]] bool ready() const { return conversion_ == Conversion::ready; }
  [[nodiscard]] int channels() const { return channels_; }
  [[nodiscard]] int frame_bytes() const { return frame_bytes_; }
  // Channels of the waveform strip: 1 for a mono record, else 2.
  [[nodiscard]] int strip_channels() const { return channels_ == 1 ? 1 : 2; }
  // The gain of channel c on the left [0] and right [1] side.
  [[nodiscard]] const std::array<std::array<double, 2>, kMostChannels>& gains() const { return gains_; }
  // The speaker of channel c: its bit of the channel mask (0 front left,
  // 1 front right, ...), or -1 for a channel beyond the mask's speakers.
  [[nodiscard]] const std::array<int, kMostChannels>& speakers() const { return speakers_; }

  // The whole frames of bytes (at most out.size() / 2 of them) as 16-bit
  // stereo, left and right in turn; a part frame at the end is left. Gives
  // the frames made; none where the conversion is not ready.
  std::size_t to_stereo(std::span<const std::uint8_t> bytes, std::span<std::int16_t> out) const;
  // The same for the waveform strip: strip_channels() values a frame.
  std::size_t to_strip(std::span<const std::uint8_t> bytes, std::span<std::int16_t> out) const;

  // One sample of a frame on the 16-bit scale, unrounded.
  [[nodiscard]] double level(const std::uint8_t* frame, int channel) const;

 private:
  enum class Encoding { unsigned8, signed16, signed24, signed32, float32, float64 };

  [[nodiscard]] std::int16_t sample16(const std::uint8_t* frame, int channel) const;
  void frame_to_sides(const std::uint8_t* frame, std::int16_t* out) const;

  Conversion conversion_ = Conversion::no_samples;
  Encoding encoding_ = Encoding::signed16;
  int channels_ = 0;
  int sample_bytes_ = 0;
  int frame_bytes_ = 0;
  std::array<std::array<double, 2>, kMostChannels> gains_{};
  std::array<int, kMostChannels> speakers_{};
};

// Feeds a converter pieces of sample bytes of any size, as a stream hands
// them over, keeping a frame split between two pieces for the next.
class PieceConverter {
 public:
  enum class Target { stereo, strip };
  PieceConverter(const SampleConverter& converter, Target target) : converter_(converter), target_(target) {}

  // Appends the samples of every frame completed by bytes to out.
  void add(std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& out);

 private:
  void convert(std::span<const std::uint8_t> frames, std::vector<std::int16_t>& out) const;

  const SampleConverter& converter_;
  Target target_;
  std::vector<std::uint8_t> partial_;
};

}  // namespace sbx::recording
