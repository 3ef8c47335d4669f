// Small fixtures for the engine's tests: a scratch folder, a .WAV writer,
// whole-file reads, a library filled through the real operations, and
// library files laid out by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "support/wave.h"
#include "transfer/engine.h"
#include "transfer/transfer.h"

namespace sbx::testing {

// Runs begin_import, the edit dialog's writes and finish_import.
Status add_record(Engine& engine, const std::string& wave_path, std::string_view description,
                  std::string_view key_words, const ProgressSink& progress = {});

// A library at dir/name with one record per description, key words in step;
// throws where a step fails.
struct RecordSpec {
  std::string description;
  std::string key_words;
  WaveSpec wave;
};
void fill_library(Engine& engine, const TempDir& dir, const std::string& library_path,
                  const std::vector<RecordSpec>& records);

// Descriptions in browsing order, as the match list gives them.
std::vector<std::string> match_descriptions(const LibraryState& library);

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
