#include "storage.h"

#include "codec.h"
#include "search_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

namespace ab::detail {

namespace {

// Version 0 -> 1: the first layout.
void migrateTo1(sql::Db& db) {
  db.exec(R"sql(
    CREATE TABLE records(
      id INTEGER PRIMARY KEY AUTOINCREMENT,
      uid TEXT NOT NULL UNIQUE,
      kind INTEGER NOT NULL CHECK (kind IN (0, 1)),
      created REAL NOT NULL,
      modified REAL NOT NULL);
    CREATE TABLE contents(
      id INTEGER PRIMARY KEY REFERENCES records(id) ON DELETE CASCADE,
      props BLOB NOT NULL,
      extras BLOB);
    CREATE TABLE images(
      id INTEGER PRIMARY KEY REFERENCES records(id) ON DELETE CASCADE,
      data BLOB NOT NULL);
    CREATE TABLE members(
      group_id INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,
      position INTEGER NOT NULL,
      member_id INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,
      PRIMARY KEY (group_id, position)) WITHOUT ROWID;
    CREATE INDEX members_by_member ON members(member_id);
    CREATE TABLE distribution(
      group_id INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,
      property TEXT NOT NULL,
      person_id INTEGER NOT NULL REFERENCES records(id) ON DELETE CASCADE,
      identifier TEXT NOT NULL,
      PRIMARY KEY (group_id, property, person_id)) WITHOUT ROWID;
    CREATE INDEX distribution_by_person ON distribution(person_id);
    CREATE TABLE custom_properties(
      kind INTEGER NOT NULL,
      name TEXT NOT NULL,
      type INTEGER NOT NULL,
      position INTEGER NOT NULL,
      PRIMARY KEY (kind, name)) WITHOUT ROWID;
    CREATE TABLE settings(
      key TEXT PRIMARY KEY,
      value) WITHOUT ROWID;
    CREATE TABLE changes(
      seq INTEGER PRIMARY KEY AUTOINCREMENT,
      writer TEXT NOT NULL,
      inserted TEXT NOT NULL,
      updated TEXT NOT NULL,
      deleted TEXT NOT NULL,
      settings INTEGER NOT NULL DEFAULT 0);
  )sql");
}

// Version 1 -> 2: sync state of the accounts (platform/addressbook/accounts).
// One row per synced record (its source, href, ETag, card UID, the card as
// last synced, which is the merge base, and the modification date the
// store had then) and per source (sync token, last sync, last error).
// sync_records rows outlive their records: a row without its record is a
// deletion still to be sent.
void migrateTo2(sql::Db& db) {
  db.exec(R"sql(
    CREATE TABLE sync_sources(
      name TEXT PRIMARY KEY,
      token TEXT,
      last_sync REAL,
      last_error TEXT,
      collection TEXT,
      configured_url TEXT,
      adopt_rowid INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
    CREATE TABLE sync_records(
      record TEXT PRIMARY KEY,
      source TEXT NOT NULL,
      href TEXT,
      etag TEXT,
      card_uid TEXT NOT NULL,
      base BLOB,
      synced_modified REAL,
      dirty INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
    CREATE UNIQUE INDEX sync_records_by_href ON sync_records(source, href);
    CREATE INDEX sync_records_by_card ON sync_records(source, card_uid);
    CREATE TABLE sync_log(
      seq INTEGER PRIMARY KEY AUTOINCREMENT,
      time REAL NOT NULL,
      source TEXT NOT NULL,
      record TEXT,
      message TEXT NOT NULL);
  )sql");
}

// Version 2 -> 3: the searchable text kept in the file (search_text.h),
// made from the records already stored.
void migrateTo3(sql::Db& db) {
  createSearchTables(db);
  rebuildSearchText(db);
}

// Version 3 -> 4: the listed properties of every person (codec.h), made
// from the records already stored.
void migrateTo4(sql::Db& db) {
  createListedTable(db);
  rebuildListed(db);
}

// Version 4 -> 5: the id list and the listed blobs kept in parts
// (createIdParts), made from the records already stored.
void migrateTo5(sql::Db& db) {
  createIdParts(db);
  createListedParts(db);
  rewriteIdParts(db, true);
  rewriteListedParts(db, true);
}

// Version 5 -> 6: sync_records as a rowid table. Its rows hold the merge
// base (a card's text, often near a kilobyte): kept WITHOUT ROWID, a row
// that size spills into an overflow page of its own and every interior
// page repeats whole rows as keys, so the table took twice its data. The
// index by card UID goes (nothing looks rows up by it).
void migrateTo6(sql::Db& db) {
  db.exec(R"sql(
    CREATE TABLE sync_records_6(
      record TEXT NOT NULL UNIQUE,
      source TEXT NOT NULL,
      href TEXT,
      etag TEXT,
      card_uid TEXT NOT NULL,
      base BLOB,
      synced_modified REAL,
      dirty INTEGER NOT NULL DEFAULT 0);
    INSERT INTO sync_records_6(record, source, href, etag, card_uid, base, synced_modified, dirty)
      SELECT record, source, href, etag, card_uid, base, synced_modified, dirty FROM sync_records ORDER BY record;
    DROP TABLE sync_records;
    ALTER TABLE sync_records_6 RENAME TO sync_records;
    CREATE UNIQUE INDEX sync_records_by_href ON sync_records(source, href);
  )sql");
}

// The page cache of every connection: 16 MiB.
constexpr const char* kCacheSize = "PRAGMA cache_size = -16384";

// migrations[v] takes the layout from version v to v + 1.
using Migration = void (*)(sql::Db&);
const Migration kMigrations[kSchemaVersion] = {migrateTo1, migrateTo2, migrateTo3,
                                                migrateTo4, migrateTo5, migrateTo6};

enum StmtId {
  kListRecords,
  kLastSeq,
  kLoadRecord,
  kLoadMembers,
  kLoadDistribution,
  kLookup,
  kLoadImage,
  kCustomProps,
  kGetSetting,
  kInsertRecord,
  kUpdateRecord,
  kWriteContent,
  kWriteImage,
  kDeleteImage,
  kDeleteMembers,
  kInsertMember,
  kDeleteDistribution,
  kInsertDistribution,
  kDeleteRecord,
  kSetSetting,
  kDeleteSetting,
  kAddCustom,
  kRemoveCustom,
  kInsertChange,
  kPruneChanges,
  kChangesAfter,
  kOldestChange,
  kScanContents,
  kScanRecords,
  kReadContents,
  kReadContentsById,
  kReadDates,
  kLoadRecordById,
  kStoredContent,
  kWritePending,
  kReadPending,
  kReadColumn,
  kPendingCount,
  kMaxRecordId,
  kDataVersion,
  kColumnSize,
  kPendingText,
  kWriteListed,
  kDeleteListed,
  kReadListed,
  kReadListedById,
  kReadIdParts,
  kReadIdPending,
  kListRecordsFrom,
  kIdPendingCount,
  kReadListedPart,
  kReadListedPending,
  kListedPendingCount,
  kStmtCount
};

const char* const kSql[kStmtCount] = {
    "SELECT id, uid, kind FROM records ORDER BY id",
    "SELECT COALESCE(MAX(seq), 0) FROM changes",
    "SELECT r.id, r.kind, r.created, r.modified, c.props, c.extras FROM records r "
    "LEFT JOIN contents c ON c.id = r.id WHERE r.uid = ?1",
    "SELECT r.uid FROM members m JOIN records r ON r.id = m.member_id WHERE m.group_id = ?1 "
    "ORDER BY m.position",
    "SELECT d.property, r.uid, d.identifier FROM distribution d JOIN records r ON r.id = d.person_id "
    "WHERE d.group_id = ?1",
    "SELECT id, kind FROM records WHERE uid = ?1",
    "SELECT data FROM images WHERE id = ?1",
    "SELECT kind, name, type FROM custom_properties ORDER BY position",
    "SELECT value FROM settings WHERE key = ?1",
    "INSERT INTO records(uid, kind, created, modified) VALUES (?1, ?2, ?3, ?4)",
    "UPDATE records SET modified = ?2 WHERE id = ?1",
    "INSERT OR REPLACE INTO contents(id, props, extras) VALUES (?1, ?2, ?3)",
    "INSERT OR REPLACE INTO images(id, data) VALUES (?1, ?2)",
    "DELETE FROM images WHERE id = ?1",
    "DELETE FROM members WHERE group_id = ?1",
    "INSERT INTO members(group_id, position, member_id) VALUES (?1, ?2, ?3)",
    "DELETE FROM distribution WHERE group_id = ?1",
    "INSERT INTO distribution(group_id, property, person_id, identifier) VALUES (?1, ?2, ?3, ?4)",
    "DELETE FROM records WHERE id = ?1",
    "INSERT OR REPLACE INTO settings(key, value) VALUES (?1, ?2)",
    "DELETE FROM settings WHERE key = ?1",
    "INSERT OR REPLACE INTO custom_properties(kind, name, type, position) VALUES (?1, ?2, ?3, "
    "(SELECT COALESCE(MAX(position), 0) + 1 FROM custom_properties))",
    "DELETE FROM custom_properties WHERE kind = ?1 AND name = ?2",
    "INSERT INTO changes(writer, inserted, updated, deleted, settings) VALUES (?1, ?2, ?3, ?4, ?5)",
    "DELETE FROM changes WHERE seq <= ?1",
    "SELECT seq, writer, inserted, updated, deleted, settings FROM changes WHERE seq > ?1 ORDER BY seq",
    "SELECT COALESCE(MIN(seq), 0) FROM changes",
    "SELECT id, props FROM contents ORDER BY id",
    "SELECT r.id, r.uid, r.created, r.modified, c.props FROM records r "
    "LEFT JOIN contents c ON c.id = r.id WHERE r.kind = ?1 ORDER BY r.id",
    "SELECT id, props, extras FROM contents WHERE id BETWEEN ?1 AND ?2 ORDER BY id",
    "SELECT id, props, extras FROM contents WHERE id IN ("
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
    "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32"
    ") ORDER BY id",
    "SELECT id, created, modified FROM records WHERE id BETWEEN ?1 AND ?2 ORDER BY id",
    "SELECT r.id, r.kind, r.created, r.modified, c.props, c.extras FROM records r "
    "LEFT JOIN contents c ON c.id = r.id WHERE r.id = ?1",
    "SELECT props, extras FROM contents WHERE id = ?1",
    "INSERT OR REPLACE INTO search_pending(id, text) VALUES (?1, ?2)",
    "SELECT id, text FROM search_pending ORDER BY id",
    "SELECT data FROM search_columns WHERE property = ?1 AND multi = ?2 ORDER BY part",
    "SELECT count(*) FROM search_pending",
    "SELECT COALESCE(MAX(id), 0) FROM records",
    "PRAGMA data_version",
    "SELECT COALESCE(SUM(records), 0), COALESCE(SUM(entries), 0), COALESCE(SUM(text_bytes), 0) "
    "FROM search_columns WHERE property = ?1 AND multi = ?2",
    "SELECT text FROM search_pending WHERE id = ?1",
    "INSERT OR REPLACE INTO listed(id, props) VALUES (?1, ?2)",
    "DELETE FROM listed WHERE id = ?1",
    "SELECT id, props FROM listed WHERE id BETWEEN ?1 AND ?2 ORDER BY id",
    "SELECT id, props FROM listed WHERE id IN ("
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
    "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32"
    ") ORDER BY id",
    "SELECT part, data FROM id_parts ORDER BY part",
    "SELECT p.id, r.uid, r.kind FROM id_pending p LEFT JOIN records r ON r.id = p.id ORDER BY p.id",
    "SELECT id, uid, kind FROM records WHERE id >= ?1 ORDER BY id",
    "SELECT count(*) FROM id_pending",
    "SELECT data FROM listed_parts WHERE part = ?1",
    "SELECT p.id, l.props FROM listed_pending p LEFT JOIN listed l ON l.id = p.id "
    "WHERE p.id BETWEEN ?1 AND ?2 ORDER BY p.id",
    "SELECT count(*) FROM listed_pending",
};

int kindCode(RecordKind k) { return k == RecordKind::Group ? 1 : 0; }
RecordKind kindFromCode(int64_t c) { return c == 1 ? RecordKind::Group : RecordKind::Person; }

template <class S>
std::string joinLines(const std::vector<S>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out.push_back('\n');
    out += s;
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

void makeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw sql::SqlError(SQLITE_CANTOPEN, "cannot create folder " + dir + ": " + std::strerror(errno));
  }
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The file a book path names, with symbolic links (of the file and of its
// folders) resolved once, so that SQLite's files and the watcher meet in
// the real folder. A link to a file not made yet resolves to where the
// link points.
std::string resolveBookFile(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) break;  // not a link, or missing
    std::string target(buf, static_cast<size_t>(n));
    if (target[0] != '/') {
      size_t slash = p.rfind('/');
      target = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
    }
    p = std::move(target);
  }
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  char real[PATH_MAX];
  if (name.empty() || !::realpath(folderOf(p).c_str(), real)) return p;
  std::string out(real);
  if (out.back() != '/') out += '/';
  return out + name;
}

// Waits on SQLite's busy errors the busy handler does not cover (changing
// the journal mode takes its locks without it), up to the busy timeout.
template <class F>
auto retryWhileBusy(F&& f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int attempt = 0;; ++attempt) {
    try {
      return f();
    } catch (const sql::SqlError& e) {
      int primary = e.code() & 0xff;
      if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline)
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 8));
  }
}

// A file: URI for a path (characters that URIs reserve are escaped).
std::string uriOf(const std::string& path) {
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Status openError(const std::string& path, const std::string& reason) {
  return {kOpenError, path + ": " + reason};
}

void throwIfInjected(const FaultHook& hook, std::string_view stage) {
  if (hook && hook(stage))
    throw sql::SqlError(SQLITE_IOERR, "injected failure at " + std::string(stage));
}

}  // namespace

std::string defaultBookPath() {
  if (const char* p = std::getenv("XKT_ADDRESSBOOK"); p && *p) return p;
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      if (const passwd* pw = getpwuid(getuid())) home = pw->pw_dir;
    }
    base = std::string(home ? home : "") + "/.local/share";
  }
  return base + "/xkt-addressbook/AddressBook.sqlite";
}

std::unique_ptr<Storage> Storage::open(const std::string& path, Status* error) {
  std::unique_ptr<Storage> s(new Storage());
  s->path_ = path;
  s->file_ = resolveBookFile(path);
  Status st;
  s->attachIfCreated(&st);
  if (error) *error = st;
  if (!st.isOk()) return nullptr;
  return s;
}

bool Storage::attachIfCreated(Status* error) {
  if (error) *error = Status::ok();
  if (db_) return true;
  struct stat st {};
  if (stat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;  // made at the first save
    if (error) *error = openError(path_, std::string("cannot be opened: ") + std::strerror(errno));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    if (error) *error = openError(path_, "is a folder, not an address book database");
    return false;
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (error) *error = openError(path_, "is a device, not an address book database");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = openError(path_, "is not a regular file, not an address book database");
    return false;
  }
  if (st.st_size == 0) return false;  // an empty file becomes the book at the first save
  // Look at the header ourselves, so SQLite never touches a foreign file.
  {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (error) *error = openError(path_, std::string("cannot be opened: ") + std::strerror(errno));
      return false;
    }
    char header[16] = {};
    ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    if (n != 16 || std::memcmp(header, "SQLite format 3", 16) != 0) {
      if (error) *error = openError(path_, "is not an address book database (not an SQLite file)");
      return false;
    }
  }
  // A file or folder we may not write is read: saving then fails.
  readOnly_.clear();
  if (::access(file_.c_str(), W_OK) != 0)
    readOnly_ = errno == EROFS ? "its file system is read-only" : "the file is read-only";
  else if (::access(folderOf(file_).c_str(), W_OK) != 0)
    readOnly_ = errno == EROFS ? "its file system is read-only" : "its folder is read-only";
  // In a folder nobody may write, no log can be made beside the file, so
  // nobody can change it: without a log to read, SQLite reads it as
  // immutable.
  bool immutable = !readOnly_.empty() && readOnly_ != "the file is read-only" &&
                   ::access((file_ + "-shm").c_str(), R_OK) != 0;
  try {
    sql::Db db(immutable ? uriOf(file_) + "?immutable=1" : file_,
               (readOnly_.empty() ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
                   (immutable ? SQLITE_OPEN_URI : 0));
    if (readOnly_.empty() && sqlite3_db_readonly(db.get(), "main") == 1) readOnly_ = "the file is read-only";
    sqlite3_busy_timeout(db.get(), 10000);
    // Read in one snapshot: another process may be making the book now.
    int64_t appId = 0, version = 0, tables = 0, ours = 0;
    retryWhileBusy([&] {
      sql::Transaction t(db, "BEGIN");
      appId = db.queryInt("PRAGMA application_id");
      version = db.queryInt("PRAGMA user_version");
      tables = db.queryInt("SELECT count(*) FROM sqlite_schema");
      ours = db.queryInt(
          "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('records', 'contents', 'changes')");
      t.commit();
    });
    if (appId != kApplicationId) {
      if (appId == 0 && tables == 0) return false;
      if (error) *error = openError(path_, "is not an address book database (it belongs to another program)");
      return false;
    }
    if (version > kSchemaVersion) {
      if (error)
        *error = openError(path_, "was written by a newer version of the address book (layout " +
                                      std::to_string(version) + ", this one reads up to " +
                                      std::to_string(kSchemaVersion) + ")");
      return false;
    }
    if (version >= 1 && ours != 3) {
      if (error) *error = openError(path_, "is damaged (tables are missing)");
      return false;
    }
    if (!readOnly_.empty() && version < kSchemaVersion) {
      if (error) *error = openError(path_, "needs updating to this version's layout but " + readOnly_);
      return false;
    }
    db_ = std::move(db);
    layoutCurrent_ = false;
    configure();
    if (version < kSchemaVersion) {
      sql::Transaction t(db_);
      ensureLayout();
      t.commit();
    }
    return true;
  } catch (const sql::SqlError& e) {
    db_ = sql::Db();
    layoutCurrent_ = false;
    stmts_.clear();
    std::string what = e.what();
    int primary = e.code() & 0xff;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
      what = "is damaged (" + what + ")";
    else
      what = "cannot be opened (" + what + ")";
    if (error) *error = openError(path_, what);
    return false;
  }
}

void Storage::configure() {
  sqlite3_busy_timeout(db_.get(), 10000);
  db_.exec("PRAGMA foreign_keys = ON");
  if (readOnly_.empty()) {
    retryWhileBusy([&] {
      sql::Stmt st(db_, "PRAGMA journal_mode = WAL");
      if (!st.step() || st.colText(0) != "wal")
        throw sql::SqlError(SQLITE_CANTOPEN, "cannot switch to write-ahead logging");
    });
  }
  // FULL: in WAL mode the log is synced at every commit, so a save that
  // answered success survives a power failure (NORMAL could undo it).
  db_.exec("PRAGMA synchronous = FULL");
  db_.exec(kCacheSize);
  stmts_.clear();
  stmts_.resize(kStmtCount);
}

void Storage::create() {
  if (db_) return;
  if (!readOnly_.empty()) throw sql::SqlError(SQLITE_READONLY, "the address book is read-only (" + readOnly_ + ")");
  makeParents(file_);
  // Personal data: the file is made for its owner only (SQLite gives its
  // -wal and -shm files the database file's mode).
  int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    madeFile_ = true;
  } else if (errno != EEXIST) {
    int e = errno;
    if (e == EACCES || e == EROFS)
      throw sql::SqlError(SQLITE_READONLY, "the address book is read-only (cannot create it in " +
                                               folderOf(file_) + ": " + std::strerror(e) + ")");
    throw sql::SqlError(e == ENOSPC || e == EDQUOT ? SQLITE_FULL : SQLITE_CANTOPEN,
                        std::string(e == ENOSPC || e == EDQUOT ? "disk full (" : "(") + "cannot create " +
                            file_ + ": " + std::strerror(e) + ")");
  }
  sql::Db db(file_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(db.get(), 10000);
  int64_t appId = retryWhileBusy([&] { return db.queryInt("PRAGMA application_id"); });
  if (appId != 0 && appId != kApplicationId)
    throw sql::SqlError(SQLITE_NOTADB, path_ + " is not an address book database");
  db_ = std::move(db);
  layoutCurrent_ = false;
  try {
    configure();
  } catch (...) {
    stmts_.clear();
    db_ = sql::Db();
    layoutCurrent_ = false;
    throw;
  }
}

void Storage::ensureLayout() {
  // Inside the caller's transaction, so a failed first save leaves an empty
  // file that reopens as an empty book.
  // Once seen current on this connection it stays so (a layout version
  // only grows), so a save does not ask again.
  if (layoutCurrent_) return;
  int64_t v = db_.queryInt("PRAGMA user_version");
  if (v >= kSchemaVersion) {
    layoutCurrent_ = true;
    return;
  }
  if (db_.queryInt("PRAGMA application_id") != kApplicationId &&
      db_.queryInt("SELECT count(*) FROM sqlite_schema") != 0)
    throw sql::SqlError(SQLITE_NOTADB, path_ + " is not an address book database");
  for (; v < kSchemaVersion; ++v) kMigrations[v](db_);
  db_.exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
  db_.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  stmts_.clear();
  stmts_.resize(kStmtCount);
}

sql::Stmt& Storage::stmt(int id) {
  sql::Stmt& s = stmts_[id];
  if (!s) s = sql::Stmt(db_, kSql[id]);
  return s;
}

namespace {
// A read of one snapshot: a read transaction of its own, or the caller's
// when one is open (a refresh reads its steps in one snapshot).
class ReadTxn {
 public:
  explicit ReadTxn(sql::Db& db) : db_(db), own_(sqlite3_get_autocommit(db.get()) != 0) {
    if (own_) db_.exec("BEGIN");
  }
  ~ReadTxn() {
    if (own_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  void commit() {
    if (own_) db_.exec("COMMIT");
    own_ = false;
  }

 private:
  sql::Db& db_;
  bool own_;
};

// A pass over pages read once: the connection's page cache is small while
// it runs (see listRecords).
struct SmallCache {
  sql::Db& db;
  explicit SmallCache(sql::Db& d) : db(d) { db.exec("PRAGMA cache_size = 64"); }
  ~SmallCache() { sqlite3_exec(db.get(), kCacheSize, nullptr, nullptr, nullptr); }
  SmallCache(const SmallCache&) = delete;
  SmallCache& operator=(const SmallCache&) = delete;
};

// Resets a cached statement when leaving scope, also on exceptions.
struct Use {
  sql::Stmt& s;
  explicit Use(sql::Stmt& st) : s(st) {}
  ~Use() { s.reset(); }
  sql::Stmt* operator->() { return &s; }
};
}  // namespace

void Storage::listRecords(const std::function<void(int64_t, std::string_view, RecordKind)>& fn,
                          int64_t& lastSeq) {
  lastSeq = 0;
  if (!db_) return;
  // The pass reads every page of the id list's parts once (of the records
  // table, should a part not read), and the id list keeps what it needs:
  // it runs with a small page cache, so that it
  // neither pushes out pages in use nor grows the cache's table of pages,
  // which SQLite walks whole each time another connection's commit makes
  // it drop the cache (every refresh would pay for the pass).
  SmallCache small(db_);
  ReadTxn t(db_);
  // The records written since their parts were (few: the parts are
  // rewritten when they pass kIdPendingLimit); a row without a record is
  // one removed since.
  struct Changed {
    int64_t rowid;
    std::string uid;
    RecordKind kind;
    bool gone;
  };
  std::vector<Changed> changed;
  {
    Use q(stmt(kReadIdPending));
    while (q->step())
      changed.push_back({q->colInt(0), std::string(q->colText(1)), kindFromCode(q->colInt(2)), q->colIsNull(1)});
  }
  size_t next = 0;  // the first of `changed` not given yet
  auto changesBefore = [&](int64_t rowid) {
    for (; next < changed.size() && changed[next].rowid < rowid; ++next)
      if (!changed[next].gone) fn(changed[next].rowid, changed[next].uid, changed[next].kind);
  };
  int64_t scanFrom = 0;  // a part that does not read whole: the records from its first id on
  {
    Use q(stmt(kReadIdParts));
    while (scanFrom == 0 && q->step()) {
      int64_t first = q->colInt(0) << kIdPartShift;
      codec::Reader r(q->colBlob(1));
      // Checked whole before any of it is given, so a damaged part is read
      // from the records table instead, from its first id.
      bool intact = true;
      for (int64_t rowid = first - 1; intact && !r.atEnd();) {
        uint64_t step = 0;
        std::string_view kind, uid;
        intact = r.varint(step) && step > 0 && r.bytes(1, kind) && (kind[0] == 0 || kind[0] == 1) &&
                 r.lengthPrefixed(uid);
        rowid += static_cast<int64_t>(step);
        intact = intact && rowid < first + (int64_t{1} << kIdPartShift);
      }
      if (!intact) {
        scanFrom = first;
        break;
      }
      r = codec::Reader(q->colBlob(1));
      for (int64_t rowid = first - 1; !r.atEnd();) {
        uint64_t step = 0;
        std::string_view kind, uid;
        r.varint(step);
        r.bytes(1, kind);
        r.lengthPrefixed(uid);
        rowid += static_cast<int64_t>(step);
        changesBefore(rowid);
        if (next < changed.size() && changed[next].rowid == rowid) {
          if (!changed[next].gone) fn(rowid, changed[next].uid, changed[next].kind);
          ++next;
        } else {
          fn(rowid, uid, kindFromCode(kind[0]));
        }
      }
    }
  }
  if (scanFrom != 0) {
    changesBefore(scanFrom);
    Use q(stmt(kListRecordsFrom));
    q->bind(1, scanFrom);
    while (q->step()) fn(q->colInt(0), q->colText(1), kindFromCode(q->colInt(2)));
  } else {
    changesBefore(INT64_MAX);
  }
  {
    Use q(stmt(kLastSeq));
    if (q->step()) lastSeq = q->colInt(0);
  }
  t.commit();
}

size_t Storage::recordCountHint() {
  if (!db_) return 0;
  int64_t n = db_.queryInt("SELECT COALESCE(MAX(id), 0) FROM records");
  return static_cast<size_t>(std::clamp<int64_t>(n, 0, 1 << 24));
}

bool Storage::storedContentIs(int64_t rowid, std::string_view props, std::string_view extras) {
  if (!db_) return false;
  Use q(stmt(kStoredContent));
  q->bind(1, rowid);
  return q->step() && q->colBlob(0) == props && q->colBlob(1) == extras;
}

std::optional<StoredRecord> Storage::load(std::string_view uid) {
  if (!db_) return std::nullopt;
  Use q(stmt(kLoadRecord));
  q->bind(1, uid);
  return loadRow(q.s);
}

std::optional<StoredRecord> Storage::loadById(int64_t rowid) {
  if (!db_) return std::nullopt;
  Use q(stmt(kLoadRecordById));
  q->bind(1, rowid);
  return loadRow(q.s);
}

std::optional<StoredRecord> Storage::loadRow(sql::Stmt& q) {
  StoredRecord r;
  if (!q.step()) return std::nullopt;
  r.rowid = q.colInt(0);
  r.kind = kindFromCode(q.colInt(1));
  r.created = Date{q.colDouble(2)};
  r.modified = Date{q.colDouble(3)};
  if (!codec::decodeProperties(q.colBlob(4), r.props)) r.damaged = true;
  if (!codec::decodeExtras(q.colBlob(5), r.extras)) r.damaged = true;
  q.reset();
  if (r.kind == RecordKind::Group) {
    {
      Use m(stmt(kLoadMembers));
      m->bind(1, r.rowid);
      while (m->step()) r.members.emplace_back(m->colText(0));
    }
    Use d(stmt(kLoadDistribution));
    d->bind(1, r.rowid);
    while (d->step())
      r.distribution[{std::string(d->colText(0)), std::string(d->colText(1))}] = std::string(d->colText(2));
  }
  return r;
}

void Storage::readContents(int64_t from, int64_t to, const ContentsFn& fn) {
  if (!db_) return;
  Use q(stmt(kReadContents));
  q->bind(1, from).bind(2, to);
  while (q->step()) fn(q->colInt(0), q->colBlob(1), q->colBlob(2));
}

void Storage::readContentsOf(const std::vector<int64_t>& rowids, const ContentsFn& fn) {
  if (!db_) return;
  for (size_t at = 0; at < rowids.size(); at += kContentsById) {
    Use q(stmt(kReadContentsById));
    for (size_t k = 0; k < kContentsById; ++k)
      q->bind(static_cast<int>(k + 1), at + k < rowids.size() ? rowids[at + k] : int64_t{0});
    while (q->step()) fn(q->colInt(0), q->colBlob(1), q->colBlob(2));
  }
}

void Storage::readListed(int64_t from, int64_t to, const ListedFn& fn) {
  if (!db_) return;
  readListedParts(from, to, nullptr, fn);
}

void Storage::readListedOf(const std::vector<int64_t>& rowids, const ListedFn& fn) {
  if (!db_ || rowids.empty()) return;
  std::vector<int64_t> sorted = rowids;
  std::sort(sorted.begin(), sorted.end());
  readListedParts(sorted.front(), sorted.back(), &sorted, fn);
}

void Storage::readListedParts(int64_t from, int64_t to, const std::vector<int64_t>* only, const ListedFn& fn) {
  // A short run (a read of a few records here and there) takes its rows
  // from the listed table itself, which the parts copy: a few rows instead
  // of a part's whole blob.
  constexpr int64_t kShortRun = 64;
  if (only ? only->size() <= kContentsById : to - from < kShortRun) {
    if (only) {
      Use q(stmt(kReadListedById));
      for (size_t k = 0; k < kContentsById; ++k)
        q->bind(static_cast<int>(k + 1), k < only->size() ? (*only)[k] : int64_t{0});
      while (q->step()) fn(q->colInt(0), q->colBlob(1));
    } else {
      Use q(stmt(kReadListed));
      q->bind(1, from).bind(2, to);
      while (q->step()) fn(q->colInt(0), q->colBlob(1));
    }
    return;
  }
  // The parts' pages are read once (what is kept is copied into the
  // book's cache), so they pass through a small page cache.
  SmallCache small(db_);
  ReadTxn t(db_);  // the pending blobs and the parts of one snapshot
  // The blobs written since their parts were, in the range (a row without
  // a blob: the record has none now).
  struct Changed {
    int64_t rowid;
    std::string props;
    bool gone;
  };
  std::vector<Changed> changed;
  {
    Use q(stmt(kReadListedPending));
    q->bind(1, from).bind(2, to);
    while (q->step()) changed.push_back({q->colInt(0), std::string(q->colBlob(1)), q->colIsNull(1)});
  }
  auto wanted = [&](int64_t rowid) {
    return rowid >= from && rowid <= to && (!only || std::binary_search(only->begin(), only->end(), rowid));
  };
  size_t next = 0;
  auto changesBefore = [&](int64_t rowid) {
    for (; next < changed.size() && changed[next].rowid < rowid; ++next)
      if (!changed[next].gone && wanted(changed[next].rowid)) fn(changed[next].rowid, changed[next].props);
  };
  // The parts holding the range's ids (of `only`: just the parts of those).
  std::vector<int64_t> parts;
  if (only) {
    for (int64_t r : *only)
      if (parts.empty() || parts.back() != (r >> kIdPartShift)) parts.push_back(r >> kIdPartShift);
  } else {
    for (int64_t part = from >> kIdPartShift; part <= (to >> kIdPartShift); ++part) parts.push_back(part);
  }
  for (int64_t part : parts) {
    const int64_t first = part << kIdPartShift, last = first + (int64_t{1} << kIdPartShift) - 1;
    Use q(stmt(kReadListedPart));
    q->bind(1, part);
    std::string_view data = q->step() ? q->colBlob(0) : std::string_view();
    codec::Reader r(data);
    bool intact = true;
    for (int64_t rowid = first - 1; intact && !r.atEnd();) {
      uint64_t step = 0;
      std::string_view props;
      intact = r.varint(step) && step > 0 && r.lengthPrefixed(props);
      rowid += static_cast<int64_t>(step);
      intact = intact && rowid <= last;
    }
    if (!intact) {
      // A part that does not read: its rows read one by one.
      changesBefore(first);
      for (; next < changed.size() && changed[next].rowid <= last; ++next) {
      }
      Use rows(stmt(kReadListed));
      rows->bind(1, std::max(first, from)).bind(2, std::min(last, to));
      while (rows->step())
        if (wanted(rows->colInt(0))) fn(rows->colInt(0), rows->colBlob(1));
      continue;
    }
    r = codec::Reader(data);
    for (int64_t rowid = first - 1; !r.atEnd();) {
      uint64_t step = 0;
      std::string_view props;
      r.varint(step);
      r.lengthPrefixed(props);
      rowid += static_cast<int64_t>(step);
      if (rowid < from) continue;
      if (rowid > to) break;
      changesBefore(rowid);
      if (next < changed.size() && changed[next].rowid == rowid) {
        if (!changed[next].gone && wanted(rowid)) fn(rowid, changed[next].props);
        ++next;
      } else if (wanted(rowid)) {
        fn(rowid, props);
      }
    }
    changesBefore(last + 1);
  }
  changesBefore(INT64_MAX);
  t.commit();
}

void Storage::readDates(int64_t from, int64_t to, const std::function<void(int64_t, Date, Date)>& fn) {
  if (!db_) return;
  Use q(stmt(kReadDates));
  q->bind(1, from).bind(2, to);
  while (q->step()) fn(q->colInt(0), Date{q->colDouble(1)}, Date{q->colDouble(2)});
}

std::optional<std::pair<int64_t, RecordKind>> Storage::lookup(std::string_view uid) {
  if (!db_) return std::nullopt;
  Use q(stmt(kLookup));
  q->bind(1, uid);
  if (!q->step()) return std::nullopt;
  return std::make_pair(q->colInt(0), kindFromCode(q->colInt(1)));
}

std::optional<Data> Storage::loadImage(int64_t rowid) {
  if (!db_) return std::nullopt;
  Use q(stmt(kLoadImage));
  q->bind(1, rowid);
  if (!q->step()) return std::nullopt;
  std::string_view b = q->colBlob(0);
  return Data(b.begin(), b.end());
}

std::vector<CustomPropertyRow> Storage::customProperties() {
  std::vector<CustomPropertyRow> out;
  if (!db_) return out;
  Use q(stmt(kCustomProps));
  while (q->step())
    out.push_back({kindFromCode(q->colInt(0)), std::string(q->colText(1)), static_cast<int32_t>(q->colInt(2))});
  return out;
}

std::optional<std::string> Storage::me() {
  if (!db_) return std::nullopt;
  Use q(stmt(kGetSetting));
  q->bind(1, std::string_view("me"));
  if (!q->step() || q->colIsNull(0)) return std::nullopt;
  return std::string(q->colText(0));
}

std::optional<int> Storage::nameOrdering() {
  if (!db_) return std::nullopt;
  Use q(stmt(kGetSetting));
  q->bind(1, std::string_view("name_ordering"));
  if (!q->step() || q->colIsNull(0)) return std::nullopt;
  return static_cast<int>(q->colInt(0));
}

std::vector<int64_t> Storage::write(WriteBatch& batch, const FaultHook& hook, int64_t& seq,
                                    const std::vector<std::string_view>& inserted,
                                    const std::vector<std::string>& updated,
                                    const std::vector<std::string>& deleted, int settings) {
  if (!readOnly_.empty()) throw sql::SqlError(SQLITE_READONLY, "the address book is read-only (" + readOnly_ + ")");
  bool first = !db_;
  try {
    return writeBatch(batch, hook, seq, inserted, updated, deleted, settings);
  } catch (...) {
    if (first) discardFailedCreation();
    throw;
  }
}

void Storage::discardFailedCreation() {
  // The first save failed (its transaction is rolled back): start again from
  // no connection, and leave no half-written file that would keep the next
  // open from reading the book as empty. A file with a valid header and no
  // tables reopens as an empty book; one whose header was cut short is
  // emptied (no other process can have written into it: they refuse it).
  stmts_.clear();
  db_ = sql::Db();
  layoutCurrent_ = false;
  if (!madeFile_) return;
  int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  char header[16] = {};
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  if (n > 0 && (n != 16 || std::memcmp(header, "SQLite format 3", 16) != 0)) {
    if (::ftruncate(fd, 0) != 0) {
      // Nothing more can be done; the open reports the file.
    }
  }
  ::close(fd);
}

std::vector<int64_t> Storage::writeBatch(WriteBatch& batch, const FaultHook& hook, int64_t& seq,
                                         const std::vector<std::string_view>& inserted,
                                         const std::vector<std::string>& updated,
                                         const std::vector<std::string>& deleted, int settings) {
  create();
  throwIfInjected(hook, "begin");
  sql::Transaction t(db_);
  ensureLayout();
  throwIfInjected(hook, "delete");
  for (const auto& [rowid, uid] : batch.deletes) {
    Use q(stmt(kDeleteRecord));
    q->bind(1, rowid).run();
  }

  throwIfInjected(hook, "records");
  // New records first (newRecord fills `scratch`), then the updates.
  const size_t total = batch.newCount + batch.writes.size();
  RecordWrite scratch;
  auto writeAt = [&](size_t i) -> RecordWrite& {
    if (i >= batch.newCount) return batch.writes[i - batch.newCount];
    scratch = RecordWrite();
    batch.newRecord(i, scratch);
    return scratch;
  };
  std::vector<int64_t> rowids(total);
  std::vector<bool> isNew(total);  // a new row (new records, and updates of records gone meanwhile)
  std::string props;  // one buffer for every record's blob
  props.reserve(4096);
  std::string extras;
  size_t contentWrites = batch.newCount;
  for (const RecordWrite& w : batch.writes) contentWrites += w.rowid == 0 || w.writeContent || w.checkStored;
  bool rebuildSearch = searchRebuildDue(contentWrites);
  for (size_t i = 0; i < total; ++i) {
    RecordWrite& w = writeAt(i);
    int64_t rowid = w.rowid;
    bool fresh = rowid == 0;
    if (!fresh && w.checkStored && batch.reconcile && !(w.baseEncoded && storedContentIs(rowid, w.baseProps, w.baseExtras))) {
      auto stored = load(w.uid);
      if (stored && stored->rowid == rowid) batch.reconcile(w, i - batch.newCount, std::move(*stored));
    }
    if (!fresh) {
      Use q(stmt(kUpdateRecord));
      q->bind(1, rowid).bind(2, w.modified.seconds).run();
      // Deleted by another process meanwhile: our version comes back.
      if (db_.changes() == 0) fresh = true;
    }
    if (fresh) {
      Use q(stmt(kInsertRecord));
      q->bindTextNoCopy(1, w.uid).bind(2, kindCode(w.kind)).bind(3, w.created.seconds)
          .bind(4, w.modified.seconds).run();
      rowid = db_.lastInsertRowid();
    }
    rowids[i] = rowid;
    isNew[i] = fresh;
    if (fresh || w.writeContent) {
      std::string_view p, x;
      if (w.encoded) {
        p = w.propsBlob;
        x = w.extrasBlob;
      } else {
        static const Properties kNoProps;
        codec::encodeProperties(w.props ? *w.props : kNoProps, props);
        extras = w.extras && !w.extras->empty() ? codec::encodeExtras(*w.extras) : std::string();
        p = props;
        x = extras;
      }
      Use q(stmt(kWriteContent));
      q->bind(1, rowid).bindBlobNoCopy(2, p.data(), p.size());
      if (x.empty())
        q->bindNull(3);
      else
        q->bindBlobNoCopy(3, x.data(), x.size());
      q->run();
      if (!rebuildSearch) writePendingText(rowid, p);
      if (w.kind == RecordKind::Person) writeListed(rowid, p, fresh);
    }
    if ((fresh || w.writeImage) && w.image) {
      if (w.image->has_value()) {
        Use q(stmt(kWriteImage));
        q->bind(1, rowid).bindBlobNoCopy(2, (*w.image)->data(), (*w.image)->size()).run();
      } else if (!fresh) {
        Use q(stmt(kDeleteImage));
        q->bind(1, rowid).run();
      }
    }
  }

  throwIfInjected(hook, "members");
  // Members are looked up in the transaction, so records inserted above
  // are found too.
  auto rowidOf = [&](std::string_view uid) -> int64_t {
    auto found = lookup(uid);
    return found ? found->first : 0;
  };
  for (size_t i = 0; i < total; ++i) {
    const RecordWrite& w = writeAt(i);
    bool fresh = isNew[i];
    if ((fresh || w.writeMembers) && w.members) {
      if (!fresh) {
        Use q(stmt(kDeleteMembers));
        q->bind(1, rowids[i]).run();
      }
      int64_t position = 0;
      for (const auto& m : *w.members) {
        int64_t mid = rowidOf(m);
        if (mid == 0) continue;  // gone meanwhile
        Use q(stmt(kInsertMember));
        q->bind(1, rowids[i]).bind(2, position++).bind(3, mid).run();
      }
    }
    if ((fresh || w.writeDistribution) && w.distribution) {
      if (!fresh) {
        Use q(stmt(kDeleteDistribution));
        q->bind(1, rowids[i]).run();
      }
      for (const auto& [k, ident] : *w.distribution) {
        int64_t pid = rowidOf(k.second);
        if (pid == 0) continue;
        Use q(stmt(kInsertDistribution));
        q->bind(1, rowids[i]).bind(2, std::string_view(k.first)).bind(3, pid)
            .bind(4, std::string_view(ident)).run();
      }
    }
  }

  throwIfInjected(hook, "settings");
  if (batch.me) {
    if (batch.me->empty()) {
      Use q(stmt(kDeleteSetting));
      q->bind(1, std::string_view("me")).run();
    } else {
      Use q(stmt(kSetSetting));
      q->bind(1, std::string_view("me")).bind(2, std::string_view(*batch.me)).run();
    }
  }
  if (batch.nameOrdering) {
    Use q(stmt(kSetSetting));
    q->bind(1, std::string_view("name_ordering")).bind(2, *batch.nameOrdering).run();
  }
  for (const auto& p : batch.removedProperties) {
    Use q(stmt(kRemoveCustom));
    q->bind(1, kindCode(p.kind)).bind(2, std::string_view(p.name)).run();
  }
  for (const auto& p : batch.addedProperties) {
    Use q(stmt(kAddCustom));
    q->bind(1, kindCode(p.kind)).bind(2, std::string_view(p.name)).bind(3, p.type).run();
  }

  if (rebuildSearch) rebuildSearchText(db_);
  if (batch.extra) batch.extra(db_);
  // The listed blobs' parts are rewritten when many were written since
  // (counting stays cheap, the table small).
  if (contentWrites > 0) {
    Use q(stmt(kListedPendingCount));
    if (q->step() && q->colInt(0) > kListedPendingLimit) {
      q.s.reset();
      rewriteListedParts(db_, false);
    }
  }
  // Only inserts and deletes of records change the id list (an update of
  // the dates leaves it).
  if (!batch.deletes.empty() || std::find(isNew.begin(), isNew.end(), true) != isNew.end()) {
    Use q(stmt(kIdPendingCount));
    if (q->step() && q->colInt(0) > kIdPendingLimit) {
      q.s.reset();
      rewriteIdParts(db_, false);
    }
  }
  throwIfInjected(hook, "changes");
  // A write of sync state alone changes no record: nothing to log.
  if (!inserted.empty() || !updated.empty() || !deleted.empty() || settings != 0) {
    Use q(stmt(kInsertChange));
    q->bind(1, std::string_view(batch.writer)).bind(2, joinLines(inserted)).bind(3, joinLines(updated))
        .bind(4, joinLines(deleted)).bind(5, settings).run();
    seq = db_.lastInsertRowid();
  }
  if (seq > kKeptChanges) {
    Use q(stmt(kPruneChanges));
    q->bind(1, seq - kKeptChanges).run();
  }
  throwIfInjected(hook, "commit");
  t.commit();
  pending_ = pendingAfterWrite_;
  // Watching books wake on writes to the log, and the commit's own write
  // comes before its sync and before the commit is visible to readers;
  // touching the log after the commit wakes them once more when it is.
  ::utimensat(AT_FDCWD, (file_ + "-wal").c_str(), nullptr, 0);
  return rowids;
}

std::vector<ChangeRow> Storage::changesAfter(int64_t seq, int64_t* oldest) {
  std::vector<ChangeRow> out;
  if (oldest) *oldest = 0;
  if (!db_) return out;
  ReadTxn t(db_);
  if (oldest) {
    Use q(stmt(kOldestChange));
    if (q->step()) *oldest = q->colInt(0);
  }
  {
    Use q(stmt(kChangesAfter));
    q->bind(1, seq);
    while (q->step()) {
      ChangeRow r;
      r.seq = q->colInt(0);
      r.writer = q->colText(1);
      r.inserted = splitLines(q->colText(2));
      r.updated = splitLines(q->colText(3));
      r.deleted = splitLines(q->colText(4));
      r.settings = static_cast<int>(q->colInt(5));
      out.push_back(std::move(r));
    }
  }
  t.commit();
  return out;
}

void Storage::readSnapshot(const std::function<void()>& fn) {
  if (!db_) return fn();
  ReadTxn t(db_);
  fn();
  t.commit();
}

int64_t Storage::dataVersion() {
  if (!db_) return 0;
  Use q(stmt(kDataVersion));  // prepared once: a refresh asks on every wake-up
  return q->step() ? q->colInt(0) : 0;
}

void Storage::scanContents(const std::function<void(int64_t, std::string_view)>& fn) {
  if (!db_) return;
  Use q(stmt(kScanContents));
  while (q->step()) fn(q->colInt(0), q->colBlob(1));
}

void Storage::scanRecords(
    RecordKind kind,
    const std::function<void(int64_t, std::string_view, Date, Date, std::string_view)>& fn) {
  if (!db_) return;
  Use q(stmt(kScanRecords));
  q->bind(1, kindCode(kind));
  while (q->step())
    fn(q->colInt(0), q->colText(1), Date{q->colDouble(2)}, Date{q->colDouble(3)}, q->colBlob(4));
}

// ---- The searchable text (search_text.h)

void createSearchTables(sql::Db& db) {
  db.exec(R"sql(
    CREATE TABLE search_columns(
      property TEXT NOT NULL,
      multi INTEGER NOT NULL,
      part INTEGER NOT NULL,
      records INTEGER NOT NULL,
      entries INTEGER NOT NULL,
      text_bytes INTEGER NOT NULL,
      data BLOB NOT NULL,
      PRIMARY KEY (property, multi, part));
    CREATE TABLE search_pending(
      id INTEGER PRIMARY KEY REFERENCES records(id) ON DELETE CASCADE,
      text BLOB NOT NULL);
  )sql");
}

void rebuildSearchText(sql::Db& db) {
  db.exec("DELETE FROM search_columns; DELETE FROM search_pending");
  // One column form per (property, multi), written in parts as it grows,
  // so memory stays at a part per property whatever the book's size.
  struct Column {
    std::string name;
    bool multi;
    std::string data;
    int64_t last = 0, part = 0;
    int64_t records = 0, entries = 0, textBytes = 0;  // of the part
  };
  std::vector<Column> columns;
  std::unordered_map<std::string, size_t> byKey;
  sql::Stmt put(db,
                "INSERT INTO search_columns(property, multi, part, records, entries, text_bytes, data) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  auto flush = [&](Column& c) {
    if (c.data.empty()) return;
    put.bind(1, std::string_view(c.name)).bind(2, c.multi ? 1 : 0).bind(3, c.part++).bind(4, c.records)
        .bind(5, c.entries).bind(6, c.textBytes).bindBlobNoCopy(7, c.data.data(), c.data.size());
    put.run();
    c.data.clear();
    c.records = c.entries = c.textBytes = 0;
  };
  std::string text, key;
  sql::Stmt scan(db, "SELECT id, props FROM contents ORDER BY id");
  while (scan.step()) {
    int64_t rowid = scan.colInt(0);
    text.clear();
    // A record whose properties cannot be read has no text (it reads as a
    // record without values).
    if (!searchtext::appendRecordText(scan.colBlob(1), text)) continue;
    searchtext::forEachRecordProperty(text, [&](std::string_view name, bool multi, std::string_view entries) {
      key.assign(name);
      key.push_back(multi ? '\1' : '\0');
      auto [it, added] = byKey.emplace(key, columns.size());
      if (added) columns.push_back({std::string(name), multi, {}});
      Column& c = columns[it->second];
      searchtext::appendColumnRecord(c.data, c.multi, c.last, rowid, entries);
      auto size = searchtext::sizeOfEntries(entries, multi);
      ++c.records;
      c.entries += static_cast<int64_t>(size.entries);
      c.textBytes += static_cast<int64_t>(size.textBytes);
      if (c.data.size() >= searchtext::kColumnPart) flush(c);
    });
  }
  for (Column& c : columns) flush(c);
}

bool Storage::searchRebuildDue(size_t writes) {
  pendingAfterWrite_ = -1;
  int64_t version = 0, records = 0;
  {
    Use q(stmt(kDataVersion));
    if (q->step()) version = q->colInt(0);
  }
  if (pending_ < 0 || version != pendingVersion_) {
    Use q(stmt(kPendingCount));
    pending_ = q->step() ? q->colInt(0) : 0;
  }
  pendingVersion_ = version;
  {
    Use q(stmt(kMaxRecordId));
    if (q->step()) records = q->colInt(0);
  }
  // Rewriting every column costs about what reading the book's properties
  // does; a sixteenth of the book pending keeps that to a small share of
  // the saves' work and the pending text quick to read.
  int64_t total = pending_ + static_cast<int64_t>(writes);
  bool rebuild = total > std::max<int64_t>(4096, records / 16);
  pendingAfterWrite_ = rebuild ? 0 : total;
  pending_ = -1;  // counted again unless the write commits
  return rebuild;
}

void Storage::writePendingText(int64_t rowid, std::string_view propsBlob) {
  thread_local std::string text;
  text.clear();
  if (!searchtext::appendRecordText(propsBlob, text)) text.clear();
  if (text.empty()) codec::writeVarint(0, text);
  Use q(stmt(kWritePending));
  q->bind(1, rowid).bindBlobNoCopy(2, text.data(), text.size()).run();
}

void Storage::writeListed(int64_t rowid, std::string_view propsBlob, bool fresh) {
  thread_local std::string listed;
  if (codec::listedProperties(propsBlob, listed)) {
    Use q(stmt(kWriteListed));
    q->bind(1, rowid).bindBlobNoCopy(2, listed.data(), listed.size()).run();
  } else if (!fresh) {
    // (The store writes no damaged blob; should one come, its properties
    // are read from the record itself.)
    Use q(stmt(kDeleteListed));
    q->bind(1, rowid).run();
  }
}

// ---- The id list in parts

namespace {
// The tables `name`_parts (a part's number, its blob) and `name`_pending
// (the ids written since), with triggers on `source` that note every id
// inserted, removed or changed in the columns `updated` (e.g. "OF id"),
// whoever writes, so the parts with the pending ids always answer the
// source table.
void createParts(sql::Db& db, const std::string& name, const std::string& source, const std::string& updated) {
  const std::string pending = name + "_pending", note = "INSERT OR IGNORE INTO " + pending + "(id) VALUES ";
  const std::string sql = "CREATE TABLE " + name + "_parts(part INTEGER PRIMARY KEY, data BLOB NOT NULL);" +
                          "CREATE TABLE " + pending + "(id INTEGER PRIMARY KEY);" +
                          "CREATE TRIGGER " + pending + "_after_insert AFTER INSERT ON " + source + " BEGIN " +
                          note + "(NEW.id); END;" +
                          "CREATE TRIGGER " + pending + "_after_delete AFTER DELETE ON " + source + " BEGIN " +
                          note + "(OLD.id); END;" +
                          "CREATE TRIGGER " + pending + "_after_update AFTER UPDATE " + updated + " ON " + source +
                          " BEGIN " + note + "(OLD.id); " + note + "(NEW.id); END;";
  db.exec(sql.c_str());
}
}  // namespace

// A change of unique id or kind is noted too, though the store never makes one.
void createIdParts(sql::Db& db) { createParts(db, "id", "records", "OF id, uid, kind"); }

// Every write of a listed blob, the triggers on contents included.
void createListedParts(sql::Db& db) { createParts(db, "listed", "listed", ""); }

namespace {
// Rewrites the parts of `table`'s ids from `rows` (id first), each entry
// the id's step from the one before and what `entry` appends, and empties
// the pending table.
template <class Entry>
void rewriteParts(sql::Db& db, bool all, const char* partsTable, const char* pendingTable, const char* allIds,
                  const char* rows, Entry entry) {
  std::vector<int64_t> parts;
  {
    std::string shift = std::to_string(kIdPartShift);
    sql::Stmt q(db, ("SELECT DISTINCT id >> " + shift + " FROM " + (all ? allIds : pendingTable) + " ORDER BY 1")
                        .c_str());
    while (q.step()) parts.push_back(q.colInt(0));
  }
  if (all) db.exec(("DELETE FROM " + std::string(partsTable)).c_str());
  sql::Stmt read(db, rows);
  sql::Stmt put(db, ("INSERT OR REPLACE INTO " + std::string(partsTable) + "(part, data) VALUES (?1, ?2)").c_str());
  sql::Stmt drop(db, ("DELETE FROM " + std::string(partsTable) + " WHERE part = ?1").c_str());
  std::string data;
  for (int64_t part : parts) {
    int64_t first = part << kIdPartShift;
    data.clear();
    read.bind(1, first).bind(2, first + (int64_t{1} << kIdPartShift) - 1);
    int64_t last = first - 1;  // each id is written as its step from the one before
    while (read.step()) {
      int64_t rowid = read.colInt(0);
      codec::writeVarint(static_cast<uint64_t>(rowid - last), data);
      entry(read, data);
      last = rowid;
    }
    read.reset();
    if (data.empty()) {
      drop.bind(1, part).run();
      drop.reset();
    } else {
      put.bind(1, part).bindBlobNoCopy(2, data.data(), data.size()).run();
      put.reset();
    }
  }
  db.exec(("DELETE FROM " + std::string(pendingTable)).c_str());
}
}  // namespace

void rewriteListedParts(sql::Db& db, bool all) {
  rewriteParts(db, all, "listed_parts", "listed_pending", "listed",
               "SELECT id, props FROM listed WHERE id BETWEEN ?1 AND ?2 ORDER BY id",
               [](sql::Stmt& row, std::string& out) {
                 std::string_view props = row.colBlob(1);
                 codec::writeVarint(props.size(), out);
                 out.append(props);
               });
}

void rewriteIdParts(sql::Db& db, bool all) {
  rewriteParts(db, all, "id_parts", "id_pending", "records",
               "SELECT id, uid, kind FROM records WHERE id BETWEEN ?1 AND ?2 ORDER BY id",
               [](sql::Stmt& row, std::string& out) {
                 out.push_back(static_cast<char>(row.colInt(2) == 1 ? 1 : 0));
                 std::string_view uid = row.colText(1);
                 codec::writeVarint(uid.size(), out);
                 out.append(uid);
               });
}

// ---- The listed properties (codec.h)

void createListedTable(sql::Db& db) {
  // A record's listed blob is only ever the one made from its contents as
  // the store wrote them: a change of contents by anything else (an
  // UPDATE, a DELETE; the store itself only inserts or replaces whole
  // rows) drops it, and the record is then read from its contents.
  db.exec(R"sql(
    CREATE TABLE listed(
      id INTEGER PRIMARY KEY REFERENCES records(id) ON DELETE CASCADE,
      props BLOB NOT NULL);
    CREATE TRIGGER listed_after_contents_update AFTER UPDATE ON contents
      BEGIN DELETE FROM listed WHERE id = OLD.id; END;
    CREATE TRIGGER listed_after_contents_delete AFTER DELETE ON contents
      BEGIN DELETE FROM listed WHERE id = OLD.id; END;
  )sql");
}

void rebuildListed(sql::Db& db) {
  db.exec("DELETE FROM listed");
  sql::Stmt put(db, "INSERT INTO listed(id, props) VALUES (?1, ?2)");
  sql::Stmt scan(db,
                 "SELECT c.id, c.props, c.extras FROM contents c JOIN records r ON r.id = c.id "
                 "WHERE r.kind = 0 ORDER BY c.id");
  std::string listed;
  Properties decoded;
  while (scan.step()) {
    // A record whose stored values cannot all be read gets none: reading
    // it from its contents reports the damage.
    std::string_view props = scan.colBlob(1);
    if (!codec::decodeProperties(props, decoded) || !codec::extrasIntact(scan.colBlob(2)) ||
        !codec::listedProperties(props, listed))
      continue;
    put.bind(1, scan.colInt(0)).bindBlobNoCopy(2, listed.data(), listed.size());
    put.run();
  }
}

std::optional<std::string> Storage::pendingSearchText(int64_t rowid) {
  if (!db_) return std::nullopt;
  Use q(stmt(kPendingText));
  q->bind(1, rowid);
  if (!q->step()) return std::nullopt;
  return std::string(q->colBlob(0));
}

void Storage::readSearchColumn(std::string_view name, bool multi, const SearchColumnSize& size,
                               const std::function<void(int64_t, std::string_view)>& fn) {
  if (!db_) return;
  // The parts are large blobs, which SQLite's page cache would read and
  // copy page by page: they are read through a map of the file instead,
  // dropped again after (so no other read's memory changes).
  struct Mapped {
    sql::Db& db;
    explicit Mapped(sql::Db& d) : db(d) { db.exec("PRAGMA mmap_size = 1073741824"); }
    ~Mapped() {
      try {
        db.exec("PRAGMA mmap_size = 0");
      } catch (const sql::SqlError&) {
        // The map stays until the connection closes; reads are the same.
      }
    }
  } mapped(db_);
  sql::Transaction t(db_, "BEGIN");
  // The records written since the columns were made: their text replaces
  // what the columns hold for them (an empty entries list when they hold
  // none of this property).
  std::vector<std::pair<int64_t, std::string>> pending;
  {
    Use q(stmt(kReadPending));
    while (q->step()) {
      std::string entries;
      searchtext::forEachRecordProperty(q->colBlob(1), [&](std::string_view n, bool m, std::string_view e) {
        if (n == name && m == multi) entries.assign(e);
      });
      pending.emplace_back(q->colInt(0), std::move(entries));
    }
  }
  if (size) {
    // What the columns hold, and the pending text as an upper bound.
    int64_t records = 0, entries = 0, textBytes = 0;
    {
      Use q(stmt(kColumnSize));
      q->bind(1, name).bind(2, multi ? 1 : 0);
      if (q->step()) records = q->colInt(0), entries = q->colInt(1), textBytes = q->colInt(2);
    }
    for (const auto& [rowid, e] : pending) {
      auto s = searchtext::sizeOfEntries(e, multi);
      ++records;
      entries += static_cast<int64_t>(s.entries);
      textBytes += static_cast<int64_t>(s.textBytes);
    }
    size(static_cast<size_t>(records), static_cast<size_t>(entries), static_cast<size_t>(textBytes));
  }
  size_t next = 0;
  auto pendingBefore = [&](int64_t rowid) {
    for (; next < pending.size() && pending[next].first < rowid; ++next)
      if (!pending[next].second.empty()) fn(pending[next].first, pending[next].second);
  };
  {
    Use q(stmt(kReadColumn));
    q->bind(1, name).bind(2, multi ? 1 : 0);
    while (q->step()) {
      searchtext::forEachColumnRecord(q->colBlob(0), [&](int64_t rowid, std::string_view entries) {
        pendingBefore(rowid);
        if (next < pending.size() && pending[next].first == rowid) return;  // replaced
        fn(rowid, entries);
      });
    }
  }
  pendingBefore(INT64_MAX);
  t.commit();
}

}  // namespace ab::detail
