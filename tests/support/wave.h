// Bytes in and out of whole files, and the one .WAV writer the tests, the
// benchmarks and the fuzz seeds use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sbx::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::string& path);
// Throws where the file cannot be written whole.
void write_bytes(const std::string& path, const Bytes& bytes);
Bytes to_bytes(std::string_view text);

struct WaveSpec {
  std::int16_t channels = 1;
  std::int16_t bits = 8;
  std::int32_t rate = 11025;
  Bytes samples;
  Bytes trailing;  // an extra chunk or stray bytes behind the data
};

// A canonical 44-byte header (PCM, the byte rate and block size its format
// takes, the RIFF size counting the trailing bytes) followed by the
// samples and the trailing bytes.
Bytes make_wave(const WaveSpec& spec);
// Samples that compress somewhat: a slow wave with some noise.
Bytes test_samples(std::size_t count, std::uint32_t seed);

}  // namespace sbx::testing
