// Saving what can be saved from a damaged library: the whole file is
// searched for record headers that can be trusted, and every record found
// is copied, byte for byte, into a new library. The damaged file is only
// read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/headers.h"
#include "store/status.h"

namespace sbx {

// One record found in the damaged file.
struct FoundRecord {
  std::int64_t old_offset = 0;
  // Where it stands in the new library; 0 when it was left out.
  std::int32_t new_offset = 0;
  RecordHeader header;        // as stored in the damaged file
  std::int64_t restored = 0;  // bytes its data expands to

  // The bytes the wave header says the data restores to.
  [[nodiscard]] std::int64_t claimed() const {
    return static_cast<std::int64_t>(header.wave().riff_size()) + 8 -
           static_cast<std::int64_t>(layout::kWaveHeaderSize);
  }
  [[nodiscard]] bool claim_holds() const { return restored == claimed(); }
  [[nodiscard]] bool kept() const { return new_offset != 0; }
  [[nodiscard]] std::int64_t end() const {
    return old_offset + static_cast<std::int64_t>(layout::kRecordHeaderSize) + header.packed_size();
  }
};

// Bytes [from, to) of the damaged file behind its library header that
// belong to no record found.
struct SkippedStretch {
  std::int64_t from = 0;
  std::int64_t to = 0;
  [[nodiscard]] std::int64_t bytes() const { return to - from; }
};

struct SalvageScan {
  std::vector<FoundRecord> records;  // in file order
  std::vector<SkippedStretch> skipped;
  std::int64_t file_length = 0;
  bool read_failed = false;  // the scan could not read the whole file
  int read_error = 0;        // errno of that failure
  // The work the scan did, which its time follows: bytes read from the
  // file, and block codes passed over to tell whole streams.
  std::int64_t bytes_read = 0;
  std::int64_t codes_passed = 0;
};

// Searches the whole file for records; reads nothing but file and writes
// nowhere. new_offset stays 0 in every record found.
SalvageScan scan_for_records(File& file);

struct SalvageResult {
  Status status;
  SalvageScan scan;
  int kept = 0;      // records written into the new library
  int left_out = 0;  // records found beyond the library's limit
};

// Scans the file at damaged_path and writes every record found, in file
// order, into a new library at new_path, which must not exist: the first
// kMaxRecords of them, each header as stored but for its offset, the data
// copied unchanged. The new library is on the disk, its name included,
// before success is reported; on any failure it is removed again. Fails
// with text::kNothingToSalvage, the new library removed, when no record is
// found.
SalvageResult salvage_library(const std::string& damaged_path, const std::string& new_path);

}  // namespace sbx
