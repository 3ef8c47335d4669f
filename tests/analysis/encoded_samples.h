// Samples of every format the meter takes, as a data chunk holds them and,
// beside them, as libebur128 takes them; and libebur128's own measure of
// them in one state over the whole signal, which the meter is held to.
#pragma once

#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "analysis/loudness.h"
#include "support/chunks.h"

namespace sbx::testing {

enum class Kind { u8, s16, s24, s32, f32, f64 };

inline int bits_of(Kind kind) {
  constexpr int kBits[] = {8, 16, 24, 32, 32, 64};
  return kBits[static_cast<int>(kind)];
}

struct Encoded {
  Bytes data;
  std::vector<std::int16_t> shorts;
  std::vector<std::int32_t> ints;
  std::vector<float> floats;
  std::vector<double> doubles;
};

// Appends one sample, a value in [-1, 1], in kind's format.
inline void encode(Kind kind, double v, Encoded& out) {
  switch (kind) {
    case Kind::u8: {
      const auto u = static_cast<std::uint8_t>(std::lround(128 + 127 * v));
      out.data.push_back(u);
      out.shorts.push_back(static_cast<std::int16_t>((u - 128) * 256));
      break;
    }
    case Kind::s16: {
      const auto s = static_cast<std::int16_t>(std::lround(32767 * v));
      append16(out.data, static_cast<std::uint16_t>(s));
      out.shorts.push_back(s);
      break;
    }
    case Kind::s24: {
      const auto s = static_cast<std::int32_t>(std::lround(8388607 * v));
      for (int i = 0; i < 3; ++i) out.data.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
      out.ints.push_back(s * 256);
      break;
    }
    case Kind::s32: {
      const auto s = static_cast<std::int32_t>(std::lround(2147483647.0 * v));
      append32(out.data, static_cast<std::uint32_t>(s));
      out.ints.push_back(s);
      break;
    }
    case Kind::f32: {
      const auto f = static_cast<float>(v);
      std::uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof f);
      append32(out.data, bits);
      out.floats.push_back(f);
      break;
    }
    case Kind::f64: {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof v);
      append32(out.data, static_cast<std::uint32_t>(bits));
      append32(out.data, static_cast<std::uint32_t>(bits >> 32));
      out.doubles.push_back(v);
      break;
    }
  }
}

inline Encoded encode(Kind kind, const std::vector<double>& values) {
  Encoded out;
  for (const double v : values) encode(kind, v, out);
  return out;
}

// libebur128's integrated loudness and true peak of frames of samples, in
// one state, each channel heard as roles says; minus infinity where there
// is nothing to measure.
inline Loudness one_state(int channels, int rate, const std::vector<int>& roles, std::size_t frames,
                          const Encoded& samples) {
  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                   EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  for (std::size_t ch = 0; ch < roles.size(); ++ch)
    ebur128_set_channel(st, static_cast<unsigned>(ch), roles[ch]);
  if (!samples.shorts.empty()) ebur128_add_frames_short(st, samples.shorts.data(), frames);
  if (!samples.ints.empty()) ebur128_add_frames_int(st, samples.ints.data(), frames);
  if (!samples.floats.empty()) ebur128_add_frames_float(st, samples.floats.data(), frames);
  if (!samples.doubles.empty()) ebur128_add_frames_double(st, samples.doubles.data(), frames);
  double integrated = 0;
  if (ebur128_loudness_global(st, &integrated) != EBUR128_SUCCESS || !std::isfinite(integrated)) {
    integrated = -std::numeric_limits<double>::infinity();
  }
  double peak = 0;
  for (unsigned ch = 0; ch < static_cast<unsigned>(channels); ++ch) {
    double p = 0;
    ebur128_true_peak(st, ch, &p);
    peak = std::max(peak, p);
  }
  ebur128_destroy(&st);
  return {integrated, peak > 0 ? 20 * std::log10(peak) : -std::numeric_limits<double>::infinity()};
}

}  // namespace sbx::testing
