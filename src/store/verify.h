// A check of a whole library: the chain of records and the data of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "store/library.h"

namespace sbx {

// A record whose data cannot be restored whole.
struct RecordProblem {
  std::int32_t offset = 0;
  std::string description;    // Latin-1 bytes, as stored
  std::int64_t expected = 0;  // bytes the header says the data restores to
  std::int64_t restored = 0;  // bytes the data really restores to
  bool data_cut = false;      // the data runs past the end or has a negative size
  bool stream_cut = false;    // the data is there, but its stream ends inside a block code
};

// A whole record whose wave header claims a length its data does not have:
// what programs that write to a pipe leave there. It extracts byte for byte.
struct RecordNote {
  std::int32_t offset = 0;
  std::string description;   // Latin-1 bytes, as stored
  std::int64_t claimed = 0;  // bytes the header says the data restores to
  std::int64_t restored = 0;
};

struct LibraryReport {
  int records = 0;  // headers found along the chain
  std::vector<RecordProblem> problems;
  std::vector<RecordNote> notes;
  bool chain_broken = false;  // the chain stops before the end of the file
  std::int64_t chain_end = 0;
  std::int64_t file_length = 0;
  bool too_many_records = false;  // more records than the table holds
  bool read_failed = false;       // the file could not be read
  int read_error = 0;
  // The pending slots note a change that does not fit the file.
  bool slot_unfit = false;

  [[nodiscard]] bool sound() const {
    return problems.empty() && !chain_broken && !too_many_records && !read_failed && !slot_unfit;
  }
};

// Walks the open library's chain and judges every record by its stream:
// sound when it lies inside the file and decodes to its end without being
// cut short, whatever its wave header claims. Changes nothing in the file.
// codec expands the data of records whose stream is cut short, to tell how
// much of it can be restored: a long stream on several threads, as
// codec.decode_threads allows, one record after another, with the same
// answer as the serial decoder's.
LibraryReport verify_library(LibraryState& library, CodecContext& codec);

}  // namespace sbx
