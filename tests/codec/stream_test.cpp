// Whole streams through the real reader, writer and files against the
// plain reference codec: the same stream bytes, the same restored bytes and
// the same progress lines at the same moments, with every entry search.
// And the reader's and writer's multi-byte calls against their one-byte
// calls, request by request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_internal.h"
#include "codec/reference.h"
#include "codec/stream_shape.h"
#include "support/sample_data.h"
#include "support/temp_dir.h"

namespace sbx {
namespace {

using testing::Bytes;
using Lines = std::vector<std::string>;

// ---- the model: the plain reference codec, with its progress lines ----

struct ModelResult {
  Bytes bytes;
  Lines lines;
};

ProgressSink collecting(bool enabled, Lines& lines) {
  if (!enabled) return {};
  return [&lines](std::string_view line) { lines.emplace_back(line); };
}

ModelResult model_compress(const Bytes& input, bool with_sink) {
  ModelResult result;
  result.bytes = reference::compress(input, collecting(with_sink, result.lines));
  return result;
}

ModelResult model_expand(const Bytes& stream, bool with_sink) {
  ModelResult result;
  result.bytes = reference::expand(stream, collecting(with_sink, result.lines));
  return result;
}

// ---- files ----

class Scratch {
 public:
  std::string path(const std::string& name) const { return dir_.file(name); }

  File file_with(const std::string& name, const Bytes& bytes) const {
    File file = File::create_truncate(path(name));
    file.write(bytes.data(), bytes.size());
    file.close();
    file = File::open_read_write(path(name));
    return file;
  }

  static Bytes contents(File& file) {
    Bytes bytes(static_cast<std::size_t>(file.length()));
    file.seek(0);
    EXPECT_EQ(file.read_fully(bytes.data(), bytes.size()), static_cast<std::int64_t>(bytes.size()));
    return bytes;
  }

 private:
  testing::TempDir dir_;
};

struct StreamRun {
  Bytes bytes;
  Lines lines;
  std::int32_t returned = 0;
  StreamResult result;
};

StreamRun run_compress(CodecContext& codec, const Scratch& scratch, const Bytes& input, bool with_sink) {
  StreamRun result;
  File in = scratch.file_with("input", input);
  File out = scratch.file_with("stream", {});
  ProgressSink sink;
  if (with_sink) sink = [&](std::string_view line) { result.lines.emplace_back(line); };
  result.result = compress_stream(codec, sink, in, out, static_cast<std::int32_t>(input.size()));
  result.returned = result.result.written;
  result.bytes = Scratch::contents(out);
  return result;
}

// The stream sits between a header and the next record, as in a library.
StreamRun run_expand(CodecContext& codec, const Scratch& scratch, const Bytes& stream, bool with_sink) {
  StreamRun result;
  Bytes library(300, 0xEE);
  library.insert(library.end(), stream.begin(), stream.end());
  library.insert(library.end(), 256, 0xDD);
  File in = scratch.file_with("library", library);
  File out = scratch.file_with("restored", {});
  in.seek(300);
  ProgressSink sink;
  if (with_sink) sink = [&](std::string_view line) { result.lines.emplace_back(line); };
  result.result = expand_stream(codec, sink, in, out, static_cast<std::int32_t>(stream.size()));
  result.returned = result.result.written;
  EXPECT_LE(in.position(), static_cast<std::int64_t>(300 + stream.size())) << "read past the stream";
  result.bytes = Scratch::contents(out);
  return result;
}

// The same streams in memory, with outputs of the bound's size.
StreamRun run_compress_memory(CodecContext& codec, const Bytes& input, bool with_sink) {
  StreamRun run;
  run.bytes.resize(compressed_bound(input.size()));
  run.result = compress_memory(codec, collecting(with_sink, run.lines), input, run.bytes);
  run.returned = run.result.written;
  run.bytes.resize(std::min(run.bytes.size(), static_cast<std::size_t>(std::max(run.returned, 0))));
  return run;
}

StreamRun run_expand_memory(CodecContext& codec, const Bytes& stream, bool with_sink) {
  StreamRun run;
  run.bytes.resize(expanded_bound(stream.size()));
  run.result = expand_memory(codec, collecting(with_sink, run.lines), stream, run.bytes);
  run.returned = run.result.written;
  run.bytes.resize(std::min(run.bytes.size(), static_cast<std::size_t>(std::max(run.returned, 0))));
  return run;
}

std::vector<EntrySearch> searches_here() {
  std::vector<EntrySearch> all;
  for (EntrySearch s :
       {EntrySearch::exhaustive, EntrySearch::portable, EntrySearch::vector128, EntrySearch::avx2}) {
    if (entry_search_available(s)) all.push_back(s);
  }
  return all;
}

std::vector<LiteralShuffle> shuffles_here() {
  std::vector<LiteralShuffle> all;
  for (LiteralShuffle d : {LiteralShuffle::portable, LiteralShuffle::ssse3}) {
    if (literal_shuffle_available(d)) all.push_back(d);
  }
  return all;
}

// Compresses input with every search and shuffle, through files and in
// memory, checks stream, result and progress against the model, then
// expands the stream and checks that too.
void expect_round_trip_like_model(const Scratch& scratch, const Bytes& input, const std::string& what) {
  for (bool with_sink : {false, true}) {
    const ModelResult model = model_compress(input, with_sink);
    for (EntrySearch search : searches_here()) {
      for (LiteralShuffle shuffle : shuffles_here()) {
        auto codec = std::make_unique<CodecContext>();
        ASSERT_TRUE(codec->state().dictionary.use_search(search));
        codec->state().shuffle = shuffle;
        const StreamRun got = run_compress(*codec, scratch, input, with_sink);
        ASSERT_EQ(got.bytes, model.bytes)
            << what << ", search " << static_cast<int>(search) << ", shuffle " << static_cast<int>(shuffle);
        EXPECT_EQ(got.returned, static_cast<std::int32_t>(model.bytes.size())) << what;
        EXPECT_EQ(got.lines, model.lines) << what << (with_sink ? " with" : " without") << " a sink";
        const StreamRun in_memory = run_compress_memory(*codec, input, with_sink);
        ASSERT_EQ(in_memory.bytes, model.bytes) << what << " in memory, search " << static_cast<int>(search);
        EXPECT_TRUE(in_memory.result.ok()) << what << " in memory";
        EXPECT_EQ(in_memory.returned, static_cast<std::int32_t>(model.bytes.size())) << what << " in memory";
        EXPECT_EQ(in_memory.lines, model.lines)
            << what << " in memory" << (with_sink ? " with" : " without") << " a sink";
      }
    }
    const ModelResult restored = model_expand(model.bytes, with_sink);
    ASSERT_EQ(restored.bytes, input) << what << ": the model itself does not round-trip";
    for (LiteralShuffle shuffle : shuffles_here()) {
      auto codec = std::make_unique<CodecContext>();
      codec->state().shuffle = shuffle;
      const StreamRun got = run_expand(*codec, scratch, model.bytes, with_sink);
      ASSERT_EQ(got.bytes, input) << what << ", shuffle " << static_cast<int>(shuffle);
      EXPECT_EQ(got.returned, static_cast<std::int32_t>(input.size())) << what;
      EXPECT_EQ(got.lines, restored.lines) << what << (with_sink ? " with" : " without") << " a sink";
      const StreamRun in_memory = run_expand_memory(*codec, model.bytes, with_sink);
      ASSERT_EQ(in_memory.bytes, input) << what << " in memory, shuffle " << static_cast<int>(shuffle);
      EXPECT_TRUE(in_memory.result.ok()) << what << " in memory";
      EXPECT_EQ(in_memory.lines, restored.lines)
          << what << " in memory" << (with_sink ? " with" : " without") << " a sink";
    }
  }
}

// Expands stream, damaged or not, with every shuffle, through files and in
// memory, with and without a sink, and checks bytes, result and progress
// against the model.
void expect_expand_like_model(const Scratch& scratch, const Bytes& stream, const std::string& what) {
  for (bool with_sink : {false, true}) {
    const ModelResult model = model_expand(stream, with_sink);
    for (LiteralShuffle shuffle : shuffles_here()) {
      auto codec = std::make_unique<CodecContext>();
      codec->state().shuffle = shuffle;
      const StreamRun got = run_expand(*codec, scratch, stream, with_sink);
      EXPECT_EQ(got.bytes, model.bytes) << what << ", shuffle " << static_cast<int>(shuffle);
      EXPECT_EQ(got.returned, static_cast<std::int32_t>(model.bytes.size())) << what;
      EXPECT_EQ(got.lines, model.lines) << what;
      const StreamRun in_memory = run_expand_memory(*codec, stream, with_sink);
      EXPECT_EQ(in_memory.bytes, model.bytes) << what << " in memory, shuffle " << static_cast<int>(shuffle);
      EXPECT_EQ(in_memory.returned, static_cast<std::int32_t>(model.bytes.size())) << what << " in memory";
      EXPECT_FALSE(in_memory.result.write_failed) << what << " in memory";
      EXPECT_EQ(in_memory.lines, model.lines) << what << " in memory";
    }
  }
}

// A stream made of chosen codes, with where each ends and its mask, so that
// runs of codes without literals can be placed anywhere.
class CodeStream {
 public:
  // count codes of entry without literals: blocks equal to the entry.
  CodeStream& plain(int entry, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) code(entry, 0);
    return *this;
  }
  // The same, the entries taking turns.
  CodeStream& plain_in_turn(int first, int second, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) code(k % 2 == 0 ? first : second, 0);
    return *this;
  }
  // count codes of any entries, masks and literals.
  CodeStream& varied(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (std::size_t k = 0; k < count; ++k)
      code(static_cast<int>(rng() % 256), static_cast<int>(rng() % 255) + 1,
           static_cast<std::uint32_t>(rng()));
    return *this;
  }
  // One code of entry and mask, its literals drawn from seed.
  CodeStream& code(int entry, int mask, std::uint32_t seed = 1) {
    bytes_.push_back(static_cast<std::uint8_t>(entry));
    bytes_.push_back(static_cast<std::uint8_t>(mask));
    for (int k = 0; k < std::popcount(static_cast<unsigned>(mask)); ++k)
      bytes_.push_back(
          static_cast<std::uint8_t>((seed * 2654435761U >> (8 * (k % 4))) ^ static_cast<unsigned>(k)));
    ends_.push_back(bytes_.size());
    masks_.push_back(mask);
    return *this;
  }
  // Codes with literals up to exactly offset bytes (at least 2 past the
  // stream's end), so that what follows starts there.
  CodeStream& up_to(std::size_t offset) {
    constexpr std::size_t kLongest = 2 + kBlockSize;  // entry, mask and eight literals
    while (offset - bytes_.size() > kLongest + 1) code(0x55, 0xFF);
    const std::size_t rest = offset - bytes_.size();
    if (rest == kLongest + 1) {
      code(0x56, 0x1F).code(0x57, 0x03);  // 7 bytes and 4
    } else {
      code(0x58, (1 << (rest - 2)) - 1);
    }
    return *this;
  }
  // Bytes that are not a whole code: a stream's damaged or short end.
  CodeStream& tail(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }

  // What the shape walk must say of the first size bytes: whole after a
  // code; whole after a count byte of 1..7 that leaves no literal past the
  // short block; else cut short.
  [[nodiscard]] std::optional<std::int64_t> restored(std::size_t size) const {
    if (size == 0) return 0;
    std::size_t codes = 0;
    while (codes < ends_.size() && ends_[codes] < size) ++codes;
    if (codes < ends_.size() && ends_[codes] == size) return static_cast<std::int64_t>(8 * (codes + 1));
    const std::size_t whole_end = codes == 0 ? 0 : ends_[codes - 1];
    if (codes == 0 || size != whole_end + 1) return std::nullopt;
    const int count = bytes_[whole_end];
    if (count < 1 || count > 7 || (masks_[codes - 1] >> count) != 0) return std::nullopt;
    return static_cast<std::int64_t>(8 * (codes - 1) + static_cast<std::size_t>(count));
  }

 private:
  Bytes bytes_;
  std::vector<std::size_t> ends_;
  std::vector<int> masks_;
};

TEST(WholeStreams, VariedDataMatchesTheModel) {
  const Scratch scratch;
  for (const auto& sample : testing::varied_data())
    expect_round_trip_like_model(scratch, sample.bytes, sample.name);
}

TEST(WholeStreams, EveryShortLengthMatchesTheModel) {
  const Scratch scratch;
  for (const auto& sample : testing::varied_data()) {
    for (std::size_t length = 0; length <= 17; ++length) {
      const Bytes head(sample.bytes.begin(), sample.bytes.begin() + static_cast<std::ptrdiff_t>(length));
      expect_round_trip_like_model(scratch, head, sample.name + " cut to " + std::to_string(length));
    }
  }
}

TEST(WholeStreams, LengthsAroundTheBufferAndProgressSteps) {
  // Lengths where a refill, a full writer buffer or a progress line falls
  // next to a block boundary, and streams long enough for many of each.
  const Scratch scratch;
  const Bytes sound = testing::audio16(60000, 21);
  const Bytes noise = testing::random_bytes(120000, 22);
  for (std::size_t length : {9999u, 10000u, 10001u, 10007u, 10008u, 10009u, 10016u, 19999u, 20000u, 20016u,
                             20017u, 30003u, 99999u, 120000u}) {
    expect_round_trip_like_model(
        scratch,
        Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(std::min(length, sound.size()))),
        "sound " + std::to_string(length));
    expect_round_trip_like_model(scratch,
                                 Bytes(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(length)),
                                 "noise " + std::to_string(length));
  }
}

TEST(WholeStreams, DamagedStreamsExpandLikeTheModel) {
  // Cut short anywhere, a stray byte behind a block, a count byte above 8,
  // and plain random bytes: the buffered fast path must agree with the
  // byte-at-a-time rules wherever it is taken.
  const Scratch scratch;
  const Bytes good = model_compress(testing::audio16(12000, 23), false).bytes;
  std::vector<std::pair<std::string, Bytes>> cases;
  for (std::size_t cut :
       std::vector<std::size_t>{1, 2, 3, 9, 10, 11, 9990, 9999, 10000, 10001, good.size() - 1}) {
    cases.emplace_back("cut at " + std::to_string(cut),
                       Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  Bytes stray = model_compress(Bytes(16000, 0x80), false).bytes;
  stray.push_back(0x05);
  cases.emplace_back("stray count byte", stray);
  Bytes big_count = model_compress(Bytes(16000, 0x33), false).bytes;
  big_count.push_back(0xC8);
  cases.emplace_back("count byte 200", big_count);
  for (std::uint32_t seed = 30; seed < 34; ++seed)
    cases.emplace_back("random", testing::random_bytes(25000 + seed, seed));
  for (const auto& [what, stream] : cases) expect_expand_like_model(scratch, stream, what);
}

TEST(WholeStreams, ExpandStreamToHandsOnWhatTheModelRestores) {
  // Whole and damaged streams, long runs without literals among them, with
  // every shuffle; and a taker that has enough after its first piece.
  const Scratch scratch;
  const std::pair<std::string, Bytes> cases[] = {
      {"silence", model_compress(Bytes(200003, 0x00), false).bytes},
      {"sound", model_compress(testing::audio16(70000, 29), false).bytes},
      {"runs and literals", CodeStream().plain(0x80, 40000).varied(9000, 30).plain(0x01, 9).bytes()},
      {"cut among literals", CodeStream().varied(20000, 31).tail({0x10, 0xFF, 0x01}).bytes()},
  };
  for (const auto& [what, stream] : cases) {
    const Bytes model = model_expand(stream, false).bytes;
    Bytes library(300, 0xEE);
    library.insert(library.end(), stream.begin(), stream.end());
    library.insert(library.end(), 256, 0xDD);
    for (LiteralShuffle shuffle : shuffles_here()) {
      auto codec = std::make_unique<CodecContext>();
      codec->state().shuffle = shuffle;
      for (bool stop_at_once : {false, true}) {
        File in = scratch.file_with("library", library);
        in.seek(300);
        Bytes taken;
        int pieces = 0;
        const StreamResult result =
            expand_stream_to(*codec, in, static_cast<std::int32_t>(stream.size()), [&](auto bytes) {
              taken.insert(taken.end(), bytes.begin(), bytes.end());
              ++pieces;
              return !stop_at_once;
            });
        EXPECT_FALSE(result.read_failed) << what;
        if (stop_at_once) {
          EXPECT_EQ(pieces, 1) << what << ": a piece after the taker had enough";
          ASSERT_LE(taken.size(), model.size()) << what;
          EXPECT_EQ(taken, Bytes(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(taken.size())))
              << what << ", shuffle " << static_cast<int>(shuffle);
        } else {
          EXPECT_EQ(taken, model) << what << ", shuffle " << static_cast<int>(shuffle);
          EXPECT_EQ(result.written, static_cast<std::int32_t>(model.size())) << what;
        }
      }
    }
  }
}

TEST(WholeStreams, OneContextServesStreamAfterStream) {
  // The decoder leaves the dictionary's index stale; the next encoder
  // stream on the same context must still choose as the model does.
  const Scratch scratch;
  auto codec = std::make_unique<CodecContext>();
  const Bytes first = testing::audio8(30000, 24);
  const Bytes second = testing::audio16(20000, 25);
  const ModelResult packed = model_compress(first, false);
  EXPECT_EQ(run_compress(*codec, scratch, first, false).bytes, packed.bytes);
  EXPECT_EQ(run_expand(*codec, scratch, packed.bytes, false).bytes, first);
  EXPECT_EQ(run_compress(*codec, scratch, second, false).bytes, model_compress(second, false).bytes);
}

// ---- codes without literals, decoded in runs ----

TEST(PlainRuns, ExpandLikeTheModelWhereverTheyStartAndEnd) {
  // Codes without literals are decoded in runs: runs of every short length
  // and around the decoder's batches, runs over the reader's refills and
  // the progress steps, runs on entries that codes before them changed, and
  // runs that the stream's end cuts.
  const Scratch scratch;
  std::vector<std::pair<std::string, Bytes>> cases;
  cases.emplace_back("silence", CodeStream().plain(0x00, 20000).bytes());
  cases.emplace_back("entries in turn", CodeStream().plain_in_turn(0x00, 0x80, 7001).bytes());
  cases.emplace_back("on changed entries", CodeStream()
                                               .code(0x42, 0xFF, 7)
                                               .plain(0x42, 3000)
                                               .code(0x42, 0x0F, 8)
                                               .plain(0x42, 3000)
                                               .code(0x42, 0xF0, 9)
                                               .plain_in_turn(0x42, 0x43, 3000)
                                               .bytes());
  {
    CodeStream lengths;
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 127u, 128u, 129u, 255u, 256u, 257u, 5001u}) {
      lengths.plain(static_cast<int>(n % 256), n).varied(3, static_cast<std::uint32_t>(n));
    }
    cases.emplace_back("runs of many lengths", lengths.bytes());
  }
  for (std::size_t start : {9988u, 9990u, 9991u, 9995u, 9998u, 9999u, 10000u, 10001u, 10002u, 10005u}) {
    cases.emplace_back("a run from " + std::to_string(start),
                       CodeStream().up_to(start).plain(0x80, 300).varied(20, 3).plain(0x80, 5000).bytes());
  }
  for (std::size_t end : {9990u, 9999u, 10000u, 10001u, 10009u, 19999u, 20000u}) {
    cases.emplace_back("a run to " + std::to_string(end),
                       CodeStream().up_to(end - std::size_t{2} * 400).plain(0x7F, 400).varied(30, 4).bytes());
  }
  const CodeStream run_at_end = CodeStream().varied(50, 5).plain(0x11, 5000);
  const std::pair<std::string, Bytes> ends[] = {
      {"nothing", {}},
      {"a count byte", {0x03}},
      {"a count byte of 7", {0x07}},
      {"a count byte above 8", {0xC8}},
      {"a code cut among its literals", {0x22, 0xFF, 0x01, 0x02}},
      {"a code without its literals", {0x22, 0x81}},
      {"a whole code", {0x22, 0x01, 0x99}},
  };
  for (const auto& [what, bytes] : ends) {
    cases.emplace_back("a run, then " + what, CodeStream(run_at_end).tail(bytes).bytes());
  }
  cases.emplace_back("a run of whole transfer buffers", CodeStream().plain(0x00, 10000).bytes());
  {
    // Eight codes of one entry go at once: runs of one entry broken by
    // another entry, or by a code with literals, after every count of codes
    // around eight and sixteen.
    CodeStream broken;
    for (std::size_t n = 1; n <= 25; ++n) {
      broken.plain(0x00, n).plain(0x01, 1).plain(0x00, n).code(0x00, 0x80, static_cast<std::uint32_t>(n));
    }
    cases.emplace_back("runs of one entry broken after every count", broken.bytes());
  }
  for (const auto& [what, stream] : cases) expect_expand_like_model(scratch, stream, what);
}

TEST(PlainRuns, EncoderStreamsOfSilenceRoundTrip) {
  // Silence between sounds, and silence of each kind of sample, as the
  // encoder makes it.
  const Scratch scratch;
  Bytes quiet_and_loud(30000, 0x80);
  const Bytes sound = testing::audio8(20000, 28);
  quiet_and_loud.insert(quiet_and_loud.end(), sound.begin(), sound.end());
  quiet_and_loud.insert(quiet_and_loud.end(), 30005, 0x80);
  expect_round_trip_like_model(scratch, quiet_and_loud, "8-bit silence around a sound");
  expect_round_trip_like_model(scratch, Bytes(80003, 0x00), "16-bit silence");
}

TEST(StreamShapes, TellWholeStreamsFromCutOnes) {
  // Whole streams, and the same cut at every place around the ends of the
  // walk's reads and within runs of codes without literals: whole after a
  // code or after a count byte, cut short among literals.
  const Scratch scratch;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::vector<std::pair<std::string, CodeStream>> streams;
  streams.emplace_back("silence", CodeStream().plain(0x00, kMiB * 5 / 8));
  {
    CodeStream mixed;
    std::mt19937 rng(70);
    for (std::uint32_t piece = 0; mixed.bytes().size() < 2 * kMiB + 5000; ++piece) {
      mixed.plain(static_cast<int>(rng() % 8), rng() % 600).varied(rng() % 300, piece);
    }
    streams.emplace_back("runs and literals", mixed);
  }
  for (std::size_t before : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 10u, 11u}) {
    streams.emplace_back("a run over the first read's end, " + std::to_string(before) + " before",
                         CodeStream().up_to(kMiB - before).plain(0x01, 40).varied(10, 6).code(0x09, 0x03));
  }
  streams.emplace_back("a count byte behind a run", CodeStream().plain(0x00, 700000).tail({0x05}));
  streams.emplace_back("a count byte above 7", CodeStream().varied(1000, 7).tail({0x08}));
  streams.emplace_back("a count byte past the literals",
                       CodeStream().varied(1000, 8).code(0x00, 0x40).tail({0x03}));
  for (const auto& [what, stream] : streams) {
    const Bytes& bytes = stream.bytes();
    Bytes contents(300, 0xEE);  // the stream lies behind a header
    contents.insert(contents.end(), bytes.begin(), bytes.end());
    File file = scratch.file_with("shape", contents);
    std::vector<std::size_t> cuts = {0, 1, 2, 3, bytes.size()};
    for (const std::size_t around : {kMiB, 2 * kMiB, bytes.size()}) {
      for (std::size_t cut = std::max<std::size_t>(around, 24) - 24; cut <= around + 24; ++cut) {
        if (cut <= bytes.size()) cuts.push_back(cut);
      }
    }
    for (const std::size_t cut : cuts) {
      const StreamShape shape = stream_shape(file, 300, static_cast<std::int64_t>(cut));
      EXPECT_FALSE(shape.read_failed) << what << ", cut at " << cut;
      EXPECT_EQ(shape.restored, stream.restored(cut)) << what << ", cut at " << cut;
    }
  }
}

// The decoder tells a whole stream from a cut one as the shape walk does,
// through files (where its fast path runs up to a few bytes before each of
// the reader's 10000-byte refills) and in memory: after a code decoded one
// by one or in a run, after a count byte that fits the last mask or not,
// among literals, and with a mask of all eight positions just before the
// end, which only the fast path can have decoded.
TEST(StreamShapes, TheDecoderTellsWholeStreamsAsTheWalkDoes) {
  const Scratch scratch;
  std::vector<std::pair<std::string, CodeStream>> streams;
  streams.emplace_back("literals", CodeStream().varied(4000, 11));
  streams.emplace_back("runs and literals",
                       CodeStream().varied(900, 12).plain(0x00, 6000).varied(1500, 13).plain(0x07, 300));
  for (const int count : {1, 3, 7, 8, 0}) {
    streams.emplace_back(
        "all eight literals, then count " + std::to_string(count),
        CodeStream().varied(2500, 14).code(0x10, 0xFF).tail({static_cast<std::uint8_t>(count)}));
    streams.emplace_back(
        "a run, a code of mask 07, then count " + std::to_string(count),
        CodeStream().plain(0x00, 6000).code(0x11, 0x07).tail({static_cast<std::uint8_t>(count)}));
  }
  streams.emplace_back("a count byte behind a run", CodeStream().plain(0x00, 7000).tail({0x05}));
  for (const std::size_t before : {0u, 1u, 9u, 10u, 11u}) {
    streams.emplace_back("a code over the first refill's end, " + std::to_string(before) + " before",
                         CodeStream().up_to(kTransferSize - before).code(0x21, 0xFF).varied(30, 15));
  }
  for (const auto& [what, stream] : streams) {
    const Bytes& bytes = stream.bytes();
    std::vector<std::size_t> cuts = {0, 1, 2, 3};
    for (const std::size_t around : {std::size_t{kTransferSize}, bytes.size()}) {
      for (std::size_t cut = std::max<std::size_t>(around, 24) - 24; cut <= around + 2; ++cut) {
        if (cut <= bytes.size()) cuts.push_back(cut);
      }
    }
    for (const std::size_t cut : cuts) {
      SCOPED_TRACE(what + ", cut at " + std::to_string(cut));
      const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      const std::optional<std::int64_t> restored = stream.restored(cut);
      auto codec = std::make_unique<CodecContext>();
      const StreamRun through_files = run_expand(*codec, scratch, part, false);
      const StreamRun in_memory = run_expand_memory(*codec, part, false);
      for (const StreamRun* run : {&through_files, &in_memory}) {
        EXPECT_EQ(run->result.whole, restored.has_value()) << (run == &in_memory ? "in memory" : "file");
        if (restored) {
          EXPECT_EQ(run->returned, *restored);
        }
      }
    }
  }
}

// ---- streams in memory ----

TEST(MemoryStreams, TheBoundsAreTheLongestStreamsThereAre) {
  // Every input length: the bound is 10 bytes a full block, and a short
  // block's bytes with its entry, mask and count.
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::size_t q = size / 8;
    const std::size_t r = size % 8;
    EXPECT_EQ(compressed_bound(size), 10 * q + (r != 0 ? r + 3 : 0)) << size;
  }
  // Two bytes (a code with mask 0) give a block, and so does a stream of
  // one byte, a first code without its mask; a count byte, even above 8,
  // only shortens the last block.
  const struct {
    Bytes stream;
    std::size_t restored;
  } longest[] = {
      {{}, 0},
      {{0x41}, 8},
      {{0x41, 0x00}, 8},
      {{0x41, 0x00, 0xC8}, 8},
      {{0x41, 0x00, 0x42, 0x00}, 16},
      {{0x41, 0x00, 0x42, 0x00, 0x08}, 16},
      {{0x41, 0x00, 0x42, 0x00, 0x42, 0x00}, 24},
  };
  auto codec = std::make_unique<CodecContext>();
  for (const auto& c : longest) {
    EXPECT_EQ(expanded_bound(c.stream.size()), c.restored) << c.stream.size();
    const StreamRun got = run_expand_memory(*codec, c.stream, false);
    EXPECT_EQ(got.bytes.size(), c.restored) << c.stream.size();
    EXPECT_EQ(got.bytes, model_expand(c.stream, false).bytes) << c.stream.size();
  }
  // Every stream of up to six bytes drawn from a few telling values
  // reaches the bound and no stream exceeds it.
  const std::uint8_t values[] = {0x00, 0x01, 0x03, 0x08, 0xFF};
  for (std::size_t size = 1; size <= 6; ++size) {
    std::size_t longest_restored = 0;
    std::size_t streams = 1;
    for (std::size_t k = 0; k < size; ++k) streams *= std::size(values);
    for (std::size_t n = 0; n < streams; ++n) {
      Bytes stream;
      for (std::size_t k = 0, rest = n; k < size; ++k, rest /= std::size(values))
        stream.push_back(values[rest % std::size(values)]);
      longest_restored = std::max(longest_restored, model_expand(stream, false).bytes.size());
    }
    EXPECT_EQ(longest_restored, expanded_bound(size)) << size;
  }
  for (std::uint32_t seed = 50; seed < 60; ++seed) {
    const Bytes bytes = testing::random_bytes(1000 + seed, seed);
    EXPECT_LE(model_compress(bytes, false).bytes.size(), compressed_bound(bytes.size()));
  }
}

TEST(MemoryStreams, AnOutputTooShortKeepsWhatFitsAndSaysSo) {
  auto codec = std::make_unique<CodecContext>();
  const Bytes input = testing::audio16(20000, 48);
  const Bytes stream = model_compress(input, false).bytes;
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{9999}, stream.size() - 1}) {
    Bytes out(room + 16, 0xEE);
    const StreamResult packed = compress_memory(*codec, {}, input, std::span(out).first(room));
    EXPECT_TRUE(packed.write_failed) << room;
    EXPECT_EQ(packed.written, static_cast<std::int32_t>(stream.size())) << room;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(room)),
              Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(room)))
        << room;
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(room), out.end()), Bytes(16, 0xEE))
        << "written past the output, room " << room;
  }
  for (const std::size_t room : {std::size_t{0}, std::size_t{7}, std::size_t{10000}, input.size() - 1}) {
    Bytes out(room + 16, 0xEE);
    const StreamResult restored = expand_memory(*codec, {}, stream, std::span(out).first(room));
    EXPECT_TRUE(restored.write_failed) << room;
    EXPECT_EQ(restored.written, static_cast<std::int32_t>(input.size())) << room;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(room)),
              Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(room)))
        << room;
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(room), out.end()), Bytes(16, 0xEE))
        << "written past the output, room " << room;
  }
}

TEST(MemoryStreams, FilesAndMemoryTakeTurnsOnOneContext) {
  const Scratch scratch;
  auto codec = std::make_unique<CodecContext>();
  const Bytes first = testing::audio8(30000, 26);
  const Bytes second = testing::audio16(20000, 27);
  const Bytes packed = model_compress(first, false).bytes;
  EXPECT_EQ(run_compress_memory(*codec, first, false).bytes, packed);
  EXPECT_EQ(run_expand(*codec, scratch, packed, false).bytes, first);
  EXPECT_EQ(run_expand_memory(*codec, packed, false).bytes, first);
  EXPECT_EQ(run_compress(*codec, scratch, second, false).bytes, model_compress(second, false).bytes);
  EXPECT_EQ(run_compress_memory(*codec, second, false).bytes, model_compress(second, false).bytes);
}

TEST(MemoryStreams, AStopRequestStopsThemToo) {
  auto codec = std::make_unique<CodecContext>();
  std::atomic<bool> stop{true};
  codec->stop_request = &stop;
  const Bytes input = testing::random_bytes(50000, 49);
  Bytes out(compressed_bound(input.size()));
  const StreamResult stopped = compress_memory(*codec, {}, input, out);
  EXPECT_EQ(stopped.stop, StreamStop::requested);
  EXPECT_EQ(stopped.written, 0);
}

// ---- the reader and writer: multi-byte calls make the same requests ----

TEST(ByteReaderRuns, ReadBytesRefillsExactlyWhereNextByteWould) {
  // The file position moves only at a refill, so equal positions after
  // every call mean equal requests.
  const Scratch scratch;
  const Bytes data = testing::random_bytes(35017, 40);
  for (std::int32_t end : {0, 25000 + 64, 20000 + 64, 64, 64 + 35017, 64 + 40000}) {
    Bytes file_bytes(64, 0x11);
    file_bytes.insert(file_bytes.end(), data.begin(), data.end());
    File one = scratch.file_with("one", file_bytes);
    File many = scratch.file_with("many", file_bytes);
    one.seek(64);
    many.seek(64);
    ByteReader by_byte;
    ByteReader by_run;
    by_byte.set_end_position(end);
    by_run.set_end_position(end);
    for (int call = 0; call < 8000; ++call) {
      const int count = 1 + call % 11;
      Bytes expected;
      for (int k = 0; k < count; ++k) {
        const int byte = by_byte.next_byte(one);
        if (byte < 0) break;
        expected.push_back(static_cast<std::uint8_t>(byte));
      }
      std::uint8_t got[16];
      const int taken = by_run.read_bytes(many, got, count);
      ASSERT_EQ(Bytes(got, got + taken), expected) << "end " << end << " call " << call;
      ASSERT_EQ(many.position(), one.position()) << "end " << end << " call " << call;
      ASSERT_EQ(by_run.buffered_count(), by_byte.buffered_count());
      if (taken == 0) break;
    }
  }
}

TEST(ByteWriterRuns, PutBytesWritesExactlyWherePutByteWould) {
  // The file grows only at a write, so equal lengths after every call mean
  // equal writes.
  const Scratch scratch;
  const Bytes data = testing::random_bytes(45000, 41);
  File one = scratch.file_with("one", {});
  File runs = scratch.file_with("runs", {});
  File shorts = scratch.file_with("shorts", {});
  File in_place = scratch.file_with("in_place", {});
  ByteWriter by_byte;
  ByteWriter by_run;
  ByteWriter by_short;
  ByteWriter by_room;
  std::size_t at = 0;
  for (int call = 0; at < data.size(); ++call) {
    const int count = std::min<int>(call % 12, static_cast<int>(data.size() - at));
    for (int k = 0; k < count; ++k) by_byte.put_byte(one, data[at + k] | 0x100);
    by_run.put_bytes(runs, data.data() + at, count);
    std::uint8_t run[ByteWriter::kShortRun] = {};
    std::copy_n(data.data() + at, count, run);
    by_short.put_short_run(shorts, run, count);
    // Made in the writer's room, as much as it has, then the rest.
    for (int made = 0; made < count;) {
      const int part = std::min(count - made, by_room.room_size());
      std::copy_n(data.data() + at + made, part, by_room.room());
      by_room.commit(in_place, part);
      made += part;
    }
    at += static_cast<std::size_t>(count);
    ASSERT_EQ(runs.length(), one.length()) << "call " << call;
    ASSERT_EQ(shorts.length(), one.length()) << "call " << call;
    ASSERT_EQ(in_place.length(), one.length()) << "call " << call;
  }
  by_byte.flush(one);
  by_run.flush(runs);
  by_short.flush(shorts);
  by_room.flush(in_place);
  EXPECT_EQ(Scratch::contents(runs), data);
  EXPECT_EQ(Scratch::contents(shorts), data);
  EXPECT_EQ(Scratch::contents(in_place), data);
  EXPECT_EQ(Scratch::contents(one), data);
}

// ---- reading ahead and writing behind: the same requests, in order ----

struct Request {
  std::int64_t position;
  std::size_t size;
  friend bool operator==(const Request&, const Request&) = default;
};

// Every read made while it lives, and a read to fail: the fail_at-th
// (counting from 0), or none.
class ReadLog {
 public:
  explicit ReadLog(int fail_at = -1) {
    set_read_gate([this, fail_at](std::int64_t position, std::size_t size) -> std::int64_t {
      requests.push_back({position, size});
      return static_cast<int>(requests.size()) - 1 == fail_at ? -1 : static_cast<std::int64_t>(size);
    });
  }
  ~ReadLog() { set_read_gate({}); }
  ReadLog(const ReadLog&) = delete;
  ReadLog& operator=(const ReadLog&) = delete;

  std::vector<Request> requests;
};

struct ReadOutcome {
  Bytes bytes;
  std::vector<Request> requests;
  std::int64_t position_after = 0;
  bool failed = false;
};

// Reads file to the end of its data as a stream does, with or without a
// thread reading ahead, in calls of varied sizes.
ReadOutcome read_stream(const Scratch& scratch, const Bytes& file_bytes, std::int64_t start,
                        std::int32_t end_position, bool ahead, int fail_at) {
  File file = scratch.file_with(ahead ? "ahead" : "plain", file_bytes);
  file.seek(start);
  ByteReader reader;
  ReadOutcome outcome;
  {
    const ReadLog log(fail_at);
    reader.set_end_position(end_position);
    if (ahead) reader.read_ahead(file);
    for (int call = 0;; ++call) {
      std::uint8_t got[16];
      const int count = 1 + call % 13;
      const int taken = reader.read_bytes(file, got, count);
      outcome.bytes.insert(outcome.bytes.end(), got, got + taken);
      if (taken < count) break;
    }
    reader.reset();
    outcome.requests = log.requests;
  }
  outcome.position_after = file.position();
  outcome.failed = reader.failed();
  return outcome;
}

TEST(ReadingAhead, MakesTheRequestsReadingAsNeededMakes) {
  const Scratch scratch;
  struct Case {
    std::size_t file_size;
    std::int64_t start;
    std::int32_t end_position;  // 0: to the end of the file
    int fail_at;                // the read that fails, -1 for none
  };
  const Case cases[] = {
      {0, 0, 0, -1},          {1, 0, 0, -1},          {9999, 0, 0, -1},       {10000, 0, 0, -1},
      {20000, 0, 0, -1},      {35017, 0, 0, -1},      {200000, 0, 0, -1},     {35017, 64, 64, -1},
      {35017, 64, 25064, -1}, {35017, 64, 30064, -1}, {35017, 64, 90000, -1}, {200000, 300, 150300, -1},
      {35017, 0, 0, 0},       {35017, 0, 0, 2},       {35017, 64, 25064, 1},  {200000, 0, 0, 9},
  };
  for (const Case& c : cases) {
    const Bytes bytes = testing::random_bytes(c.file_size, static_cast<std::uint32_t>(c.file_size));
    const std::string what = "size " + std::to_string(c.file_size) + " from " + std::to_string(c.start) +
                             " to " + std::to_string(c.end_position) + " failing " +
                             std::to_string(c.fail_at);
    const ReadOutcome plain = read_stream(scratch, bytes, c.start, c.end_position, false, c.fail_at);
    const ReadOutcome ahead = read_stream(scratch, bytes, c.start, c.end_position, true, c.fail_at);
    EXPECT_EQ(ahead.bytes, plain.bytes) << what;
    EXPECT_EQ(ahead.requests, plain.requests) << what;
    EXPECT_EQ(ahead.position_after, plain.position_after) << what;
    EXPECT_EQ(ahead.failed, plain.failed) << what;
    EXPECT_EQ(plain.failed, c.fail_at >= 0) << what;
  }
}

TEST(ReadingAhead, ResetInTheMiddleStopsTheThreadAndTheReaderGoesOn) {
  // A stream that stops early: reset ends reading ahead, and the reader
  // then reads as it needs from wherever the thread left the file. The
  // file is longer than the thread can read ahead, so some of it is left.
  const Scratch scratch;
  const Bytes bytes = testing::random_bytes(1000000, 5);
  File file = scratch.file_with("file", bytes);
  ByteReader reader;
  reader.set_end_position(0);
  reader.read_ahead(file);
  std::uint8_t head[100];
  ASSERT_EQ(reader.read_bytes(file, head, 100), 100);
  EXPECT_EQ(Bytes(head, head + 100), Bytes(bytes.begin(), bytes.begin() + 100));
  reader.reset();
  const std::int64_t position = file.position();
  ASSERT_EQ(position % kTransferSize, 0);
  ASSERT_GT(position, 0);
  std::uint8_t next[10];
  ASSERT_EQ(reader.read_bytes(file, next, 10), 10);
  EXPECT_EQ(Bytes(next, next + 10), Bytes(bytes.begin() + position, bytes.begin() + position + 10));

  ByteReader abandoned;  // destroyed while reading ahead
  file.seek(0);
  abandoned.read_ahead(file);
  EXPECT_EQ(abandoned.next_byte(file), bytes[0]);
}

// Every write made while it lives; writes from the fail_from-th on fail as
// on a full disk.
class WriteLog {
 public:
  explicit WriteLog(int fail_from = -1) {
    set_write_gate([this, fail_from](std::size_t size) -> std::size_t {
      sizes.push_back(size);
      return fail_from >= 0 && static_cast<int>(sizes.size()) > fail_from ? 0 : size;
    });
  }
  ~WriteLog() { set_write_gate({}); }
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  std::vector<std::size_t> sizes;
};

TEST(WritingBehind, MakesTheWritesWritingAtOnceMakes) {
  const Scratch scratch;
  const Bytes data = testing::random_bytes(123457, 42);
  for (int fail_from : {-1, 0, 3, 11}) {
    struct Outcome {
      Bytes contents;
      std::vector<std::size_t> sizes;
      bool failed;
    };
    auto write = [&](bool behind) {
      File file = scratch.file_with(behind ? "behind" : "plain", {});
      ByteWriter writer;
      Outcome outcome;
      {
        const WriteLog log(fail_from);
        if (behind) writer.write_behind(file);
        std::size_t at = 0;
        for (int call = 0; at < data.size(); ++call) {
          const int count = std::min<int>((call * 37) % 2500, static_cast<int>(data.size() - at));
          if (call % 5 == 0 && count > 0) {
            writer.put_byte(file, data[at]);
            ++at;
          } else {
            writer.put_bytes(file, data.data() + at, count);
            at += static_cast<std::size_t>(count);
          }
        }
        writer.flush(file);
        outcome.sizes = log.sizes;
      }
      outcome.contents = Scratch::contents(file);
      outcome.failed = writer.failed();
      return outcome;
    };
    const Outcome plain = write(false);
    const Outcome behind = write(true);
    EXPECT_EQ(behind.sizes, plain.sizes) << "failing from " << fail_from;
    EXPECT_EQ(behind.contents, plain.contents) << "failing from " << fail_from;
    EXPECT_EQ(behind.failed, plain.failed) << "failing from " << fail_from;
    EXPECT_EQ(plain.failed, fail_from >= 0);
    if (fail_from < 0) {
      EXPECT_EQ(plain.contents, data);
    }
  }
}

TEST(TransferThreads, OnlyStreamsOfATransferBufferOrMoreStartThem) {
  // The gates are called on the thread that makes the request: a stream
  // shorter than one transfer buffer makes every one on the caller's.
  const Scratch scratch;
  const Bytes sound = testing::audio16(60000, 28);  // 120000 bytes: four times the longest stream
  const std::thread::id caller = std::this_thread::get_id();
  for (const bool compress : {true, false}) {
    for (const std::size_t size : {1u, 9999u, 10000u, 30000u}) {
      const Bytes input =
          compress ? Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(size))
                   : model_compress(
                         Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(size) * 4), false)
                         .bytes;
      const Bytes data =
          compress ? input : Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(size));
      File in = scratch.file_with("input", data);
      File out = scratch.file_with("output", {});
      std::vector<std::thread::id> readers;
      std::vector<std::thread::id> writers;
      set_read_gate([&](std::int64_t, std::size_t ask) {
        readers.push_back(std::this_thread::get_id());
        return static_cast<std::int64_t>(ask);
      });
      set_write_gate([&](std::size_t ask) {
        writers.push_back(std::this_thread::get_id());
        return ask;
      });
      const StreamResult result = compress ? compress_stream(*std::make_unique<CodecContext>(), {}, in, out,
                                                             static_cast<std::int32_t>(size))
                                           : expand_stream(*std::make_unique<CodecContext>(), {}, in, out,
                                                           static_cast<std::int32_t>(size));
      set_read_gate({});
      set_write_gate({});
      const std::string what = (compress ? "compress " : "expand ") + std::to_string(size);
      ASSERT_TRUE(result.ok()) << what;
      ASSERT_FALSE(readers.empty()) << what;
      ASSERT_FALSE(writers.empty()) << what;
      const bool threads = size >= static_cast<std::size_t>(kTransferSize);
      EXPECT_EQ(readers.front() != caller, threads) << what << ": the first read";
      EXPECT_EQ(writers.front() != caller, threads) << what << ": the first write";
      if (!threads) {
        EXPECT_EQ(std::count(readers.begin(), readers.end(), caller),
                  static_cast<std::ptrdiff_t>(readers.size()))
            << what;
        EXPECT_EQ(std::count(writers.begin(), writers.end(), caller),
                  static_cast<std::ptrdiff_t>(writers.size()))
            << what;
      }
    }
  }
}

TEST(WritingBehind, AWriterDestroyedMidStreamStillWritesWhatItHandedOn) {
  const Scratch scratch;
  const Bytes data = testing::random_bytes(35000, 43);
  File file = scratch.file_with("file", {});
  {
    ByteWriter writer;
    writer.write_behind(file);
    writer.put_bytes(file, data.data(), static_cast<int>(data.size()));
  }
  EXPECT_EQ(Scratch::contents(file), Bytes(data.begin(), data.begin() + 30000));
}

TEST(WholeStreams, AFailedReadEndsTheStreamAndIsReported) {
  // The encoder meets a broken disk in the middle of its input: the stream
  // covers what was read before, and the reader says that a read failed.
  const Scratch scratch;
  const Bytes input = testing::audio16(45000, 44);
  const Bytes first_two(input.begin(), input.begin() + std::ptrdiff_t{2} * kTransferSize);
  auto codec = std::make_unique<CodecContext>();
  StreamRun got;
  {
    const ReadLog log(2);
    got = run_compress(*codec, scratch, input, false);
  }
  EXPECT_TRUE(codec->reader.failed());
  EXPECT_EQ(got.bytes, model_compress(first_two, false).bytes);
  EXPECT_TRUE(got.result.read_failed);
  EXPECT_FALSE(got.result.write_failed);
  EXPECT_EQ(got.result.stop, StreamStop::none);
  EXPECT_EQ(got.result.written, static_cast<std::int32_t>(got.bytes.size()));
}

// ---- what a stream says of itself ----

TEST(StreamResults, SayWhatWentWrongAndNothingSticksToTheNextStream) {
  // Each case fails one stream; the same context then runs a clean one,
  // which must say that all went well.
  const Scratch scratch;
  const Bytes input = testing::audio16(30000, 45);
  const Bytes stream = model_compress(input, false).bytes;
  struct Case {
    const char* name;
    bool compress;
    int fail_read_at;     // -1 for none
    int fail_write_from;  // -1 for none
    bool read_failed;
    bool write_failed;
  };
  const Case cases[] = {
      {"compress, clean", true, -1, -1, false, false},
      {"compress, a read fails", true, 1, -1, true, false},
      {"compress, writes fail", true, -1, 0, false, true},
      {"compress, both", true, 3, 1, true, true},
      {"expand, clean", false, -1, -1, false, false},
      {"expand, a read fails", false, 0, -1, true, false},
      {"expand, writes fail", false, -1, 2, false, true},
  };
  for (const Case& c : cases) {
    auto codec = std::make_unique<CodecContext>();
    File in = scratch.file_with("input", c.compress ? input : stream);
    File out = scratch.file_with("output", {});
    StreamRun got;
    {
      const ReadLog reads(c.fail_read_at);
      const WriteLog writes(c.fail_write_from);
      got.result = c.compress ? compress_stream(*codec, {}, in, out, static_cast<std::int32_t>(input.size()))
                              : expand_stream(*codec, {}, in, out, static_cast<std::int32_t>(stream.size()));
    }
    EXPECT_EQ(got.result.read_failed, c.read_failed) << c.name;
    EXPECT_EQ(got.result.write_failed, c.write_failed) << c.name;
    EXPECT_EQ(got.result.stop, StreamStop::none) << c.name;
    EXPECT_EQ(got.result.ok(), !c.read_failed && !c.write_failed) << c.name;
    if (c.fail_read_at < 0) {
      // A failed write still counts the bytes that never got there.
      EXPECT_EQ(got.result.written, static_cast<std::int32_t>(c.compress ? stream.size() : input.size()))
          << c.name;
    }
    const StreamRun next =
        c.compress ? run_compress(*codec, scratch, input, false) : run_expand(*codec, scratch, stream, false);
    EXPECT_TRUE(next.result.ok()) << c.name << ", the stream after";
    EXPECT_EQ(next.bytes, c.compress ? stream : input) << c.name << ", the stream after";
  }
}

TEST(StreamResults, AStopRequestEndsTheStreamWithinATransferBuffer) {
  const Scratch scratch;
  const Bytes input = testing::random_bytes(200000, 46);
  auto codec = std::make_unique<CodecContext>();
  std::atomic<bool> stop{false};
  codec->stop_request = &stop;
  File in = scratch.file_with("input", input);
  File out = scratch.file_with("stream", {});
  // Asked to stop at the first progress line, after 10008 bytes.
  const ProgressSink sink = [&](std::string_view) { stop.store(true); };
  const StreamResult stopped =
      compress_stream(*codec, sink, in, out, static_cast<std::int32_t>(input.size()));
  EXPECT_EQ(stopped.stop, StreamStop::requested);
  EXPECT_FALSE(stopped.ok());
  EXPECT_FALSE(stopped.read_failed);
  EXPECT_FALSE(stopped.write_failed);
  EXPECT_EQ(stopped.written,
            static_cast<std::int32_t>(
                model_compress(Bytes(input.begin(), input.begin() + 10008), false).bytes.size()));

  stop.store(false);
  EXPECT_TRUE(run_compress(*codec, scratch, input, false).result.ok()) << "the stream after";
}

TEST(StreamResults, AStreamThatGrowsPastItsLimitStops) {
  const Scratch scratch;
  const Bytes input = testing::random_bytes(100000, 47);
  const Bytes whole = model_compress(input, false).bytes;
  auto codec = std::make_unique<CodecContext>();
  for (const std::int64_t limit :
       {std::int64_t{0}, std::int64_t{5000}, static_cast<std::int64_t>(whole.size()) - 1}) {
    File in = scratch.file_with("input", input);
    File out = scratch.file_with("stream", {});
    const StreamResult result =
        compress_stream(*codec, {}, in, out, static_cast<std::int32_t>(input.size()), limit);
    EXPECT_EQ(result.stop, StreamStop::too_long) << limit;
    EXPECT_GT(result.written, limit) << limit;
    // It stops at the first look after passing the limit: within one run of
    // a transfer buffer's blocks.
    EXPECT_LE(result.written, limit + std::int64_t{kTransferSize / kBlockSize} * 10 + 10) << limit;
  }
  File in = scratch.file_with("input", input);
  File out = scratch.file_with("stream", {});
  const StreamResult exact = compress_stream(*codec, {}, in, out, static_cast<std::int32_t>(input.size()),
                                             static_cast<std::int64_t>(whole.size()));
  EXPECT_TRUE(exact.ok()) << "a stream of exactly the limit";
  EXPECT_EQ(Scratch::contents(out), whole);
}

}  // namespace
}  // namespace sbx
