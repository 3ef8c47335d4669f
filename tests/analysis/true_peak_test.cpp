// The true peak leaves out the stretches that cannot hold it: against one
// libebur128 state over the whole signal it is equal to the last bit, on
// one thread and on several, for signals whose true peak lies between the
// samples, away from the loudest sample, or just above what the stretches
// left out can reach; at every rate the interpolator differs at, in every
// sample format and for several channels. On one thread the integrated
// loudness is one state's too.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <random>

#include "analysis/encoded_samples.h"
#include "analysis/loudness.h"
#include "support/chunks.h"

namespace sbx {
namespace {

using testing::Bytes;

using testing::bits_of;
using testing::encode;
using testing::Encoded;
using testing::Kind;

struct Signal {
  const char* name;
  // A value in [-1, 1] of frame f of frames, channel c.
  double (*value)(std::size_t f, std::size_t frames, int c, double rate, std::mt19937& noise);
};

constexpr double kPi = std::numbers::pi;

double gaussian(std::mt19937& noise) { return std::normal_distribution<double>(0.0, 1.0)(noise); }

// Every pattern of 16 samples of +1 and -1 once: among them, the one that
// makes each interpolated phase's largest value.
const std::vector<double>& every_pattern() {
  static const std::vector<double> cycle = [] {
    constexpr std::size_t kLength = 16;
    std::vector<int> word = {-1};
    std::vector<double> out;
    while (!word.empty()) {
      ++word.back();
      const std::size_t size = word.size();
      if (kLength % size == 0) {
        for (const int bit : word) out.push_back(bit != 0 ? 1.0 : -1.0);
      }
      while (word.size() < kLength) word.push_back(word[word.size() - size]);
      while (!word.empty() && word.back() == 1) word.pop_back();
    }
    return out;
  }();
  return cycle;
}

// The largest value libebur128 interpolates from full-scale samples at a
// rate (of those patterns).
double largest_gain(double rate) {
  static std::map<double, double> known;
  const auto found = known.find(rate);
  if (found != known.end()) return found->second;
  ebur128_state* st = ebur128_init(1, static_cast<unsigned long>(rate), EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_double(st, every_pattern().data(), every_pattern().size());
  double gain = 0;
  ebur128_prev_true_peak(st, 0, &gain);
  ebur128_destroy(&st);
  known.emplace(rate, gain);
  return gain;
}

const Signal kSignals[] = {
    {"speech",
     [](std::size_t f, std::size_t, int, double rate, std::mt19937& noise) {
       const double t = static_cast<double>(f) / rate;
       const double syllable = std::max(0.0, std::sin(2 * kPi * 3.7 * t));
       const double phrase = std::fmod(t, 3.0) < 2.2 ? 1.0 : 0.0;
       const double voice = std::fmod(t, 11.0) < 2.0 ? 0.9 : 0.2;
       return std::clamp(
           voice * syllable * phrase * (0.7 * std::sin(2 * kPi * 180 * t) + 0.2 * gaussian(noise)), -1.0,
           1.0);
     }},
    {"music",
     [](std::size_t f, std::size_t, int c, double rate, std::mt19937&) {
       const double t = static_cast<double>(f) / rate;
       const double root = 110.0 * std::pow(2.0, std::fmod(std::floor(t) * 5, 12) / 12.0);
       double sum = 0;
       for (const double ratio : {1.0, 1.25, 1.5, 2.0}) sum += std::sin(2 * kPi * root * ratio * t);
       return 0.24 * std::exp(-2.0 * std::fmod(t, 1.0)) * sum * (c == 0 ? 1.0 : 0.8);
     }},
    {"noise", [](std::size_t, std::size_t, int, double,
                 std::mt19937& noise) { return std::clamp(0.25 * gaussian(noise), -1.0, 1.0); }},
    {"sine 997 Hz, full scale",
     [](std::size_t f, std::size_t, int, double rate, std::mt19937&) {
       return std::sin(2 * kPi * 997 * static_cast<double>(f) / rate);
     }},
    {"sine near Nyquist, full scale",
     [](std::size_t f, std::size_t, int c, double, std::mt19937&) {
       return std::sin(2 * kPi * (0.47 + 0.01 * c) * static_cast<double>(f) + 0.3);
     }},
    // Samples of 0.71 whose true peak, between them, is 1.
    {"quarter-rate sine between its samples",
     [](std::size_t f, std::size_t, int, double, std::mt19937&) {
       return std::sin(2 * kPi * 0.25 * static_cast<double>(f) + kPi / 4);
     }},
    {"square wave",
     [](std::size_t f, std::size_t, int, double rate, std::mt19937&) {
       return std::fmod(static_cast<double>(f) * 441 / rate, 1.0) < 0.5 ? 1.0 : -1.0;
     }},
    {"clipped sine",
     [](std::size_t f, std::size_t, int, double rate, std::mt19937&) {
       return std::clamp(2.5 * std::sin(2 * kPi * 1234 * static_cast<double>(f) / rate), -1.0, 1.0);
     }},
    {"alternating full scale",
     [](std::size_t f, std::size_t, int, double, std::mt19937&) { return f % 2 == 0 ? 1.0 : -1.0; }},
    // Impulses of several heights on silence, at every offset to the
    // stretches judged and the pieces cut, the first at the very start.
    {"isolated impulses",
     [](std::size_t f, std::size_t, int c, double, std::mt19937&) {
       if (f % 9973 != static_cast<std::size_t>(c)) return 0.0;
       return (f / 9973 % 2 == 0 ? 1.0 : -1.0) * (0.3 + 0.7 * static_cast<double>(f / 9973 % 7) / 6);
     }},
    // The loudest sample an impulse, the true peak a little higher, far from
    // it, where the samples are lower: a quiet quarter-rate sine whose
    // values between the samples exceed the impulse.
    {"true peak away from the loudest sample",
     [](std::size_t f, std::size_t frames, int, double, std::mt19937&) {
       if (f == frames / 5) return 0.8;
       if (f > frames / 2 && f < frames / 2 + 2000)
         return 0.81 * std::sin(2 * kPi * 0.25 * static_cast<double>(f) + kPi / 4);
       return 0.0;
     }},
    // Samples just above the loudest sample divided by the interpolator's
    // gain, in the pattern that takes an interpolated value highest: just
    // above the impulse elsewhere, so they must be measured.
    {"at the edge of what is left out",
     [](std::size_t f, std::size_t frames, int, double rate, std::mt19937&) {
       if (f == frames / 4) return 0.5;
       const std::size_t from = frames / 2;
       const std::vector<double>& pattern = every_pattern();
       if (f < from || f >= from + pattern.size()) return 0.0;
       return pattern[f - from] * 0.5 / largest_gain(rate) * 1.0001;
     }},
    {"silence", [](std::size_t, std::size_t, int, double, std::mt19937&) { return 0.0; }},
};

struct Case {
  const Signal* signal;
  Kind kind;
  int channels;
  int rate;
  std::size_t frames;
};

recording::RecordingFormat format_of(const Case& c, std::size_t bytes) {
  recording::RecordingFormat format;
  format.channels = c.channels;
  format.bits_per_sample = bits_of(c.kind);
  format.valid_bits = format.bits_per_sample;
  const bool floating = c.kind == Kind::f32 || c.kind == Kind::f64;
  format.format_tag = floating ? recording::tag::kFloat : recording::tag::kPcm;
  format.sample_rate = c.rate;
  format.block_align = c.channels * format.bits_per_sample / 8;
  format.data_size = static_cast<std::int64_t>(bytes);
  return format;
}

// libebur128's channels of the usual layouts of 1, 2 and 6 speakers.
std::vector<int> roles_of(int channels) {
  if (channels == 1) return {EBUR128_DUAL_MONO};
  if (channels == 2) return {EBUR128_LEFT, EBUR128_RIGHT};
  return {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_Mp110, EBUR128_Mm110};
}

Loudness one_state(const Case& c, const Encoded& samples) {
  return testing::one_state(c.channels, c.rate, roles_of(c.channels), c.frames, samples);
}

// Measures the case as one state does, on one thread and on several, the
// samples handed over in pieces that split frames.
void expect_as_one_state(const Case& c) {
  SCOPED_TRACE(::testing::Message() << c.signal->name << ", " << bits_of(c.kind) << " bits, " << c.channels
                                    << " channels, " << c.rate << " Hz, " << c.frames << " frames");
  std::mt19937 noise(11);
  Encoded samples;
  for (std::size_t f = 0; f < c.frames; ++f) {
    for (int ch = 0; ch < c.channels; ++ch) {
      encode(c.kind, c.signal->value(f, c.frames, ch, c.rate, noise), samples);
    }
  }
  const Loudness expected = one_state(c, samples);
  for (const int threads : {1, 3}) {
    LoudnessMeter meter(format_of(c, samples.data.size()), threads);
    ASSERT_TRUE(meter.usable());
    constexpr std::size_t kHanded = 100003;
    for (std::size_t at = 0; at < samples.data.size(); at += kHanded) {
      meter.add(std::span(samples.data).subspan(at, std::min(kHanded, samples.data.size() - at)));
    }
    const std::optional<Loudness> got = meter.finish();
    ASSERT_TRUE(got.has_value()) << threads << " threads";
    EXPECT_EQ(got->true_peak_dbtp, expected.true_peak_dbtp) << threads << " threads";
    if (threads == 1) {
      EXPECT_EQ(got->integrated_lufs, expected.integrated_lufs);
    }
  }
}

// Long enough for several pieces on threads and on one.
std::size_t long_record(int rate, int channels) {
  return std::max<std::size_t>(1000000 / static_cast<std::size_t>(channels),
                               static_cast<std::size_t>(rate) * 3);
}

TEST(TruePeakLeftOut, EverySignalAtEveryRateAsOneState) {
  for (const Signal& signal : kSignals) {
    for (const int rate : {8000, 44100, 48000, 96000, 192000}) {
      expect_as_one_state({&signal, Kind::s16, 2, rate, long_record(rate, 2)});
    }
  }
}

TEST(TruePeakLeftOut, EveryFormatAndChannelsAsOneState) {
  const Signal* signals[] = {&kSignals[1], &kSignals[9], &kSignals[10], &kSignals[11]};
  for (const Signal* signal : signals) {
    for (const Kind kind : {Kind::u8, Kind::s16, Kind::s24, Kind::s32, Kind::f32, Kind::f64}) {
      for (const int channels : {1, 2, 6}) {
        expect_as_one_state({signal, kind, channels, 48000, long_record(48000, channels) / 2});
      }
    }
  }
}

TEST(TruePeakLeftOut, VeryShortRecordsAsOneState) {
  for (const Signal& signal : kSignals) {
    for (const std::size_t frames : {1, 7, 300, 4410, 30000}) {
      expect_as_one_state({&signal, Kind::s16, 2, 44100, frames});
      expect_as_one_state({&signal, Kind::f32, 1, 96000, frames});
    }
  }
}

}  // namespace
}  // namespace sbx
