// The .WAV header the decoder writes in front of the samples it decodes:
// the canonical 44 bytes for PCM of up to 16 bits in one or two channels,
// WAVE_FORMAT_EXTENSIBLE (with a channel mask) above 16 bits, above two
// channels and for floating-point samples, as the .WAV convention wants.
#pragma once

#include <cstdint>
#include <vector>

namespace sbx::formats {

struct WaveFormat {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;  // 8, 16, 24 or 32 for PCM; 32 or 64 when floating
  bool floating = false;
  std::uint32_t channel_mask = 0;  // the speakers; 0: FLAC's layout for the count
  std::uint16_t valid_bits = 0;    // of a depth between whole bytes, at the top; 0: all of bits
  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;

  [[nodiscard]] std::uint32_t block_align() const { return channels * (bits / 8U); }
  [[nodiscard]] bool extensible() const {
    return floating || bits > 16 || channels > 2 || (valid_bits != 0 && valid_bits != bits);
  }
};

// The speaker positions of FLAC's layouts for 1 to 8 channels, whose order
// the .WAV convention shares; 0 (none named) beyond.
std::uint32_t default_channel_mask(unsigned channels);

// The header for data_size bytes of samples of frames frames: RIFF, fmt,
// for floating point a fact chunk, and the data chunk's header. The RIFF
// size counts a pad byte behind odd-sized data.
std::vector<std::uint8_t> wave_header(const WaveFormat& format, std::uint32_t data_size,
                                      std::uint32_t frames);

}  // namespace sbx::formats
