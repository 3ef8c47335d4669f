// The samples on the 16-bit scale: every sample format against the 16-bit
// values it must give (within 1 of the record's own sample, and exactly as
// the rounding chosen gives them), the downmix of more channels against
// its gains worked out by hand, the strip's channels, the formats that
// cannot be converted, and pieces split anywhere.
#include "recording/samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "support/chunks.h"

namespace sbx::testing {
namespace {

using namespace sbx::recording;

// Wraps a "fmt " body in a small RIFF file with 64 sample bytes and walks it, so that the tests
// get their format from the walk and not from fields set by hand. The check is an EXPECT because
// an ASSERT returns without a value and cannot stand in a function that returns one.
RecordingFormat format_of(const Bytes& fmt) {
  const WaveLayout layout =
      walk_wave(riff_file({chunk("fmt ", fmt), chunk("data", sample_bytes(64))}), WalkMode::head);
  EXPECT_TRUE(layout.ok());
  return format_from_layout(layout);
}

// Appends one sample as a WAVE file stores it. Integer samples are given as stored: an 8-bit
// sample is unsigned with its zero at 128, the wider ones are two's complement. A fraction in an
// integer sample is cut off by the cast.
void put_sample(Bytes& bytes, int bits, bool is_float, double value) {
  if (is_float && bits == 32) {
    const auto f = static_cast<float>(value);
    std::uint32_t raw;
    std::memcpy(&raw, &f, 4);
    append32(bytes, raw);
  } else if (is_float) {
    std::uint64_t raw;
    std::memcpy(&raw, &value, 8);
    // The low 32 bits go first, as a little-endian double stores them.
    append32(bytes, static_cast<std::uint32_t>(raw));
    append32(bytes, static_cast<std::uint32_t>(raw >> 32));
  } else {
    const auto v = static_cast<std::int64_t>(value);
    if (bits == 8) {
      bytes.push_back(static_cast<std::uint8_t>(v));
    } else {
      // Lowest byte first. The shift is done on the unsigned value, so a negative sample keeps its
      // two's complement bits: -129 in 24 bits becomes 7F FF FF.
      for (int i = 0; i < bits / 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    }
  }
}

TEST(Samples, EverySampleFormatComesOutWithinOneOfItsOwnSample) {
  // The expected values follow from the scale. An 8-bit sample is (v - 128) * 256, so 255 gives
  // 32512. A 24-bit sample is divided by 256 with halves rounded up: 128 is 0.5 and gives 1, -128
  // is -0.5 and gives 0, -129 is just below -0.5 and gives -1. 8388607 would round to 32768 and is
  // held at 32767. A 32-bit sample is divided by 65536 in the same way. Not-a-number gives 0.
  const struct Row {
    const char* name;
    Bytes fmt;
    int bits;
    bool is_float;
    std::vector<double> samples;  // as stored
    std::vector<std::int16_t> expected;
  } rows[] = {
      {"8-bit", fmt_plain(1, 1, 8000, 8), 8, false, {0, 128, 255, 1}, {-32768, 0, 32512, -32512}},
      {"16-bit", fmt_plain(1, 1, 8000, 16), 16, false, {-32768, 0, 32767, -1}, {-32768, 0, 32767, -1}},
      {"24-bit, rounded",
       fmt_plain(1, 1, 8000, 24),
       24,
       false,
       {8388607, -8388608, 127, 128, -129, -128, 0x123456},
       {32767, -32768, 0, 1, -1, 0, 0x1234}},
      {"32-bit, rounded",
       fmt_plain(1, 1, 8000, 32),
       32,
       false,
       {2147483647.0, -2147483648.0, 32767, 32768, 0x12345678},
       {32767, -32768, 0, 1, 0x1234}},
      {"32-bit float, times 32768 and clipped",
       fmt_plain(3, 1, 8000, 32),
       32,
       true,
       {1.0, -1.0, 0.5, -0.5, 2.0, -7.5, 1.0 / 32768, 100.4 / 32768,
        std::numeric_limits<double>::quiet_NaN()},
       {32767, -32768, 16384, -16384, 32767, -32768, 1, 100, 0}},
      {"64-bit float",
       fmt_plain(3, 1, 8000, 64),
       64,
       true,
       {0.25, -0.999, 1e300, -1e300},
       {8192, -32735, 32767, -32768}},
      {"24-bit extensible",
       fmt_extensible(1, 48000, 24, 24, 0x4, 1),
       24,
       false,
       {-256, 256, 383},
       {-1, 1, 1}},
      {"float extensible", fmt_extensible(1, 48000, 32, 32, 0x4, 3), 32, true, {-0.25}, {-8192}},
      {"20 bits in 24",
       fmt_extensible(1, 48000, 24, 20, 0x4, 1),
       24,
       false,
       {0x7FFFF0, -0x800000},
       {32767, -32768}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SampleConverter converter(format_of(row.fmt));
    ASSERT_TRUE(converter.ready()) << conversion_text(converter.conversion());
    Bytes bytes;
    for (const double s : row.samples) put_sample(bytes, row.bits, row.is_float, s);
    // Two values for each frame. The rows are mono, so a row has as many frames as samples, and
    // the count that to_stereo returns is of frames, not of values.
    std::vector<std::int16_t> stereo(2 * row.samples.size());
    ASSERT_EQ(converter.to_stereo(bytes, stereo), row.samples.size());
    std::vector<std::int16_t> strip(row.samples.size());
    // Checked before to_strip, because the strip buffer above has room for one value per frame
    // only.
    ASSERT_EQ(converter.strip_channels(), 1);
    ASSERT_EQ(converter.to_strip(bytes, strip), row.samples.size());
    for (std::size_t i = 0; i < row.samples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(stereo[2 * i], row.expected[i]);
      EXPECT_EQ(stereo[2 * i + 1], row.expected[i]);  // mono goes to both sides
      EXPECT_EQ(strip[i], row.expected[i]);
      // Within 1 of the sample itself, on the 16-bit scale, where it fits.
      const double own = converter.level(bytes.data() + i * static_cast<std::size_t>(row.bits / 8), 0);
      // Samples outside the scale are left to the exact comparison above. A float of 2.0 stands at
      // 65536 and comes out as 32767, far more than 1 away, and not-a-number has no distance at
      // all.
      if (std::isfinite(own) && own >= -32768 && own <= 32767) {
        EXPECT_LE(std::abs(stereo[2 * i] - own), 1.0);
      }
    }
  }
}

// A piece with no frames in it, as an empty stream or a piece's end gives
// it, converts to nothing, with or without buffers behind the spans.
TEST(Samples, AnEmptyPieceConvertsToNothing) {
  for (const int channels : {1, 2}) {
    for (const int bits : {8, 16, 24}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits) + " bits");
      const SampleConverter converter(format_of(
          fmt_plain(1, static_cast<std::uint16_t>(channels), 44100, static_cast<std::uint16_t>(bits))));
      ASSERT_TRUE(converter.ready());
      EXPECT_EQ(converter.to_stereo({}, {}), 0U);
      EXPECT_EQ(converter.to_strip({}, {}), 0U);
      // With 8-bit mono one byte is already a whole frame, so only the larger frames can be given
      // less than one.
      if (converter.frame_bytes() > 1) {
        const Bytes one_byte{0x12};
        std::vector<std::int16_t> out(4);
        EXPECT_EQ(converter.to_strip(one_byte, out), 0U);  // less than one frame
      }
    }
  }
}

TEST(Samples, StereoKeepsItsSidesAtEverySize) {
  for (const int bits : {8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    const SampleConverter converter(format_of(fmt_plain(1, 2, 44100, static_cast<std::uint16_t>(bits))));
    ASSERT_TRUE(converter.ready());
    EXPECT_EQ(converter.strip_channels(), 2);
    Bytes bytes;
    // Brings a value on the 16-bit scale to the size of the sample: 256 at 24 bits, so 1000 is
    // stored as 256000, and 65536 at 32 bits. At 8 bits it would be a fraction, so those samples
    // are given directly: 128 + 64 must come out as 64 * 256 = 16384.
    const double scale = std::ldexp(1.0, bits - 16);
    // The two sides differ in size and in sign, so sides that are swapped or mixed show up in the
    // values below.
    put_sample(bytes, bits, false, bits == 8 ? 128 + 64 : 1000 * scale);
    put_sample(bytes, bits, false, bits == 8 ? 128 - 32 : -2000 * scale);
    std::int16_t out[2];
    ASSERT_EQ(converter.to_stereo(bytes, out), 1U);
    EXPECT_EQ(out[0], bits == 8 ? 64 * 256 : 1000);
    EXPECT_EQ(out[1], bits == 8 ? -32 * 256 : -2000);
  }
}

// The gains of the usual downmix, each side's divided by their sum.
TEST(Samples, MoreChannelsAreMixedDownWithTheUsualGains) {
  // About 0.7071, the gain that halves a channel's power.
  const double k = std::sqrt(0.5);
  // Each pair is what one channel gives to left and right, in the order the channels are stored,
  // which follows the mask's bits from the lowest up. With three channels each side sums to
  // 1.7071, so the side's own channel gets 0.5858 and the centre 0.4142. A low-frequency channel
  // gives nothing, and a channel the mask does not name is mixed like a centre. With left speakers
  // only, the right column repeats the left one, so neither sum is zero.
  const struct Row {
    const char* name;
    Bytes fmt;
    std::vector<std::array<double, 2>> gains;  // before the sums are evened out
  } rows[] = {
      {"three, no mask: L R C", fmt_plain(1, 3, 8000, 16), {{1, 0}, {0, 1}, {k, k}}},
      {"four, no mask: quad", fmt_plain(1, 4, 8000, 16), {{1, 0}, {0, 1}, {k, 0}, {0, k}}},
      {"5.1 by its mask",
       fmt_extensible(6, 8000, 16, 16, 0x3F, 1),
       {{1, 0}, {0, 1}, {k, k}, {0, 0}, {k, 0}, {0, k}}},
      {"7.1, no mask",
       fmt_plain(1, 8, 8000, 16),
       {{1, 0}, {0, 1}, {k, k}, {0, 0}, {k, 0}, {0, k}, {k, 0}, {0, k}}},
      {"a mask in another order: C, LFE, back centre",
       fmt_extensible(3, 8000, 16, 16, 0x10C, 1),
       {{k, k}, {0, 0}, {0.5, 0.5}}},
      {"more channels than the mask names",
       fmt_extensible(4, 8000, 16, 16, 0x3, 1),
       {{1, 0}, {0, 1}, {k, k}, {k, k}}},
      {"left speakers only", fmt_extensible(3, 8000, 16, 16, 0x211, 1), {{1, 1}, {k, k}, {k, k}}},
  };
  // A fixed seed, so a failure comes back with the same frames.
  std::mt19937 random(5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SampleConverter converter(format_of(row.fmt));
    ASSERT_TRUE(converter.ready());
    const std::size_t channels = row.gains.size();
    // Each side has a sum of its own. Dividing by it makes the side's gains add up to 1, which is
    // what keeps full scale on all channels from clipping.
    double sums[2] = {0, 0};
    for (const auto& g : row.gains) {
      sums[0] += g[0];
      sums[1] += g[1];
    }
    for (std::size_t c = 0; c < channels; ++c) {
      EXPECT_NEAR(converter.gains()[c][0], row.gains[c][0] / sums[0], 1e-12) << c;
      EXPECT_NEAR(converter.gains()[c][1], row.gains[c][1] / sums[1], 1e-12) << c;
    }
    // Frames of random samples, and full scale on every channel, which
    // must not clip.
    Bytes bytes;
    // The samples are kept unmixed beside the stored bytes, so the expected mix can be worked out
    // without the converter.
    std::vector<std::vector<double>> frames;
    for (int f = 0; f < 50; ++f) {
      std::vector<double> frame;
      for (std::size_t c = 0; c < channels; ++c) {
        // Frame 0 is the highest sample on all channels and frame 1 the lowest; the others are
        // random over the whole 16-bit range. The remainder is made an int before 32768 is taken
        // off, since the unsigned result would wrap instead of going below zero.
        const double s = f == 0   ? 32767
                         : f == 1 ? -32768
                                  : static_cast<double>(static_cast<int>(random() % 65536) - 32768);
        frame.push_back(s);
        put_sample(bytes, 16, false, s);
      }
      frames.push_back(frame);
    }
    std::vector<std::int16_t> out(2 * frames.size());
    ASSERT_EQ(converter.to_stereo(bytes, out), frames.size());
    std::vector<std::int16_t> strip(2 * frames.size());
    ASSERT_EQ(converter.strip_channels(), 2);
    ASSERT_EQ(converter.to_strip(bytes, strip), frames.size());
    EXPECT_EQ(strip, out);  // the strip shows the downmix
    for (std::size_t f = 0; f < frames.size(); ++f) {
      for (int side = 0; side < 2; ++side) {
        double mix = 0;
        for (std::size_t c = 0; c < channels; ++c)
          mix += frames[f][c] * row.gains[c][static_cast<std::size_t>(side)];
        mix /= sums[side];
        // The reference is not rounded, while the output is a whole number, so the two may differ
        // by a fraction.
        EXPECT_LE(std::abs(out[2 * f + static_cast<std::size_t>(side)] - mix), 1.0) << "frame " << f;
      }
    }
    // out[0] is the left side of frame 0 and out[2] the left side of frame 1. With gains that add
    // up to 1 the mixes are 32767 and -32768; one step is left for rounding in the gains.
    EXPECT_GE(out[0], 32766);
    EXPECT_LE(out[2], -32767);
  }
}

TEST(Samples, FormatsThatCannotBeConvertedSaySo) {
  // Whether samples are packed is told by the block size, the fifth value of fmt_body. Two 12-bit
  // channels in 3 bytes share a byte and are refused, while in 4 bytes each has 2 bytes of its own
  // and is ready. A 16-bit stereo frame takes 4 bytes, so a block of 6 does not fit its channels
  // and bits.
  const struct {
    const char* name;
    Bytes fmt;
    Conversion conversion;
  } rows[] = {
      {"nine channels", fmt_plain(1, 9, 8000, 16), Conversion::too_many_channels},
      {"eighteen channels, extensible", fmt_extensible(18, 48000, 24, 24, 0x3FFFF, 1),
       Conversion::too_many_channels},
      {"12-bit packed", fmt_body(1, 2, 8000, 12, 3, 24000), Conversion::packed},
      {"12 bits in 16 is not packed", fmt_body(1, 2, 8000, 12, 4, 32000), Conversion::ready},
      {"a block of another size", fmt_body(1, 2, 8000, 16, 6, 48000), Conversion::packed},
      {"ADPCM", fmt_body(2, 1, 8000, 4, 256, 4096), Conversion::compressed},
      {"mu-law", fmt_plain(7, 1, 8000, 8), Conversion::compressed},
      {"a-law", fmt_plain(6, 1, 8000, 8), Conversion::compressed},
      {"16-bit float", fmt_plain(3, 1, 8000, 16), Conversion::unsupported_bits},
      {"40-bit PCM", fmt_plain(1, 1, 8000, 40), Conversion::unsupported_bits},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const SampleConverter converter(format_of(row.fmt));
    EXPECT_EQ(converter.conversion(), row.conversion) << conversion_text(converter.conversion());
    EXPECT_FALSE(conversion_text(row.conversion).empty());
    // A converter that is not ready must write no frames, even when it is given 64 bytes and room
    // for the result.
    if (row.conversion != Conversion::ready) {
      std::int16_t out[8];
      EXPECT_EQ(converter.to_stereo(Bytes(64, 1), out), 0U);
    }
  }
  Bytes unknown = fmt_extensible(2, 48000, 16, 16, 3, 1);
  // The sub-format GUID starts at byte 24 of the body, and its first two bytes hold the format
  // tag. Byte 10 of it lies behind the tag, so the tag still says PCM and only the family differs.
  // That must be enough to refuse the format.
  unknown[24 + 10] = 0x77;  // a sub-format of another family
  EXPECT_EQ(SampleConverter(format_of(unknown)).conversion(), Conversion::compressed);
  // A format with nothing filled in has its own answer and is not taken for a compressed one.
  EXPECT_EQ(SampleConverter(RecordingFormat{}).conversion(), Conversion::no_samples);
}

TEST(Samples, PiecesSplitAnywhereGiveWhatTheWholeGives) {
  const Bytes fmt = fmt_extensible(6, 48000, 24, 24, 0x3F, 1);
  const SampleConverter converter(format_of(fmt));
  ASSERT_TRUE(converter.ready());
  // 18 bytes are one frame, six channels of 3 bytes, so the data is 301 whole frames and nothing
  // is left over at the end.
  const Bytes data = test_samples(std::size_t{18} * 301, 9);
  std::vector<std::int16_t> whole(std::size_t{2} * 301);
  ASSERT_EQ(converter.to_stereo(data, whole), 301U);
  for (const auto target : {PieceConverter::Target::stereo, PieceConverter::Target::strip}) {
    std::mt19937 random(3);
    // A new one for each target, since it has to carry the bytes of an unfinished frame from one
    // add to the next.
    PieceConverter pieces(converter, target);
    std::vector<std::int16_t> out;
    for (std::size_t at = 0; at < data.size();) {
      // Pieces of 0 to 39 bytes: empty ones, ones shorter than the 18-byte frame, and ones that
      // end inside a frame. An empty piece leaves the position where it is, and a later one moves
      // it on.
      const std::size_t piece = std::min<std::size_t>(random() % 40, data.size() - at);
      pieces.add(std::span(data).subspan(at, piece), out);
      at += piece;
    }
    // One result serves both targets because the strip of a recording with six channels is its
    // stereo downmix.
    EXPECT_EQ(out, whole);
  }
}

}  // namespace
}  // namespace sbx::testing
