// The decoder on several threads against the serial decoder and the plain
// reference codec: the same restored bytes, the same result and the same
// progress lines, for every kind of stream, whole or damaged, with the
// segments cut at every place among the codes, on one thread and many,
// in memory and through files, where reads and writes fail too.
#include "codec/parallel_decode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_internal.h"
#include "codec/reference.h"
#include "codec/stream_making.h"
#include "support/sample_data.h"
#include "support/temp_dir.h"

namespace sbx {
namespace {

using testing::Bytes;
using testing::compressed;
using testing::head;
using Lines = std::vector<std::string>;

struct Request {
  std::int64_t position;
  std::size_t size;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Expanded {
  Bytes bytes;
  Lines lines;
  StreamResult result;
  std::vector<Request> reads;      // through files only
  std::int64_t end_position = -1;  // the output's position after the stream, through files only
  std::int64_t disk_bytes = -1;    // the output's blocks on the disk, in bytes, through files only
};

ProgressSink collecting(bool enabled, Lines& lines) {
  if (!enabled) return {};
  return [&lines](std::string_view line) { lines.emplace_back(line); };
}

// How a stream is decoded: serially, or on threads with segments of a size.
struct Decoder {
  int threads = 1;  // 1 and segment 0: the serial decoder
  std::int32_t segment = 0;

  [[nodiscard]] bool serial() const { return segment == 0; }
  [[nodiscard]] std::string name() const {
    return serial() ? "serial" : std::to_string(threads) + " threads, segments of " + std::to_string(segment);
  }
};

constexpr Decoder kSerial{};

std::unique_ptr<CodecContext> context_for(const Decoder& decoder) {
  auto codec = std::make_unique<CodecContext>();
  codec->decode_threads = 1;
  if (!decoder.serial()) codec->state().decode_segment_size = decoder.segment;
  return codec;
}

Expanded expand_in_memory(const Decoder& decoder, const Bytes& stream, bool with_sink,
                          std::optional<std::size_t> room = std::nullopt) {
  auto codec = context_for(decoder);
  Expanded got;
  got.bytes.resize(room.value_or(expanded_bound(stream.size())));
  const ProgressSink sink = collecting(with_sink, got.lines);
  if (decoder.serial()) {
    got.result = expand_memory(*codec, sink, stream, got.bytes);
  } else {
    const std::optional<StreamResult> result =
        expand_memory_in_parallel(*codec, sink, stream, got.bytes, decoder.threads);
    EXPECT_TRUE(result.has_value()) << "no memory for the segments";
    if (result) got.result = *result;
  }
  got.bytes.resize(std::min(got.bytes.size(), static_cast<std::size_t>(std::max(got.result.written, 0))));
  return got;
}

// Every read made while it lives, the fail_at-th failing; every write, those
// from the fail_from-th on failing as on a full disk. Writes may come from
// several threads at once.
class FileGates {
 public:
  FileGates(int fail_read_at, int fail_write_from) {
    set_read_gate([this, fail_read_at](std::int64_t position, std::size_t size) -> std::int64_t {
      reads.push_back({position, size});
      return static_cast<int>(reads.size()) - 1 == fail_read_at ? -1 : static_cast<std::int64_t>(size);
    });
    set_write_gate([this, fail_write_from](std::size_t size) -> std::size_t {
      const int made = ++writes;
      return fail_write_from >= 0 && made > fail_write_from ? 0 : size;
    });
  }
  ~FileGates() {
    set_read_gate({});
    set_write_gate({});
  }
  FileGates(const FileGates&) = delete;
  FileGates& operator=(const FileGates&) = delete;

  std::vector<Request> reads;
  std::atomic<int> writes{0};
};

struct FileFaults {
  int fail_read_at = -1;
  int fail_write_from = -1;
  bool holes = false;      // the output is a new file, and may have holes
  std::size_t before = 0;  // bytes written to the output before the stream, as a header is
};

File file_with(const std::string& path, const Bytes& bytes) {
  File file = File::create_truncate(path);
  file.write(bytes.data(), bytes.size());
  file.close();
  return File::open_read_write(path);
}

// The stream sits between a header and the next record, as in a library.
Expanded expand_through_files(const testing::TempDir& dir, const Decoder& decoder, const Bytes& stream,
                              bool with_sink, const FileFaults& faults = {}) {
  Bytes library(300, 0xEE);
  library.insert(library.end(), stream.begin(), stream.end());
  library.insert(library.end(), 256, 0xDD);
  File in = file_with(dir.file("library"), library);
  File out = file_with(dir.file("restored"), Bytes(faults.before, 0x57));
  out.seek_to_end();
  in.seek(300);
  auto codec = context_for(decoder);
  Expanded got;
  const ProgressSink sink = collecting(with_sink, got.lines);
  const auto length = static_cast<std::int32_t>(stream.size());
  {
    FileGates gates(faults.fail_read_at, faults.fail_write_from);
    if (faults.holes) codec->writer.leave_holes();
    if (decoder.serial()) {
      got.result = expand_stream(*codec, sink, in, out, length);
    } else {
      const std::optional<StreamResult> result =
          expand_stream_in_parallel(*codec, sink, in, out, length, decoder.threads);
      EXPECT_TRUE(result.has_value()) << "no memory for the segments";
      if (result) got.result = *result;
    }
    got.reads = gates.reads;
  }
  got.end_position = out.position();
  struct stat seen {};
  if (::fstat(out.descriptor(), &seen) == 0) got.disk_bytes = static_cast<std::int64_t>(seen.st_blocks) * 512;
  EXPECT_LE(in.position(), static_cast<std::int64_t>(300 + stream.size())) << "read past the stream";
  got.bytes.resize(static_cast<std::size_t>(out.length()));
  out.seek(0);
  out.read_fully(got.bytes.data(), got.bytes.size());
  return got;
}

void expect_same(const Expanded& got, const Expanded& serial, const std::string& what) {
  EXPECT_EQ(got.bytes, serial.bytes) << what;
  EXPECT_EQ(got.lines, serial.lines) << what;
  EXPECT_EQ(got.result.written, serial.result.written) << what;
  EXPECT_EQ(got.result.read_failed, serial.result.read_failed) << what;
  EXPECT_EQ(got.result.write_failed, serial.result.write_failed) << what;
  EXPECT_EQ(got.result.whole, serial.result.whole) << what;
  EXPECT_EQ(got.result.stop, StreamStop::none) << what;
  EXPECT_EQ(got.reads, serial.reads) << what << ": other reads";
  EXPECT_EQ(got.end_position, serial.end_position) << what << ": the output left elsewhere";
}

// Expands stream serially and with each decoder, in memory with and
// without a progress sink, and checks them against each other and the
// serial decoder against the reference.
void expect_like_serial(const Bytes& stream, const std::vector<Decoder>& decoders, const std::string& what,
                        bool with_sink = true) {
  const Expanded serial = expand_in_memory(kSerial, stream, with_sink);
  Lines reference_lines;
  ASSERT_EQ(serial.bytes, reference::expand(stream, collecting(with_sink, reference_lines))) << what;
  ASSERT_EQ(serial.lines, reference_lines) << what;
  for (const Decoder& decoder : decoders) {
    expect_same(expand_in_memory(decoder, stream, with_sink), serial, what + ", " + decoder.name());
  }
}

Bytes repeated(const Bytes& piece, std::size_t times, Bytes before = {}) {
  for (std::size_t k = 0; k < times; ++k) before.insert(before.end(), piece.begin(), piece.end());
  return before;
}

// Streams whose codes' shapes make the walk over them hard: silence whose
// codes start at odd offsets, so that a walk from a guess at an even one
// never meets them; codes of all eight literals of 0xFF, where a walk from
// any guess keeps its own phase; runs on two entries in turn.
std::vector<std::pair<std::string, Bytes>> crafted_streams() {
  return {
      {"silence at odd offsets", repeated({0x00, 0x00}, 6000, {0x10, 0x01, 0x55})},
      {"0xFF codes", Bytes(60000, 0xFF)},
      {"0xFF codes cut short", Bytes(60003, 0xFF)},
      {"0xFF codes at odd offsets", Bytes(60001, 0xFF)},
      {"entries in turn", repeated({0x00, 0x00, 0x80, 0x00}, 4000)},
      {"random bytes", testing::random_bytes(40000, 61)},
  };
}

std::vector<Decoder> decoders(std::initializer_list<int> threads,
                              std::initializer_list<std::int32_t> segments) {
  std::vector<Decoder> all;
  for (const int t : threads) {
    for (const std::int32_t s : segments) all.push_back({t, s});
  }
  return all;
}

TEST(ParallelDecode, EveryKindOfStreamRestoresWhatTheSerialDecoderDoes) {
  std::vector<Decoder> sizes = decoders({1, 3}, {kShortestDecodeSegment, 24, 31, 64, 257, 4096, 10007});
  sizes.push_back({15, 1000});
  sizes.push_back({15, kDecodeSegmentSize});
  for (const auto& sample : testing::varied_data()) {
    expect_like_serial(compressed(sample.bytes), sizes, sample.name);
  }
  for (const auto& [what, stream] : crafted_streams()) expect_like_serial(stream, sizes, what);
}

TEST(ParallelDecode, SegmentsCutAtEveryPlaceAmongTheCodes) {
  // Each segment ends at the first code past its bytes less two of the
  // longest codes: segment sizes one apart move every cut after the first
  // by a byte, over codes of every length.
  std::vector<Decoder> every_size;
  for (std::int32_t size = kShortestDecodeSegment; size <= 64; ++size) {
    every_size.push_back({2, size});
    every_size.push_back({1, size});
  }
  const std::vector<std::pair<std::string, Bytes>> streams = {
      {"audio16", head(compressed(testing::audio16(4000, 62)), 3000)},
      {"audio8", head(compressed(testing::audio8(6000, 63)), 3000)},
      {"random", head(compressed(testing::random_bytes(4000, 64)), 3000)},
      {"silence at odd offsets", repeated({0x00, 0x00}, 700, {0x10, 0x01, 0x55})},
      {"0xFF codes", Bytes(1500, 0xFF)},
  };
  for (const auto& [what, stream] : streams) expect_like_serial(stream, every_size, what, false);
}

TEST(ParallelDecode, DamagedAndShortStreamsEndAsTheSerialDecoderEnds) {
  // Cut at every length near the start and the end, with a stray count
  // byte, a count above 8, a count that leaves literals past the short
  // block, the one-byte stream and codes without their literals: the end
  // rules apply in the last codes only, wherever the last segment ends.
  const std::vector<Decoder> sizes = decoders({1, 2}, {kShortestDecodeSegment, 22, 25, 29, 40, 97});
  const Bytes good = compressed(testing::audio16(3000, 65));
  std::vector<std::pair<std::string, Bytes>> cases;
  for (std::size_t cut = 0; cut <= 48; ++cut)
    cases.emplace_back("cut to " + std::to_string(cut), head(good, cut));
  for (std::size_t cut = good.size() - 30; cut <= good.size(); ++cut) {
    cases.emplace_back("cut to " + std::to_string(cut), head(good, cut));
  }
  const Bytes silence = compressed(Bytes(8000, 0x80));
  for (const int last : {0x00, 0x01, 0x05, 0x07, 0x08, 0xC8}) {
    Bytes with_count = silence;
    with_count.push_back(static_cast<std::uint8_t>(last));
    cases.emplace_back("silence, then " + std::to_string(last), with_count);
  }
  cases.emplace_back("a count past the literals", repeated({0x00, 0x40, 0x11, 0x03}, 1, silence));
  cases.emplace_back("a code without its literals", repeated({0x22, 0xFF}, 1, silence));
  cases.emplace_back("a code among its literals", repeated({0x22, 0xFF, 0x01, 0x02}, 1, silence));
  cases.emplace_back("short input", compressed(testing::audio8(3003, 66)));
  for (const auto& [what, stream] : cases) expect_like_serial(stream, sizes, what);
}

TEST(ParallelDecode, ProgressLinesComeAsTheSerialDecoderSendsThem) {
  // Streams long enough for many lines, with segments shorter and longer
  // than the step between lines, and a line at a segment's first code.
  const std::vector<Decoder> sizes =
      decoders({1, 4}, {kShortestDecodeSegment, 64, 1000, 9999, 10000, 10001, 10020, 10021, 30011});
  const std::vector<std::pair<std::string, Bytes>> streams = {
      {"audio16", compressed(testing::audio16(60000, 67))},
      {"noise", compressed(testing::random_bytes(90000, 68))},
      {"silence", compressed(Bytes(200003, 0x00))},
      {"0xFF codes, cut", Bytes(40005, 0xFF)},
  };
  for (const auto& [what, stream] : streams) expect_like_serial(stream, sizes, what);
}

TEST(ParallelDecode, LongStreamsOnManyThreads) {
  // Many segments of the size the program takes and smaller at once, long
  // enough for every thread to take several.
  Bytes mixed = testing::audio16(600000, 69);
  const Bytes quiet(700000, 0x00);
  mixed.insert(mixed.end(), quiet.begin(), quiet.end());
  const Bytes noise = testing::random_bytes(500000, 70);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  expect_like_serial(compressed(mixed), decoders({2, 8, 15}, {4096, 65536, kDecodeSegmentSize / 4}),
                     "speech, silence and noise");
}

TEST(ParallelDecode, AnOutputTooShortKeepsWhatFitsAndSaysSo) {
  const Bytes input = testing::audio16(20000, 71);
  const Bytes stream = compressed(input);
  for (const std::size_t room : {std::size_t{0}, std::size_t{7}, std::size_t{10000}, input.size() - 1}) {
    const Expanded serial = expand_in_memory(kSerial, stream, false, room);
    for (const Decoder& decoder : decoders({1, 3}, {kShortestDecodeSegment, 1000})) {
      const Expanded got = expand_in_memory(decoder, stream, false, room);
      expect_same(got, serial, "room " + std::to_string(room) + ", " + decoder.name());
      EXPECT_TRUE(got.result.write_failed);
    }
  }
}

TEST(ParallelDecode, ThroughFilesTheSameReadsWritesAndFailures) {
  // The reader's requests are those of the serial decoder; a failed read
  // ends the stream where the serial decoder ends it (and a read that
  // succeeds after it is taken as the serial decoder takes it); failed
  // writes, and holes for silence, as the writer makes them.
  const testing::TempDir dir;
  const std::vector<std::pair<std::string, Bytes>> streams = {
      {"audio16", compressed(testing::audio16(50000, 72))},
      {"silence", compressed(Bytes(300005, 0x00))},
      {"0xFF codes, cut", Bytes(40005, 0xFF)},
      {"short", compressed(testing::audio8(900, 73))},
  };
  const FileFaults faults[] = {
      {},
      {.fail_read_at = 0},
      {.fail_read_at = 1},
      {.fail_read_at = 3},
      {.fail_write_from = 0},
      {.fail_write_from = 2},
      {.holes = true},
  };
  for (const auto& [what, stream] : streams) {
    for (const FileFaults& fault : faults) {
      const std::string where = what + ", read " + std::to_string(fault.fail_read_at) +
                                " fails, writes from " + std::to_string(fault.fail_write_from) +
                                (fault.holes ? ", holes" : "");
      const Expanded serial = expand_through_files(dir, kSerial, stream, true, fault);
      if (fault.fail_read_at < 0 && fault.fail_write_from < 0) {
        ASSERT_EQ(serial.bytes, reference::expand(stream)) << where;
      }
      for (const Decoder& decoder : {Decoder{3, kShortestDecodeSegment}, Decoder{1, 4096}, Decoder{4, 4096},
                                     Decoder{4, 10000}, Decoder{2, 25000}}) {
        expect_same(expand_through_files(dir, decoder, stream, true, fault), serial,
                    where + ", " + decoder.name());
      }
    }
  }
}

TEST(ParallelDecode, TheProgramsStreamsTakeItAboveTheirSize) {
  // expand_stream and expand_memory themselves, with the size from which
  // threads pay lowered to every stream, and decode_threads chosen.
  const testing::TempDir dir;
  const Bytes stream = compressed(testing::audio16(80000, 74));
  const Expanded serial_memory = expand_in_memory(kSerial, stream, true);
  const Expanded serial_file = expand_through_files(dir, kSerial, stream, true);
  for (const int threads : {0, 2, 6}) {
    auto codec = std::make_unique<CodecContext>();
    codec->decode_threads = threads;
    codec->state().parallel_decode_from = 0;
    codec->state().decode_segment_size = 5000;
    Expanded in_memory;
    in_memory.bytes.resize(expanded_bound(stream.size()));
    in_memory.result = expand_memory(*codec, collecting(true, in_memory.lines), stream, in_memory.bytes);
    in_memory.bytes.resize(static_cast<std::size_t>(in_memory.result.written));
    expect_same(in_memory, serial_memory, "in memory, decode_threads " + std::to_string(threads));

    File in = file_with(dir.file("stream"), stream);
    File out = file_with(dir.file("out"), {});
    Expanded through_files;
    through_files.result = expand_stream(*codec, collecting(true, through_files.lines), in, out,
                                         static_cast<std::int32_t>(stream.size()));
    through_files.end_position = out.position();
    through_files.bytes.resize(static_cast<std::size_t>(out.length()));
    out.seek(0);
    out.read_fully(through_files.bytes.data(), through_files.bytes.size());
    through_files.reads = serial_file.reads;
    expect_same(through_files, serial_file, "through files, decode_threads " + std::to_string(threads));
  }
}

TEST(ParallelDecode, IntoANewFileEachSegmentIsWrittenAtItsPlace) {
  // The threads write the segments into the new file themselves, behind a
  // header: the same bytes, lines, result and reads as the serial decoder's
  // through the writer, and the file's position at the stream's end, for
  // every kind of stream, whole and cut, segments of every size against the
  // transfer buffers, one thread and many.
  const testing::TempDir dir;
  std::vector<std::pair<std::string, Bytes>> streams;
  for (const auto& sample : testing::varied_data())
    streams.emplace_back(sample.name, compressed(sample.bytes));
  for (auto& crafted : crafted_streams()) streams.push_back(std::move(crafted));
  const Bytes speech = compressed(testing::audio16(40000, 75));
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{17},
        speech.size() / 2 + 1, speech.size() - 2, speech.size() - 1}) {
    streams.emplace_back("speech cut to " + std::to_string(cut), head(speech, cut));
  }
  Bytes silence_then_count = compressed(Bytes(120000, 0x00));
  silence_then_count.push_back(0x05);
  streams.emplace_back("silence, then a count", silence_then_count);
  const std::vector<Decoder> sizes = {Decoder{1, kShortestDecodeSegment},
                                      Decoder{3, 257},
                                      Decoder{2, 2500},
                                      Decoder{4, 4096},
                                      Decoder{8, 9999},
                                      Decoder{3, 10000},
                                      Decoder{15, 25000}};
  for (const std::size_t before : {std::size_t{0}, std::size_t{44}}) {
    const FileFaults into_new_file{.holes = true, .before = before};
    for (const auto& [what, stream] : streams) {
      const std::string where = what + ", " + std::to_string(before) + " bytes before";
      const Expanded serial = expand_through_files(dir, kSerial, stream, true, into_new_file);
      for (const Decoder& decoder : sizes) {
        expect_same(expand_through_files(dir, decoder, stream, true, into_new_file), serial,
                    where + ", " + decoder.name());
      }
    }
  }
}

TEST(ParallelDecode, IntoANewFileSilenceIsLeftAsHoles) {
  // Transfer buffers of zeros are passed over as the writer passes over
  // them: the file holds the same bytes and its length, with the silence
  // left out of its blocks, also where it ends in silence.
  const testing::TempDir dir;
  Bytes sound = testing::audio16(30000, 76);
  const Bytes quiet(3'000'000, 0x00);
  const Bytes ends_quiet = compressed(repeated(quiet, 1, sound));
  sound.insert(sound.end(), quiet.begin(), quiet.end());
  const Bytes more = testing::audio16(30000, 77);
  sound.insert(sound.end(), more.begin(), more.end());
  const Bytes quiet_inside = compressed(sound);
  for (const auto& [what, stream] :
       {std::pair{"silence at the end", ends_quiet}, std::pair{"silence inside", quiet_inside}}) {
    const FileFaults into_new_file{.holes = true, .before = 44};
    const Expanded serial = expand_through_files(dir, kSerial, stream, false, into_new_file);
    ASSERT_LT(serial.disk_bytes, 1'000'000) << what << ": this file system keeps no holes";
    for (const Decoder& decoder : {Decoder{1, 4096}, Decoder{4, 65536}, Decoder{8, kDecodeSegmentSize}}) {
      const Expanded got = expand_through_files(dir, decoder, stream, false, into_new_file);
      expect_same(got, serial, std::string(what) + ", " + decoder.name());
      EXPECT_LT(got.disk_bytes, 1'000'000) << what << ", " << decoder.name() << ": the silence was written";
    }
  }
}

TEST(ParallelDecode, IntoANewFileAFailedWriteIsReported) {
  // A full disk at the first write or a later one, on another thread: the
  // stream still restores its length, reads as the serial decoder reads
  // and says the write failed. (The threads make fewer writes than the
  // writer, of many transfer buffers each: a disk full after a few.)
  const testing::TempDir dir;
  const Bytes stream = compressed(testing::audio16(200000, 78));
  for (const int fail_from : {0, 1, 2}) {
    const FileFaults full{.fail_write_from = fail_from, .holes = true, .before = 44};
    const Expanded serial = expand_through_files(dir, kSerial, stream, true, full);
    ASSERT_TRUE(serial.result.write_failed) << fail_from;
    for (const Decoder& decoder : {Decoder{1, 4096}, Decoder{4, 4096}, Decoder{8, 30000}}) {
      const std::string what = "writes from " + std::to_string(fail_from) + " fail, " + decoder.name();
      const Expanded got = expand_through_files(dir, decoder, stream, true, full);
      EXPECT_TRUE(got.result.write_failed) << what;
      EXPECT_EQ(got.result.written, serial.result.written) << what;
      EXPECT_EQ(got.result.read_failed, serial.result.read_failed) << what;
      EXPECT_EQ(got.result.whole, serial.result.whole) << what;
      EXPECT_EQ(got.lines, serial.lines) << what;
      EXPECT_EQ(got.reads, serial.reads) << what;
    }
  }
}

TEST(ParallelDecode, TheDecoderChoosesThreadsOnlyIntoANewFile) {
  // decode_threads 0: threads above the size set for it, into a new file,
  // on a machine of more than two hardware threads; the serial decoder
  // into any other output and below that size. Either way, the serial
  // decoder's bytes, lines and result.
  const testing::TempDir dir;
  auto codec = std::make_unique<CodecContext>();
  const std::int64_t size = 100000;
  codec->state().parallel_decode_from = 0;
  codec->state().automatic_decode_from = static_cast<std::int32_t>(size);
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  const int chosen = hardware > 2 ? std::min(hardware, kMostAutomaticDecodeThreads) : 1;
  EXPECT_EQ(decode_threads_for(*codec, size, true), chosen);
  EXPECT_EQ(decode_threads_for(*codec, size - 1, true), 1);
  EXPECT_EQ(decode_threads_for(*codec, size, false), 1);
  EXPECT_EQ(decode_threads_for(*codec, 0, true), 1);
  // A share of the cores, as the batch export gives each record.
  codec->most_decode_threads = 3;
  EXPECT_EQ(decode_threads_for(*codec, size, true), std::min(chosen, 3));
  codec->most_decode_threads = 1;
  EXPECT_EQ(decode_threads_for(*codec, size, true), 1);
  codec->most_decode_threads = 0;
  // Nearly all silence, as the caller expects it: the serial decoder.
  codec->expected_restored = size * 4;
  EXPECT_EQ(decode_threads_for(*codec, size, true), 1);
  codec->expected_restored = size * 3;
  EXPECT_EQ(decode_threads_for(*codec, size, true), chosen);
  codec->expected_restored = 0;
  codec->decode_threads = 1;
  EXPECT_EQ(decode_threads_for(*codec, size, true), 1);
  codec->decode_threads = 5;
  EXPECT_EQ(decode_threads_for(*codec, size, false), 5);
  codec->state().parallel_decode_from = static_cast<std::int32_t>(size + 1);
  EXPECT_EQ(decode_threads_for(*codec, size, true), 1);

  // The program's own stream into a new file, with threads chosen.
  const Bytes stream = compressed(testing::audio16(150000, 79));
  const FileFaults into_new_file{.holes = true, .before = 44};
  const Expanded serial = expand_through_files(dir, kSerial, stream, true, into_new_file);
  codec = std::make_unique<CodecContext>();
  codec->state().parallel_decode_from = 0;
  codec->state().automatic_decode_from = 0;
  codec->state().decode_segment_size = 5000;
  File in = file_with(dir.file("stream"), stream);
  File out = file_with(dir.file("out"), Bytes(44, 0x57));
  out.seek_to_end();
  Expanded got;
  codec->writer.leave_holes();
  got.result =
      expand_stream(*codec, collecting(true, got.lines), in, out, static_cast<std::int32_t>(stream.size()));
  got.end_position = out.position();
  got.bytes.resize(static_cast<std::size_t>(out.length()));
  out.seek(0);
  out.read_fully(got.bytes.data(), got.bytes.size());
  got.reads = serial.reads;
  expect_same(got, serial, "into a new file, decode_threads 0");
}

}  // namespace
}  // namespace sbx
