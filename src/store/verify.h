// A check of a whole library: the chain of records and the data of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/library.h"

namespace sbx {

struct RecordProblem {
  std::int32_t offset = 0;
  std::string description;    // Latin-1 bytes, as stored
  std::int64_t expected = 0;  // bytes the header says the data restores to
  std::int64_t restored = 0;  // bytes the data really restores to
  bool data_cut = false;      // the data runs past the end or has a negative size
};

struct LibraryReport {
  int records = 0;  // headers found along the chain
  std::vector<RecordProblem> problems;
  bool chain_broken = false;  // the chain stops before the end of the file
  std::int64_t chain_end = 0;
  std::int64_t file_length = 0;
  bool too_many_records = false;  // more records than the table holds

  [[nodiscard]] bool sound() const { return problems.empty() && !chain_broken && !too_many_records; }
};

// Walks the open library's chain and expands every record without keeping
// the result. Changes nothing in the file.
LibraryReport verify_library(Engine& engine);

}  // namespace sbx
