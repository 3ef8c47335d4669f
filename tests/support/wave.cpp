/*
 * Moves whole files in and out of memory and builds .WAV files as bytes. make_wave lays out the
 * header from a WaveSpec, test_samples can supply its samples, and write_bytes puts the result on
 * disk.
 */
#include "support/wave.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "store/headers.h"

namespace sbx::testing {

Bytes read_bytes(const std::string& path) {
  // A file that cannot be opened gives empty bytes, not an exception.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes make_wave(const WaveSpec& spec) {
  Bytes b(44, 0);
  const auto data_size = static_cast<std::uint32_t>(spec.samples.size());
  // Bytes per frame: 2 channels of 16 bits give 4, and so a byte rate of 44100 at 11025 frames a
  // second.
  const auto block_align = static_cast<std::uint16_t>(spec.channels * (spec.bits / 8));
  std::copy_n("RIFF", 4, b.begin());
  // The size leaves out the 8 bytes up to its own end: 100 sample bytes with nothing trailing give
  // 136 in a file of 144.
  le::put32(&b[4], static_cast<std::uint32_t>(36 + spec.samples.size() + spec.trailing.size()));
  std::copy_n("WAVEfmt ", 8, b.begin() + 8);
  le::put32(&b[16], 16);
  le::put16(&b[20], 1);  // PCM
  le::put16(&b[22], static_cast<std::uint16_t>(spec.channels));
  le::put32(&b[24], static_cast<std::uint32_t>(spec.rate));
  le::put32(&b[28], static_cast<std::uint32_t>(spec.rate) * block_align);
  le::put16(&b[32], block_align);
  le::put16(&b[34], static_cast<std::uint16_t>(spec.bits));
  std::copy_n("data", 4, b.begin() + 36);
  // Counts the samples alone, so trailing bytes lie outside the data chunk.
  le::put32(&b[40], data_size);
  b.insert(b.end(), spec.samples.begin(), spec.samples.end());
  b.insert(b.end(), spec.trailing.begin(), spec.trailing.end());
  return b;
}

Bytes test_samples(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double wave = 40.0 * std::sin(static_cast<double>(i) / 37.0);
    // The sum stays within 88 to 170, so the cast never wraps; the random 0 to 2 keeps the wave
    // from repeating exactly.
    out[i] = static_cast<std::uint8_t>(128 + static_cast<int>(wave) + static_cast<int>(random() % 3));
  }
  return out;
}

}  // namespace sbx::testing
