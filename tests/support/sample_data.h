// Recordings and byte patterns that the codec tests run on, made in the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/wave.h"

namespace sbx::testing {

struct SampleData {
  std::string name;
  Bytes bytes;
};

Bytes random_bytes(std::size_t size, std::uint32_t seed);
// 16-bit little-endian mono: tones that swell and fade, with a little noise
// and pauses of silence, like speech or music.
Bytes audio16(std::size_t samples, std::uint32_t seed);
// The same at 8 bits, unsigned around 0x80.
Bytes audio8(std::size_t samples, std::uint32_t seed);

// Every kind of data the differential tests walk through, each a few
// thousand blocks long.
std::vector<SampleData> varied_data();

}  // namespace sbx::testing
