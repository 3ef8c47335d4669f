// A record's loudness is that of the samples its data chunk holds, in its
// true format: not the stored header's fixed places, not the chunks before
// or behind the samples. Each record is measured against libebur128 fed
// the same samples directly, at their own precision, with the speakers
// weighed as the standard says.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "analysis/encoded_samples.h"
#include "analysis/loudness.h"
#include "support/chunks.h"
#include "support/fixtures.h"

namespace sbx {
namespace {

using testing::Bytes;

using testing::bits_of;
using testing::encode;
using testing::Encoded;
using testing::Kind;

struct Case {
  const char* name;
  Kind kind;
  std::uint16_t channels;
  std::uint32_t rate;
  double seconds;
  std::uint32_t mask;      // WAVE_FORMAT_EXTENSIBLE's channel mask; 0: a plain fmt
  bool junk_first;         // a JUNK chunk before fmt: the stored header's places say nothing
  bool chunks_behind;      // a LIST behind the samples
  std::vector<int> roles;  // libebur128's channel of each
};

// Frames of a chord whose channels differ, so that each speaker's weight
// shows, at -6 dBFS or so; values in [-1, 1].
std::vector<double> chord(const Case& c) {
  const auto frames = static_cast<std::size_t>(c.seconds * c.rate);
  std::vector<double> values;
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / c.rate;
    for (int ch = 0; ch < c.channels; ++ch) {
      const double level = 0.5 / (1 + ch);
      values.push_back(level * std::sin(2 * std::numbers::pi * (220.0 * (ch + 1) + 3.0 * t) * t));
    }
  }
  return values;
}

Bytes wave_file(const Case& c, const Bytes& data) {
  const auto bits = static_cast<std::uint16_t>(bits_of(c.kind));
  const std::uint16_t tag = c.kind == Kind::f32 || c.kind == Kind::f64 ? 3 : 1;
  std::vector<Bytes> chunks;
  if (c.junk_first) chunks.push_back(testing::chunk("JUNK", Bytes(28, 0xA5)));
  chunks.push_back(testing::chunk(
      "fmt ", c.mask != 0 ? testing::fmt_extensible(c.channels, c.rate, bits, bits, c.mask, tag)
                          : testing::fmt_plain(tag, c.channels, c.rate, bits)));
  chunks.push_back(testing::chunk("data", data));
  if (c.chunks_behind) {
    // Loud bytes: measured, they would move both values.
    chunks.push_back(testing::chunk("LIST", Bytes(4096, 0x7F)));
  }
  return testing::riff_file(chunks);
}

Loudness measured_directly(const Case& c, const Encoded& samples) {
  return testing::one_state(c.channels, static_cast<int>(c.rate), c.roles,
                            static_cast<std::size_t>(c.seconds * c.rate), samples);
}

class RecordSamples : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(create_library(engine_, dir_.file("L.SBX"), "L.SBX").ok()); }

  RecordHeader add(const Bytes& file) {
    const std::string path = dir_.file("IN" + std::to_string(count_++) + ".WAV");
    testing::write_bytes(path, file);
    EXPECT_TRUE(testing::add_record(engine_, path, "D", "").ok());
    return engine_.library.current;
  }
  RecordLoudness measure(const RecordHeader& record, int threads = 1,
                         const std::atomic<bool>* stop = nullptr) {
    CodecContext codec;
    File library = File::open_read(dir_.file("L.SBX"));
    return measure_record_loudness(codec, library, record, stop, threads);
  }

  testing::TempDir dir_;
  Engine engine_;
  int count_ = 0;
};

TEST_F(RecordSamples, EachLayoutMeasuresAsItsOwnSamplesFedToLibebur128) {
  constexpr int L = EBUR128_LEFT;
  constexpr int R = EBUR128_RIGHT;
  constexpr int C = EBUR128_CENTER;
  constexpr int N = EBUR128_UNUSED;
  const Case cases[] = {
      {"16-bit stereo, JUNK before fmt", Kind::s16, 2, 44100, 2.0, 0, true, false, {L, R}},
      {"8-bit mono, JUNK before fmt, a LIST behind",
       Kind::u8,
       1,
       22050,
       1.5,
       0,
       true,
       true,
       {EBUR128_DUAL_MONO}},
      {"24-bit stereo", Kind::s24, 2, 48000, 2.0, 0, false, true, {L, R}},
      {"32-bit integer stereo", Kind::s32, 2, 48000, 1.0, 0, false, false, {L, R}},
      {"float stereo, JUNK before fmt", Kind::f32, 2, 44100, 2.0, 0, true, true, {L, R}},
      {"64-bit float mono", Kind::f64, 1, 32000, 1.0, 0, false, false, {EBUR128_DUAL_MONO}},
      {"extensible 24-bit 5.1",
       Kind::s24,
       6,
       48000,
       1.0,
       0x3F,
       true,
       false,
       {L, R, C, N, EBUR128_Mp110, EBUR128_Mm110}},
      {"extensible float 7.1",
       Kind::f32,
       8,
       48000,
       1.0,
       0x63F,
       false,
       true,
       {L, R, C, N, EBUR128_Mp135, EBUR128_Mm135, EBUR128_Mp090, EBUR128_Mm090}},
      {"4 channels naming no speakers",
       Kind::s16,
       4,
       44100,
       1.0,
       0,
       false,
       false,
       {L, R, EBUR128_Mp110, EBUR128_Mm110}},
      {"extensible quad of side speakers",
       Kind::s16,
       4,
       44100,
       1.0,
       0x603,
       false,
       false,
       {L, R, EBUR128_Mp090, EBUR128_Mm090}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded samples = encode(c.kind, chord(c));
    const RecordHeader record = add(wave_file(c, samples.data));
    const RecordLoudness got = measure(record);
    ASSERT_EQ(got.outcome, LoudnessOutcome::measured);
    const Loudness direct = measured_directly(c, samples);
    EXPECT_NEAR(got.loudness.integrated_lufs, direct.integrated_lufs, 1e-9);
    EXPECT_NEAR(got.loudness.true_peak_dbtp, direct.true_peak_dbtp, 1e-9);
  }
}

TEST_F(RecordSamples, OnThreadsARecordMeasuresAsOnOne) {
  // Long enough for several pieces, with chunks before and behind.
  const Case c{"24-bit stereo", Kind::s24, 2, 48000, 40.0, 0, true, true, {EBUR128_LEFT, EBUR128_RIGHT}};
  const RecordHeader record = add(wave_file(c, encode(c.kind, chord(c)).data));
  const RecordLoudness one = measure(record, 1);
  const RecordLoudness four = measure(record, 4);
  ASSERT_EQ(one.outcome, LoudnessOutcome::measured);
  ASSERT_EQ(four.outcome, LoudnessOutcome::measured);
  EXPECT_NEAR(four.loudness.integrated_lufs, one.loudness.integrated_lufs, 1e-3);
  EXPECT_EQ(four.loudness.true_peak_dbtp, one.loudness.true_peak_dbtp);
}

TEST_F(RecordSamples, WhatCannotBeMeasuredIsToldFromAStop) {
  // mu-law samples: a format the meter does not take.
  Bytes mu_law = testing::riff_file(
      {testing::chunk("fmt ", testing::fmt_plain(7, 1, 8000, 8)), testing::chunk("data", Bytes(8000, 0x55))});
  EXPECT_EQ(measure(add(mu_law)).outcome, LoudnessOutcome::cannot_measure);

  const Case c{"16-bit stereo", Kind::s16, 2, 44100, 30.0, 0, false, false, {EBUR128_LEFT, EBUR128_RIGHT}};
  const RecordHeader record = add(wave_file(c, encode(c.kind, chord(c)).data));
  const std::atomic<bool> stop{true};
  for (const int threads : {1, 4}) {
    EXPECT_EQ(measure(record, threads, &stop).outcome, LoudnessOutcome::stopped) << threads;
  }

  // A stream cut short in the file: its record cannot be read whole.
  close_library(engine_);
  {
    File file = File::open_read_write(dir_.file("L.SBX"));
    ASSERT_TRUE(file.truncate(record.offset() + static_cast<std::int64_t>(layout::kRecordHeaderSize) +
                              record.packed_size() / 2));
  }
  EXPECT_EQ(measure(record).outcome, LoudnessOutcome::cannot_measure);
}

}  // namespace
}  // namespace sbx
