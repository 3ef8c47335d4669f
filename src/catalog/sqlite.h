// A narrow layer over SQLite's C API: one connection, prepared statements
// with typed binds and columns, and failures as CatalogError.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace sbx::catalog {

// A failure of the catalog database. damaged: the file is no database, or
// one whose pages do not hold together; the catalog is then set aside and
// rebuilt.
class CatalogError : public std::runtime_error {
 public:
  CatalogError(const std::string& what, bool damaged = false) : std::runtime_error(what), damaged_(damaged) {}
  [[nodiscard]] bool damaged() const { return damaged_; }

 private:
  bool damaged_;
};

class Statement;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when absent) the database at path.
  static Database open(const std::string& path);

  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  [[nodiscard]] sqlite3* handle() const { return db_; }
  // Runs statements that return nothing.
  void run(const char* sql);
  [[nodiscard]] Statement prepare(std::string_view sql);
  // A statement prepared once for the connection's life and reset for each
  // use: the statements a scan runs for every library. Not for two uses at
  // once.
  Statement& cached(const char* sql);
  [[nodiscard]] std::int64_t last_row() const;
  [[nodiscard]] std::int64_t pragma_number(const char* name);
  void close();

  // Throws for a result that is not rc_ok, naming what was done.
  void check(int rc, const char* what) const;

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds from 1; each returns the statement for chaining.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  // The same without a copy: the bytes must stay as they are until the
  // statement is stepped for the last time before its reset.
  Statement& bind_in_place(int index, std::string_view text);
  Statement& bind_in_place(int index, std::span<const std::uint8_t> blob);
  Statement& bind_null(int index);
  Statement& bind(int index, std::optional<double> value);
  // The next row: true when there is one; false when the statement is done.
  bool step();
  // Runs a statement that returns no rows, then resets it for another use.
  void run();
  void reset();

  [[nodiscard]] std::int64_t number(int column) const;
  [[nodiscard]] bool is_null(int column) const;
  [[nodiscard]] double real(int column) const;
  [[nodiscard]] std::string text(int column) const;
  [[nodiscard]] std::vector<std::uint8_t> blob(int column) const;

 private:
  void check(int rc, const char* what) const;

  sqlite3* db_;
  sqlite3_stmt* statement_;
};

// A write transaction, taken at once (BEGIN IMMEDIATE: waits for other
// writers up to the busy timeout), rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace sbx::catalog
