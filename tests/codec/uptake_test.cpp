// expand_stream_to for a taker of the whole stream (Uptake::all), decoded on
// threads, against the serial decoder: the same pieces, cut at the same
// places, the same result for whole and damaged streams and failed reads,
// nothing read past the stream, and a take that says stop ending it there.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_internal.h"
#include "codec/parallel_decode.h"
#include "codec/stream_making.h"
#include "support/sample_data.h"
#include "support/temp_dir.h"

namespace sbx {
namespace {

using testing::Bytes;
using testing::compressed;
using testing::head;

// What a taker was handed.
struct Taken {
  std::vector<Bytes> pieces;
  StreamResult result;
  std::int64_t end_position = 0;  // the input's position after the stream
};

// How a stream is decoded: serially (Uptake::some, as every caller had it),
// or for a taker of the whole stream on threads with segments of a size.
struct Decoder {
  int threads = 0;  // 0: serially
  std::int32_t segment = 0;
  bool automatic = false;  // threads as expand_stream_to chooses them, not as asked for

  [[nodiscard]] std::string name() const {
    if (threads == 0) return "serial";
    return (automatic ? "threads of its own accord" : std::to_string(threads) + " threads") +
           ", segments of " + std::to_string(segment);
  }
};

constexpr Decoder kSerial{};

constexpr std::int64_t kBefore = 300;  // the bytes before the stream, as a record header

File file_with(const std::string& path, const Bytes& bytes) {
  File file = File::create_truncate(path);
  file.write(bytes.data(), bytes.size());
  file.close();
  return File::open_read(path);
}

// The stream between a header and the next record, as in a library, expanded
// piece by piece; take says stop after stop_after pieces (none: never).
// fail_read_at: the read request that fails as a broken disk's would.
Taken expand_to(const testing::TempDir& dir, const Decoder& decoder, const Bytes& stream, int stop_after = -1,
                int fail_read_at = -1) {
  Bytes library(static_cast<std::size_t>(kBefore), 0xEE);
  library.insert(library.end(), stream.begin(), stream.end());
  library.insert(library.end(), 256, 0xDD);
  File in = file_with(dir.file("library"), library);
  in.seek(kBefore);
  auto codec = std::make_unique<CodecContext>();
  codec->decode_threads = std::max(decoder.threads, 1);
  codec->state().parallel_decode_from = 0;
  if (decoder.threads > 0) codec->state().decode_segment_size = decoder.segment;
  Taken taken;
  int reads = 0;
  set_read_gate([&](std::int64_t, std::size_t size) -> std::int64_t {
    return reads++ == fail_read_at ? -1 : static_cast<std::int64_t>(size);
  });
  const RestoredBytes take = [&](std::span<const std::uint8_t> piece) {
    EXPECT_TRUE(stop_after < 0 || static_cast<int>(taken.pieces.size()) < stop_after)
        << "a piece after take said stop";
    taken.pieces.emplace_back(piece.begin(), piece.end());
    return stop_after < 0 || static_cast<int>(taken.pieces.size()) < stop_after;
  };
  const auto length = static_cast<std::int32_t>(stream.size());
  if (decoder.threads == 0) {
    taken.result = expand_stream_to(*codec, in, length, take);
  } else if (decoder.automatic) {
    codec->decode_threads = 0;
    codec->state().uptake_decode_from = 0;
    taken.result = expand_stream_to(*codec, in, length, take, Uptake::all);
  } else {
    const std::optional<StreamResult> result =
        expand_stream_to_in_parallel(*codec, in, length, take, decoder.threads);
    EXPECT_TRUE(result.has_value()) << "no memory for the segments";
    if (result) taken.result = *result;
  }
  set_read_gate({});
  taken.end_position = in.position();
  EXPECT_LE(taken.end_position, kBefore + static_cast<std::int64_t>(stream.size())) << "read past the stream";
  return taken;
}

void expect_same(const Taken& got, const Taken& serial, const std::string& what) {
  EXPECT_EQ(got.pieces, serial.pieces) << what;
  EXPECT_EQ(got.result.written, serial.result.written) << what;
  EXPECT_EQ(got.result.read_failed, serial.result.read_failed) << what;
  EXPECT_EQ(got.result.write_failed, serial.result.write_failed) << what;
  EXPECT_EQ(got.result.whole, serial.result.whole) << what;
}

Bytes flipped(Bytes bytes, std::size_t at, std::uint8_t bits) {
  bytes[at] ^= bits;
  return bytes;
}

const std::vector<Decoder>& decoders() {
  static const std::vector<Decoder> all = {
      {1, kShortestDecodeSegment}, {3, 257}, {2, 4096}, {4, 10007}, {8, 65536}, {15, 30011}, {1, 5000, true}};
  return all;
}

TEST(Uptake, EveryKindOfStreamComesInTheSerialDecodersPieces) {
  // Restored lengths below one piece, across a few and across many, so that
  // segments end inside pieces and pieces inside segments; whole, cut
  // among the codes and with flipped bits.
  const testing::TempDir dir;
  std::vector<std::pair<std::string, Bytes>> streams;
  for (const auto& sample : testing::varied_data())
    streams.emplace_back(sample.name, compressed(sample.bytes));
  Bytes mixed = testing::audio16(150000, 81);
  const Bytes quiet(400003, 0x00);
  mixed.insert(mixed.end(), quiet.begin(), quiet.end());
  const Bytes noise = testing::random_bytes(300001, 82);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  const Bytes long_stream = compressed(mixed);
  streams.emplace_back("speech, silence and noise", long_stream);
  for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, long_stream.size() / 3 + 1,
                                long_stream.size() - 2, long_stream.size() - 1}) {
    streams.emplace_back("cut to " + std::to_string(cut), head(long_stream, cut));
  }
  for (const std::size_t at : {std::size_t{1}, long_stream.size() / 2, long_stream.size() - 4}) {
    streams.emplace_back("bits flipped at " + std::to_string(at), flipped(long_stream, at, 0x5A));
  }
  streams.emplace_back("0xFF codes", Bytes(200003, 0xFF));
  for (const auto& [what, stream] : streams) {
    const Taken serial = expand_to(dir, kSerial, stream);
    for (const Decoder& decoder : decoders()) {
      // Segments of a few bytes over a long stream would only take time.
      if (decoder.segment < 4096 && stream.size() > 100000) continue;
      expect_same(expand_to(dir, decoder, stream), serial, what + ", " + decoder.name());
    }
  }
}

TEST(Uptake, AFailedReadEndsTheStreamWhereTheSerialDecoderEndsIt) {
  const testing::TempDir dir;
  const Bytes stream = compressed(testing::audio16(400000, 83));
  for (const int fail_at : {0, 1, 3}) {
    const Taken serial = expand_to(dir, kSerial, stream, -1, fail_at);
    ASSERT_TRUE(serial.result.read_failed) << fail_at;
    for (const Decoder& decoder : decoders()) {
      expect_same(expand_to(dir, decoder, stream, -1, fail_at), serial,
                  "read " + std::to_string(fail_at) + " fails, " + decoder.name());
    }
  }
}

TEST(Uptake, ATakeThatSaysStopGetsNoMore) {
  // The pieces up to the stop are the serial decoder's, and nothing comes
  // after it; the stream is not read to its end.
  const testing::TempDir dir;
  const Bytes stream = compressed(testing::audio16(2'000'000, 84));
  const Taken whole = expand_to(dir, kSerial, stream);
  ASSERT_GT(whole.pieces.size(), 40U);
  for (const int stop_after : {1, 2, 17}) {
    const std::vector<Bytes> wanted(whole.pieces.begin(), whole.pieces.begin() + stop_after);
    for (const Decoder& decoder : decoders()) {
      const Taken got = expand_to(dir, decoder, stream, stop_after);
      const std::string what = "stop after " + std::to_string(stop_after) + ", " + decoder.name();
      EXPECT_EQ(got.pieces, wanted) << what;
      const std::int64_t under_way = std::int64_t{decoder.segment} * (decoder.threads + 3);
      if (!decoder.automatic && under_way * 2 < static_cast<std::int64_t>(stream.size())) {
        EXPECT_LT(got.end_position, kBefore + static_cast<std::int64_t>(stream.size())) << what;
      }
    }
  }
}

TEST(Uptake, ThreadsOfTheirOwnAccordFromTheirOwnLength) {
  // decode_threads 0: threads from uptake_decode_from on, on a machine of
  // more than two hardware threads, as many as it has up to the bound and
  // the caller's share; decode_threads asks for a count as for a file.
  auto codec = std::make_unique<CodecContext>();
  const std::int64_t size = 100000;
  codec->state().parallel_decode_from = 0;
  codec->state().uptake_decode_from = static_cast<std::int32_t>(size);
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  const int chosen = hardware > 2 ? std::min(hardware, kMostUptakeDecodeThreads) : 1;
  EXPECT_EQ(uptake_decode_threads_for(*codec, size), chosen);
  EXPECT_EQ(uptake_decode_threads_for(*codec, size - 1), 1);
  EXPECT_EQ(uptake_decode_threads_for(*codec, 0), 1);
  codec->most_decode_threads = 3;
  EXPECT_EQ(uptake_decode_threads_for(*codec, size), std::min(chosen, 3));
  codec->most_decode_threads = 0;
  // Nearly all silence, as the caller expects it: the serial decoder.
  codec->expected_restored = size * 4;
  EXPECT_EQ(uptake_decode_threads_for(*codec, size), 1);
  codec->expected_restored = size * 3;
  EXPECT_EQ(uptake_decode_threads_for(*codec, size), chosen);
  codec->expected_restored = 0;
  codec->decode_threads = 1;
  EXPECT_EQ(uptake_decode_threads_for(*codec, size), 1);
  codec->decode_threads = 5;
  EXPECT_EQ(uptake_decode_threads_for(*codec, size - 1), 5);
  codec->state().parallel_decode_from = static_cast<std::int32_t>(size);
  EXPECT_EQ(uptake_decode_threads_for(*codec, size - 1), 1);
}

}  // namespace
}  // namespace sbx
