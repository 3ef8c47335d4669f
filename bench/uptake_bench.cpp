// The decoder for a taker of the whole stream (expand_stream_to with
// Uptake::all: verify counting what a damaged record restores, the
// waveform's envelope), on 1 (the serial decoder), 2, 4, 8 and every thread
// of this machine, for streams of 1 to 64 MB read from a file: where threads
// start to pay, and how far. The taker only counts the bytes, as verify
// does; the throughput counts the restored bytes.
//
//   build-*/bin/uptake_bench [--benchmark_filter=...]
//
// SBX_BENCH_WAVE=file.wav adds that recording (the first 1 to 64 MB of its
// stream). Scratch files go to TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "codec/codec.h"
#include "codec/codec_internal.h"
#include "support/sample_data.h"
#include "support/temp_dir.h"

namespace sbx {
namespace {

using testing::Bytes;

// The recording whose stream is cut to size bytes: enough samples of each
// kind for that much stream.
Bytes recording(const std::string& name, std::size_t size) {
  if (name == "speech16") return testing::audio16(size, 11);
  if (name == "noise") return testing::random_bytes(size, 13);
  if (name == "silence16") return Bytes(size * 4, 0x00);
  File wave = File::open_read(std::getenv("SBX_BENCH_WAVE"));
  Bytes bytes(static_cast<std::size_t>(std::max<std::int64_t>(wave.length(), 0)));
  wave.read_fully(bytes.data(), bytes.size());
  return bytes;
}

// The first size bytes of a recording's stream in a scratch file, made once;
// none where the stream is shorter.
struct Stored {
  std::string path;
  std::int64_t size = 0;
};

const Stored& stored(const std::string& name, std::size_t size) {
  static const testing::TempDir scratch;
  static std::map<std::pair<std::string, std::size_t>, Stored> all;
  const auto key = std::pair(name, size);
  if (const auto found = all.find(key); found != all.end()) return found->second;
  const Bytes data = recording(name, size);
  auto codec = std::make_unique<CodecContext>();
  Bytes stream(compressed_bound(data.size()));
  stream.resize(std::min(static_cast<std::size_t>(compress_memory(*codec, {}, data, stream).written), size));
  Stored s{scratch.file(name + "-" + std::to_string(size)), static_cast<std::int64_t>(stream.size())};
  File out = File::create_truncate(s.path);
  out.write(stream.data(), stream.size());
  return all.emplace(key, s).first->second;
}

void uptake(benchmark::State& state, const std::string& name, std::int64_t size, int threads) {
  const Stored& s = stored(name, static_cast<std::size_t>(size));
  if (size > s.size) {
    state.SkipWithError("the stream is shorter");
    return;
  }
  auto codec = std::make_unique<CodecContext>();
  codec->decode_threads = threads;
  codec->state().parallel_decode_from = 0;
  File file = File::open_read(s.path);
  const auto count = [](std::span<const std::uint8_t> /*restored*/) { return true; };
  std::int64_t restored = 0;
  for (auto _ : state) {
    file.seek(0);
    restored = expand_stream_to(*codec, file, static_cast<std::int32_t>(size), count, Uptake::all).written;
  }
  state.SetBytesProcessed(state.iterations() * restored);
}

const int registered = [] {
  const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  std::vector<std::string> names = {"speech16", "noise", "silence16"};
  if (std::getenv("SBX_BENCH_WAVE") != nullptr) names.emplace_back("given");
  for (const std::string& name : names) {
    for (const int mb : {1, 2, 4, 8, 16, 64}) {
      for (const int threads :
           std::set<int>{1, std::min(2, cores), std::min(4, cores), std::min(8, cores), cores}) {
        const std::string label =
            "uptake/" + name + "/" + std::to_string(mb) + "MB/" + std::to_string(threads);
        benchmark::RegisterBenchmark(
            label.c_str(),
            [name, mb, threads](benchmark::State& s) { uptake(s, name, std::int64_t{mb} << 20, threads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  return 0;
}();

}  // namespace
}  // namespace sbx

BENCHMARK_MAIN();
