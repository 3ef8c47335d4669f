// A preview's start, and a record's loudness, against expanding the whole
// record, in one run: the
// time from the call that a selection makes to the first sample the sound
// thread hands to the output, for records of 1, 10 and 50 MB, and the time
// the serial decoder takes to expand each of them into memory. A preview
// plays from its first piece, so its start should not grow with the record
// (the aim: under 50 ms for 10 MB). The loudness (libebur128's integrated
// loudness and its true peak, four times oversampled) against the same
// expansion.
//
// With SBX_BENCH_RECORDINGS=DIR (the folder bench/make-recordings.sh
// fills), the same for its speech16.wav, music16.wav and noise.wav: the
// serial decoder's expansion into memory, the loudness on one thread and on
// loudness_threads() threads, and libebur128 alone on one thread over the
// samples already in memory (one state of both modes over everything,
// what the measure cost before its true peak left stretches out).
//
//   build-*/bin/preview_bench [--benchmark_filter=...]
//
// The output is SDL's disk driver writing to /dev/null unless
// SDL_AUDIODRIVER says otherwise. Scratch files go to TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <ebur128.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "analysis/loudness.h"
#include "audio/media_control.h"
#include "codec/codec.h"
#include "store/library.h"
#include "support/sample_data.h"
#include "support/temp_dir.h"
#include "support/wave.h"
#include "transfer/transfer.h"
#include "ui/preview.h"

namespace sbx {
namespace {

struct Stored {
  std::string library;
  RecordHeader record;
};

Stored store_wave(const std::string& folder, const testing::Bytes& wave) {
  ::mkdir(folder.c_str(), 0700);
  const std::string wave_path = folder + "/in.wav";
  {
    File out = File::create_new(wave_path);
    out.write(wave.data(), wave.size());
  }
  Stored s;
  s.library = folder + "/L.SBX";
  Engine engine;
  (void)create_library(engine, s.library, "L.SBX");
  ImportStart start = begin_import(engine, wave_path, "in.wav");
  (void)finish_import(engine, start, {});
  s.record = engine.library.current;
  close_library(engine);
  return s;
}

const testing::TempDir& scratch() {
  static const testing::TempDir dir;
  return dir;
}

const Stored& stored(int megabytes) {
  static std::map<int, Stored> all;
  if (const auto found = all.find(megabytes); found != all.end()) return found->second;
  const testing::Bytes wave =
      testing::make_wave({.channels = 2,
                          .bits = 16,
                          .rate = 44100,
                          .samples = testing::audio16(static_cast<std::size_t>(megabytes) << 19, 7),
                          .trailing = {}});
  return all.emplace(megabytes, store_wave(scratch().file(std::to_string(megabytes) + "mb"), wave))
      .first->second;
}

// A recording of bench/make-recordings.sh, stored as a record.
const Stored& stored(const std::string& path) {
  static std::map<std::string, Stored> all;
  if (const auto found = all.find(path); found != all.end()) return found->second;
  const std::string folder = scratch().file("made" + std::to_string(all.size()));
  return all.emplace(path, store_wave(folder, testing::read_bytes(path))).first->second;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// From the selection's call to the first sample out, through the program's
// own preview.
void first_sample(benchmark::State& state, int megabytes) {
  const Stored& s = stored(megabytes);
  audio::OutputVolume volume;
  audio::MediaControl media(volume);
  ui::Preview preview(media);
  for (auto _ : state) {
    const std::int64_t start = now_ns();
    if (!preview.play(s.library, nullptr, s.record)) {
      state.SkipWithError("no sound output");
      return;
    }
    while (preview.samples()->first_out_ns() == 0) std::this_thread::yield();
    state.SetIterationTime(static_cast<double>(preview.samples()->first_out_ns() - start) * 1e-9);
    preview.stop();
  }
}

// The output's own floor: the same record already whole in memory, opened
// and played as a preview's samples are.
void device_floor(benchmark::State& state, int megabytes) {
  const Stored& s = stored(megabytes);
  audio::OutputVolume volume;
  audio::MediaControl media(volume);
  for (auto _ : state) {
    state.PauseTiming();
    const std::shared_ptr<audio::GrowingSamples> samples = ui::samples_for(s.record);
    samples->made(samples->size());
    samples->finish();
    state.ResumeTiming();
    const std::int64_t start = now_ns();
    if (media.open_samples(samples, "floor") != 0 || media.play("floor") != 0) {
      state.SkipWithError("no sound output");
      return;
    }
    while (samples->first_out_ns() == 0) std::this_thread::yield();
    state.SetIterationTime(static_cast<double>(samples->first_out_ns() - start) * 1e-9);
    media.close("floor");
  }
}

// The whole record expanded into memory by the serial decoder.
void expand_record(benchmark::State& state, const Stored& s) {
  CodecContext codec;
  File library = File::open_read(s.library);
  std::vector<std::uint8_t> stream(static_cast<std::size_t>(s.record.packed_size()));
  std::vector<std::uint8_t> samples(expanded_bound(stream.size()));
  (void)library.seek(s.record.offset() + static_cast<std::int64_t>(layout::kRecordHeaderSize));
  library.read_fully(stream.data(), stream.size());
  for (auto _ : state) benchmark::DoNotOptimize(expand_memory(codec, {}, stream, samples));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.record.wave().data_size());
}
void expand_whole(benchmark::State& state, int megabytes) { expand_record(state, stored(megabytes)); }

// The record's loudness and true peak, as the list works them out, on
// threads workers.
void measure_record(benchmark::State& state, const Stored& s, int threads) {
  CodecContext codec;
  File library = File::open_read(s.library);
  for (auto _ : state) benchmark::DoNotOptimize(record_loudness(codec, library, s.record, nullptr, threads));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.record.wave().data_size());
}
void loudness(benchmark::State& state, int megabytes) { measure_record(state, stored(megabytes), 0); }

// libebur128 alone, on one thread, over 16-bit samples already in memory
// (a canonical 44-byte header first): what one core costs.
void libebur128_alone(benchmark::State& state, const std::string& path) {
  const testing::Bytes wave = testing::read_bytes(path);
  const auto channels = static_cast<unsigned>(wave[22] | (wave[23] << 8));
  const auto rate = static_cast<unsigned long>(wave[24] | (wave[25] << 8) | (wave[26] << 16));
  std::vector<std::int16_t> samples((wave.size() - 44) / 2);
  std::memcpy(samples.data(), wave.data() + 44, samples.size() * 2);
  for (auto _ : state) {
    ebur128_state* meter = ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_short(meter, samples.data(), samples.size() / channels);
    double integrated = 0;
    ebur128_loudness_global(meter, &integrated);
    benchmark::DoNotOptimize(integrated);
    ebur128_destroy(&meter);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * samples.size() * 2));
}

const int registered = [] {
  for (const int megabytes : {1, 10, 50}) {
    const std::string size = std::to_string(megabytes) + "mb";
    benchmark::RegisterBenchmark(("preview_first_sample/" + size).c_str(), first_sample, megabytes)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("device_floor/" + size).c_str(), device_floor, megabytes)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("expand_whole/" + size).c_str(), expand_whole, megabytes)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("loudness/" + size).c_str(), loudness, megabytes)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  if (const char* folder = std::getenv("SBX_BENCH_RECORDINGS")) {
    for (const char* name : {"speech16", "music16", "noise"}) {
      const std::string path = std::string(folder) + "/" + name + ".wav";
      if (::access(path.c_str(), R_OK) != 0) continue;
      benchmark::RegisterBenchmark((std::string("expand_whole/") + name).c_str(),
                                   [path](benchmark::State& state) { expand_record(state, stored(path)); })
          ->Unit(benchmark::kMillisecond);
      for (const int threads : {1, loudness_threads()}) {
        benchmark::RegisterBenchmark(
            (std::string("loudness/") + name + "/threads:" + std::to_string(threads)).c_str(),
            [path, threads](benchmark::State& state) { measure_record(state, stored(path), threads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark((std::string("libebur128_alone/") + name).c_str(), libebur128_alone, path)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}();

}  // namespace
}  // namespace sbx

int main(int argc, char** argv) {
  setenv("SDL_AUDIODRIVER", "disk", 0);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 0);
  const QCoreApplication application(argc, argv);  // the preview's clock
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
