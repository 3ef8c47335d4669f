/*
 * Wraps SQLite connections, prepared statements and transactions in objects that release their
 * handles when they go. SQL enters through a Database, which compiles it into a Statement; values
 * are bound to it, rows are stepped through and columns read from the current row. Failing result
 * codes that pass through fail_on become a CatalogError, which also says whether the file itself
 * is damaged. Statements must be bound before stepping, and a Transaction undoes its changes
 * unless commit succeeded.
 */
#include "catalog/sqlite.h"

#include <sqlite3.h>

#include <utility>

namespace sbx::catalog {

void fail_on(sqlite3* db, int rc, const char* what);

namespace {

// Extended codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff
// gives 11, SQLITE_CORRUPT.
bool is_damage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// How long a write waits for another program's writes to the catalog.
constexpr int kBusyTimeoutMs = 60'000;

}  // namespace

Database::~Database() { close(); }

// The cached statements hold the raw connection handle, not this object's address, so they stay
// valid after the move.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database Database::open(const std::string& path) {
  Database db;
  const int rc = sqlite3_open_v2(path.c_str(), &db.db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails; the message is read from it, and
  // db's destructor then closes it.
  if (rc != SQLITE_OK) {
    const std::string message = db.db_ ? sqlite3_errmsg(db.db_) : sqlite3_errstr(rc);
    throw CatalogError("Cannot open the catalog " + path + ": " + message + ".", is_damage(rc));
  }
  sqlite3_extended_result_codes(db.db_, 1);
  sqlite3_busy_timeout(db.db_, kBusyTimeoutMs);
  return db;
}

void Database::close() {
  // Finalizes the cached statements while their connection is still there. Statements held
  // elsewhere may outlive this: sqlite3_close_v2 puts off the real close until they are finalized.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void fail_on(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw CatalogError(std::string("The catalog failed to ") + what + ": " + message + ".", is_damage(rc));
}

void Database::check(int rc, const char* what) const { fail_on(db_, rc, what); }

void Statement::check(int rc, const char* what) const { fail_on(db_, rc, what); }

void Database::run(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), "change"); }

Statement Database::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr), "read");
  return {db_, statement};
}

// Compiles each text once. A second call with the same text rewinds and unbinds the same
// statement, so it must not be made while the first use is still reading rows.
Statement& Database::cached(const char* sql) {
  auto at = cache_.find(std::string_view(sql));
  if (at == cache_.end()) at = cache_.emplace(sql, std::make_unique<Statement>(prepare(sql))).first;
  at->second->reset();
  return *at->second;
}

std::int64_t Database::last_row() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::pragma_number(const char* name) {
  Statement statement = prepare(std::string("PRAGMA ") + name);
  return statement.step() ? statement.number(0) : 0;
}

Statement::~Statement() {
  if (statement_) sqlite3_finalize(statement_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(statement_, index, value), "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
        "bind");
  return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
  check(sqlite3_bind_blob(statement_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT),
        "bind");
  return *this;
}

// SQLite keeps only the pointer here, where bind copies: the bytes must stay alive and unchanged
// until the statement is reset through reset(), bound anew or destroyed.
Statement& Statement::bind_in_place(int index, std::string_view text) {
  check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC),
        "bind");
  return *this;
}

Statement& Statement::bind_in_place(int index, std::span<const std::uint8_t> blob) {
  check(sqlite3_bind_blob(statement_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC),
        "bind");
  return *this;
}

Statement& Statement::bind_null(int index) {
  check(sqlite3_bind_null(statement_, index), "bind");
  return *this;
}

Statement& Statement::bind(int index, std::optional<double> value) {
  if (!value) return bind_null(index);
  check(sqlite3_bind_double(statement_, index, *value), "bind");
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Ends the failed execution so the statement can run again; its bindings stay.
  sqlite3_reset(statement_);
  check(rc, "read or write");
  return false;
}

// Discards any rows, then clears the bindings, so values must be bound again before the next run.
void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::int64_t Statement::number(int column) const { return sqlite3_column_int64(statement_, column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

double Statement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::string Statement::text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // The size is asked for after the text, since fetching the text may convert the value and change
  // its length. NULL reads as an empty string.
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) : "";
}

std::vector<std::uint8_t> Statement::blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>{};
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// at the first change.
Transaction::Transaction(Database& db) : db_(db) { db_.run("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// When COMMIT throws, open_ stays true and the destructor rolls back.
void Transaction::commit() {
  db_.run("COMMIT");
  open_ = false;
}

}  // namespace sbx::catalog
