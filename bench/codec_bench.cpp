// Throughput of the codec on recordings made in memory: the encoder with
// each entry search, the decoder, and the entry search by itself.
//
//   build-*/bin/codec_bench [--benchmark_filter=...]
//
// SBX_BENCH_WAVE=file.wav adds that recording (all of it, header included).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "codec/codec.h"
#include "sample_data.h"

namespace sbx {
namespace {

using test::Bytes;

constexpr std::size_t kRecordingSize = 4 << 20;

const std::map<std::string, Bytes>& recordings() {
  static const std::map<std::string, Bytes> all = [] {
    std::map<std::string, Bytes> made;
    made["speech16"] = test::audio16(kRecordingSize / 2, 11);
    made["speech8"] = test::audio8(kRecordingSize, 12);
    made["silence16"] = Bytes(kRecordingSize, 0x00);
    made["silence8"] = Bytes(kRecordingSize, 0x80);
    made["noise"] = test::random_bytes(kRecordingSize, 13);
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

// A scratch file in memory where the system has one.
std::string scratch_path(const std::string& name) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/sbx-bench-" + std::to_string(getpid()) + "-" + name;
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
  codec->dictionary.use_search(search);
  ScratchFile input("in");
  ScratchFile output("out");
  write_all(input.file, data);
  const ProgressSink none;
  std::int32_t packed = 0;
  for (auto _ : state) {
    input.file.seek(0);
    output.file.seek(0);
    packed = compress_stream(*codec, none, input.file, output.file, static_cast<std::int32_t>(data.size()))
                 .written;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(data.size());
}

void expand(benchmark::State& state, const std::string& recording) {
  const Bytes& data = recordings().at(recording);
  auto codec = std::make_unique<CodecContext>();
  ScratchFile input("in");
  ScratchFile packed("packed");
  ScratchFile output("out");
  write_all(input.file, data);
  input.file.seek(0);
  const std::int32_t length =
      compress_stream(*codec, ProgressSink{}, input.file, packed.file, static_cast<std::int32_t>(data.size()))
          .written;
  const ProgressSink none;
  for (auto _ : state) {
    packed.file.seek(0);
    output.file.seek(0);
    benchmark::DoNotOptimize(expand_stream(*codec, none, packed.file, output.file, length));
  }
  // Throughput counts the restored bytes, as for the encoder.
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

// The same through choose_and_store, in runs of 256 blocks as the encoder
// makes them.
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

const int registered = [] {
  for (const auto& recording : recordings()) {
    const std::string name = recording.first;
    for (EntrySearch search : {EntrySearch::exhaustive, EntrySearch::portable, EntrySearch::avx2}) {
      const std::string suffix = name + "/" + entry_search_name(search);
      auto* b = benchmark::RegisterBenchmark(
          ("compress/" + suffix).c_str(), [name, search](benchmark::State& s) { compress(s, name, search); });
      b->Unit(benchmark::kMillisecond);
      if (search == EntrySearch::exhaustive) b->Iterations(1);  // seconds per run
      if (search != EntrySearch::exhaustive) {
        benchmark::RegisterBenchmark(("choose_entry/" + suffix).c_str(), [name, search](benchmark::State& s) {
          choose(s, name, search);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("choose_and_store/" + suffix).c_str(), [name,
                                                                              search](benchmark::State& s) {
          choose_runs(s, name, search);
        })->Unit(benchmark::kMillisecond);
      }
    }
    benchmark::RegisterBenchmark(("expand/" + name).c_str(), [name](benchmark::State& s) {
      expand(s, name);
    })->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
}  // namespace sbx

BENCHMARK_MAIN();
