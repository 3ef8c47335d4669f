// Small fixtures for the engine's tests: a scratch folder, a .WAV writer,
// whole-file reads and a library filled through the real operations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/library.h"
#include "transfer/transfer.h"

namespace sbx::testing {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

Bytes read_bytes(const std::string& path);
void write_bytes(const std::string& path, const Bytes& bytes);
Bytes to_bytes(std::string_view text);

struct WaveSpec {
  std::int16_t channels = 1;
  std::int16_t bits = 8;
  std::int32_t rate = 11025;
  Bytes samples;
  Bytes trailing;  // an extra chunk or stray bytes behind the data
};

// A canonical 44-byte header followed by the samples and trailing bytes.
Bytes make_wave(const WaveSpec& spec);
// Samples that compress somewhat: a slow wave with some noise.
Bytes test_samples(std::size_t count, std::uint32_t seed);

// Runs begin_import, the edit dialog's writes and finish_import.
Status add_record(Engine& engine, const std::string& wave_path, std::string_view description,
                  std::string_view key_words, const ProgressSink& progress = {});

// A library at dir/name with one record per description, key words in step.
struct RecordSpec {
  std::string description;
  std::string key_words;
  WaveSpec wave;
};
void fill_library(Engine& engine, const TempDir& dir, const std::string& library_path,
                  const std::vector<RecordSpec>& records);

// Descriptions in browsing order, as the match list gives them.
std::vector<std::string> match_descriptions(const LibraryState& library);

}  // namespace sbx::testing

namespace sbx::testing {

// A record header laid out by hand, byte by byte, for files built in tests.
struct RawRecord {
  std::int16_t deleted = 0;
  std::int32_t offset = -1;  // -1: the position it lands at
  Bytes wave = Bytes(44, 0);
  std::string file_name = "F.WAV";
  std::string description = "D";
  std::string key_words;
  std::optional<std::int32_t> packed_size;  // none: the size of data
  Bytes data;
};

// "SBX1" and zeros, then the records one after another.
Bytes raw_library(const std::vector<RawRecord>& records);
Bytes raw_header(const RawRecord& record, std::int32_t position);

}  // namespace sbx::testing
