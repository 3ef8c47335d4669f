// The envelope of a recording against its own lowest and highest sample in
// each column, worked out plainly: mono and stereo, 8 and 16 bits, longer
// and shorter than the strip is wide, fed in pieces of any size.
#include "transfer/envelope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "codec/codec_internal.h"
#include "support/chunks.h"
#include "support/fixtures.h"
#include "support/sample_data.h"
#include "support/sound.h"

namespace sbx::testing {
namespace {

struct Shape {
  const char* name;
  std::int16_t channels;
  std::int16_t bits;
  std::int64_t frames;
  int columns;
};

WaveHeader header_of(const Shape& shape) {
  WaveHeader wave;
  wave.set_channels(shape.channels);
  wave.set_bits_per_sample(shape.bits);
  return wave;
}

std::int16_t sample(const Bytes& data, const Shape& s, std::int64_t frame, int channel) {
  const std::size_t at = static_cast<std::size_t>((frame * s.channels + channel) * (s.bits / 8));
  if (s.bits == 8) return static_cast<std::int16_t>((data[at] - 128) * 256);
  return static_cast<std::int16_t>(data[at] | (data[at + 1] << 8));
}

TEST(Envelope, EachColumnHoldsTheLowestAndHighestSampleOfItsStretch) {
  const Shape shapes[] = {
      {"mono 16", 1, 16, 48000, 600},
      {"stereo 16", 2, 16, 30011, 597},
      {"mono 8", 1, 8, 7919, 600},
      {"stereo 8", 2, 8, 1200, 600},
      {"shorter than the strip", 1, 16, 250, 600},
      {"stereo, shorter", 2, 8, 3, 10},
      {"one column", 1, 16, 1000, 1},
  };
  std::mt19937 random(7);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const Bytes data = test_samples(static_cast<std::size_t>(s.frames * s.channels * (s.bits / 8)), 3);
    EnvelopeBuilder builder(header_of(s), static_cast<std::int64_t>(data.size()), s.columns);
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t piece = std::min<std::size_t>(1 + random() % 5000, data.size() - at);
      builder.add({data.data() + at, piece});
      at += piece;
    }
    const std::optional<Envelope> envelope = builder.finish();
    ASSERT_TRUE(envelope);
    ASSERT_EQ(envelope->channels, std::min<int>(s.channels, 2));
    for (int c = 0; c < s.columns; ++c) {
      std::int64_t from = c * s.frames / s.columns;
      std::int64_t to = std::max(from + 1, (c + 1) * s.frames / s.columns);
      for (int k = 0; k < envelope->channels; ++k) {
        std::int16_t low = INT16_MAX;
        std::int16_t high = INT16_MIN;
        for (std::int64_t f = from; f < to; ++f) {
          low = std::min(low, sample(data, s, f, k));
          high = std::max(high, sample(data, s, f, k));
        }
        ASSERT_EQ(envelope->low_at(k, c), low) << "column " << c << " channel " << k;
        ASSERT_EQ(envelope->high_at(k, c), high) << "column " << c << " channel " << k;
      }
    }
  }
}

TEST(Envelope, WhatCannotBeDrawnGivesNone) {
  const Bytes data(4000, 0x80);
  for (const Shape& s : {Shape{"no channels", 0, 16, 0, 600}, Shape{"24 bits", 1, 24, 0, 600},
                         Shape{"no columns", 1, 16, 0, 0}}) {
    EnvelopeBuilder builder(header_of(s), static_cast<std::int64_t>(data.size()), s.columns);
    builder.add(data);
    EXPECT_FALSE(builder.finish()) << s.name;
  }
  EnvelopeBuilder empty(header_of({"", 1, 16, 0, 600}), 0, 600);
  EXPECT_FALSE(empty.finish());
}

TEST(Envelope, SamplesBeyondTheDataSizeAreLeftUnread) {
  const Shape s{"", 1, 8, 0, 4};
  EnvelopeBuilder builder(header_of(s), 8, 4);
  const Bytes data = {0x80, 0xFF, 0x00, 0x80, 0x90, 0x70, 0x81, 0x7F, 0xFF, 0xFF};
  EXPECT_FALSE(builder.add(data));  // all wanted has come
  const Envelope envelope = *builder.finish();
  EXPECT_EQ(envelope.high_at(0, 0), 127 * 256);
  EXPECT_EQ(envelope.low_at(0, 1), -128 * 256);
  EXPECT_EQ(envelope.high_at(0, 3), 256);
}

// From the library: the record's own samples, expanded a piece at a time.
TEST(Envelope, OfARecordIsThatOfItsSamples) {
  TempDir dir;
  Engine engine;
  const Bytes samples = test_samples(400000, 9);
  fill_library(engine, dir, dir.file("L.SBX"),
               {{"STEREO", "", {.channels = 2, .bits = 16, .rate = 22050, .samples = samples}}});
  const RecordHeader record = engine.library.current;
  File library = File::open_read(dir.file("L.SBX"));
  CodecContext codec;
  const std::optional<Envelope> envelope = record_envelope(codec, library, record, 300);
  ASSERT_TRUE(envelope);
  EnvelopeBuilder plain(record.wave(), static_cast<std::int64_t>(samples.size()), 300);
  plain.add(samples);
  const Envelope expected = *plain.finish();
  EXPECT_EQ(envelope->low, expected.low);
  EXPECT_EQ(envelope->high, expected.high);

  // Asked to stop, it ends without one.
  const std::atomic<bool> stop{true};
  EXPECT_FALSE(record_envelope(codec, library, record, 300, &stop));
}

// The window works envelopes out on a thread of their own and sets the stop
// flag from its own thread when the record changes: the computation ends
// without a race, and a second one on the same codec context starts clean.
TEST(Envelope, StopsWhenToldFromAnotherThread) {
  TempDir dir;
  Engine engine;
  const Bytes samples = test_samples(4000000, 5);
  fill_library(engine, dir, dir.file("L.SBX"),
               {{"LONG", "", {.channels = 1, .bits = 16, .rate = 44100, .samples = samples}}});
  const RecordHeader record = engine.library.current;
  CodecContext codec;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::optional<Envelope> stopped;
  std::thread worker([&] {
    File library = File::open_read(dir.file("L.SBX"));
    started = true;
    stopped = record_envelope(codec, library, record, 600, &stop);
  });
  while (!started) std::this_thread::yield();
  stop = true;
  worker.join();

  File library = File::open_read(dir.file("L.SBX"));
  const std::optional<Envelope> whole = record_envelope(codec, library, record, 600);
  ASSERT_TRUE(whole);
  EnvelopeBuilder plain(record.wave(), static_cast<std::int64_t>(samples.size()), 600);
  plain.add(samples);
  EXPECT_EQ(whole->high, plain.finish()->high);
  // Almost always stopped early; a thread held up until the end has the
  // whole envelope, never a part of one.
  if (stopped) {
    EXPECT_EQ(stopped->high, whole->high);
  }
}

// The record at dir/name in a fresh library of its own, the file's bytes
// added through the import.
RecordHeader library_of(Engine& engine, const TempDir& dir, const Bytes& file);

// A canonical .WAV whose fmt chunk claims more bytes than the file holds:
// its chunks cannot be walked, and its stored header's fixed places tell
// its samples.
Bytes fmt_runs_past_the_end(Bytes file) {
  file[18] = 0xFF;
  file[19] = 0x7F;
  return file;
}

void expect_same_envelope(const std::optional<Envelope>& got, const std::optional<Envelope>& serial,
                          const std::string& what) {
  ASSERT_EQ(got.has_value(), serial.has_value()) << what;
  if (!serial) return;
  EXPECT_EQ(got->columns, serial->columns) << what;
  EXPECT_EQ(got->channels, serial->channels) << what;
  EXPECT_EQ(got->frames, serial->frames) << what;
  EXPECT_EQ(got->low, serial->low) << what;
  EXPECT_EQ(got->high, serial->high) << what;
  EXPECT_EQ(got->markers, serial->markers) << what;
}

// A long record's stream decoded on threads gives the envelope the serial
// decoder gives, for every kind of record: mono and stereo, 8, 16 and 24
// bits, markers behind the samples, a record drawn from its stored header,
// and a library cut short inside the record's data; and told to stop, none.
TEST(Envelope, OnThreadsItIsTheSerialDecodersEnvelope) {
  const Bytes speech = audio16(900001, 11);
  const Bytes noise = random_bytes(1'200'000, 12);
  Bytes quiet_then_loud(800000, 0x00);
  const Bytes loud = audio16(200000, 13);
  quiet_then_loud.insert(quiet_then_loud.end(), loud.begin(), loud.end());
  SoundLayout deep;
  deep.channels = 2;
  deep.bits = 24;
  deep.frames = 300007;
  struct Case {
    std::string name;
    Bytes file;
    std::size_t cut = 0;  // bytes cut off the library's end
  };
  const std::vector<Case> cases = {
      {"16-bit mono speech", make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = speech})},
      {"16-bit stereo noise", make_wave({.channels = 2, .bits = 16, .rate = 44100, .samples = noise})},
      {"8-bit mono",
       make_wave({.channels = 1, .bits = 8, .rate = 11025, .samples = test_samples(1'500'003, 14)})},
      {"silence, then sound",
       make_wave({.channels = 2, .bits = 16, .rate = 44100, .samples = quiet_then_loud})},
      {"24-bit stereo", layout_sound(deep).file},
      {"markers behind the samples",
       riff_file({chunk("fmt ", fmt_plain(1, 1, 22050, 16)), chunk("data", speech),
                  chunk("cue ", cue_body({{1, 2000}, {2, 400000}})),
                  label_list({{1, "horn"}, {2, "gull"}})})},
      {"stored header only",
       fmt_runs_past_the_end(make_wave({.channels = 1, .bits = 16, .samples = speech}))},
      {"cut short", make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = speech}), 300000},
  };
  struct Decoding {
    int threads;
    std::int32_t segment;
  };
  const Decoding decodings[] = {{2, 4096}, {4, 30011}, {15, 65536}};
  for (const Case& c : cases) {
    TempDir dir;
    Engine engine;
    const RecordHeader record = library_of(engine, dir, c.file);
    close_library(engine);
    if (c.cut > 0) {
      const Bytes whole = read_bytes(dir.file("L.SBX"));
      write_bytes(dir.file("L.SBX"), Bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(c.cut)));
    }
    const auto envelope_of = [&](int threads, std::int32_t segment, const std::atomic<bool>* stop = nullptr) {
      File library = File::open_read(dir.file("L.SBX"));
      CodecContext codec;
      codec.decode_threads = threads;
      codec.state().parallel_decode_from = 0;
      codec.state().decode_segment_size = segment;
      return record_envelope(codec, library, record, 500, stop);
    };
    const std::optional<Envelope> serial = envelope_of(1, kDecodeSegmentSize);
    ASSERT_TRUE(serial) << c.name;
    for (const Decoding& d : decodings) {
      const std::string what =
          c.name + ", " + std::to_string(d.threads) + " threads, segments of " + std::to_string(d.segment);
      expect_same_envelope(envelope_of(d.threads, d.segment), serial, what);
      const std::atomic<bool> stop{true};
      EXPECT_FALSE(envelope_of(d.threads, d.segment, &stop)) << what;
    }
  }
}

// The record at dir/name in a fresh library of its own, the file's bytes
// added through the import.
RecordHeader library_of(Engine& engine, const TempDir& dir, const Bytes& file) {
  write_bytes(dir.file("IN.WAV"), file);
  EXPECT_TRUE(create_library(engine, dir.file("L.SBX"), "L.SBX").ok());
  EXPECT_TRUE(add_record(engine, dir.file("IN.WAV"), "R", "").ok());
  return engine.library.current;
}

// Every layout on the 16-bit scale: 24-bit, 32-bit and float samples moved
// onto it (within 1: rounded to the nearest), a mono record as its one
// channel, any other as the two sides the output plays, more than two
// channels mixed down.
TEST(Envelope, EveryLayoutIsDrawnOnTheSixteenBitScale) {
  constexpr double kK = 0.70710678118654752440;
  struct Case {
    const char* name;
    std::uint16_t tag;
    bool extensible;
    int channels;
    int bits;
    std::uint32_t mask;
    std::vector<std::array<double, 2>> gains;
  };
  const Case cases[] = {
      {"24-bit mono", 1, false, 1, 24, 0, {}},
      {"24-bit stereo extensible", 1, true, 2, 24, 0x3, {}},
      {"32-bit integer stereo", 1, false, 2, 32, 0, {}},
      {"32-bit float mono", 3, false, 1, 32, 0, {}},
      {"64-bit float stereo", 3, true, 2, 64, 0x3, {}},
      {"four channels, 16-bit", 1, false, 4, 16, 0, {{1, 0}, {0, 1}, {kK, 0}, {0, kK}}},
      {"5.1 float", 3, true, 6, 32, 0x3F, {{1, 0}, {0, 1}, {kK, kK}, {0, 0}, {kK, 0}, {0, kK}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundLayout layout;
    layout.tag = c.tag;
    layout.extensible = c.extensible;
    layout.channels = c.channels;
    layout.bits = c.bits;
    layout.mask = c.mask;
    layout.frames = 3001;
    layout.gains = c.gains;
    const LayoutSound sound = layout_sound(layout);
    TempDir dir;
    Engine engine;
    const RecordHeader record = library_of(engine, dir, sound.file);
    File library = File::open_read(dir.file("L.SBX"));
    CodecContext codec;
    const int columns = 300;
    const std::optional<Envelope> envelope = record_envelope(codec, library, record, columns);
    ASSERT_TRUE(envelope);
    ASSERT_EQ(envelope->channels, c.channels == 1 ? 1 : 2);
    EXPECT_EQ(envelope->frames, 3001);
    EXPECT_TRUE(envelope->markers.empty());
    const auto frames = static_cast<std::int64_t>(sound.sides.size());
    for (int column = 0; column < columns; ++column) {
      const std::int64_t from = column * frames / columns;
      const std::int64_t to = (column + 1) * frames / columns;
      for (int k = 0; k < envelope->channels; ++k) {
        double low = 1e9;
        double high = -1e9;
        for (std::int64_t f = from; f < to; ++f) {
          low = std::min(low, sound.sides[static_cast<std::size_t>(f)][static_cast<std::size_t>(k)]);
          high = std::max(high, sound.sides[static_cast<std::size_t>(f)][static_cast<std::size_t>(k)]);
        }
        ASSERT_NEAR(envelope->low_at(k, column), low, 1.0) << "column " << column << " channel " << k;
        ASSERT_NEAR(envelope->high_at(k, column), high, 1.0) << "column " << column << " channel " << k;
      }
    }
  }
}

// The cue chunk's points, behind the samples, come with the envelope, each
// with its label; the samples are those of the data chunk alone.
TEST(Envelope, MarkersComeFromTheChunksBehindTheSamples) {
  for (const LayoutCase& row : recording_layouts()) {
    if (row.markers.empty()) continue;
    SCOPED_TRACE(row.name);
    TempDir dir;
    Engine engine;
    const RecordHeader record = library_of(engine, dir, row.file);
    File library = File::open_read(dir.file("L.SBX"));
    CodecContext codec;
    const std::optional<Envelope> envelope = record_envelope(codec, library, record, 100);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->frames, row.data_size / (row.bits / 8) / row.channels);
    std::vector<EnvelopeMarker> expected;
    for (const auto& [frame, label] : row.markers) expected.push_back({frame, label});
    EXPECT_EQ(envelope->markers, expected);
  }
}

// A record the output cannot play, or whose chunks cannot be walked and
// whose stored header names no 8- or 16-bit samples, draws nothing.
TEST(Envelope, RecordsWithoutSamplesToDrawGiveNone) {
  const Bytes samples = sample_bytes(4000);
  const Bytes cases[] = {
      riff_file({chunk("fmt ", fmt_with_extra_count(7, 1, 8000, 8)), chunk("data", samples)}),  // mu-law
      riff_file({chunk("fmt ", fmt_plain(1, 9, 8000, 16)), chunk("data", samples)}),            // 9 channels
      riff_file({chunk("fmt ", fmt_body(1, 2, 8000, 12, 3, 24000)), chunk("data", samples)}),   // packed
  };
  for (const Bytes& file : cases) {
    TempDir dir;
    Engine engine;
    const RecordHeader record = library_of(engine, dir, file);
    File library = File::open_read(dir.file("L.SBX"));
    CodecContext codec;
    EXPECT_FALSE(record_envelope(codec, library, record, 100));
  }
}

// A record whose chunks cannot be walked is drawn as its stored header
// describes it, from byte 44, as before; nothing hostile stops the strip.
TEST(Envelope, HostileLayoutsFallBackToTheStoredHeader) {
  for (const HostileCase& c : hostile_layouts()) {
    if (c.file.size() < 44 || c.file[0] != 'R' || c.file[1] != 'I' || c.file[2] != 'F' || c.file[3] != 'F') {
      continue;  // not a file the import takes
    }
    SCOPED_TRACE(c.name);
    TempDir dir;
    Engine engine;
    const RecordHeader record = library_of(engine, dir, c.file);
    File library = File::open_read(dir.file("L.SBX"));
    CodecContext codec;
    const std::optional<Envelope> envelope = record_envelope(codec, library, record, 50);
    const Bytes after(c.file.begin() + 44, c.file.end());
    const auto data_size = static_cast<std::int64_t>(static_cast<std::uint32_t>(record.wave().data_size()));
    EnvelopeBuilder plain(record.wave(), data_size, 50);
    plain.add(after);
    const std::optional<Envelope> expected = plain.finish();
    ASSERT_EQ(envelope.has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ(envelope->low, expected->low);
      EXPECT_EQ(envelope->high, expected->high);
      EXPECT_TRUE(envelope->markers.empty());
    }
  }
}

}  // namespace
}  // namespace sbx::testing
