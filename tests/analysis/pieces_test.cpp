// A long record measured in pieces on several threads against one
// libebur128 state over the whole signal: the true peak is the very same,
// the integrated loudness within a small fraction of 0.01 LU, on speech,
// music, noise, a sine, silence and records too short for a piece; cut
// anywhere by the stream's pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "analysis/loudness.h"
#include "support/chunks.h"

namespace sbx {
namespace {

using testing::Bytes;

struct Signal {
  const char* name;
  int channels;
  int rate;
  double seconds;
  double (*value)(double t, int channel, std::mt19937& noise);
};

double gaussian(std::mt19937& noise) { return std::normal_distribution<double>(0.0, 1.0)(noise); }

// Syllables of filtered noise at a few per second, with pauses that the
// gate leaves out, and a louder voice now and then.
double speech(double t, int /*channel*/, std::mt19937& noise) {
  const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 3.7 * t));
  const double phrase = std::fmod(t, 7.0) < 5.5 ? 1.0 : 0.0;
  const double voice = std::fmod(t, 23.0) < 4.0 ? 0.5 : 0.12;
  return voice * syllable * phrase * (0.6 * std::sin(2 * std::numbers::pi * 180 * t) + 0.2 * gaussian(noise));
}
double music(double t, int channel, std::mt19937& /*noise*/) {
  const double bar = std::floor(t / 2.0);
  const double root = 110.0 * std::pow(2.0, std::fmod(bar * 5, 12) / 12.0);
  const double decay = std::exp(-1.5 * std::fmod(t, 2.0));
  double sum = 0;
  for (const double ratio : {1.0, 1.25, 1.5, 2.0}) sum += std::sin(2 * std::numbers::pi * root * ratio * t);
  return 0.2 * decay * sum * (channel == 0 ? 1.0 : 0.8);
}
double noise(double /*t*/, int /*channel*/, std::mt19937& noise) {
  return std::clamp(0.25 * gaussian(noise), -1.0, 1.0);
}
double sine(double t, int /*channel*/, std::mt19937& /*noise*/) {
  return std::sin(2 * std::numbers::pi * 997 * t);
}
double silence(double /*t*/, int /*channel*/, std::mt19937& /*noise*/) { return 0.0; }

Bytes samples16(const Signal& s) {
  std::mt19937 random(7);
  const auto frames = static_cast<std::size_t>(s.seconds * s.rate);
  Bytes out;
  out.reserve(frames * static_cast<std::size_t>(s.channels) * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / s.rate;
    for (int c = 0; c < s.channels; ++c) {
      const double v = std::clamp(s.value(t, c, random), -1.0, 1.0);
      testing::append16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(32767 * v))));
    }
  }
  return out;
}

recording::RecordingFormat format_of(const Signal& s, std::size_t bytes) {
  recording::RecordingFormat format;
  format.channels = s.channels;
  format.bits_per_sample = 16;
  format.valid_bits = 16;
  format.format_tag = recording::tag::kPcm;
  format.sample_rate = s.rate;
  format.block_align = 2 * s.channels;
  format.data_size = static_cast<std::int64_t>(bytes);
  return format;
}

// The meter fed in pieces of the given size, as a stream hands them over.
Loudness measure(const Signal& s, const Bytes& samples, int threads, std::size_t piece) {
  LoudnessMeter meter(format_of(s, samples.size()), threads);
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    meter.add(std::span(samples).subspan(at, std::min(piece, samples.size() - at)));
  }
  const std::optional<Loudness> loudness = meter.finish();
  EXPECT_TRUE(loudness.has_value());
  return loudness.value_or(Loudness{});
}

TEST(LoudnessPieces, OnThreadsAsOneStateOverTheWhole) {
  const Signal signals[] = {
      {"speech, mono", 1, 22050, 130.0, speech},  // pieces of 23.8 s
      {"music, stereo", 2, 44100, 31.0, music},   // pieces of 5.9 s
      {"noise, stereo", 2, 48000, 20.05, noise},  // a last piece of 50 ms
      {"sine, stereo", 2, 44100, 17.7, sine},     // cut exactly at pieces of whole steps
      {"silence", 2, 44100, 15.0, silence},
      {"short, under a piece", 2, 44100, 0.9, music},
      {"under one gating block", 1, 44100, 0.3, sine},
  };
  double furthest = 0;
  for (const Signal& s : signals) {
    SCOPED_TRACE(s.name);
    const Bytes samples = samples16(s);
    const Loudness whole = measure(s, samples, 1, samples.size());
    for (const int threads : {2, 5}) {
      // Pieces of the stream of odd sizes, splitting frames.
      for (const std::size_t piece : {std::size_t{65537}, std::size_t{1} << 20}) {
        const Loudness pieces = measure(s, samples, threads, piece);
        EXPECT_EQ(pieces.true_peak_dbtp, whole.true_peak_dbtp) << threads << " threads, " << piece;
        if (std::isfinite(whole.integrated_lufs)) {
          EXPECT_NEAR(pieces.integrated_lufs, whole.integrated_lufs, 0.001)
              << threads << " threads, " << piece;
          furthest = std::max(furthest, std::fabs(pieces.integrated_lufs - whole.integrated_lufs));
        } else {
          EXPECT_EQ(pieces.integrated_lufs, whole.integrated_lufs);
        }
      }
    }
  }
  RecordProperty("furthest_lu", std::to_string(furthest));
  std::printf("furthest from one state: %.3g LU\n", furthest);
}

}  // namespace
}  // namespace sbx
