// The shapes of many streams of one file at once, against the shape walk of
// each stream on its own: random and crafted bytes, streams that start
// everywhere, end together, hold each other or lie across the pieces the
// sweep reads, and the work it does however many streams share the bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "codec/stream_shape.h"
#include "support/temp_dir.h"
#include "support/wave.h"

namespace sbx {
namespace {

using testing::Bytes;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

class Shapes : public ::testing::Test {
 protected:
  File file_with(const Bytes& bytes) {
    testing::write_bytes(dir_.file("streams"), bytes);
    return File::open_read(dir_.file("streams"));
  }

  // Every stream's shape from the sweep and from stream_shape alone.
  void expect_as_one_by_one(const Bytes& bytes, std::vector<StreamSpan> spans, const std::string& what) {
    std::sort(spans.begin(), spans.end(),
              [](const StreamSpan& a, const StreamSpan& b) { return a.start < b.start; });
    File file = file_with(bytes);
    const StreamShapes shapes = stream_shapes(file, spans);
    ASSERT_FALSE(shapes.read_failed) << what;
    ASSERT_EQ(shapes.restored.size(), spans.size()) << what;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const StreamShape alone = stream_shape(file, spans[i].start, spans[i].size);
      ASSERT_FALSE(alone.read_failed);
      const std::int64_t expected = alone.restored.value_or(StreamShapes::kCutShort);
      ASSERT_EQ(shapes.restored[i], expected)
          << what << ": the stream of " << spans[i].size << " bytes at " << spans[i].start;
    }
  }

  testing::TempDir dir_;
};

// Bytes whose masks are drawn from a few kinds: none set (the two-byte codes
// of silence, whose walks from even and odd places never meet), one set,
// all eight set, or any.
Bytes code_like_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes bytes(size);
  const int kind = static_cast<int>(rng() % 4);
  for (std::size_t i = 0; i < size; ++i) {
    const auto r = static_cast<std::uint32_t>(rng());
    switch (r % 8 < 4 ? kind : static_cast<int>(r % 4)) {
      case 0:
        bytes[i] = 0x00;
        break;
      case 1:
        bytes[i] = static_cast<std::uint8_t>(1U << ((r >> 8) % 8));
        break;
      case 2:
        bytes[i] = 0xFF;
        break;
      default:
        bytes[i] = static_cast<std::uint8_t>(r >> 8);
        break;
    }
    // Count bytes that may fit: small values now and then.
    if ((r >> 20) % 16 == 0) bytes[i] = static_cast<std::uint8_t>((r >> 24) % 9);
  }
  return bytes;
}

TEST_F(Shapes, SmallStreamsAsTheFormatDescribesThem) {
  struct Case {
    const char* name;
    Bytes stream;
    std::int64_t restored;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"one byte", {0x41}, StreamShapes::kCutShort},
      {"a code without literals", {0x00, 0x00}, 8},
      {"a short block", {0x00, 0x00, 0x03}, 3},
      {"eight literals", {0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 8},
      {"the example", {0x80, 0x00, 0x80, 0x4A, 0x81, 0x7F, 0x82, 0x7F, 0x06, 0x80, 0x80, 0x03}, 19},
      {"cut among literals", {0x10, 0x00, 0x20, 0x03, 0x41}, StreamShapes::kCutShort},
      {"count 0", {0x10, 0x00, 0x00}, StreamShapes::kCutShort},
      {"count 8", {0x10, 0x00, 0x08}, StreamShapes::kCutShort},
      {"count 7", {0x10, 0x00, 0x07}, 7},
      {"a mask bit at the count", {0x10, 0x08, 0x41, 0x03}, StreamShapes::kCutShort},
      {"a mask bit below the count", {0x10, 0x04, 0x41, 0x03}, 3},
      {"two bytes past the last code", {0x10, 0x00, 0x01, 0x01}, StreamShapes::kCutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Behind other bytes, and as the first of two streams that begin together.
    Bytes bytes(5 + c.stream.size(), 0xEE);
    for (std::size_t i = 0; i < c.stream.size(); ++i) bytes[5 + i] = c.stream[i];
    const auto size = static_cast<std::int64_t>(c.stream.size());
    File file = file_with(bytes);
    const std::vector<StreamSpan> spans = {{5, size}, {5, 0}};
    const StreamShapes shapes = stream_shapes(file, spans);
    ASSERT_FALSE(shapes.read_failed);
    EXPECT_EQ(shapes.restored[0], c.restored);
    EXPECT_EQ(shapes.restored[1], 0);
    expect_as_one_by_one(bytes, spans, c.name);
  }
}

TEST_F(Shapes, RandomStreamsInRandomBytesAreToldAsOneByOne) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(std::mt19937::result_type{seed} * 7919);
    const std::size_t size = 1 + rng() % (seed % 10 == 0 ? 20000 : 600);
    const Bytes bytes = code_like_bytes(size, seed);
    std::vector<StreamSpan> spans;
    const std::size_t count = rng() % 200;
    const auto file_size = static_cast<std::int64_t>(size);
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t start = static_cast<std::int64_t>(rng() % size);
      const std::int64_t room = file_size - start;
      std::int64_t length = 0;
      switch (rng() % 4) {
        case 0:
          length = room;
          break;  // to the end of the file
        case 1:
          length = std::min<std::int64_t>(room, static_cast<std::int64_t>(rng() % 24));
          break;  // short
        case 2:
          length = std::max<std::int64_t>(0, room - static_cast<std::int64_t>(rng() % 12));
          break;  // near the end
        default:
          length = static_cast<std::int64_t>(rng() % (room + 1));
          break;  // anywhere
      }
      spans.push_back({start, length});
    }
    expect_as_one_by_one(bytes, spans, "seed " + std::to_string(seed));
  }
}

TEST_F(Shapes, StreamsFromEveryPlaceToEveryEnd) {
  // Walks begin at every place and meet or never meet; every end is told.
  for (const std::uint32_t seed : {11U, 12U, 13U, 14U}) {
    const Bytes bytes = code_like_bytes(300, seed);
    std::vector<StreamSpan> spans;
    for (std::int64_t start = 0; start < 120; ++start) {
      for (std::int64_t end = start; end <= 300; end += 1 + start % 3) spans.push_back({start, end - start});
    }
    expect_as_one_by_one(bytes, spans, "seed " + std::to_string(seed));
  }
  // Silence: two-byte codes, the walks from odd and even places never meet.
  std::vector<StreamSpan> spans;
  for (std::int64_t start = 0; start < 100; ++start) spans.push_back({start, 400 - start});
  for (std::int64_t start = 0; start < 100; ++start) spans.push_back({start, 399 - start});
  expect_as_one_by_one(Bytes(400, 0x00), spans, "silence");
}

TEST_F(Shapes, StreamsAcrossThePiecesReadAtOnce) {
  // Long streams whose ends, and the codes before them, fall on and around
  // the edges of the 1 MiB pieces; some begin long after others.
  const Bytes bytes = code_like_bytes(static_cast<std::size_t>(3 * kMiB + 100), 21);
  std::vector<StreamSpan> spans;
  for (const std::int64_t edge : {kMiB, 2 * kMiB, 3 * kMiB}) {
    for (std::int64_t end = edge - 30; end <= edge + 30; ++end) {
      spans.push_back({0, end});
      spans.push_back({7, end - 7});
      spans.push_back({edge - 500, end - (edge - 500)});
      spans.push_back({end - 13, 13});
    }
  }
  spans.push_back({kMiB + 3, 2 * kMiB});
  expect_as_one_by_one(bytes, spans, "pieces");
}

TEST_F(Shapes, TheWorkStaysWithTheBytesHoweverManyStreamsShareThem) {
  // 5000 streams that all run to the end of one 2 MiB file: each byte is
  // read about once and passed over by a few walks, not by every stream.
  const Bytes bytes = code_like_bytes(static_cast<std::size_t>(2 * kMiB), 31);
  std::vector<StreamSpan> spans;
  for (std::int64_t start = 0; start < std::int64_t{5000} * 12; start += 12) {
    spans.push_back({start, 2 * kMiB - start});
  }
  File file = file_with(bytes);
  const StreamShapes shapes = stream_shapes(file, spans);
  ASSERT_FALSE(shapes.read_failed);
  EXPECT_LE(shapes.bytes_read, 2 * kMiB + std::int64_t{2} * 4096);
  // A code is 2 bytes or more, and at most ten walks are apart.
  EXPECT_LE(shapes.codes_passed, 10 * kMiB);
  EXPECT_GT(shapes.codes_passed, 2 * kMiB / 10);
  // Every one of them told, as one by one.
  std::vector<StreamSpan> some(spans.begin(), spans.begin() + 40);
  expect_as_one_by_one(bytes, some, "the first 40");
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(shapes.restored[i], stream_shapes(file, some).restored[i]);
}

TEST_F(Shapes, AFailedReadIsReported) {
  const Bytes bytes = code_like_bytes(static_cast<std::size_t>(kMiB), 41);
  File file = file_with(bytes);
  set_read_gate([](std::int64_t position, std::size_t size) -> std::int64_t {
    if (position <= 5000 && 5000 < position + static_cast<std::int64_t>(size)) {
      errno = EIO;
      return -1;
    }
    return static_cast<std::int64_t>(size);
  });
  const std::vector<StreamSpan> spans = {{100, 100}, {4000, 500000}};
  const StreamShapes shapes = stream_shapes(file, spans);
  set_read_gate({});
  EXPECT_TRUE(shapes.read_failed);
  EXPECT_EQ(shapes.error, EIO);
}

}  // namespace
}  // namespace sbx
