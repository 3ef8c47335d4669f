// Many recordings at once, one stream per core: the import of several .WAV
// files as new records, in the order given, and the export of many records
// into a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/transfer.h"

namespace sbx {

// The input bytes a worker of a batch import holds in memory, with room for
// their stream beside them. A recording with more is compressed into a file
// that no name leads to, in the library's folder, instead.
inline constexpr std::size_t kBatchMemory = std::size_t{4} << 20;

struct BatchOptions {
  unsigned workers = 0;  // streams at a time; 0: one for each core
  std::size_t memory = kBatchMemory;
};

// What the caller of a batch import hears, always on its own thread and in
// the order of the files: the progress lines of the first file (a repeat of
// the line before left out), that its record is appended, then the lines of
// the second, and so on. Either may be empty.
struct BatchProgress {
  std::function<void(std::size_t file, std::string_view line)> line;
  std::function<void(std::size_t file)> appended;
};

struct BatchResult {
  Status status;
  std::size_t file = 0;  // on failure: the file whose failure status tells
};

// Appends a record for each of imports (begin_import made them, the caller
// filled in the texts), compressed side by side, in their order: the file
// is byte for byte what finish_import of each in turn makes. All or
// nothing: when any of them fails, or engine.codec.stop_request is set, the
// library is cut back to what it was and status says why (Cause::cancelled
// for a stop). The first new record stays marked unfinished until every
// other is on the disk, so that whatever an interruption leaves, the next
// open cuts off all of them or none. The .WAV files are closed in the end.
// A single import is finish_import itself.
BatchResult finish_batch_import(Engine& engine, std::vector<ImportStart>& imports,
                                const BatchProgress& progress, const BatchOptions& options = {});

}  // namespace sbx
