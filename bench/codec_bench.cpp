// Throughput of the codec on recordings made in memory: the encoder in
// memory with each entry search, the decoder in memory with each literal
// shuffle, both through files as the program runs them, the plain reference
// codec, and the entry search by itself.
//
//   build-*/bin/codec_bench [--portable] [--benchmark_filter=...]
//
// SBX_BENCH_WAVE=file.wav adds that recording (all of it, header included).
// --portable makes the streams that take the fastest search and shuffle
// (compress_stream, expand_stream, expand/NAME) take the ones that
// processors without SSSE3 and AVX2 run (the search in 128-bit vectors); a build with
// SBX_PORTABLE_ONLY=ON has nothing else.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "codec/codec.h"
#include "codec/codec_internal.h"
#include "codec/reference.h"
#include "codec/stream_shape.h"
#include "support/sample_data.h"
#include "support/temp_dir.h"

namespace sbx {
namespace {

using testing::Bytes;

constexpr std::size_t kRecordingSize = 4 << 20;

// Set by --portable: the streams "as the program runs them" take the
// portable search and shuffle instead of the fastest.
bool portable_only = false;

EntrySearch program_search() { return portable_only ? EntrySearch::vector128 : fastest_entry_search(); }
LiteralShuffle program_shuffle() {
  return portable_only ? LiteralShuffle::portable : fastest_literal_shuffle();
}

const std::map<std::string, Bytes>& recordings() {
  static const std::map<std::string, Bytes> all = [] {
    std::map<std::string, Bytes> made;
    made["speech16"] = testing::audio16(kRecordingSize / 2, 11);
    made["speech8"] = testing::audio8(kRecordingSize, 12);
    made["silence16"] = Bytes(kRecordingSize, 0x00);
    made["silence8"] = Bytes(kRecordingSize, 0x80);
    made["noise"] = testing::random_bytes(kRecordingSize, 13);
    if (const char* path = std::getenv("SBX_BENCH_WAVE")) {
      File wave = File::open_read(path);
      Bytes bytes(static_cast<std::size_t>(std::max<std::int64_t>(wave.length(), 0)));
      if (wave.read_fully(bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size())) {
        made["wave"] = std::move(bytes);
      }
    }
    return made;
  }();
  return all;
}

// The stream of a recording, made once.
const Bytes& stream_of(const std::string& recording) {
  static std::map<std::string, Bytes> streams;
  Bytes& stream = streams[recording];
  if (stream.empty()) {
    const Bytes& data = recordings().at(recording);
    auto codec = std::make_unique<CodecContext>();
    stream.resize(compressed_bound(data.size()));
    stream.resize(static_cast<std::size_t>(compress_memory(*codec, {}, data, stream).written));
  }
  return stream;
}

// A scratch file in memory where the system has one.
std::string scratch_path(const std::string& name) {
  static const testing::TempDir dir(testing::TempDir::Place::memory);
  return dir.file(name);
}

struct ScratchFile {
  explicit ScratchFile(const std::string& name) : path(scratch_path(name)) {
    file = File::create_truncate(path);
    file.close();
    file = File::open_read_write(path);
  }
  ~ScratchFile() { remove_file(path); }
  std::string path;
  File file;
};

void write_all(File& file, const Bytes& bytes) {
  file.truncate(0);
  file.seek(0);
  file.write(bytes.data(), bytes.size());
}

void compress(benchmark::State& state, const std::string& recording, EntrySearch search) {
  if (!entry_search_available(search)) {
    state.SkipWithError("this processor lacks the search");
    return;
  }
  const Bytes& data = recordings().at(recording);
  auto codec = std::make_unique<CodecContext>();
  codec->state().dictionary.use_search(search);
  Bytes stream(compressed_bound(data.size()));
  const ProgressSink none;
  std::int32_t packed = 0;
  for (auto _ : state) packed = compress_memory(*codec, none, data, stream).written;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(data.size());
}

void expand(benchmark::State& state, const std::string& recording, LiteralShuffle shuffle) {
  if (!literal_shuffle_available(shuffle)) {
    state.SkipWithError("this processor lacks the shuffle");
    return;
  }
  const Bytes& data = recordings().at(recording);
  const Bytes& stream = stream_of(recording);
  auto codec = std::make_unique<CodecContext>();
  codec->decode_threads = 1;  // the serial decoder
  codec->state().shuffle = shuffle;
  Bytes restored(data.size());
  const ProgressSink none;
  for (auto _ : state) benchmark::DoNotOptimize(expand_memory(*codec, none, stream, restored));
  // Throughput counts the restored bytes, as for the encoder.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The streams as the program runs them, between files, with the fastest
// search and shuffle (the portable ones with --portable).
void compress_file(benchmark::State& state, const std::string& recording) {
  const Bytes& data = recordings().at(recording);
  auto codec = std::make_unique<CodecContext>();
  codec->state().dictionary.use_search(program_search());
  codec->state().shuffle = program_shuffle();
  ScratchFile input("in");
  ScratchFile output("out");
  write_all(input.file, data);
  const ProgressSink none;
  for (auto _ : state) {
    input.file.seek(0);
    output.file.seek(0);
    benchmark::DoNotOptimize(
        compress_stream(*codec, none, input.file, output.file, static_cast<std::int32_t>(data.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void expand_file(benchmark::State& state, const std::string& recording) {
  const Bytes& data = recordings().at(recording);
  const Bytes& stream = stream_of(recording);
  auto codec = std::make_unique<CodecContext>();
  codec->state().dictionary.use_search(program_search());
  codec->state().shuffle = program_shuffle();
  codec->decode_threads = 1;  // the serial decoder
  ScratchFile packed("packed");
  ScratchFile output("out");
  write_all(packed.file, stream);
  const ProgressSink none;
  for (auto _ : state) {
    packed.file.seek(0);
    output.file.seek(0);
    benchmark::DoNotOptimize(
        expand_stream(*codec, none, packed.file, output.file, static_cast<std::int32_t>(stream.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Recordings long enough for every core to decode several segments of
// one, made when a benchmark first asks for them.
constexpr std::size_t kLongRecordingSize = std::size_t{48} << 20;

const Bytes& long_recording(const std::string& name) {
  static std::map<std::string, Bytes> made;
  Bytes& bytes = made[name];
  if (bytes.empty()) {
    if (name == "speech16") bytes = testing::audio16(kLongRecordingSize / 2, 11);
    if (name == "speech8") bytes = testing::audio8(kLongRecordingSize, 12);
    if (name == "silence16") bytes = Bytes(kLongRecordingSize, 0x00);
    if (name == "noise") bytes = testing::random_bytes(kLongRecordingSize, 13);
    if (name == "ff_codes") bytes.clear();  // a stream, not a recording: see long_stream
  }
  return bytes;
}

// The stream of a long recording; for "ff_codes", codes of eight literals of
// 0xFF, the walk over codes' shapes at its slowest.
const Bytes& long_stream(const std::string& name) {
  static std::map<std::string, Bytes> streams;
  Bytes& stream = streams[name];
  if (stream.empty()) {
    if (name == "ff_codes") {
      stream.assign(kLongRecordingSize / 8 * 10, 0xFF);
    } else {
      const Bytes& data = long_recording(name);
      auto codec = std::make_unique<CodecContext>();
      stream.resize(compressed_bound(data.size()));
      stream.resize(static_cast<std::size_t>(compress_memory(*codec, {}, data, stream).written));
    }
  }
  return stream;
}

// A long stream decoded on threads threads (1: the serial decoder), in
// memory or between files as the program runs it; the throughput counts the
// restored bytes.
void expand_on_threads(benchmark::State& state, const std::string& recording, int threads, bool files) {
  const Bytes& stream = long_stream(recording);
  auto codec = std::make_unique<CodecContext>();
  codec->state().shuffle = program_shuffle();
  codec->decode_threads = threads;
  codec->state().parallel_decode_from = 0;
  if (const char* segment = std::getenv("SBX_BENCH_SEGMENT")) {
    codec->state().decode_segment_size = std::atoi(segment);
  }
  Bytes restored(expanded_bound(stream.size()));
  ScratchFile packed("packed");
  ScratchFile output("out");
  if (files) write_all(packed.file, stream);
  const ProgressSink none;
  std::int64_t written = 0;
  for (auto _ : state) {
    if (files) {
      packed.file.seek(0);
      output.file.truncate(0);
      output.file.seek(0);
      written =
          expand_stream(*codec, none, packed.file, output.file, static_cast<std::int32_t>(stream.size()))
              .written;
    } else {
      written = expand_memory(*codec, none, stream, restored).written;
    }
  }
  state.SetBytesProcessed(state.iterations() * written);
}

// The walk over a stream's codes that tells what it restores to, as an
// export makes it after the stream.
void shape_file(benchmark::State& state, const std::string& recording) {
  const Bytes& data = recordings().at(recording);
  const Bytes& stream = stream_of(recording);
  ScratchFile packed("packed");
  write_all(packed.file, stream);
  for (auto _ : state) {
    const StreamShape shape = stream_shape(packed.file, 0, static_cast<std::int64_t>(stream.size()));
    if (shape.restored != static_cast<std::int64_t>(data.size())) state.SkipWithError("a wrong shape");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The plain reference codec, the yardstick of the fast one.
void compress_reference(benchmark::State& state, const std::string& recording) {
  const Bytes& data = recordings().at(recording);
  for (auto _ : state) benchmark::DoNotOptimize(reference::compress(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void expand_reference(benchmark::State& state, const std::string& recording) {
  const Bytes& data = recordings().at(recording);
  const Bytes& stream = stream_of(recording);
  for (auto _ : state) benchmark::DoNotOptimize(reference::expand(stream));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The search and the dictionary updates alone, as the encoder makes them.
void choose(benchmark::State& state, const std::string& recording, EntrySearch search) {
  if (!entry_search_available(search)) {
    state.SkipWithError("this processor lacks the search");
    return;
  }
  const Bytes& data = recordings().at(recording);
  auto dictionary = std::make_unique<BlockDictionary>();
  const std::size_t blocks = data.size() / kBlockSize;
  for (auto _ : state) {
    dictionary->reset();
    for (std::size_t b = 0; b < blocks; ++b) {
      Block block;
      std::copy_n(data.data() + b * kBlockSize, kBlockSize, block.begin());
      const EntryChoice choice = dictionary->choose_entry(block.data(), kBlockSize, search);
      if (choice.equal_bytes != kBlockSize) dictionary->store(choice.entry, block);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * kBlockSize));
}

// The same through choose_and_store, in runs of 256 blocks.
void choose_runs(benchmark::State& state, const std::string& recording, EntrySearch search) {
  if (!entry_search_available(search)) {
    state.SkipWithError("this processor lacks the search");
    return;
  }
  const Bytes& data = recordings().at(recording);
  auto dictionary = std::make_unique<BlockDictionary>();
  dictionary->use_search(search);
  constexpr int kRun = 256;
  const std::size_t runs = data.size() / (kRun * kBlockSize);
  std::uint8_t entries[kRun];
  std::uint8_t masks[kRun];
  for (auto _ : state) {
    dictionary->reset();
    for (std::size_t r = 0; r < runs; ++r) {
      dictionary->choose_and_store(data.data() + r * kRun * kBlockSize, kRun, entries, masks);
    }
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * runs * kRun * kBlockSize));
}

template <class Run>
void add(const std::string& name, Run run, bool once = false) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [run](benchmark::State& s) { run(s); });
  b->Unit(benchmark::kMillisecond);
  if (once) b->Iterations(1);  // seconds per run
}

const int registered = [] {
  for (const auto& recording : recordings()) {
    const std::string name = recording.first;
    for (EntrySearch search :
         {EntrySearch::exhaustive, EntrySearch::portable, EntrySearch::vector128, EntrySearch::avx2}) {
      const std::string suffix = name + "/" + entry_search_name(search);
      add(
          "compress/" + suffix, [name, search](benchmark::State& s) { compress(s, name, search); },
          search == EntrySearch::exhaustive);
      if (search != EntrySearch::exhaustive) {
        add("choose_entry/" + suffix, [name, search](benchmark::State& s) { choose(s, name, search); });
        add("choose_and_store/" + suffix,
            [name, search](benchmark::State& s) { choose_runs(s, name, search); });
      }
    }
    add(
        "compress/" + name + "/reference", [name](benchmark::State& s) { compress_reference(s, name); },
        true);
    add("expand/" + name, [name](benchmark::State& s) { expand(s, name, program_shuffle()); });
    add("expand/" + name + "/portable",
        [name](benchmark::State& s) { expand(s, name, LiteralShuffle::portable); });
    add("expand/" + name + "/reference", [name](benchmark::State& s) { expand_reference(s, name); });
    add("compress_stream/" + name, [name](benchmark::State& s) { compress_file(s, name); });
    add("expand_stream/" + name, [name](benchmark::State& s) { expand_file(s, name); });
    add("stream_shape/" + name, [name](benchmark::State& s) { shape_file(s, name); });
  }
  // The decoder on 1 (serial), 2, 4, 8 and every thread of this machine.
  const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  for (const std::string name : {"speech16", "speech8", "silence16", "noise", "ff_codes"}) {
    for (const int threads :
         std::set<int>{1, std::min(2, cores), std::min(4, cores), std::min(8, cores), cores}) {
      const std::string suffix = name + "/" + std::to_string(threads);
      add("expand_threads/" + suffix,
          [name, threads](benchmark::State& s) { expand_on_threads(s, name, threads, false); });
      add("expand_stream_threads/" + suffix,
          [name, threads](benchmark::State& s) { expand_on_threads(s, name, threads, true); });
    }
  }
  return 0;
}();

}  // namespace
}  // namespace sbx

int main(int argc, char** argv) {
  // --portable is ours; the rest is the benchmark library's.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--portable") {
      sbx::portable_only = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (sbx::portable_only) benchmark::AddCustomContext("streams", "portable search and shuffle");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
