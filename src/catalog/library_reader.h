// What the catalog takes from a library, read through the store's own
// read-only open: the library as the next read-write open would leave it,
// under a reader's shared lock taken only while it reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/loudness.h"
#include "catalog/fingerprint.h"
#include "platform/file.h"

namespace sbx::catalog {

struct RecordFacts {
  std::int32_t offset = 0;
  std::int32_t packed_size = 0;
  std::array<std::uint8_t, 44> wave{};
  std::string description;  // UTF-8, from the Latin-1 bytes of the field
  std::string key_words;    // UTF-8, likewise
  std::string file_name;    // UTF-8 where the stored bytes are, else read as Latin-1
};

enum class ReadOutcome {
  read,         // records below
  not_library,  // the file is no library
  in_use,       // another program holds it for a change
  unreadable,   // it cannot be opened or read
};

struct LibraryFacts {
  ReadOutcome outcome = ReadOutcome::unreadable;
  FileState state;  // of the file as it was read
  bool damaged = false;
  std::vector<RecordFacts> records;  // the live records, in file order
  Fingerprint headers_hash{};        // of every live record's header, in file order
};

// The true format of a record, from the start of its stream: the chunks'
// word where they can be walked, else the stored header's fixed places.
struct TrueFormat {
  std::int64_t channels = 0;
  std::int64_t bits = 0;
  std::int64_t rate = 0;
  double seconds = 0.0;
};

// One record whose bytes are to be looked at: its fingerprint and its true
// format are wanted, and its loudness where wants_loudness says so.
struct FingerprintJob {
  std::int64_t row = 0;  // the record's row in the catalog
  std::int32_t offset = 0;
  std::int32_t packed_size = 0;
  std::array<std::uint8_t, 44> wave{};
  bool done = false;  // the fingerprint is worked out
  Fingerprint fingerprint{};
  std::optional<TrueFormat> format;  // none where the record's header is not live any more
  bool wants_loudness = false;
  std::optional<RecordLoudness> loudness;  // worked out, or taken from a record of the same fingerprint
};

// Reads libraries one at a time; its buffers are made once.
class LibraryReader {
 public:
  LibraryReader();
  ~LibraryReader();
  LibraryReader(const LibraryReader&) = delete;
  LibraryReader& operator=(const LibraryReader&) = delete;

  LibraryFacts read_headers(const std::string& path);
  // Fingerprints the records of jobs and reads their true formats, when the
  // library is still in the state expected (else false and nothing done).
  // A record whose data does not lie whole in the file gets no fingerprint;
  // its format is then the stored header's.
  bool fingerprint(const std::string& path, const FileState& expected, std::vector<FingerprintJob>& jobs);
  // Measures the loudness of the jobs that want one and have none yet, when
  // the library is still in the state expected (else false and nothing
  // done); a record whose header is not live any more gets none. Once stop
  // is set, the record being measured is left with the outcome stopped and
  // the rest with none.
  bool measure_loudness(const std::string& path, const FileState& expected, std::vector<FingerprintJob>& jobs,
                        const std::atomic<bool>* stop);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace sbx::catalog
