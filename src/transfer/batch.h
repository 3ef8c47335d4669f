// Many recordings at once, one stream per core: the import of several .WAV
// files as new records, in the order given, and the export of many records
// into a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// A record to export and the file it goes to.
struct ExportItem {
  RecordHeader record;
  std::string path;
  bool flac = false;  // written as export_current_flac writes it
  // For flac: where the record's .WAV goes instead when its samples show
  // what FLAC cannot hold (bits below those its format chunk gives).
  std::string wave_path{};
};

struct ExportAllResult {
  Status status;                     // the first failure in the order of the items, if any
  std::size_t failed = 0;            // on failure: the item whose failure status tells
  std::size_t written = 0;           // the files written whole (damaged ones among them)
  std::vector<std::size_t> damaged;  // items written with what could be restored, in order
  // flac items written as .WAV at their wave_path, in order, with the
  // refusal that made them so.
  std::vector<std::pair<std::size_t, std::string>> as_wave{};
};

// Writes each item's record to its path as export_current writes the
// current record (after the free-space test; an existing file is replaced
// once the new one is whole), several at a time, each worker with its own
// codec context and its own open of the library at library_path, which must
// be the file library is. A damaged record is written with what could be
// restored and noted; any other failure ends the export: no further file is
// begun, those begun are finished, and what was written stays. done hears of
// each item written, on the caller's thread, with the total of its
// packed_size and those before.
ExportAllResult export_records(const std::string& library_path, const File& library,
                               const std::vector<ExportItem>& items,
                               const std::function<void(std::int64_t packed_done)>& done = {},
                               unsigned workers = 0);

// The names records are written under in a folder, in the order given: the
// stored file name when it is a plain name (not empty, no '/', not "." or
// "..", no control character), else RECORD-n.WAV for the n-th record
// (counted from 1); and where an earlier record took the name, the first
// free of NAME-2.EXT, NAME-3.EXT, ...
struct ExportName {
  std::string name;
  bool made_up = false;  // the stored name was no plain file name
};
// Where extensions gives the i-th record one (".flac"), it takes the place
// of the extension of the name (or is added to a name with none) before the
// names are told apart.
std::vector<ExportName> export_names(const std::vector<RecordHeader>& records,
                                     const std::vector<std::string>& extensions = {});

// Where a batch import or export asks the system for what a worker needs.
enum class AllocationSite {
  thread,         // a worker's thread, import or export
  import_worker,  // an import thread's codec and its memory for one stream
  import_caller,  // the same for the caller's thread, when no thread could be started
  export_worker,  // an export worker's codec and its own open of the library
};

// Test seam, empty in the program: asked before each of those, it returns
// false to have it fail as a system out of memory (or of threads) would.
// It may be asked from several threads at once.
using AllocationGate = std::function<bool(AllocationSite site)>;
void set_allocation_gate(AllocationGate gate);

}  // namespace sbx
