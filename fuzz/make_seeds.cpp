// Writes the seed corpora of the fuzz targets: libraries made through the
// program's own operations (and some cut short), and codec streams.
//   sbx_fuzz_seeds <folder>   makes <folder>/library and <folder>/expand_stream
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "store/library.h"
#include "transfer/transfer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put(const std::string& path, const Bytes& bytes) {
  sbx::remove_file(path);
  sbx::File file = sbx::File::create_new(path);
  if (!file.is_open() || !file.write(bytes.data(), bytes.size())) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

Bytes get(const std::string& path) {
  sbx::File file = sbx::File::open_read(path);
  Bytes bytes(static_cast<std::size_t>(std::max<std::int64_t>(file.length(), 0)));
  file.read_fully(bytes.data(), bytes.size());
  return bytes;
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes wave(std::uint16_t channels, std::uint16_t bits, std::uint32_t rate, std::size_t samples) {
  Bytes b(44, 0);
  const char* tags = "RIFF....WAVEfmt ";
  std::copy(tags, tags + 16, b.begin());
  put32(b, 4, static_cast<std::uint32_t>(36 + samples));
  put32(b, 16, 16);
  b[20] = 1;
  b[22] = static_cast<std::uint8_t>(channels);
  put32(b, 24, rate);
  b[34] = static_cast<std::uint8_t>(bits);
  std::copy_n("data", 4, b.begin() + 36);
  put32(b, 40, static_cast<std::uint32_t>(samples));
  for (std::size_t i = 0; i < samples; ++i) {
    b.push_back(
        static_cast<std::uint8_t>(128 + static_cast<int>(40 * std::sin(static_cast<double>(i) / 9.0))));
  }
  return b;
}

bool add(sbx::Engine& engine, const std::string& wave_path, const char* description, const char* key_words) {
  sbx::ImportStart start = sbx::begin_import(engine, wave_path, "IN.WAV");
  if (start.status.failed()) return false;
  start.header.set_description(description);
  start.header.set_key_words(key_words);
  return sbx::finish_import(engine, start, {}).ok();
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
  ::mkdir(root.c_str(), 0755);
  ::mkdir(library_dir.c_str(), 0755);
  ::mkdir(expand_dir.c_str(), 0755);

  // Libraries, through the operations.
  const std::string work = root + "/work.SBX";
  const std::string wave_path = root + "/in.wav";
  sbx::remove_file(work);
  sbx::Engine engine;
  if (sbx::create_library(engine, work, "WORK.SBX").failed()) return 1;
  put(library_dir + "/empty", get(work));
  const struct {
    std::uint16_t channels, bits;
    std::uint32_t rate;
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
    put(wave_path, wave(r.channels, r.bits, r.rate, r.samples));
    if (!add(engine, wave_path, r.description, r.key_words)) return 1;
  }
  put(library_dir + "/four", get(work));
  if (sbx::mark_current_deleted(engine).failed()) return 1;
  put(library_dir + "/one_deleted", get(work));
  sbx::close_library(engine);

  // The same library cut short at places that matter: inside a header, inside
  // data, one byte short.
  const Bytes whole = get(work);
  for (const std::size_t cut : {std::size_t{3}, std::size_t{300}, std::size_t{600}, whole.size() - 1}) {
    put(library_dir + "/cut_" + std::to_string(cut),
        Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
  }

  // Codec streams: the worked example, short cases, and the streams of the
  // recordings above.
  put(expand_dir + "/example", {0x80, 0x00, 0x80, 0x4A, 0x81, 0x7F, 0x82, 0x7F, 0x06, 0x80, 0x80, 0x03});
  put(expand_dir + "/empty", {});
  put(expand_dir + "/one_byte", {0x41});
  put(expand_dir + "/short_block", {0x00, 0x00, 0x03});
  sbx::CodecContext codec;
  for (const std::size_t samples : {std::size_t{8}, std::size_t{61}, std::size_t{700}}) {
    const Bytes recording = wave(1, 8, 11025, samples);
    const std::span<const std::uint8_t> data = std::span(recording).subspan(44);
    Bytes stream(sbx::compressed_bound(data.size()));
    stream.resize(static_cast<std::size_t>(sbx::compress_memory(codec, {}, data, stream).written));
    put(expand_dir + "/wave_" + std::to_string(samples), stream);
  }
  sbx::remove_file(work);
  sbx::remove_file(wave_path);
  return 0;
}
