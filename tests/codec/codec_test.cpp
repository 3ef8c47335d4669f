#include "codec/codec.h"

#include <gtest/gtest.h>

#include <random>

#include "codec/reference.h"
#include "support/fixtures.h"

namespace sbx::testing {
namespace {

struct StreamRun {
  Bytes output;
  std::int32_t result = 0;
  std::vector<std::string> progress;
};

class CodecTest : public ::testing::Test {
 protected:
  // Runs compress_stream over input, as from a file positioned at its start.
  StreamRun compress(const Bytes& input, std::int32_t length = -1, bool with_sink = true) {
    write_bytes(dir_.file("in"), input);
    File in = File::open_read(dir_.file("in"));
    File out = File::create_truncate(dir_.file("out"));
    StreamRun run;
    ProgressSink sink;
    if (with_sink) sink = [&](std::string_view line) { run.progress.emplace_back(line); };
    run.result =
        compress_stream(codec_, sink, in, out, length < 0 ? static_cast<std::int32_t>(input.size()) : length)
            .written;
    out.close();
    run.output = read_bytes(dir_.file("out"));
    return run;
  }

  // Runs expand_stream over stream, which lies between prefix and suffix in
  // its file, so the decoder must start and stop at the right places.
  StreamRun expand(const Bytes& stream, const Bytes& prefix = {}, const Bytes& suffix = {}) {
    Bytes file = prefix;
    file.insert(file.end(), stream.begin(), stream.end());
    file.insert(file.end(), suffix.begin(), suffix.end());
    write_bytes(dir_.file("stream"), file);
    File in = File::open_read(dir_.file("stream"));
    in.seek(static_cast<std::int64_t>(prefix.size()));
    File out = File::create_truncate(dir_.file("restored"));
    StreamRun run;
    ProgressSink sink = [&](std::string_view line) { run.progress.emplace_back(line); };
    run.result = expand_stream(codec_, sink, in, out, static_cast<std::int32_t>(stream.size())).written;
    out.close();
    run.output = read_bytes(dir_.file("restored"));
    return run;
  }

  TempDir dir_;
  CodecContext codec_;
};

const Bytes kWorkedInput = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81,
                            0x80, 0x7F, 0x80, 0x80, 0x82, 0x80, 0x7F, 0x80, 0x80};
const Bytes kWorkedStream = {0x80, 0x00, 0x80, 0x4A, 0x81, 0x7F, 0x82, 0x7F, 0x06, 0x80, 0x80, 0x03};

TEST_F(CodecTest, WorkedExampleEncodesAndDecodes) {
  const StreamRun packed = compress(kWorkedInput);
  EXPECT_EQ(packed.output, kWorkedStream);
  EXPECT_EQ(packed.result, 12);
  const StreamRun restored = expand(kWorkedStream);
  EXPECT_EQ(restored.output, kWorkedInput);
  EXPECT_EQ(restored.result, 19);
}

TEST(ReferenceCodec, WorkedExampleEncodesAndDecodes) {
  EXPECT_EQ(reference::compress(kWorkedInput), kWorkedStream);
  EXPECT_EQ(reference::expand(kWorkedStream), kWorkedInput);
}

struct FixedVector {
  const char* name;
  Bytes input;
  Bytes stream;
};

class FixedVectors : public CodecTest, public ::testing::WithParamInterface<FixedVector> {};

TEST_P(FixedVectors, EncodeAndDecode) {
  const FixedVector& v = GetParam();
  const StreamRun packed = compress(v.input);
  EXPECT_EQ(packed.output, v.stream);
  EXPECT_EQ(packed.result, static_cast<std::int32_t>(v.stream.size()));
  const StreamRun restored = expand(v.stream);
  EXPECT_EQ(restored.output, v.input);
  EXPECT_EQ(restored.result, static_cast<std::int32_t>(v.input.size()));
}

TEST_P(FixedVectors, TheReferenceCodecAgrees) {
  const FixedVector& v = GetParam();
  EXPECT_EQ(reference::compress(v.input), v.stream);
  EXPECT_EQ(reference::expand(v.stream), v.input);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, FixedVectors,
    ::testing::Values(
        FixedVector{"Empty", {}, {}}, FixedVector{"EightZeros", Bytes(8, 0), {0x00, 0x00}},
        FixedVector{"ThreeZeros", Bytes(3, 0), {0x00, 0x00, 0x03}},
        FixedVector{"OneByte", {0x41}, {0x41, 0x00, 0x01}},
        FixedVector{"SevenBytesShortBlockMaskStaysLow", {1, 1, 1, 1, 1, 1, 9}, {0x01, 0x40, 0x09, 0x07}},
        FixedVector{"Ramp", {0, 1, 2, 3, 4, 5, 6, 7}, {0x00, 0xFE, 1, 2, 3, 4, 5, 6, 7}},
        // A byte equal to an entry byte at another position does not count:
        // 01 00 .. matches entry 0 at six places, not entry 1 at one.
        FixedVector{"SamePositionOnly", {1, 0, 0, 0, 0, 0, 0, 2}, {0x00, 0x81, 1, 2}},
        // After a full block, its entry equals it: the repeat costs 2 bytes.
        FixedVector{"RepeatUsesUpdatedEntry",
                    {5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 5, 6},
                    {0x05, 0xAA, 6, 6, 6, 6, 0x05, 0x00}},
        // Ties go to the lower entry: 10 20 .. matches 0x10 and 0x20 at 4 each.
        FixedVector{"TieGoesToLowerEntry",
                    {0x10, 0x20, 0x10, 0x20, 0x10, 0x20, 0x10, 0x20},
                    {0x10, 0xAA, 0x20, 0x20, 0x20, 0x20}},
        FixedVector{"SilenceOfSixteenBits", Bytes(16, 0), {0x00, 0x00, 0x00, 0x00}}),
    [](const ::testing::TestParamInfo<FixedVector>& param) { return param.param.name; });

TEST_F(CodecTest, RoundTripsVariedDataOfEveryLastBlockLength) {
  std::mt19937 random(7);
  for (std::size_t size : {9U, 15U, 63U, 64U, 65U, 1000U, 10007U, 10008U, 25001U, 70001U}) {
    Bytes input(size);
    for (std::size_t i = 0; i < size; ++i) {
      input[i] = static_cast<std::uint8_t>(i % 3 == 0 ? random() : (i / 16) & 0xFF);
    }
    const StreamRun packed = compress(input);
    const StreamRun restored = expand(packed.output);
    EXPECT_EQ(restored.output, input) << size;
    const std::size_t q = size / 8;
    const std::size_t r = size % 8;
    EXPECT_GE(packed.output.size(), 2 * q + (r ? 3 : 0)) << size;
    EXPECT_LE(packed.output.size(), 10 * q + (r ? r + 3 : 0)) << size;
  }
}

TEST_F(CodecTest, DecoderStopsAtTheStreamLengthWhateverFollows) {
  const Bytes prefix(300, 0xEE);
  const Bytes next_header(256, 0x07);
  const StreamRun restored = expand(kWorkedStream, prefix, next_header);
  EXPECT_EQ(restored.output, kWorkedInput);
}

struct DamagedStream {
  const char* name;
  Bytes stream;
  Bytes restored;
};

class DamagedStreams : public CodecTest, public ::testing::WithParamInterface<DamagedStream> {};

TEST_P(DamagedStreams, DecodeAsTheFormatDefines) {
  EXPECT_EQ(expand(GetParam().stream).output, GetParam().restored);
}

TEST_P(DamagedStreams, TheReferenceCodecDecodesThemAlike) {
  EXPECT_EQ(reference::expand(GetParam().stream), GetParam().restored);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, DamagedStreams,
    ::testing::Values(
        // A stream cut after the first index: the mask acts as 0.
        DamagedStream{"OneByteGivesItsEntry", {0x42}, Bytes(8, 0x42)},
        // Missing literals read as FF; the block is then written in full.
        DamagedStream{"CutAmongLiterals", {0x00, 0x03, 0x11}, {0x11, 0xFF, 0, 0, 0, 0, 0, 0}},
        // A stray byte behind a full block is taken as a count byte.
        DamagedStream{"StrayCountByte", {0x00, 0x00, 0x02}, {0, 0}},
        // A count above 8 never writes more than the pending block.
        DamagedStream{"CountAboveEight", {0x01, 0x00, 0xC8}, Bytes(8, 0x01)}),
    [](const ::testing::TestParamInfo<DamagedStream>& param) { return param.param.name; });

TEST_F(CodecTest, EncoderProgressComesEvery1251BlocksBeforeTheNextRead) {
  EXPECT_TRUE(compress(Bytes(10007, 0x80)).progress.empty());
  EXPECT_EQ(compress(Bytes(10008, 0x80)).progress, std::vector<std::string>{"100% complete"});
  // Reports after 10008 and 20016 bytes of 30000; the percentages round.
  EXPECT_EQ(compress(Bytes(30000, 0x80)).progress,
            (std::vector<std::string>{"33% complete", "67% complete"}));
  // The caller's length is only the denominator.
  EXPECT_EQ(compress(Bytes(10008, 0x80), 20016).progress, std::vector<std::string>{"50% complete"});
}

TEST_F(CodecTest, DecoderProgressCountsStreamBytesOfDecodedBlocks) {
  std::mt19937 random(3);
  Bytes input(8 * 3000 + 5);
  for (auto& b : input) b = static_cast<std::uint8_t>(random());
  const StreamRun packed = compress(input);
  const StreamRun restored = expand(packed.output);
  ASSERT_EQ(restored.output, input);

  // Walk the block codes: a report is due after the first block that takes
  // the stream bytes consumed since the last report above 10000.
  std::vector<std::string> expected;
  std::int64_t since = 0;
  std::int64_t total = 0;
  for (std::size_t at = 0; at + 1 < packed.output.size();) {
    const int literals = __builtin_popcount(packed.output[at + 1]);
    at += 2 + static_cast<std::size_t>(literals);
    since += 2 + literals;
    total += 2 + literals;
    if (since > 10000) {
      since = 0;
      char line[32];
      std::snprintf(line, sizeof line, "%1.0f%% complete",
                    100.0 * static_cast<double>(total) / static_cast<double>(packed.output.size()));
      expected.emplace_back(line);
    }
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(restored.progress, expected);
}

TEST_F(CodecTest, StreamIsTheSameWithoutAProgressSink) {
  const Bytes input = test_samples(50000, 11);
  EXPECT_EQ(compress(input, -1, true).output, compress(input, -1, false).output);
}

}  // namespace
}  // namespace sbx::testing
