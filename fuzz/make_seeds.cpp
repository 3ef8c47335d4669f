// Writes the seed corpora of the fuzz targets: libraries made through the
// program's own operations (and some cut short), codec streams, and .WAV
// files of every layout the chunk walk knows, hostile ones too, and records
// for the sound formats.
//   sbx_fuzz_seeds <folder>   makes <folder>/library, <folder>/expand_stream,
//                             <folder>/chunk_walk and <folder>/formats
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "support/chunks.h"
#include "support/fixtures.h"
#include "transfer/engine.h"
#include "transfer/transfer.h"

namespace {

using sbx::testing::Bytes;
using sbx::testing::read_bytes;
using sbx::testing::write_bytes;

// A recording of a slow wave, samples bytes of it.
Bytes wave(std::int16_t channels, std::int16_t bits, std::int32_t rate, std::size_t samples) {
  Bytes data(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    data[i] = static_cast<std::uint8_t>(128 + static_cast<int>(40 * std::sin(static_cast<double>(i) / 9.0)));
  }
  return sbx::testing::make_wave(
      {.channels = channels, .bits = bits, .rate = rate, .samples = data, .trailing = {}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const std::string library_dir = root + "/library";
  const std::string expand_dir = root + "/expand_stream";
  const std::string walk_dir = root + "/chunk_walk";
  ::mkdir(root.c_str(), 0755);
  ::mkdir(library_dir.c_str(), 0755);
  ::mkdir(expand_dir.c_str(), 0755);
  ::mkdir(walk_dir.c_str(), 0755);

  // Libraries, through the operations.
  const std::string work = root + "/work.SBX";
  const std::string wave_path = root + "/in.wav";
  sbx::remove_file(work);
  sbx::Engine engine;
  if (sbx::create_library(engine, work, "WORK.SBX").failed()) return 1;
  write_bytes(library_dir + "/empty", read_bytes(work));
  const struct {
    std::int16_t channels, bits;
    std::int32_t rate;
    std::size_t samples;
    const char* description;
    const char* key_words;
  } records[] = {
      {1, 8, 11025, 300, "BIRD", "dog bark"},
      {2, 16, 44100, 0, "EMPTY", ""},
      {1, 16, 22050, 530, "Alpha", "A,B"},
      {2, 8, 11025, 77, "alpha", "x"},
  };
  for (const auto& r : records) {
    write_bytes(wave_path, wave(r.channels, r.bits, r.rate, r.samples));
    if (sbx::testing::add_record(engine, wave_path, r.description, r.key_words).failed()) return 1;
  }
  write_bytes(library_dir + "/four", read_bytes(work));
  if (sbx::mark_current_deleted(engine).failed()) return 1;
  write_bytes(library_dir + "/one_deleted", read_bytes(work));
  sbx::close_library(engine);

  // The same library cut short at places that matter: inside a header, inside
  // data, one byte short.
  const Bytes whole = read_bytes(work);
  for (const std::size_t cut : {std::size_t{3}, std::size_t{300}, std::size_t{600}, whole.size() - 1}) {
    write_bytes(library_dir + "/cut_" + std::to_string(cut),
                Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
  }

  // Codec streams: the worked example, short cases, and the streams of the
  // recordings above.
  write_bytes(expand_dir + "/example",
              {0x80, 0x00, 0x80, 0x4A, 0x81, 0x7F, 0x82, 0x7F, 0x06, 0x80, 0x80, 0x03});
  write_bytes(expand_dir + "/empty", {});
  write_bytes(expand_dir + "/one_byte", {0x41});
  write_bytes(expand_dir + "/short_block", {0x00, 0x00, 0x03});
  sbx::CodecContext codec;
  for (const std::size_t samples : {std::size_t{8}, std::size_t{61}, std::size_t{700}}) {
    const Bytes recording = wave(1, 8, 11025, samples);
    const std::span<const std::uint8_t> data = std::span(recording).subspan(44);
    Bytes stream(sbx::compressed_bound(data.size()));
    stream.resize(static_cast<std::size_t>(sbx::compress_memory(codec, {}, data, stream).written));
    write_bytes(expand_dir + "/wave_" + std::to_string(samples), stream);
  }
  // .WAV layouts, their samples cut to a few hundred bytes so that the
  // fuzzer's inputs stay short, the chunks behind them kept.
  int n = 0;
  for (const auto& row : sbx::testing::recording_layouts()) {
    const sbx::recording::WaveLayout head =
        sbx::recording::walk_wave(row.file, sbx::recording::WalkMode::head);
    Bytes seed = row.file;
    const std::optional<std::int64_t> end = sbx::recording::samples_end(head);
    constexpr std::int64_t kKept = 256;
    if (head.ok() && end && *end <= static_cast<std::int64_t>(row.file.size()) &&
        *end - head.data_offset > kKept) {
      seed.assign(row.file.begin(), row.file.begin() + head.data_offset + kKept);
      seed.insert(seed.end(), row.file.begin() + *end, row.file.end());
      sbx::le::put32(&seed[static_cast<std::size_t>(head.data_offset) - 4],
                     static_cast<std::uint32_t>(kKept));
    } else if (seed.size() > 4096) {
      seed.resize(4096);
    }
    write_bytes(walk_dir + "/layout_" + std::to_string(n++), seed);
  }
  for (const auto& row : sbx::testing::hostile_layouts()) {
    write_bytes(walk_dir + "/hostile_" + std::to_string(n++), row.file);
  }
  // Records to write as FLAC (and to take as sound files), of each depth.
  const std::string formats_dir = root + "/formats";
  ::mkdir(formats_dir.c_str(), 0755);
  write_bytes(formats_dir + "/mono_8", wave(1, 8, 8000, 301));
  write_bytes(formats_dir + "/stereo_16", wave(2, 16, 44100, 400));
  Bytes trailing = wave(1, 16, 22050, 100);
  const Bytes list = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
  trailing.insert(trailing.end(), list.begin(), list.end());
  trailing[4] = static_cast<std::uint8_t>(trailing[4] + list.size());
  write_bytes(formats_dir + "/with_a_chunk_behind", trailing);

  sbx::remove_file(work);
  sbx::remove_file(wave_path);
  return 0;
}
