// The waveform's envelope against the extract of the same record, in one
// run: the envelope of a record must take no longer than extracting it,
// and that of a record of up to 1 MB well under 5 ms. envelope_serial keeps
// to the serial decoder, which the envelope of a long record took before
// it took threads.
//
//   build-*/bin/envelope_bench [--benchmark_filter=...]
//
// SBX_BENCH_WAVE=file.wav adds that recording (the 50 MB speech of
// bench/make-recordings.sh is the one the target speaks of). Scratch files
// go to TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "support/sample_data.h"
#include "support/temp_dir.h"
#include "support/wave.h"
#include "transfer/engine.h"
#include "transfer/envelope.h"
#include "transfer/transfer.h"

namespace sbx {
namespace {

using testing::Bytes;

// A library of one record, made once for each recording.
struct Stored {
  std::string folder;
  std::string library;
  RecordHeader record;
};

Bytes wave_of(const Bytes& samples) {
  return testing::make_wave({.channels = 1, .bits = 16, .rate = 22050, .samples = samples, .trailing = {}});
}

const Stored& stored(const std::string& name) {
  static std::map<std::string, Stored> all;
  if (const auto found = all.find(name); found != all.end()) return found->second;
  Bytes wave;
  if (name == "given") {
    File given = File::open_read(std::getenv("SBX_BENCH_WAVE"));
    wave.resize(static_cast<std::size_t>(std::max<std::int64_t>(given.length(), 0)));
    given.read_fully(wave.data(), wave.size());
  } else {
    wave = wave_of(testing::audio16((name == "1mb" ? 1 << 20 : 16 << 20) / 2, 21));
  }
  Stored s;
  static const testing::TempDir scratch;
  s.folder = scratch.file(name);
  ::mkdir(s.folder.c_str(), 0700);
  const std::string wave_path = s.folder + "/in.wav";
  {
    File out = File::create_new(wave_path);
    out.write(wave.data(), wave.size());
  }
  s.library = s.folder + "/L.SBX";
  Engine engine;
  (void)create_library(engine, s.library, "L.SBX");
  ImportStart start = begin_import(engine, wave_path, "in.wav");
  (void)finish_import(engine, start, {});
  s.record = engine.library.current;
  close_library(engine);
  return all.emplace(name, std::move(s)).first->second;
}

// threads: the decoder's, 0 as the program chooses them, 1 the serial
// decoder.
void envelope(benchmark::State& state, const std::string& name, int threads) {
  const Stored& s = stored(name);
  CodecContext codec;
  codec.decode_threads = threads;
  File library = File::open_read(s.library);
  for (auto _ : state) benchmark::DoNotOptimize(record_envelope(codec, library, s.record, 600));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (s.record.wave().riff_size() + 8));
}

// The extract, as sbxtool makes it: into a new file beside the output, synced.
void extract(benchmark::State& state, const std::string& name) {
  const Stored& s = stored(name);
  Engine engine;
  (void)open_library(engine, s.library, "L.SBX");
  const std::string out = s.folder + "/out.wav";
  for (auto _ : state) {
    ExportOpen open = open_export_file(engine, out);
    benchmark::DoNotOptimize(export_current(engine, open.file, {}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (s.record.wave().riff_size() + 8));
}

const int registered = [] {
  std::vector<std::string> names = {"1mb", "16mb"};
  if (std::getenv("SBX_BENCH_WAVE") != nullptr) names.push_back("given");
  for (const std::string& name : names) {
    benchmark::RegisterBenchmark(("envelope/" + name).c_str(), envelope, name, 0)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("envelope_serial/" + name).c_str(), envelope, name, 1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("extract/" + name).c_str(), extract, name)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return 0;
}();

}  // namespace
}  // namespace sbx

BENCHMARK_MAIN();
