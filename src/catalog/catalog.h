// The catalog: every live record of every library in the watched folders,
// kept in an SQLite database in the user's cache folder so that a search
// over the whole collection needs no library opened. It is only a cache: a
// file that is damaged or of another version is set aside and made anew,
// and the next scan fills it again from the watched folders.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/library_reader.h"
#include "catalog/sqlite.h"

namespace sbx::catalog {

// The layout of the tables below; a catalog of any other is set aside.
// Version 2: the analysis fills the true format (version 1 left it empty in
// libraries it called analysed). Version 4: the records' loudness, with a
// column that tells one not yet worked out from one that cannot be measured
// (version 3 had none). Version 5: the text index is filled after the header
// pass (indexed; version 4 filled it in the header pass). Version 6: the
// index holds each record under its place in description order (position;
// version 5 under its id).
inline constexpr int kSchemaVersion = 6;

// A line for the person, such as that a damaged catalog was set aside.
using Notice = std::function<void(std::string_view line)>;

struct LibraryRow {
  std::string path;
  std::int64_t records = 0;
  bool damaged = false;
  bool offline = false;   // its watched folder is missing or on another device
  bool analysed = false;  // every record's bytes have been looked at
};

class Catalog {
 public:
  // Opens the catalog at path, making it (and its folder) when absent.
  static Catalog open(const std::string& path, const Notice& notice = {});
  // Sets the file at path aside (beside it, as path + ".damaged") and makes
  // a new one, saying so.
  static Catalog rebuild(const std::string& path, const std::string& why, const Notice& notice);

  [[nodiscard]] Database& db() { return db_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Keeps the catalog's folders those watched: the libraries of a folder no
  // longer watched go with it.
  void keep_folders(const std::vector<std::string>& folders);
  // Reads the headers of the library at path again at once (after this
  // program changed it), when it lies in a watched folder or is catalogued
  // already; a library that is gone loses its rows.
  void library_changed(const std::string& path, LibraryReader& reader);
  [[nodiscard]] std::vector<LibraryRow> libraries();

 private:
  Catalog(Database db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  Database db_;
  std::string path_;
};

// The rows of libraries as read now: their records replaced, the
// fingerprints of records whose bytes cannot have changed kept.
void store_headers(Database& db, std::span<const std::pair<std::int64_t, LibraryFacts>> libraries);
// The texts of up to libraries libraries not yet in the text index join
// it; false when every library's are in it already. Call inside a
// transaction.
bool index_texts(Database& db, std::size_t libraries);
// Before the index step: when the records still to be placed would be more
// than those already in one description order, every record takes its
// place in that order again (and every library joins the index anew), so
// that most of the index follows one order; else the index step places
// them after the others. Call inside a transaction.
void place_texts(Database& db);
// A library whose path changed: its records leave the index and their
// places, to join them again after the others.
void leave_order(Database& db, std::int64_t library);
// Removes a library and its records.
void remove_library(Database& db, std::int64_t library);

// What every program calls after it changed the library at path: its rows
// in the user's catalog are read again at once, when folders are watched.
// A failure is left for the next scan to put right; it never fails the
// change.
void note_library_changed(const std::string& path);

}  // namespace sbx::catalog
