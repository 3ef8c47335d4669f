// What a power cut could leave on the disk while an operation writes.
//
// A ChangeRecorder listens to the file layer (set_file_observer) and keeps
// every change it reports, in the order they were made. From a snapshot of
// the files taken before the operation and that record, the crash-state
// builder works out the files a power cut after the first c changes could
// leave, for every crash point c from 0 (nothing made yet) to the number of
// changes (everything made), in the way database crash tests and file-system
// crash-consistency studies model a disk:
//
// - Data. For each file, everything up to its last completed sync before c is
//   on the disk. The writes and truncations after that sync may each have
//   landed or not, independently (any subset, applied in recorded order),
//   and the last one that landed may be torn: only the part of a write up to
//   a 512-byte boundary of the file lands, and a write that made the file
//   longer leaves it ending where that part ends.
// - Names. A create, rename or remove is on the disk once the folder that
//   holds the name has been synced after it (for a rename, both folders).
//   Those not yet synced take effect as a prefix, in recorded order: the
//   first k of them for some k. A file whose name never reached the disk is
//   not there at all after the cut, whatever was written to it.
//
// Data and names are independent: every prefix of the names goes with every
// subset of the data. Not every subset is enumerated; for each crash point
// the builder gives: none of the unsynced data changes, all of them, all but
// the last, each one alone, a few seeded random subsets, and the last change
// of all, of all but the last and of each single one torn at each 512-byte
// boundary it crosses (at a spread of them when there are many). States that
// hold the same files with the same bytes are given once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/fixtures.h"

namespace sbx::testing {

// One change as the file layer reported it, its bytes copied.
struct RecordedChange {
  FileChange::Kind kind = FileChange::Kind::write;
  FileIdentity file;
  std::string path;
  std::string to;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  Bytes bytes;
};

// Records every change the file layer reports while it lives. The observer
// may be called from the codec's writer thread; the record keeps the order
// of the calls.
class ChangeRecorder {
 public:
  ChangeRecorder();
  ~ChangeRecorder();
  ChangeRecorder(const ChangeRecorder&) = delete;
  ChangeRecorder& operator=(const ChangeRecorder&) = delete;

  [[nodiscard]] std::vector<RecordedChange> changes() const;

 private:
  void record(const FileChange& change);

  mutable std::mutex mutex_;
  std::vector<RecordedChange> changes_;
};

// The files of one folder, by name, and what they hold.
using FileSet = std::map<std::string, Bytes>;

// The named files of a folder before an operation: their bytes and which
// file each name leads to. Names that lead to no file are left out.
struct Snapshot {
  struct Entry {
    FileIdentity identity;
    Bytes bytes;
  };
  std::string folder;
  std::map<std::string, Entry> files;
};
Snapshot take_snapshot(const std::string& folder, const std::vector<std::string>& names);

struct CrashState {
  std::size_t point = 0;  // the changes [0, point) were made
  std::string how;        // which of the unsynced changes landed, for messages
  FileSet files;          // the files of the snapshot's folder after the cut
};

struct CrashOptions {
  int random_subsets = 3;
  // Tears of one change at most; beyond it a spread from the first boundary
  // to the last.
  int max_tears = 8;
  // Crash points at most: 0 means every one. Fewer still take 0, the end and
  // both sides of every sync; the rest are spread between.
  std::size_t max_points = 0;
  std::uint32_t seed = 1;
};

struct CrashSummary {
  std::size_t changes = 0;
  std::size_t points = 0;  // crash points visited
  std::size_t states = 0;  // distinct states given
  // Writes, truncations and syncs of files that were neither in the
  // snapshot nor created afterwards: the snapshot misses a file.
  std::size_t untracked = 0;
};

// Gives every distinct crash state, in order of crash points, to visit.
CrashSummary for_each_crash_state(const Snapshot& snapshot, const std::vector<RecordedChange>& changes,
                                  const CrashOptions& options,
                                  const std::function<void(const CrashState&)>& visit);

// The files after every change has landed: what the folder holds once the
// operation has run to its end.
FileSet final_files(const Snapshot& snapshot, const std::vector<RecordedChange>& changes);

// Writes the files into folder.
void write_files(const std::string& folder, const FileSet& files);
// Every regular file in folder.
FileSet read_files(const std::string& folder);

// One change on one line, for messages: "write 256 at 4352", "sync", ...
std::string describe(const RecordedChange& change);

}  // namespace sbx::testing
