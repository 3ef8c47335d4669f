#include "catalog/catalog.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "catalog/loudness_rows.h"
#include "catalog/places.h"

namespace sbx::catalog {

namespace {

// Libraries: one row for each library file found. state: the stat facts
// that tell an unchanged file (device, inode, size, modification time);
// headers_read 0 while its records still have to be read (again);
// analysed 0 while some record's bytes still have to be looked at; found
// the scan that first found it.
//
// Records: one row for each live record, its texts as UTF-8; the true
// format (channels, bits, rate, seconds) and the loudness (loudness, lufs,
// true_peak: loudness_rows.h) stay empty until the analysis works them out;
// fingerprint until the analysis pass has hashed the record's bytes.
//
// record_text indexes the three texts of every record by trigrams, each
// record under its position (records.position), the place of its texts in
// description order (then library path and offset) among those placed
// together: the positions up to settings' ordered follow that order across
// every record placed then, those after it only among each later batch. A
// search walks the index in position order and stops at its first rows,
// without sorting every match. The header pass leaves it alone: a library's records join it afterwards
// (indexed 1), a whole batch of libraries in one statement (through the
// connection's own table batch), not row by row, as the index writes what a
// statement gave it at the start of the next. Until then the search looks
// for the words in the texts of the libraries not yet indexed.
// The records' places, with the texts beside them: a search by short words
// walks this index alone in description order.
constexpr const char* kPlacesIndex =
    "CREATE INDEX records_position ON records(position, description, key_words, file_name) "
    "WHERE position IS NOT NULL";

constexpr const char* kSchema = R"sql(
CREATE TABLE settings(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO settings VALUES('generation', 0), ('ordered', 0);
CREATE TABLE folders(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  device INTEGER);
CREATE TABLE libraries(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  folder INTEGER,
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  records INTEGER NOT NULL DEFAULT 0,
  damaged INTEGER NOT NULL DEFAULT 0,
  offline INTEGER NOT NULL DEFAULT 0,
  headers_read INTEGER NOT NULL DEFAULT 0,
  analysed INTEGER NOT NULL DEFAULT 0,
  headers_hash BLOB,
  found INTEGER NOT NULL DEFAULT 0,
  indexed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX libraries_file ON libraries(device, inode);
CREATE INDEX libraries_folder ON libraries(folder);
CREATE INDEX libraries_to_read ON libraries(headers_read, analysed);
CREATE INDEX libraries_unindexed ON libraries(id) WHERE indexed = 0;
CREATE TABLE records(
  id INTEGER PRIMARY KEY,
  library INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  packed_size INTEGER NOT NULL,
  wave BLOB NOT NULL,
  description TEXT NOT NULL,
  key_words TEXT NOT NULL,
  file_name TEXT NOT NULL,
  channels INTEGER,
  bits INTEGER,
  rate INTEGER,
  seconds REAL,
  lufs REAL,
  true_peak REAL,
  loudness INTEGER,
  fingerprint BLOB,
  position INTEGER,
  UNIQUE(library, offset));
CREATE INDEX records_fingerprint ON records(fingerprint) WHERE fingerprint IS NOT NULL;
CREATE VIRTUAL TABLE record_text USING fts5(
  description, key_words, file_name, content='records', content_rowid='position', tokenize='trigram');
)sql";

// The libraries of the batch table join the text index.
void index_batch(Database& db);

std::int64_t table_count(Database& db) {
  Statement statement = db.prepare("SELECT count(*) FROM sqlite_schema");
  return statement.step() ? statement.number(0) : 0;
}

// Readers and one writer at a time, without waiting for each other. The
// switch to the log is not waited for as other writes are: while another
// program makes the catalog, it is tried again a little later.
void use_write_ahead_log(Database& db) {
  constexpr int kAttempts = 3000;
  for (int attempt = 0;; ++attempt) {
    try {
      Statement mode = db.prepare("PRAGMA journal_mode");
      if (mode.step() && mode.text(0) == "wal") return;
      mode.reset();
      db.run("PRAGMA journal_mode=WAL");
      return;
    } catch (const CatalogError& error) {
      if (error.damaged() || attempt == kAttempts) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// Opens the file and makes sure it is a catalog of this version, making the
// tables in an empty one. Throws CatalogError (damaged) for anything else.
Database open_checked(const std::string& path) {
  Database db = Database::open(path);
  // Pages of 16 KiB for a catalog made now (a made one keeps its own): a
  // scan writes the log and copies it back a quarter as many times.
  db.run("PRAGMA page_size=16384");
  use_write_ahead_log(db);
  db.run("PRAGMA synchronous=NORMAL");
  // A page cache of 4 MiB, whatever the catalog holds.
  db.run("PRAGMA cache_size=-4096");
  db.run("PRAGMA wal_autocheckpoint=4000");
  // The connection's own table and the undo of each statement inside a
  // transaction are kept in memory, not in files of their own: a scan's
  // statements of fifty rows each wrote their pages out to be able to undo
  // them, several times what the catalog holds.
  db.run("PRAGMA temp_store=MEMORY");
  const std::int64_t version = db.pragma_number("user_version");
  if (version == 0) {
    Transaction making(db);
    // Another program may have made the tables meanwhile.
    if (db.pragma_number("user_version") == 0) {
      if (table_count(db) != 0) throw CatalogError("it holds tables of another program", true);
      db.run(kSchema);
      db.run(kPlacesIndex);
      db.run(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    }
    making.commit();
  } else if (version != kSchemaVersion) {
    throw CatalogError("it is of another version (" + std::to_string(version) + ")", true);
  }
  db.run("CREATE TEMP TABLE IF NOT EXISTS batch(library INTEGER PRIMARY KEY)");
  db.run("CREATE TEMP TABLE IF NOT EXISTS places(id INTEGER PRIMARY KEY, position INTEGER NOT NULL)");
  // Reads a page of each table, so that a file damaged there is told now.
  db.run("SELECT count(*) FROM folders; SELECT max(id) FROM libraries; SELECT max(id) FROM records");
  return db;
}

void remove_beside(const std::string& path) {
  for (const char* tail : {"-wal", "-shm"}) remove_file(path + tail);
}

std::optional<std::int64_t> folder_of_library(Database& db, const std::string& path) {
  Statement folders = db.prepare("SELECT id, path FROM folders");
  std::optional<std::int64_t> best;
  std::size_t best_length = 0;
  while (folders.step()) {
    const std::string folder = folders.text(1);
    if (lies_in(path, folder) && folder.size() >= best_length) {
      best = folders.number(0);
      best_length = folder.size();
    }
  }
  return best;
}

}  // namespace

Catalog Catalog::open(const std::string& path, const Notice& notice) {
  if (!make_folder_of(path)) throw CatalogError("Cannot make the folder of the catalog " + path + ".");
  try {
    return {open_checked(path), path};
  } catch (const CatalogError& error) {
    if (!error.damaged()) throw;
    return rebuild(path, error.what(), notice);
  }
}

Catalog Catalog::rebuild(const std::string& path, const std::string& why, const Notice& notice) {
  const std::string aside = path + ".damaged";
  if (!rename_file(path, aside) && file_exists(path) != FileExists::no) {
    throw CatalogError("The catalog " + path + " is damaged (" + why + ") and cannot be set aside.");
  }
  remove_beside(path);
  if (notice) {
    notice("The catalog " + path + " could not be used (" + why + "); it was set aside as " + aside +
           " and is made anew: sbxtool catalog scan fills it again.");
  }
  return {open_checked(path), path};
}

void Catalog::keep_folders(const std::vector<std::string>& folders) {
  // As they are already (every scan but the first): nothing to write.
  {
    std::vector<std::string> kept;
    Statement all = db_.prepare("SELECT path FROM folders");
    while (all.step()) kept.push_back(all.text(0));
    std::vector<std::string> wanted = folders;
    std::sort(kept.begin(), kept.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (kept == wanted) return;
  }
  Transaction change(db_);
  Statement add = db_.prepare("INSERT OR IGNORE INTO folders(path) VALUES (?)");
  for (const std::string& folder : folders) add.bind(1, folder).run();
  std::vector<std::int64_t> gone;
  {
    Statement all = db_.prepare("SELECT id, path FROM folders");
    while (all.step()) {
      if (std::find(folders.begin(), folders.end(), all.text(1)) == folders.end())
        gone.push_back(all.number(0));
    }
  }
  for (const std::int64_t folder : gone) {
    std::vector<std::int64_t> libraries;
    {
      Statement of = db_.prepare("SELECT id FROM libraries WHERE folder = ?");
      of.bind(1, folder);
      while (of.step()) libraries.push_back(of.number(0));
    }
    for (const std::int64_t library : libraries) remove_library(db_, library);
    db_.prepare("DELETE FROM folders WHERE id = ?").bind(1, folder).run();
  }
  change.commit();
}

void Catalog::library_changed(const std::string& given, LibraryReader& reader) {
  const std::string path = absolute_path(given);
  std::optional<std::int64_t> library;
  {
    Statement row = db_.prepare("SELECT id FROM libraries WHERE path = ?");
    row.bind(1, path);
    if (row.step()) library = row.number(0);
  }
  const std::optional<std::int64_t> folder = folder_of_library(db_, path);
  if (!library && !folder) return;
  struct ::stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    if (library && (errno == ENOENT || errno == ENOTDIR || !S_ISREG(info.st_mode))) {
      Transaction change(db_);
      remove_library(db_, *library);
      change.commit();
    }
    return;
  }
  const LibraryFacts facts = reader.read_headers(path);
  if (facts.outcome != ReadOutcome::read && facts.outcome != ReadOutcome::not_library) return;
  Transaction change(db_);
  if (facts.outcome == ReadOutcome::not_library) {
    if (library) remove_library(db_, *library);
    change.commit();
    return;
  }
  if (!library) {
    // A scan running beside this may have found the library meanwhile: its
    // row is the one written.
    Statement add = db_.prepare(
        "INSERT INTO libraries(path, folder, device, inode, size, mtime_ns, found) "
        "SELECT ?, ?, ?, ?, ?, ?, value FROM settings WHERE name = 'generation' "
        "ON CONFLICT(path) DO NOTHING");
    add.bind(1, path).bind(2, *folder);
    add.bind(3, static_cast<std::int64_t>(facts.state.identity.device))
        .bind(4, static_cast<std::int64_t>(facts.state.identity.inode))
        .bind(5, facts.state.length)
        .bind(6, facts.state.modified_ns);
    add.run();
    Statement row = db_.prepare("SELECT id FROM libraries WHERE path = ?");
    row.bind(1, path);
    if (!row.step()) return;
    library = row.number(0);
  }
  const std::pair<std::int64_t, LibraryFacts> read{*library, facts};
  store_headers(db_, {&read, 1});
  // One library: its texts join the index at once.
  db_.cached("UPDATE libraries SET indexed = 1 WHERE id = ?").bind(1, *library).run();
  index_batch(db_);
  change.commit();
}

std::vector<LibraryRow> Catalog::libraries() {
  std::vector<LibraryRow> rows;
  Statement all =
      db_.prepare("SELECT path, records, damaged, offline, analysed FROM libraries ORDER BY path");
  while (all.step()) {
    rows.push_back({all.text(0), all.number(1), all.number(2) != 0, all.number(3) != 0, all.number(4) != 0});
  }
  return rows;
}

namespace {

// The libraries of the batch table leave the text index, or join it again.
void unindex_batch(Database& db) {
  db.cached(
        "INSERT INTO record_text(record_text, rowid, description, key_words, file_name) "
        "SELECT 'delete', position, description, key_words, file_name FROM records "
        "WHERE position IS NOT NULL AND library IN (SELECT id FROM libraries WHERE indexed = 1 AND id IN "
        "(SELECT library FROM "
        "temp.batch))")
      .run();
}

// Gives the records of the batch that have no position yet the positions
// after every other, in description order among themselves, then puts the
// batch's texts into the index in position order: the index writes a
// batch in one go only while the rowids it is given rise.
void index_batch(Database& db) {
  db.cached(
        "INSERT INTO temp.places(id, position) SELECT r.id, "
        "(SELECT coalesce(max(position), 0) FROM records) + row_number() OVER (ORDER BY r.description, "
        "l.path, r.offset) FROM records r JOIN libraries l ON l.id = r.library "
        "WHERE r.library IN (SELECT library FROM temp.batch) AND r.position IS NULL")
      .run();
  if (sqlite3_changes(db.handle()) != 0) {
    db.cached(
          "UPDATE records SET position = (SELECT position FROM temp.places p WHERE p.id = records.id) "
          "WHERE id IN (SELECT id FROM temp.places)")
        .run();
    db.cached("DELETE FROM temp.places").run();
  }
  db.cached(
        "INSERT INTO record_text(rowid, description, key_words, file_name) "
        "SELECT position, description, key_words, file_name FROM records WHERE library IN (SELECT library "
        "FROM temp.batch) ORDER BY position")
      .run();
}

}  // namespace

void begin_batch(Database& db, std::span<const std::int64_t> libraries) {
  db.cached("DELETE FROM temp.batch").run();
  Statement& add = db.cached("INSERT OR IGNORE INTO temp.batch(library) VALUES (?)");
  for (const std::int64_t library : libraries) add.bind(1, library).run();
}

namespace {

void store_one(Database& db, std::int64_t library, const LibraryFacts& facts);

}  // namespace

void remove_library(Database& db, std::int64_t library) {
  begin_batch(db, {&library, 1});
  unindex_batch(db);
  db.cached("DELETE FROM records WHERE library = ?").bind(1, library).run();
  db.cached("DELETE FROM libraries WHERE id = ?").bind(1, library).run();
}

void store_headers(Database& db, std::span<const std::pair<std::int64_t, LibraryFacts>> libraries) {
  std::vector<std::int64_t> ids;
  ids.reserve(libraries.size());
  for (const auto& [library, facts] : libraries) ids.push_back(library);
  begin_batch(db, ids);
  // The records of the batch that are in the text index leave it first, in
  // one statement: the index joins the transaction only when it must, and
  // once it has, every later statement of the transaction asks it to write
  // what it holds.
  Statement& any = db.cached(
      "SELECT EXISTS (SELECT 1 FROM libraries WHERE id IN (SELECT library FROM temp.batch) AND indexed = 1)");
  const bool indexed = any.step() && any.number(0) != 0;
  any.reset();
  if (indexed) unindex_batch(db);
  for (const auto& [library, facts] : libraries) store_one(db, library, facts);
}

void place_texts(Database& db) {
  std::int64_t ordered = 0;
  {
    Statement& setting = db.cached("SELECT value FROM settings WHERE name = 'ordered'");
    if (setting.step()) ordered = setting.number(0);
    setting.reset();
  }
  std::int64_t after = 0;
  std::int64_t unplaced = 0;
  {
    Statement& counts = db.cached(
        "SELECT (SELECT coalesce(max(position), 0) FROM records) - ?, (SELECT count(*) FROM records r JOIN "
        "libraries l ON l.id = r.library WHERE l.indexed = 0 AND r.position IS NULL)");
    counts.bind(1, ordered);
    if (counts.step()) {
      after = counts.number(0);
      unplaced = counts.number(1);
    }
    counts.reset();
  }
  if (unplaced == 0) return;
  if (after + unplaced <= ordered) {
    // Few beside those in order: they follow them, in order among
    // themselves (the index step gives them their places).
    return;
  }
  // Every record takes its place in one order again, and every library
  // joins the index anew.
  db.cached("INSERT INTO record_text(record_text) VALUES('delete-all')").run();
  db.cached("UPDATE libraries SET indexed = 0 WHERE indexed = 1").run();
  // The index of the places is made again after them, in one sort: kept
  // while every place changes, it would be written out of order.
  db.run("DROP INDEX records_position");
  db.cached("UPDATE records SET position = NULL WHERE position IS NOT NULL").run();
  db.cached(
        "INSERT INTO temp.places(id, position) SELECT r.id, row_number() OVER (ORDER BY r.description, "
        "l.path, r.offset) FROM records r JOIN libraries l ON l.id = r.library")
      .run();
  db.cached(
        "UPDATE records SET position = (SELECT position FROM temp.places p WHERE p.id = records.id) "
        "WHERE id IN (SELECT id FROM temp.places)")
      .run();
  db.cached("DELETE FROM temp.places").run();
  db.run(kPlacesIndex);
  db.cached(
        "UPDATE settings SET value = (SELECT coalesce(max(position), 0) FROM records) WHERE name = "
        "'ordered'")
      .run();
}

void leave_order(Database& db, std::int64_t library) {
  begin_batch(db, {&library, 1});
  unindex_batch(db);
  db.cached("UPDATE records SET position = NULL WHERE library = ?").bind(1, library).run();
  db.cached("UPDATE libraries SET indexed = 0 WHERE id = ?").bind(1, library).run();
}

bool index_texts(Database& db, std::size_t libraries) {
  db.cached("DELETE FROM temp.batch").run();
  Statement& pick = db.cached(
      "INSERT INTO temp.batch(library) SELECT id FROM libraries WHERE indexed = 0 ORDER BY id LIMIT ?");
  pick.bind(1, static_cast<std::int64_t>(libraries)).run();
  if (sqlite3_changes(db.handle()) == 0) return false;
  index_batch(db);
  db.cached("UPDATE libraries SET indexed = 1 WHERE id IN (SELECT library FROM temp.batch)").run();
  return true;
}

namespace {

// The rows of a library's records written by one statement, where none of
// them is known before: as many as fit of 50, then of 10, then one by one.
struct InsertRows {
  std::size_t count;
  std::string sql;
};

std::string insert_rows(std::size_t rows) {
  std::string sql =
      "INSERT INTO records(library, offset, packed_size, wave, description, key_words, file_name) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

const std::array<InsertRows, 3> kInserts = {InsertRows{50, insert_rows(50)}, InsertRows{10, insert_rows(10)},
                                            InsertRows{1, insert_rows(1)}};

// Binds a record's seven values from at on; they stay as they are until
// the row is written.
void bind_new_record(Statement& statement, int& at, std::int64_t library, const RecordFacts& record) {
  statement.bind(at, library)
      .bind(at + 1, std::int64_t{record.offset})
      .bind(at + 2, std::int64_t{record.packed_size})
      .bind_in_place(at + 3, std::span<const std::uint8_t>(record.wave))
      .bind_in_place(at + 4, record.description)
      .bind_in_place(at + 5, record.key_words)
      .bind_in_place(at + 6, record.file_name);
  at += 7;
}

void store_one(Database& db, std::int64_t library, const LibraryFacts& facts) {
  // What the rows said of the file before: a record whose place, size and
  // wave header are as they were, in the same file that has not become
  // shorter, has the same bytes (appends and edits of the texts move none;
  // only a pack moves records, and it shortens the file), so it keeps its
  // fingerprint, its true format and its loudness.
  struct Known {
    std::int32_t offset;
    std::int32_t packed_size;
    std::vector<std::uint8_t> wave;
    std::vector<std::uint8_t> fingerprint;
    std::optional<TrueFormat> format;
    std::optional<RecordLoudness> loudness;
  };
  std::vector<Known> known;
  {
    Statement& before = db.cached("SELECT device, inode, size, headers_read FROM libraries WHERE id = ?");
    before.bind(1, library);
    const bool same_file = before.step() && before.number(3) != 0 &&
                           before.number(0) == static_cast<std::int64_t>(facts.state.identity.device) &&
                           before.number(1) == static_cast<std::int64_t>(facts.state.identity.inode) &&
                           before.number(2) <= facts.state.length;
    before.reset();
    if (same_file) {
      Statement& records = db.cached(
          "SELECT offset, packed_size, wave, fingerprint, channels, bits, rate, seconds, loudness, lufs, "
          "true_peak FROM records WHERE library = ? AND fingerprint IS NOT NULL");
      records.bind(1, library);
      while (records.step()) {
        std::optional<TrueFormat> format;
        if (!records.is_null(4)) {
          format = TrueFormat{records.number(4), records.number(5), records.number(6), records.real(7)};
        }
        known.push_back({static_cast<std::int32_t>(records.number(0)),
                         static_cast<std::int32_t>(records.number(1)), records.blob(2), records.blob(3),
                         format, loudness_of_row(records, 8)});
      }
    }
  }
  db.cached("DELETE FROM records WHERE library = ?").bind(1, library).run();
  bool all_known = true;
  // Nothing known (a library new to the catalog, or one whose records all
  // moved): the rows many to a statement, only what the headers give.
  std::size_t first = 0;
  if (known.empty()) {
    const std::vector<RecordFacts>& records = facts.records;
    all_known = records.empty();
    for (const InsertRows& rows : kInserts) {
      Statement& insert = db.cached(rows.sql.c_str());
      for (; first + rows.count <= records.size(); first += rows.count) {
        int at = 1;
        for (std::size_t i = first; i < first + rows.count; ++i)
          bind_new_record(insert, at, library, records[i]);
        insert.run();
      }
    }
  }
  Statement& add = db.cached(
      "INSERT INTO records(library, offset, packed_size, wave, description, key_words, file_name, "
      "fingerprint, channels, bits, rate, seconds) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  std::vector<std::pair<std::int32_t, RecordLoudness>> kept_loudness;
  for (std::size_t r = first; r < facts.records.size(); ++r) {
    const RecordFacts& record = facts.records[r];
    // Every value stays as it is until the row is written.
    add.bind(1, library)
        .bind(2, std::int64_t{record.offset})
        .bind(3, std::int64_t{record.packed_size})
        .bind_in_place(4, std::span<const std::uint8_t>(record.wave))
        .bind_in_place(5, record.description)
        .bind_in_place(6, record.key_words)
        .bind_in_place(7, record.file_name);
    const Known* same = nullptr;
    for (const Known& k : known) {
      if (k.offset == record.offset && k.packed_size == record.packed_size &&
          std::equal(k.wave.begin(), k.wave.end(), record.wave.begin(), record.wave.end())) {
        same = &k;
      }
    }
    if (same) {
      add.bind_in_place(8, std::span<const std::uint8_t>(same->fingerprint));
    } else {
      add.bind_null(8);
      all_known = false;
    }
    if (same && same->format) {
      add.bind(9, same->format->channels)
          .bind(10, same->format->bits)
          .bind(11, same->format->rate)
          .bind(12, std::optional<double>(same->format->seconds));
    } else {
      for (int column = 9; column <= 12; ++column) add.bind_null(column);
      all_known = false;
    }
    add.run();
    if (same && same->loudness) {
      kept_loudness.emplace_back(record.offset, *same->loudness);
    } else {
      all_known = false;
    }
  }
  keep_loudness(db, library, kept_loudness);
  Statement& update = db.cached(
      "UPDATE libraries SET device = ?, inode = ?, size = ?, mtime_ns = ?, records = ?, damaged = ?, "
      "offline = 0, headers_read = 1, analysed = ?, headers_hash = ?, indexed = 0 WHERE id = ?");
  update.bind(1, static_cast<std::int64_t>(facts.state.identity.device))
      .bind(2, static_cast<std::int64_t>(facts.state.identity.inode))
      .bind(3, facts.state.length)
      .bind(4, facts.state.modified_ns)
      .bind(5, static_cast<std::int64_t>(facts.records.size()))
      .bind(6, std::int64_t{facts.damaged ? 1 : 0})
      .bind(7, std::int64_t{all_known ? 1 : 0})
      .bind(8, std::span<const std::uint8_t>(facts.headers_hash))
      .bind(9, library);
  update.run();
}

}  // namespace

void note_library_changed(const std::string& path) {
  try {
    if (load_folders(folders_file()).empty()) return;
    Catalog catalog = Catalog::open(catalog_file());
    LibraryReader reader;
    catalog.library_changed(path, reader);
  } catch (const std::exception&) {
    // The next scan finds the change.
  }
}

}  // namespace sbx::catalog
