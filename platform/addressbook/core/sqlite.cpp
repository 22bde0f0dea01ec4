/*
 * Makes SQLite's C calls throw SqlError and ties connections, statements and transactions to
 * object lifetimes. Most failures pass through raise, which reports a full disk as SQLITE_FULL
 * whichever code SQLite gave, so callers test one code. A Stmt keeps the raw connection handle for
 * its error messages, so that connection must stay open while the statement is used.
 */
#include "sqlite.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace ab::sql {

namespace {

// A full disk shows as SQLITE_FULL for writes to the database and its log,
// but as an I/O error where SQLite grows the shared-memory file or syncs;
// the system error (or a file system with no free block) tells.
bool diskFull(sqlite3* db, int rc) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE, 778, gives 10,
  // SQLITE_IOERR.
  if ((rc & 0xff) == SQLITE_FULL) return true;
  if ((rc & 0xff) != SQLITE_IOERR || !db) return false;
  int e = sqlite3_system_errno(db);
  if (e == ENOSPC || e == EDQUOT) return true;
  const char* file = sqlite3_db_filename(db, "main");
  // In-memory and temporary databases have no file name, hence no folder to ask about.
  if (!file || !*file) return false;
  std::string folder(file);
  size_t slash = folder.rfind('/');
  // "/a.db" gives "/", "/x/a.db" gives "/x" and a bare "a.db" gives ".".
  folder = slash == std::string::npos ? "." : folder.substr(0, slash ? slash : 1);
  struct statvfs fs {};
  return statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail == 0;
}

[[noreturn]] void raise(sqlite3* db, int rc, std::string msg) {
  if (diskFull(db, rc)) throw SqlError(SQLITE_FULL, "disk full (" + msg + ")");
  throw SqlError(rc, msg);
}

[[noreturn]] void fail(sqlite3* db, int rc) {
  raise(db, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

Db::Db(const std::string& path, int flags) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // SQLite usually hands out a handle even when opening fails. It is closed here because the
    // destructor does not run for a constructor that throws.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqlError(rc, msg);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Db::~Db() {
  // With statements still unfinalized, close_v2 puts off the real close until the last of them is
  // gone.
  if (db_) sqlite3_close_v2(db_);
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

void Db::exec(const char* sql) {
  char* err = nullptr;
  // Runs every statement in the text and stops at the first error; outside a transaction, the
  // earlier ones keep their effect.
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    raise(db_, rc, msg);
  }
}

int64_t Db::queryInt(const char* sql) {
  Stmt st(*this, sql);
  return st.step() ? st.colInt(0) : 0;
}

Stmt::Stmt(const Db& db, const char* sql) : db_(db.get()) {
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc);
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    st_ = o.st_;
    db_ = o.db_;
    o.st_ = nullptr;
  }
  return *this;
}

// Binding is refused on a statement that was stepped and not reset, so reset() comes before new
// values.
Stmt& Stmt::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(st_, i, v);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Stmt& Stmt::bind(int i, double v) {
  int rc = sqlite3_bind_double(st_, i, v);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view text) {
  int rc = sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Stmt& Stmt::bindBlob(int i, const void* data, size_t size) {
  // A zero-length blob, not NULL, for empty data.
  static const char kEmpty = 0;
  int rc = sqlite3_bind_blob64(st_, i, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Stmt& Stmt::bindTextNoCopy(int i, std::string_view text) {
  int rc = sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Stmt& Stmt::bindBlobNoCopy(int i, const void* data, size_t size) {
  static const char kEmpty = 0;
  int rc = sqlite3_bind_blob64(st_, i, size ? data : &kEmpty, size, SQLITE_STATIC);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  int rc = sqlite3_bind_null(st_, i);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Copied before the reset, which is itself a call on the connection. The reset leaves the
  // statement ready for new bindings after the throw.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(st_);
  raise(db_, rc, msg);
}

void Stmt::reset() {
  // The result is ignored: it only repeats the error of the last step, which step() has thrown
  // already.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

std::string_view Stmt::colText(int i) const {
  // The text is fetched before its size, since the fetch may convert the value and change its byte
  // count. The view lasts until the next step or reset.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(st_, i))};
}

std::string_view Stmt::colBlob(int i) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
  // NULL and a zero-length blob both come back as an empty view; colIsNull tells them apart.
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(st_, i))};
}

Transaction::Transaction(Db& db, const char* begin) : db_(db) {
  // If this throws, no transaction was opened and the destructor does not run.
  db_.exec(begin);
  open_ = true;
}

Transaction::~Transaction() {
  // Calls SQLite directly because Db::exec throws, which a destructor must not do. An error is
  // ignored: SQLite may have rolled back by itself.
  if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back.
  open_ = false;
}

}  // namespace ab::sql
