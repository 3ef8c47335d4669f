/*
 * Makes repeatable input for the codec tests from fixed seeds. sound computes a signal as doubles,
 * which audio16 and audio8 turn into sample bytes. varied_data puts these next to noise, constant
 * bytes, ramps and repeated pieces, and gives every entry the same 24000 bytes.
 */
#include "support/sample_data.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace sbx::testing {

namespace {

// Samples in -1..1 of a signal that looks like sound: a few partials under
// an envelope, pauses between phrases, a little noise.
std::vector<double> sound(std::size_t samples, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.004);
  std::vector<double> out(samples);
  double pitch = 140.0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 22050.0;
    // Each cycle of 1.3 seconds sounds for 1.0 and rests for 0.3, which is 22050 samples and then
    // about 6615 zeros.
    const double phrase = std::fmod(t, 1.3);
    // Every 2205 samples, a tenth of a second, the pitch changes to a whole number from 100 to
    // 299.
    if (i % 2205 == 0) pitch = 100.0 + static_cast<double>(rng() % 200);
    double value = 0;
    if (phrase < 1.0) {
      // Half a sine over the phrase, so it starts and ends at zero and peaks at 0.6 in the middle.
      const double envelope = std::sin(std::numbers::pi * phrase) * 0.6;
      for (int h = 1; h <= 4; ++h) value += envelope / h * std::sin(2 * std::numbers::pi * pitch * h * t);
      value += noise(rng);
    }
    // The noise has no fixed bound, and the callers' scaling fits their sample types only within
    // -1..1.
    out[i] = std::clamp(value, -1.0, 1.0);
  }
  return out;
}

}  // namespace

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes audio16(std::size_t samples, std::uint32_t seed) {
  Bytes out;
  out.reserve(samples * 2);
  for (double v : sound(samples, seed)) {
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    // Taken as unsigned so that the shift works on the plain bits: -2 is FFFE and goes out as FE
    // FF.
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

Bytes audio8(std::size_t samples, std::uint32_t seed) {
  Bytes out;
  out.reserve(samples);
  // The middle is 128, so -1.0 gives 1 and 1.0 gives 255, and the byte cannot wrap.
  for (double v : sound(samples, seed))
    out.push_back(static_cast<std::uint8_t>(std::lround(128.0 + v * 127.0)));
  return out;
}

std::vector<SampleData> varied_data() {
  constexpr std::size_t kSize = 24000;
  std::vector<SampleData> data;
  data.push_back({"random", random_bytes(kSize, 1)});
  data.push_back({"silence8", Bytes(kSize, 0x80)});
  data.push_back({"silence16", Bytes(kSize, 0x00)});

  // This generator also serves two_values, pieced_ties and repeats16 below, so an added or removed
  // draw changes all the data made after it.
  std::mt19937 rng(2);
  Bytes few(kSize);
  const std::uint8_t values[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  for (auto& b : few) b = values[rng() % 5];
  data.push_back({"few_values", few});

  Bytes two(kSize);
  for (auto& b : two) b = static_cast<std::uint8_t>(0x40 + rng() % 2);
  data.push_back({"two_values", two});

  Bytes ramp8(kSize);
  // Each value lasts three bytes, and the ramp starts again at 0 after 768.
  for (std::size_t i = 0; i < kSize; ++i) ramp8[i] = static_cast<std::uint8_t>(i / 3);
  data.push_back({"ramp8", ramp8});

  Bytes ramp16;
  for (std::size_t i = 0; i < kSize / 2; ++i) {
    // Wraps at 16 bits: i = 1771 gives 65527 and i = 1772 gives 28.
    const auto v = static_cast<std::uint16_t>(i * 37);
    ramp16.push_back(static_cast<std::uint8_t>(v & 0xFF));
    ramp16.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  data.push_back({"ramp16", ramp16});

  data.push_back({"audio16", audio16(kSize / 2, 3)});
  data.push_back({"audio8", audio8(kSize, 4)});

  // Blocks pieced together from earlier blocks, position by position, so
  // that many entries share the best count and the lowest must win.
  Bytes ties;
  Bytes seeds = random_bytes(64, 5);
  ties.insert(ties.end(), seeds.begin(), seeds.end());
  while (ties.size() < kSize) {
    // Counted before the block is begun, so only finished blocks of 8 are copied from. The 64 seed
    // bytes give the first round eight of them.
    const std::size_t blocks = ties.size() / 8;
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t from = rng() % blocks;
      ties.push_back(rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : ties[from * 8 + k]);
    }
  }
  data.push_back({"pieced_ties", ties});

  // A recording that repeats itself with small changes.
  Bytes repeats;
  const Bytes phrase = audio16(400, 6);
  while (repeats.size() < kSize) {
    Bytes copy = phrase;
    // Flips the lowest bit of one byte: an even index changes the sample by 1, an odd one, its
    // high byte, by 256.
    copy[rng() % copy.size()] ^= 1;
    repeats.insert(repeats.end(), copy.begin(), copy.end());
  }
  data.push_back({"repeats16", repeats});
  return data;
}

}  // namespace sbx::testing
