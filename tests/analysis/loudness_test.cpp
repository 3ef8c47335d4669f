// Loudness and true peak of records against libebur128's own result on the
// same samples, and against what known signals measure; the gain a
// levelled preview plays at; the session's store of what was worked out.
#include "analysis/loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/fixtures.h"

namespace sbx {
namespace {

using testing::Bytes;

struct Signal {
  const char* name;
  std::int16_t channels;
  std::int16_t bits;
  std::int32_t rate;
  double seconds;
  double amplitude;  // of a 1 kHz sine, 1 = full scale
};

Bytes sine(const Signal& s) {
  const auto frames = static_cast<std::size_t>(s.seconds * s.rate);
  Bytes out;
  for (std::size_t f = 0; f < frames; ++f) {
    const double value =
        s.amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(f) / s.rate);
    for (int c = 0; c < s.channels; ++c) {
      if (s.bits == 8) {
        out.push_back(static_cast<std::uint8_t>(std::lround(128 + 127 * value)));
      } else {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(32767 * value)));
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    }
  }
  return out;
}

// libebur128 on the samples as they are, with no library in between.
Loudness measured_directly(const Signal& s, const Bytes& samples) {
  ebur128_state* st = ebur128_init(static_cast<unsigned>(s.channels), static_cast<unsigned long>(s.rate),
                                   EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (s.channels == 1) ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
  std::vector<std::int16_t> shorts;
  const std::size_t bytes = s.bits / 8;
  for (std::size_t i = 0; i + bytes <= samples.size(); i += bytes) {
    shorts.push_back(bytes == 1 ? static_cast<std::int16_t>((samples[i] - 128) * 256)
                                : static_cast<std::int16_t>(samples[i] | (samples[i + 1] << 8)));
  }
  ebur128_add_frames_short(st, shorts.data(), shorts.size() / static_cast<std::size_t>(s.channels));
  double integrated = 0;
  ebur128_loudness_global(st, &integrated);
  double peak = 0;
  for (unsigned c = 0; c < static_cast<unsigned>(s.channels); ++c) {
    double p = 0;
    ebur128_true_peak(st, c, &p);
    peak = std::max(peak, p);
  }
  ebur128_destroy(&st);
  return {integrated, peak > 0 ? 20 * std::log10(peak) : -HUGE_VAL};
}

class LoudnessTest : public ::testing::Test {
 protected:
  // The record of samples in a library of its own, and its loudness read
  // back through the codec.
  std::optional<Loudness> stored_loudness(const Signal& s, const Bytes& samples) {
    const std::string wave = dir_.file(std::string(s.name) + ".wav");
    testing::write_bytes(wave, testing::make_wave({s.channels, s.bits, s.rate, samples, {}}));
    const std::string path = dir_.file(std::string(s.name) + ".SBX");
    Engine engine;
    EXPECT_TRUE(create_library(engine, path, "L.SBX").ok());
    EXPECT_TRUE(testing::add_record(engine, wave, "R", "").ok());
    const RecordHeader record = engine.library.current;
    close_library(engine);
    CodecContext codec;
    File library = File::open_read(path);
    return record_loudness(codec, library, record);
  }

  testing::TempDir dir_;
};

TEST_F(LoudnessTest, RecordsMeasureAsLibebur128MeasuresTheirSamples) {
  const Signal signals[] = {
      {"full_scale_stereo", 2, 16, 48000, 5.0, 1.0}, {"full_scale_mono", 1, 16, 44100, 3.0, 1.0},
      {"quiet_8_bit", 1, 8, 22050, 2.0, 0.05},       {"short", 2, 16, 44100, 0.2, 0.5},
      {"silence", 2, 16, 44100, 2.0, 0.0},           {"half_stereo_8", 2, 8, 11025, 1.5, 0.5},
  };
  for (const Signal& s : signals) {
    const Bytes samples = sine(s);
    const std::optional<Loudness> got = stored_loudness(s, samples);
    ASSERT_TRUE(got.has_value()) << s.name;
    const Loudness direct = measured_directly(s, samples);
    if (std::isfinite(direct.integrated_lufs)) {
      EXPECT_NEAR(got->integrated_lufs, direct.integrated_lufs, 1e-9) << s.name;
    } else {
      EXPECT_TRUE(std::isinf(got->integrated_lufs) && got->integrated_lufs < 0) << s.name;
    }
    if (std::isfinite(direct.true_peak_dbtp)) {
      EXPECT_NEAR(got->true_peak_dbtp, direct.true_peak_dbtp, 1e-9) << s.name;
    } else {
      EXPECT_TRUE(std::isinf(got->true_peak_dbtp) && got->true_peak_dbtp < 0) << s.name;
    }
  }
}

// What the known signals measure: a full-scale 1 kHz sine is -3.01 LUFS
// on each channel that carries it, so 0 LUFS on both of a stereo record
// and on a mono one heard from both sides, peaking at 0 dBTP; silence and
// a record under one gating block have no integrated loudness.
TEST_F(LoudnessTest, KnownSignalsMeasureWhatTheStandardSays) {
  const Signal stereo{"sine_stereo", 2, 16, 48000, 5.0, 1.0};
  const std::optional<Loudness> full = stored_loudness(stereo, sine(stereo));
  ASSERT_TRUE(full.has_value());
  EXPECT_NEAR(full->integrated_lufs, 0.0, 0.05);
  EXPECT_NEAR(full->true_peak_dbtp, 0.0, 0.1);
  const Signal mono{"sine_mono", 1, 16, 48000, 5.0, 1.0};
  const std::optional<Loudness> dual = stored_loudness(mono, sine(mono));
  ASSERT_TRUE(dual.has_value());
  EXPECT_NEAR(dual->integrated_lufs, 0.0, 0.05);

  const Signal silence{"silence", 1, 8, 11025, 2.0, 0.0};
  const std::optional<Loudness> none = stored_loudness(silence, sine(silence));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(std::isinf(none->integrated_lufs));
  EXPECT_TRUE(std::isinf(none->true_peak_dbtp));

  const Signal brief{"brief", 2, 16, 44100, 0.3, 0.5};
  const std::optional<Loudness> short_one = stored_loudness(brief, sine(brief));
  ASSERT_TRUE(short_one.has_value());
  EXPECT_TRUE(std::isinf(short_one->integrated_lufs));
  EXPECT_NEAR(short_one->true_peak_dbtp, 20 * std::log10(0.5), 0.1);
}

TEST(LevellingGain, ReachesTheTargetAsFarAsTheTruePeakAllows) {
  struct Case {
    Loudness loudness;
    double gain_db;
  };
  const double minus_infinity = -HUGE_VAL;
  const Case cases[] = {
      {{-30.0, -10.0}, 7.0},                    // raised to -23, its peak then -3
      {{-10.0, -1.0}, -13.0},                   // lowered
      {{-30.0, -3.0}, 3.0},                     // raised only until the peak reaches 0 dBTP
      {{-23.0, -5.0}, 0.0},                     // already there
      {{-40.0, 0.5}, -0.5},                     // over full scale already: lowered under it
      {{minus_infinity, -20.0}, 0.0},           // too short to measure
      {{minus_infinity, minus_infinity}, 0.0},  // silence
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(levelling_gain_db(c.loudness), c.gain_db, 1e-12)
        << c.loudness.integrated_lufs << " LUFS, " << c.loudness.true_peak_dbtp << " dBTP";
  }
}

TEST(LoudnessCache, KnowsEachRecordOfEachLibraryApart) {
  RecordHeader record;
  record.set_offset(256);
  record.set_packed_size(1000);
  LoudnessCache cache;
  const LoudnessCache::Key key = LoudnessCache::key_of("/a/L.SBX", record);
  EXPECT_FALSE(cache.find(key).has_value());
  cache.store(key, {-20.0, -1.0});
  EXPECT_EQ(cache.find(LoudnessCache::key_of("/a/L.SBX", record)), (Loudness{-20.0, -1.0}));
  EXPECT_FALSE(cache.find(LoudnessCache::key_of("/b/L.SBX", record)).has_value());
  RecordHeader repacked = record;
  repacked.set_packed_size(999);  // another record at the same offset
  EXPECT_FALSE(cache.find(LoudnessCache::key_of("/a/L.SBX", repacked)).has_value());
}

}  // namespace
}  // namespace sbx
