// What knowing each record's true format costs a listing: the open of a
// library of 100 records of mixed layouts (all a listing did before it
// knew them), against the same open followed by the head read of every
// record, and the whole read of one record for its details.
//
//   build-*/bin/recording_bench [--benchmark_filter=...]
//
// Scratch files go to TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <string>

#include "recording/record_reading.h"
#include "store/library.h"
#include "support/chunks.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace sbx {
namespace {

// The library, made once: the table's layouts in turn, each with about a
// megabyte of samples behind its chunks.
const std::string& library_path() {
  static const testing::TempDir scratch;
  static const std::string path = [] {
    const std::string library = scratch.file("L.SBX");
    Engine engine;
    (void)create_library(engine, library, "L.SBX");
    const std::vector<testing::LayoutCase> layouts = testing::recording_layouts();
    const testing::Bytes samples = testing::sample_bytes(1 << 20);
    for (int n = 0; n < 100; ++n) {
      const testing::LayoutCase& row = layouts[static_cast<std::size_t>(n) % layouts.size()];
      // The row's file with its samples grown: its data chunk is moved to
      // the end with a megabyte in it.
      const recording::WaveLayout head = recording::walk_wave(row.file, recording::WalkMode::head);
      testing::Bytes file(row.file.begin(), row.file.begin() + head.data_offset - 8);
      const testing::Bytes data = testing::chunk("data", samples);
      file.insert(file.end(), data.begin(), data.end());
      le::put32(&file[4], static_cast<std::uint32_t>(file.size() - 8));
      const std::string wave = scratch.file("in.wav");
      testing::write_bytes(wave, file);
      (void)testing::add_record(engine, wave, "R" + std::to_string(n), "");
    }
    close_library(engine);
    return library;
  }();
  return path;
}

void open_only(benchmark::State& state) {
  const std::string& path = library_path();
  for (auto _ : state) {
    Engine engine;
    benchmark::DoNotOptimize(open_library(engine, path, "L.SBX"));
    close_library(engine);
  }
}

void open_and_head_reads(benchmark::State& state) {
  const std::string& path = library_path();
  for (auto _ : state) {
    Engine engine;
    (void)open_library(engine, path, "L.SBX");
    for (int i = 0; i < engine.library.loaded_count; ++i) {
      benchmark::DoNotOptimize(
          recording::read_record_head(engine.codec, engine.library.handle, engine.library.slot(i)));
    }
    close_library(engine);
  }
}

void whole_read(benchmark::State& state) {
  const std::string& path = library_path();
  Engine engine;
  (void)open_library(engine, path, "L.SBX");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        recording::read_record_whole(engine.codec, engine.library.handle, engine.library.current));
  }
  close_library(engine);
}

BENCHMARK(open_only)->Unit(benchmark::kMillisecond);
BENCHMARK(open_and_head_reads)->Unit(benchmark::kMillisecond);
BENCHMARK(whole_read)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sbx

BENCHMARK_MAIN();
