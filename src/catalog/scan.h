// The scan of the watched folders. It walks them (following no symbolic
// link, so never out of them and never round a loop), takes every file
// named *.sbx in any case, and reads again only the record headers of a
// library whose device, inode, size or modification time changed: the
// records are searchable by their texts at once. A second pass then looks
// at the records' bytes (their fingerprints, true formats and loudness),
// library by library, resumable across runs.
//
// The header pass reads a few libraries at once, one on each of a fixed
// number of threads, while one thread writes what the batch before gave;
// the other passes open one library at a time. Memory does not grow with
// the collection.
// Every change to the catalog is a transaction of one library or of one
// batch of the walk, so a scan killed at any moment leaves a catalog that
// the next scan completes; two scans at once take turns at writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog.h"

namespace sbx::catalog {

struct ScanProgress {
  enum class Phase { walking, headers, analysis };
  Phase phase = Phase::walking;
  std::int64_t done = 0;   // libraries found (walking) or read (the other two)
  std::int64_t total = 0;  // libraries to read; 0 while walking
};

struct ScanOptions {
  std::function<void(const ScanProgress&)> progress;
  // Set from elsewhere (another thread, a signal handler) to end the scan
  // between two libraries; the next scan goes on from there.
  const std::atomic<bool>* stop = nullptr;
  // Test seams, empty in the program: whether a folder of the walk can be
  // read (as if its permissions said no), and a call after every commit.
  std::function<bool(const std::string& folder)> folder_readable;
  std::function<void()> after_commit;
};

struct ScanReport {
  std::int64_t found = 0;       // library files in the watched folders
  std::int64_t read = 0;        // whose headers were read
  std::int64_t removed = 0;     // gone from a folder that is there
  std::int64_t moved = 0;       // found again under another path
  std::int64_t offline = 0;     // in folders missing or on another device
  std::int64_t in_use = 0;      // held by another program: read at the next scan
  std::int64_t unreadable = 0;  // folders or libraries that could not be read
  std::int64_t analysed = 0;    // libraries whose records' bytes were looked at
  bool stopped = false;
};

// The header pass over the folders, then what it left changed is swept.
ScanReport scan_headers(Catalog& catalog, const std::vector<std::string>& folders, LibraryReader& reader,
                        const ScanOptions& options);
// The texts of the records the header pass wrote join the text index, many
// libraries a transaction; until then a search looks through them plainly.
void fill_text_index(Catalog& catalog, const ScanOptions& options, ScanReport& report);
// The analysis pass: the text index filled first, then every library not
// yet analysed, one at a time.
void analyse(Catalog& catalog, LibraryReader& reader, const ScanOptions& options, ScanReport& report);

}  // namespace sbx::catalog
