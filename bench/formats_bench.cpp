// Other sound formats against the FLAC tools on the same recording, in one
// run: decoding a FLAC into a .WAV recording against flac -d of it, and a
// record written as FLAC against flac -5 --keep-foreign-metadata of its
// .WAV (whose file size it must not pass either).
//
//   build/bin/formats_bench [--benchmark_filter=...]
//
// The recording is stereo music-like noise of SBX_BENCH_MB megabytes of
// samples (default 50), made by sox and flac at the start. Scratch files go
// to /dev/shm where there is one, so the disk's speed takes no part.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "formats/decode.h"
#include "formats/flac_writer.h"
#include "support/temp_dir.h"
#include "support/wave.h"

namespace sbx {
namespace {

struct Material {
  testing::TempDir dir{testing::TempDir::Place::memory};
  std::string wave;
  std::string flac;
  testing::Bytes wave_bytes;
};

std::string quoted(const std::string& path) { return "'" + path + "'"; }

bool run(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

const Material& material() {
  static const Material* const made = [] {
    auto* m = new Material;  // lives for the whole run
    const char* mb = std::getenv("SBX_BENCH_MB");
    const double seconds = (mb != nullptr ? std::atof(mb) : 50.0) * 1e6 / (44100.0 * 4);
    m->wave = m->dir.file("in.wav");
    m->flac = m->dir.file("in.flac");
    // Tones under soft noise compress about as music does.
    if (!run("sox -R -n -r 44100 -b 16 -c 2 " + quoted(m->wave) + " synth " + std::to_string(seconds) +
             " pinknoise synth " + std::to_string(seconds) + " sine mix 220-880 gain -6") ||
        !run("flac -s -f -5 " + quoted(m->wave) + " -o " + quoted(m->flac))) {
      std::abort();
    }
    m->wave_bytes = testing::read_bytes(m->wave);
    return m;
  }();
  return *made;
}

void set_bytes(benchmark::State& state, const Material& m) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(m.wave_bytes.size()));
}

void decode_flac(benchmark::State& state) {
  const Material& m = material();
  for (auto _ : state) {
    File source = File::open_read(m.flac);
    File wave = File::create_unnamed(m.dir.path());
    const formats::DecodeResult result = formats::decode_to_wave(source, formats::SoundKind::flac, wave, {});
    if (!result.ok()) state.SkipWithError(result.error.c_str());
  }
  set_bytes(state, m);
}
BENCHMARK(decode_flac)->Unit(benchmark::kMillisecond)->UseRealTime();

void flac_d(benchmark::State& state) {
  const Material& m = material();
  for (auto _ : state) {
    if (!run("flac -s -d -f " + quoted(m.flac) + " -o " + quoted(m.dir.file("out.wav")))) {
      state.SkipWithError("flac -d failed");
    }
  }
  set_bytes(state, m);
}
BENCHMARK(flac_d)->Unit(benchmark::kMillisecond)->UseRealTime();

void write_flac(benchmark::State& state) {
  const Material& m = material();
  std::int64_t size = 0;
  for (auto _ : state) {
    File out = File::create_truncate(m.dir.file("ours.flac"));
    File flac = File::open_read_write(m.dir.file("ours.flac"));
    formats::FlacWriter writer(flac, {"A TITLE", "KEY WORDS"});
    // As the export gives them: the record's 44 bytes, then the stream.
    const std::span<const std::uint8_t> bytes(m.wave_bytes);
    formats::FlacResult result = writer.put(bytes.first(44));
    for (std::size_t at = 44; at < bytes.size() && result.ok(); at += 1 << 20) {
      result = writer.put(bytes.subspan(at, std::min<std::size_t>(1 << 20, bytes.size() - at)));
    }
    if (result.ok()) result = writer.finish();
    if (!result.ok()) state.SkipWithError(result.error.c_str());
    size = flac.length();
  }
  set_bytes(state, m);
  state.counters["flac_bytes"] = static_cast<double>(size);
}
BENCHMARK(write_flac)->Unit(benchmark::kMillisecond)->UseRealTime();

void flac_5(benchmark::State& state) {
  const Material& m = material();
  const std::string out = m.dir.file("tool.flac");
  for (auto _ : state) {
    if (!run("flac -s -f -5 --keep-foreign-metadata " + quoted(m.wave) + " -o " + quoted(out))) {
      state.SkipWithError("flac -5 failed");
    }
  }
  set_bytes(state, m);
  state.counters["flac_bytes"] = static_cast<double>(testing::read_bytes(out).size());
}
BENCHMARK(flac_5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sbx

BENCHMARK_MAIN();
