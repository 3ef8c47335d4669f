// Records' loudness in the catalog: what the analysis pass works out for
// each record, and what the record list and `sbxtool list --loudness` take
// from it and give back to it, so that no record is measured twice.
//
// A record's row holds `loudness` NULL until it is worked out, then 1 with
// `lufs` and `true_peak` (each NULL where there is nothing to measure:
// silence, or a record shorter than one gating block for `lufs`), or 0 for
// a record whose loudness cannot be measured (a format the meter does not
// take, a stream that cannot be read whole).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "analysis/loudness.h"
#include "catalog/library_reader.h"
#include "catalog/sqlite.h"
#include "platform/file.h"
#include "store/headers.h"

namespace sbx::catalog {

// The loudness of a row as read: columns loudness, lufs, true_peak from
// first; none while not worked out.
std::optional<RecordLoudness> loudness_of_row(const Statement& row, int first);

// The analysis pass: jobs that want a loudness and whose fingerprint another
// record of the catalog shares (the same .WAV file, in this library or
// another) take that record's.
void take_known_loudness(Database& db, std::vector<FingerprintJob>& jobs);
// The analysis pass's loudness of one library's jobs: take_known_loudness,
// then the reader measures the rest. False where the library changed.
bool analyse_loudness(Database& db, LibraryReader& reader, const std::string& path, const FileState& expected,
                      std::vector<FingerprintJob>& jobs, const std::atomic<bool>* stop);
// Writes what job.loudness holds into the record's row, as the analysis
// writes its fingerprint and format.
void store_loudness(Database& db, const FingerprintJob& job);
// The header pass: the records of library at these offsets, whose bytes
// cannot have changed, keep the loudness their rows had.
void keep_loudness(Database& db, std::int64_t library,
                   std::span<const std::pair<std::int32_t, RecordLoudness>> kept);

// The loudness the catalog has for the record at offset of the library at
// path (a search's result); none while not worked out.
std::optional<RecordLoudness> catalogued_loudness(Database& db, const std::string& library,
                                                  std::int64_t offset);

// The rows of one library for a program that has it open: the catalog at
// catalog_path when there is one of this version and it holds the library
// at library_path as the file is now (state), else nothing. It never makes,
// mends or sets aside a catalog, never waits long for another program's
// write, and never fails: where anything goes wrong it knows nothing and
// keeps nothing.
class LibraryLoudness {
 public:
  LibraryLoudness(const std::string& library_path, const FileState& state,
                  const std::string& catalog_path = catalog_file_path());
  // The user's catalog, as places.h tells it.
  static std::string catalog_file_path();

  [[nodiscard]] bool catalogued() const { return library_.has_value(); }
  // The record's loudness as the catalog has it for the same record (its
  // offset, packed size and wave header), or for another with its
  // fingerprint.
  std::optional<RecordLoudness> find(const RecordHeader& record);
  // Keeps what was worked out (measured or cannot be measured) in the
  // record's row.
  void keep(const RecordHeader& record, const RecordLoudness& worked_out);

 private:
  Database db_;
  std::optional<std::int64_t> library_;
};

}  // namespace sbx::catalog
