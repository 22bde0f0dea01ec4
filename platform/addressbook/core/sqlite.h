// Thin RAII layer over SQLite: one owner per connection and per prepared
// statement. Every value reaches SQL through a bound parameter; statement
// text is always a literal of this library. Errors are thrown as SqlError and
// turned into a Status at the store's public boundary.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ab::sql {

class SqlError : public std::runtime_error {
 public:
  SqlError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Db {
 public:
  Db() = default;
  // Opens `path` with sqlite3_open_v2 `flags`; throws SqlError on failure.
  Db(const std::string& path, int flags);
  ~Db();
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // Runs statement text that takes no parameters (pragmas, DDL, BEGIN/COMMIT).
  void exec(const char* sql);
  // The integer a one-row, one-column query answers (0 when no row).
  int64_t queryInt(const char* sql);
  int64_t lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

 private:
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(const Db& db, const char* sql);
  ~Stmt();
  Stmt(Stmt&& o) noexcept : st_(o.st_), db_(o.db_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  explicit operator bool() const { return st_ != nullptr; }

  // Parameters are numbered from 1; text and blobs are copied.
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, int64_t{v}); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view text);
  Stmt& bindBlob(int i, const void* data, size_t size);
  // Without a copy: the bytes must stay unchanged until the statement is
  // reset.
  Stmt& bindTextNoCopy(int i, std::string_view text);
  Stmt& bindBlobNoCopy(int i, const void* data, size_t size);
  Stmt& bindNull(int i);

  // Advances; true while a row is available. Throws on error.
  bool step();
  // Steps a statement that answers no rows.
  void run() {
    step();
    reset();
  }
  void reset();  // also clears the bindings

  int64_t colInt(int i) const { return sqlite3_column_int64(st_, i); }
  double colDouble(int i) const { return sqlite3_column_double(st_, i); }
  bool colIsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  std::string_view colText(int i) const;
  std::string_view colBlob(int i) const;

 private:
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when destroyed uncommitted.
class Transaction {
 public:
  explicit Transaction(Db& db, const char* begin = "BEGIN IMMEDIATE");
  ~Transaction();
  void commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  Db& db_;
  bool open_ = false;
};

}  // namespace ab::sql
