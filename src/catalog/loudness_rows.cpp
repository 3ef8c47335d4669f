/*
 * Carries loudness results between memory and the loudness, lufs and true_peak columns of the
 * records table. One pair of helpers writes and reads the three columns, so every query here names
 * them in that order. The analysis first takes results from rows with an equal fingerprint,
 * measures what is left, and stores each result by row. LibraryLoudness gives a program with one
 * library open the same rows, and does without them when the catalog is absent, of another
 * version, busy or failing.
 */
#include "catalog/loudness_rows.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "catalog/catalog.h"
#include "catalog/places.h"

namespace sbx::catalog {

namespace {

// A null in the loudness column is the third case, not yet worked out. These numbers are stored in
// the database, so changing them changes what existing rows mean.
constexpr std::int64_t kCannotMeasure = 0;
constexpr std::int64_t kMeasured = 1;
// The longest a program that has a library open waits for another's write
// (a scan's transaction) before it leaves its own out.
constexpr int kShortWaitMs = 200;

// A value that is not finite is stored as null and read back by value_or_none as minus infinity. A
// measured record with no level is thus (1, null, null), while -14.2 is stored as it is.
std::optional<double> finite(double value) {
  return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

double value_or_none(const Statement& row, int column) {
  return row.is_null(column) ? -std::numeric_limits<double>::infinity() : row.real(column);
}

// Fills placeholders 1 to 3; callers bind their own from 4 on. A stopped outcome would be written
// as one that cannot be measured, so it has to be kept out before this call.
Statement& bind_loudness(Statement& statement, const RecordLoudness& worked_out) {
  const bool measured = worked_out.outcome == LoudnessOutcome::measured;
  statement.bind(1, measured ? kMeasured : kCannotMeasure);
  if (measured) {
    statement.bind(2, finite(worked_out.loudness.integrated_lufs))
        .bind(3, finite(worked_out.loudness.true_peak_dbtp));
  } else {
    // Bound explicitly so that an update clears levels the row held before.
    statement.bind_null(2).bind_null(3);
  }
  return statement;
}

}  // namespace

// Reads three columns from first on. (null, null, null) gives nothing, (0, null, null) gives
// cannot_measure, and (1, -14.2, null) gives -14.2 with a true peak of minus infinity.
std::optional<RecordLoudness> loudness_of_row(const Statement& row, int first) {
  if (row.is_null(first)) return std::nullopt;
  if (row.number(first) != kMeasured) return RecordLoudness{LoudnessOutcome::cannot_measure, {}};
  return RecordLoudness{LoudnessOutcome::measured,
                        {value_or_none(row, first + 1), value_or_none(row, first + 2)}};
}

void take_known_loudness(Database& db, std::vector<FingerprintJob>& jobs) {
  Statement& same = db.cached(
      "SELECT loudness, lufs, true_peak FROM records WHERE fingerprint = ? AND loudness IS NOT NULL LIMIT 1");
  for (FingerprintJob& job : jobs) {
    // Without done the job's fingerprint is not worked out and must not be looked up, so the
    // fingerprint pass has to come first.
    if (!job.wants_loudness || !job.done || job.loudness) continue;
    same.bind(1, std::span<const std::uint8_t>(job.fingerprint));
    if (same.step()) job.loudness = loudness_of_row(same, 0);
    // The statement is cached and used again for the next job; SQLite refuses new bindings on one
    // that has been stepped and not reset.
    same.reset();
  }
}

bool analyse_loudness(Database& db, LibraryReader& reader, const std::string& path, const FileState& expected,
                      std::vector<FingerprintJob>& jobs, const std::atomic<bool>* stop) {
  // Known results come first because they spare a measurement, and when they cover every job the
  // library is not opened at all. Jobs in one batch that share a fingerprint no row has yet are
  // each measured.
  take_known_loudness(db, jobs);
  return reader.measure_loudness(path, expected, jobs, stop);
}

void store_loudness(Database& db, const FingerprintJob& job) {
  if (!job.loudness || job.loudness->outcome == LoudnessOutcome::stopped) return;
  // The packed size is a guard: if the row under this id now holds a record of another size, the
  // update changes nothing.
  Statement& store =
      db.cached("UPDATE records SET loudness = ?, lufs = ?, true_peak = ? WHERE id = ? AND packed_size = ?");
  bind_loudness(store, *job.loudness).bind(4, job.row).bind(5, std::int64_t{job.packed_size}).run();
}

// Rows are found by library and offset, so the records must already be in the table; an offset
// without a row is passed over.
void keep_loudness(Database& db, std::int64_t library,
                   std::span<const std::pair<std::int32_t, RecordLoudness>> kept) {
  if (kept.empty()) return;
  Statement& store =
      db.cached("UPDATE records SET loudness = ?, lufs = ?, true_peak = ? WHERE library = ? AND offset = ?");
  for (const auto& [offset, loudness] : kept) {
    bind_loudness(store, loudness).bind(4, library).bind(5, std::int64_t{offset}).run();
  }
}

// Nothing is returned both for a record with no row and for one not yet worked out. The path is
// compared as given, so it must be spelt as in the libraries table.
std::optional<RecordLoudness> catalogued_loudness(Database& db, const std::string& library,
                                                  std::int64_t offset) {
  Statement& row = db.cached(
      "SELECT r.loudness, r.lufs, r.true_peak FROM records r JOIN libraries l ON r.library = l.id "
      "WHERE l.path = ? AND r.offset = ?");
  row.bind(1, library).bind(2, offset);
  std::optional<RecordLoudness> known = row.step() ? loudness_of_row(row, 0) : std::nullopt;
  row.reset();
  return known;
}

std::string LibraryLoudness::catalog_file_path() { return catalog_file(); }

LibraryLoudness::LibraryLoudness(const std::string& library_path, const FileState& state,
                                 const std::string& catalog_path) {
  try {
    // Only a catalog there is: opening makes one where there is none.
    if (file_exists(catalog_path) != FileExists::yes) return;
    db_ = Database::open(catalog_path);
    sqlite3_busy_timeout(db_.handle(), kShortWaitMs);
    // A catalog of another layout is closed and left as it is, not set aside. library_ stays
    // empty, which turns find and keep into calls that do nothing.
    if (db_.pragma_number("user_version") != kSchemaVersion) {
      db_.close();
      return;
    }
    // The library's rows tell the file as it is now: they were read from
    // it after its last change.
    Statement row = db_.prepare(
        "SELECT id FROM libraries WHERE path = ? AND device = ? AND inode = ? AND size = ? AND mtime_ns = ? "
        "AND headers_read = 1");
    row.bind(1, absolute_path(library_path))
        .bind(2, static_cast<std::int64_t>(state.identity.device))
        .bind(3, static_cast<std::int64_t>(state.identity.inode))
        .bind(4, state.length)
        .bind(5, state.modified_ns);
    if (row.step()) library_ = row.number(0);
  } catch (const std::exception&) {
    // A catalog that fails to open or answer only means working without it; the error does not
    // reach the program that has the library open.
    library_.reset();
  }
}

std::optional<RecordLoudness> LibraryLoudness::find(const RecordHeader& record) {
  if (!library_) return std::nullopt;
  try {
    const WaveHeader wave = record.wave();
    // Offset and size alone could match a different record written in the same place, so the wave
    // header has to match too.
    Statement& row = db_.cached(
        "SELECT loudness, lufs, true_peak, fingerprint FROM records "
        "WHERE library = ? AND offset = ? AND packed_size = ? AND wave = ?");
    row.bind(1, *library_)
        .bind(2, std::int64_t{record.offset()})
        .bind(3, std::int64_t{record.packed_size()})
        .bind(4, std::span<const std::uint8_t>(wave.bytes()));
    if (!row.step()) {
      row.reset();
      return std::nullopt;
    }
    std::optional<RecordLoudness> known = loudness_of_row(row, 0);
    // Copied out before the reset, after which the row can no longer be read. It is null until the
    // record's bytes have been hashed.
    const std::vector<std::uint8_t> fingerprint = row.is_null(3) ? std::vector<std::uint8_t>{} : row.blob(3);
    row.reset();
    // A stored cannot_measure is an answer as well and ends the search. Only a row not yet worked
    // out, with a fingerprint, goes on to look for an equal record in any library.
    if (known || fingerprint.empty()) return known;
    Statement& same = db_.cached(
        "SELECT loudness, lufs, true_peak FROM records WHERE fingerprint = ? AND loudness IS NOT NULL LIMIT "
        "1");
    same.bind(1, std::span<const std::uint8_t>(fingerprint));
    if (same.step()) known = loudness_of_row(same, 0);
    same.reset();
    return known;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Writes only the row that matches in offset, size and wave header; if none does, nothing changes.
// Records with the same fingerprint are not updated here, as find reaches this result through
// theirs.
void LibraryLoudness::keep(const RecordHeader& record, const RecordLoudness& worked_out) {
  if (!library_ || worked_out.outcome == LoudnessOutcome::stopped) return;
  try {
    const WaveHeader wave = record.wave();
    Statement& store = db_.cached(
        "UPDATE records SET loudness = ?, lufs = ?, true_peak = ? "
        "WHERE library = ? AND offset = ? AND packed_size = ? AND wave = ?");
    bind_loudness(store, worked_out)
        .bind(4, *library_)
        .bind(5, std::int64_t{record.offset()})
        .bind(6, std::int64_t{record.packed_size()})
        .bind(7, std::span<const std::uint8_t>(wave.bytes()))
        .run();
  } catch (const std::exception&) {
    // Busy with another program's write, or gone: the next analysis pass
    // works it out.
  }
}

}  // namespace sbx::catalog
