#include "sync.h"

#include "card_merge.h"
#include "carddav.h"
#include "fsutil.h"
#include "http.h"
#include "secret.h"
#include "vdir.h"

#include "core/constants.h"
#include "core/sqlite.h"
#include "vcard/vcard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <future>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace ab::accounts {

namespace {


double unixNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A CardDAV collection that owns its HTTP client.
class OwnedCardDav : public CardDavCollection {
 public:
  OwnedCardDav(std::unique_ptr<HttpClient> http, std::string url)
      : CardDavCollection(*http, std::move(url)), http_(std::move(http)) {}

 private:
  std::unique_ptr<HttpClient> http_;
};

bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// A card UID as group members name it: without "urn:uuid:", UUIDs in lower
// case (member lines and UID lines spell them either way).
std::string memberKey(std::string_view uid) {
  if (uid.size() > 9 && (uid.substr(0, 9) == "urn:uuid:" || uid.substr(0, 9) == "URN:UUID:")) uid.remove_prefix(9);
  std::string s(uid);
  if (s.size() == 36) {
    bool uuid = true;
    for (size_t i = 0; i < 36; ++i)
      uuid = uuid && ((i == 8 || i == 13 || i == 18 || i == 23) ? s[i] == '-' : std::isxdigit(static_cast<unsigned char>(s[i])) != 0);
    if (uuid)
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// A card UID as a member line names it: without "urn:uuid:" (the writer
// adds it back for UUIDs), its spelling kept.
std::string memberName(std::string_view uid) {
  if (uid.size() > 9 && (uid.substr(0, 9) == "urn:uuid:" || uid.substr(0, 9) == "URN:UUID:")) uid.remove_prefix(9);
  return std::string(uid);
}

// The card with its member list in memberKey form, for merging.
VCardPerson keyed(VCardPerson c) {
  for (auto& m : c.memberUIDs) m = memberKey(m);
  return c;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The card UID a record of ours is sent with: its id's UUID.
std::string cardUidForRecord(const std::string& recordId) {
  size_t colon = recordId.find(':');
  return colon == std::string::npos ? recordId : recordId.substr(0, colon);
}

// The record id a card from elsewhere gets: the id it names (X-ABUID, a
// UID of our form, a UUID UID), else a fresh one; the card's UID is kept
// in the sync state either way.
std::string recordIdForCard(const VCardPerson& c, RecordKind kind) {
  const char* suffix = kind == RecordKind::Group ? ":ABGroup" : ":ABPerson";
  auto it = c.props.find(prop::UID);
  if (it != c.props.end())
    if (auto* s = it->second.get<std::string>(); s && recordKindFromId(*s) == kind) return *s;
  if (recordKindFromId(c.uid) == kind) return c.uid;
  std::string bare = memberKey(c.uid);
  if (isUuid(bare)) return upper(bare) + suffix;
  return makeRecordId(kind);
}

struct Row {
  std::string record;
  std::string href;  // "" until first sent
  std::string etag;
  std::string cardUid;
  double syncedModified = 0;
  bool hasSyncedModified = false;
  bool dirty = false;
  bool recordExists = false;
  double modified = 0;
  bool pending() const {
    return !recordExists || dirty || !hasSyncedModified || modified != syncedModified;
  }
};

// What one apply writes into the sync tables, inside the save.
struct StateWrites {
  struct Upsert {
    Row row;
    std::string base;
    bool baseSet = false;
    std::optional<double> syncedModified;  // nullopt: the record's date after this save
  };
  std::vector<std::string> deletes;
  std::vector<Upsert> upserts;
  std::vector<std::pair<std::string, std::string>> log;  // record, message
  std::optional<std::string> token;
  bool clearToken = false;
  std::string location;
  std::string configuredUrl;  // the settings' URL the location was found from
  std::optional<std::string> error;  // set: last_error ("" clears)
  bool stamp = false;                // last_sync = now
  std::optional<int64_t> adoptMark;  // the local store's mark
};

// `merged`: records the save merged with another program's changes made
// while the sync ran; what was written for them holds changes the source has
// not seen, so their rows stay pending (sent by the next push).
void writeState(sql::Db& db, const std::string& source, const StateWrites& w,
                const std::vector<std::string>& merged = {}) {
  std::unordered_set<std::string_view> mergedSet(merged.begin(), merged.end());
  {
    sql::Stmt ins(db, "INSERT OR IGNORE INTO sync_sources(name, adopt_rowid) VALUES (?1, 0)");
    ins.bind(1, std::string_view(source)).run();
  }
  {
    sql::Stmt del(db, "DELETE FROM sync_records WHERE record = ?1");
    for (const auto& r : w.deletes) del.bind(1, std::string_view(r)).run();
  }
  {
    sql::Stmt up(db,
                 "INSERT INTO sync_records(record, source, href, etag, card_uid, base, synced_modified, dirty) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, coalesce(?7, (SELECT modified FROM records WHERE uid = ?1)), ?8) "
                 "ON CONFLICT(record) DO UPDATE SET source = ?2, href = ?3, etag = ?4, card_uid = ?5, "
                 "base = CASE WHEN ?9 THEN ?6 ELSE base END, "
                 "synced_modified = coalesce(?7, (SELECT modified FROM records WHERE uid = ?1)), dirty = ?8");
    // In the order of the table's key (record ids), so that a large apply
    // fills its pages in order instead of splitting them at random; a
    // record written twice keeps its last write. The texts are bound
    // without a copy (they outlive each step).
    std::vector<const StateWrites::Upsert*> order;
    order.reserve(w.upserts.size());
    for (const auto& u : w.upserts) order.push_back(&u);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->row.record < b->row.record; });
    for (const auto* u : order) {
      up.bindTextNoCopy(1, u->row.record).bindTextNoCopy(2, source);
      if (u->row.href.empty()) up.bindNull(3);
      else up.bindTextNoCopy(3, u->row.href);
      if (u->row.etag.empty()) up.bindNull(4);
      else up.bindTextNoCopy(4, u->row.etag);
      up.bindTextNoCopy(5, u->row.cardUid);
      if (u->baseSet) up.bindBlobNoCopy(6, u->base.data(), u->base.size());
      else up.bindNull(6);
      if (u->syncedModified) up.bind(7, *u->syncedModified);
      else up.bindNull(7);
      bool dirty = u->row.dirty || mergedSet.count(u->row.record) != 0;
      up.bind(8, int64_t{dirty ? 1 : 0}).bind(9, int64_t{u->baseSet ? 1 : 0}).run();
    }
  }
  if (!w.log.empty()) {
    sql::Stmt lg(db, "INSERT INTO sync_log(time, source, record, message) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& [rec, msg] : w.log) {
      lg.bind(1, unixNow()).bind(2, std::string_view(source));
      if (rec.empty()) lg.bindNull(3);
      else lg.bind(3, std::string_view(rec));
      lg.bind(4, std::string_view(msg)).run();
    }
    db.exec("DELETE FROM sync_log WHERE seq <= (SELECT max(seq) FROM sync_log) - 1000");
  }
  if (w.token || w.clearToken) {
    sql::Stmt t(db, "UPDATE sync_sources SET token = ?2 WHERE name = ?1");
    t.bind(1, std::string_view(source));
    if (w.token) t.bind(2, std::string_view(*w.token));
    else t.bindNull(2);
    t.run();
  }
  if (!w.location.empty()) {
    sql::Stmt t(db, "UPDATE sync_sources SET collection = ?2, configured_url = ?3 WHERE name = ?1");
    t.bind(1, std::string_view(source)).bind(2, std::string_view(w.location)).bind(3, std::string_view(w.configuredUrl)).run();
  }
  if (w.error) {
    sql::Stmt t(db, "UPDATE sync_sources SET last_error = ?2 WHERE name = ?1");
    t.bind(1, std::string_view(source));
    if (w.error->empty()) t.bindNull(2);
    else t.bind(2, std::string_view(*w.error));
    t.run();
  }
  if (w.stamp) {
    sql::Stmt t(db, "UPDATE sync_sources SET last_sync = ?2 WHERE name = ?1");
    t.bind(1, std::string_view(source)).bind(2, unixNow()).run();
  }
  if (w.adoptMark) {
    sql::Stmt t(db, "INSERT INTO sync_sources(name, adopt_rowid) VALUES (?1, ?2) "
                    "ON CONFLICT(name) DO UPDATE SET adopt_rowid = max(adopt_rowid, ?2)");
    t.bind(1, std::string_view(kLocalSource)).bind(2, *w.adoptMark).run();
  }
}

// The card a record is sent as.
VCardPerson cardOf(const RecordPtr& r, const std::string& cardUid, const std::vector<std::string>& members) {
  VCardPerson c;
  c.props = r->values();
  c.props[std::string(prop::Creation)] = Value(r->creationDate());
  c.props[std::string(prop::Modification)] = Value(r->modificationDate());
  c.extras = r->extras();
  c.uid = cardUid;
  if (r->kind() == RecordKind::Group) {
    c.isGroup = true;
    c.memberUIDs = members;
  } else {
    c.image = r->imageData();
  }
  return c;
}

// Makes the record hold what the card says (dates stay the store's).
void applyCard(const RecordPtr& r, const VCardPerson& c, const BookPtr& book) {
  RecordKind kind = r->kind();
  Properties want;
  for (const auto& [name, value] : c.props) {
    if (name == prop::UID || name == prop::Creation || name == prop::Modification || value.isNull()) continue;
    if (book->typeOfProperty(kind, name) == 0) continue;
    want.emplace(name, value);
  }
  for (const auto& [name, value] : r->values())
    if (!want.count(name)) r->removeValue(name);
  if (!r->setValues(want).isOk())
    for (const auto& [name, value] : want) r->setValue(name, value);
  r->setExtras(c.extras);
  if (kind == RecordKind::Person) r->setImageData(c.image);
}

std::string isoNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return buf;
}

}  // namespace

struct SyncEngine::Impl {
  std::string path;
  BookPtr book;
  sql::Db db;  // read connection for the sync state

  bool openBook(std::string& error) {
    if (!book) {
      Status st;
      OpenOptions o;
      o.watch = false;
      // The engine reads each record it touches once per sync; the program's
      // own book keeps the records its users read, so this one keeps few.
      o.cacheBytes = size_t{4} << 20;
      book = AddressBook::open(path, &st, o);
      if (!book) {
        error = st.message;
        return false;
      }
    } else {
      book->refreshNow();
    }
    return true;
  }

  // The read connection, once the file has the sync tables.
  bool openDb() {
    if (db) return true;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return false;
    try {
      sql::Db d(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      sqlite3_busy_timeout(d.get(), 10000);
      if (d.queryInt("SELECT count(*) FROM sqlite_schema WHERE name = 'sync_records'") == 0) return false;
      db = std::move(d);
      return true;
    } catch (const sql::SqlError&) {
      return false;
    }
  }

  // The sync rows of a source; `where` narrows them (a condition on s, the
  // row, and r, its record).
  std::vector<Row> rows(const std::string& source, const char* where = nullptr) {
    std::vector<Row> out;
    if (!openDb()) return out;
    std::string sql =
        "SELECT s.record, s.href, s.etag, s.card_uid, s.synced_modified, s.dirty, r.modified "
        "FROM sync_records s LEFT JOIN records r ON r.uid = s.record WHERE s.source = ?1";
    if (where) sql += std::string(" AND (") + where + ")";
    sql::Stmt q(db, sql.c_str());
    q.bind(1, std::string_view(source));
    while (q.step()) out.push_back(rowAt(q));
    return out;
  }

  // The rows with changes to send (Row::pending, said in SQL).
  std::vector<Row> rowsToSend(const std::string& source) {
    return rows(source, "r.modified IS NULL OR s.dirty != 0 OR s.synced_modified IS NULL OR r.modified != s.synced_modified");
  }

  // The rows of these hrefs, and those not sent yet (no href): what an
  // incremental pull can touch.
  std::vector<Row> rowsFor(const std::string& source, const std::vector<std::string>& hrefs) {
    std::vector<Row> out = rows(source, "s.href IS NULL");
    if (hrefs.empty()) return out;
    sql::Stmt q(db,
                "SELECT s.record, s.href, s.etag, s.card_uid, s.synced_modified, s.dirty, r.modified "
                "FROM sync_records s LEFT JOIN records r ON r.uid = s.record WHERE s.source = ?1 AND s.href = ?2");
    for (const auto& h : hrefs) {
      q.bind(1, std::string_view(source)).bind(2, std::string_view(h));
      while (q.step()) out.push_back(rowAt(q));
      q.reset();
    }
    return out;
  }

  bool hasRows(const std::string& source) {
    if (!openDb()) return false;
    sql::Stmt q(db, "SELECT 1 FROM sync_records WHERE source = ?1 LIMIT 1");
    q.bind(1, std::string_view(source));
    return q.step();
  }

  // A row of the source names a card there (not only a record to send).
  bool hasCards(const std::string& source) {
    if (!openDb()) return false;
    sql::Stmt q(db, "SELECT 1 FROM sync_records WHERE source = ?1 AND href IS NOT NULL LIMIT 1");
    q.bind(1, std::string_view(source));
    return q.step();
  }

  // A sync row (of any source) names this record id.
  bool rowExists(const std::string& record) {
    if (!openDb()) return false;
    sql::Stmt q(db, "SELECT 1 FROM sync_records WHERE record = ?1");
    q.bind(1, std::string_view(record));
    return q.step();
  }

  static Row rowAt(sql::Stmt& q) {
    Row r;
      r.record = q.colText(0);
      if (!q.colIsNull(1)) r.href = q.colText(1);
      if (!q.colIsNull(2)) r.etag = q.colText(2);
      r.cardUid = q.colText(3);
      r.hasSyncedModified = !q.colIsNull(4);
      r.syncedModified = q.colDouble(4);
      r.dirty = q.colInt(5) != 0;
      r.recordExists = !q.colIsNull(6);
      r.modified = q.colDouble(6);
    return r;
  }

  std::string base(const std::string& record) {
    if (!openDb()) return {};
    sql::Stmt q(db, "SELECT base FROM sync_records WHERE record = ?1");
    q.bind(1, std::string_view(record));
    return q.step() && !q.colIsNull(0) ? std::string(q.colBlob(0)) : std::string();
  }

  struct SourceRow {
    std::optional<std::string> token;
    std::string location;
    double lastSync = 0;
    std::string lastError;
    std::string configuredUrl;
    bool exists = false;
  };
  SourceRow sourceRow(const std::string& name) {
    SourceRow s;
    if (!openDb()) return s;
    sql::Stmt q(db, "SELECT token, collection, last_sync, last_error, configured_url FROM sync_sources WHERE name = ?1");
    q.bind(1, std::string_view(name));
    if (q.step()) {
      s.exists = true;
      if (!q.colIsNull(0)) s.token = std::string(q.colText(0));
      if (!q.colIsNull(1)) s.location = q.colText(1);
      s.lastSync = q.colDouble(2);
      if (!q.colIsNull(3)) s.lastError = q.colText(3);
      if (!q.colIsNull(4)) s.configuredUrl = q.colText(4);
    }
    return s;
  }

  // Records added after the mark that no source has: (uid, rowid). *top:
  // the last record id there was before they were looked for (every record
  // up to it that is not answered has a source).
  std::vector<std::pair<std::string, int64_t>> unassigned(int64_t* mark, int64_t* top = nullptr) {
    std::vector<std::pair<std::string, int64_t>> out;
    *mark = localMark();
    if (*mark < 0) return out;
    if (top) *top = maxRowid();
    sql::Stmt q(db,
                "SELECT r.uid, r.id FROM records r WHERE r.id > ?1 AND NOT EXISTS "
                "(SELECT 1 FROM sync_records s WHERE s.record = r.uid) ORDER BY r.kind, r.id");
    q.bind(1, *mark);
    while (q.step()) out.emplace_back(std::string(q.colText(0)), q.colInt(1));
    return out;
  }

  std::unordered_set<std::string> recordIds() {
    std::unordered_set<std::string> out;
    if (!openDb()) return out;
    sql::Stmt q(db, "SELECT uid FROM records");
    while (q.step()) out.emplace(q.colText(0));
    return out;
  }

  int64_t maxRowid() {
    if (!openDb()) return 0;
    return db.queryInt("SELECT coalesce(max(id), 0) FROM records");
  }

  // Saves the book's changes and the state in one transaction.
  bool commit(const std::string& source, const StateWrites& w, std::string& error) {
    auto res = book->save([&](sql::Db& d, const std::vector<std::string>& merged) { writeState(d, source, w, merged); });
    if (!res.status.isOk()) {
      error = res.status.message;
      return false;
    }
    return true;
  }

  // Drops unsaved changes of the engine's own book after a failed step.
  void discard() { book.reset(); }

  void recordError(const std::string& source, const std::string& message) {
    if (!book) {
      std::string e;
      if (!openBook(e)) return;
    }
    StateWrites w;
    w.error = message;
    std::string e;
    commit(source, w, e);
  }

  // The local store's mark, or -1 when none was set.
  int64_t localMark() {
    if (!openDb()) return -1;
    sql::Stmt q(db, "SELECT adopt_rowid FROM sync_sources WHERE name = ?1");
    q.bind(1, std::string_view(kLocalSource));
    return q.step() ? q.colInt(0) : -1;
  }

  bool markLocal(std::string& error) {
    if (localMark() >= 0) return true;
    auto res = book->save([&](sql::Db& d, const std::vector<std::string>&) {
      sql::Stmt t(d, "INSERT OR IGNORE INTO sync_sources(name, adopt_rowid) "
                     "VALUES (?1, (SELECT coalesce(max(id), 0) FROM records))");
      t.bind(1, std::string_view(kLocalSource)).run();
    });
    if (!res.status.isOk()) {
      error = res.status.message;
      discard();
      return false;
    }
    return true;
  }

  SyncReport run(const AccountSettings& account, const Settings& settings, const Progress& progress,
                 const CollectionFactory& factory);
};

SyncEngine::SyncEngine(std::string bookPath) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(bookPath);
  makeCollection = &SyncEngine::defaultCollection;
}

SyncEngine::~SyncEngine() = default;

std::unique_ptr<Collection> SyncEngine::defaultCollection(const AccountSettings& a, const std::string& known,
                                                          std::string& error) {
  if (a.type == SourceType::Vdir) return std::make_unique<VdirCollection>(expandHome(a.path));
  std::string password;
  if (!fetchPassword(a, password, error)) return nullptr;
  auto http = std::make_unique<HttpClient>(a.user, password, a.allowHttp);
  std::fill(password.begin(), password.end(), '\0');
  std::string url = known;
  if (url.empty()) {
    std::vector<AddressBookInfo> books;
    if (!discoverAddressBooks(*http, a.url, books, error)) return nullptr;
    url = books.front().url;
  }
  return std::make_unique<OwnedCardDav>(std::move(http), url);
}

namespace {

// Serialises syncs of one book across processes (two programs with the book
// open each run a sync thread): an exclusive lock on "<book>.sync-lock",
// held for the whole sync.
class SyncLock {
 public:
  explicit SyncLock(const std::string& bookPath) {
    std::string err;
    std::string path = bookPath + ".sync-lock";
    if (!makeParentFolders(path, &err)) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~SyncLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

SyncReport SyncEngine::sync(const AccountSettings& account, const Settings& settings, const Progress& progress) {
  SyncReport rep;
  SyncLock lock(impl_->path);
  try {
    rep = impl_->run(account, settings, progress, makeCollection);
  } catch (const sql::SqlError& e) {
    impl_->discard();
    rep.ok = false;
    rep.error = impl_->path + ": " + e.what();
  }
  if (!rep.ok && !HttpClient::aborted()) {
    try {
      impl_->recordError(account.name, rep.error);
    } catch (const sql::SqlError&) {
    }
  }
  return rep;
}

SyncReport SyncEngine::Impl::run(const AccountSettings& account, const Settings& settings,
                                 const Progress& progress, const CollectionFactory& factory) {
  SyncReport rep;
  const std::string& source = account.name;
  if (!openBook(rep.error)) return rep;
  // The records that existed before the first account stay the local
  // store's; the mark is set before anything can fail.
  if (!markLocal(rep.error)) return rep;
  SourceRow srow = sourceRow(source);
  // The address book found earlier, unless the settings now name another.
  std::string configured = account.type == SourceType::Vdir ? account.path : account.url;
  std::string known = srow.configuredUrl == configured ? srow.location : std::string();
  std::unique_ptr<Collection> coll = factory(account, known, rep.error);
  if (!coll) return rep;
  StateWrites first;

  // ---- 1. What changed there (network only).
  Delta delta;
  std::optional<std::string> token = srow.token;
  // The first sync of a collection (no token, no card from it, never
  // synced) asks for every card at once, as cheaply as the source can; the
  // next one lists the ETags (and gets a token where the source has them);
  // later ones ask what changed and fetch only that.
  bool hadRows = hasRows(source);
  bool firstSync = (!token || token->empty()) && srow.lastSync == 0 && !hasCards(source);
  Outcome oc = firstSync ? coll->everything(delta, rep.error) : coll->changes(token, delta, rep.error);
  rep.tokenDue = firstSync && delta.tokenDue;
  bool reconciled = false;
  if (oc == Outcome::InvalidToken) {
    // The server forgot our token: one full reconciliation.
    reconciled = true;
    token.reset();
    oc = coll->changes(token, delta, rep.error);
    if (oc == Outcome::InvalidToken) rep.error = HttpClient::origin(coll->location()) + ": the server refused an empty sync token";
  }
  if (oc != Outcome::Ok) {
    rep.requests = coll->requests(), rep.waitedSeconds = coll->waitedSeconds();
    return rep;
  }

  // The rows the answer can touch: all of them for a full listing, else
  // those of the hrefs it names and those not sent yet.
  std::vector<Row> all;
  if (delta.full) {
    all = rows(source);
  } else {
    std::vector<std::string> named = delta.removed;
    for (const auto& item : delta.changed) named.push_back(item.href);
    all = rowsFor(source, named);
  }
  std::unordered_map<std::string, size_t> byHref, byCard, byRecord;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i].href.empty()) byHref[all[i].href] = i;
    byCard[all[i].cardUid] = i;
    byRecord[all[i].record] = i;
  }
  std::vector<std::string> toFetch;
  for (const auto& item : delta.changed) {
    auto it = byHref.find(item.href);
    if (it == byHref.end() || all[it->second].etag != item.etag) toFetch.push_back(item.href);
  }
  std::vector<std::string> gone = delta.removed;
  if (delta.full && !byHref.empty()) {
    // Stored cards the full listing leaves out are gone.
    std::unordered_set<std::string_view> listed;  // views into delta.changed and delta.cards
    listed.reserve(delta.cards.size() + delta.changed.size());
    for (const auto& c : delta.cards) listed.insert(c.href);
    for (const auto& item : delta.changed) listed.insert(item.href);
    for (const auto& r : all)
      if (!r.href.empty() && !listed.count(r.href)) gone.push_back(r.href);
  }

  // ---- 2. Fetch the changed cards (network only), with progress.
  std::vector<FetchedCard> fetched;
  if (!delta.cards.empty()) {
    // An href listed in two rounds of a truncated answer: the last wins.
    std::unordered_map<std::string, size_t> at;
    for (auto& c : delta.cards) {
      auto [it, fresh] = at.emplace(c.href, fetched.size());
      if (fresh) fetched.push_back(std::move(c));
      else fetched[it->second] = std::move(c);
    }
    delta.cards = {};
    std::erase_if(toFetch, [&](const std::string& h) { return at.count(h) != 0; });
  }
  fetched.reserve(fetched.size() + toFetch.size());
  for (size_t i = 0; i < toFetch.size(); i += CardDavCollection::kMultigetBatch) {
    std::vector<std::string> part(toFetch.begin() + static_cast<long>(i),
                                  toFetch.begin() + static_cast<long>(std::min(toFetch.size(), i + CardDavCollection::kMultigetBatch)));
    if (!coll->fetch(part, fetched, rep.error)) {
      rep.requests = coll->requests(), rep.waitedSeconds = coll->waitedSeconds();
      return rep;
    }
    if (progress) progress(std::min(toFetch.size(), i + part.size()), toFetch.size());
  }

  // The listing is no longer needed: only the fetched cards go on.
  toFetch = {};
  delta.changed = {};
  delta.removed = {};

  // ---- 3. Apply in one save. Other programs may have saved while the
  // network was asked: the book catches up first, and a record counts as
  // changed here by the version read now (the rows were read before the
  // fetch). A save that lands after this is merged by the store's save.
  book->refreshNow();
  StateWrites w = first;
  w.location = coll->location();
  w.configuredUrl = configured;

  if (delta.token) w.token = delta.token;
  else if (reconciled || srow.token) w.clearToken = true;
  if (reconciled) w.log.emplace_back("", "the server no longer knew the sync token: full reconciliation");
  std::vector<std::pair<RecordPtr, VCardPerson>> groupCards;
  // Card UIDs and record ids of this source, for group members: read when
  // the first group needs them (most syncs have none), with the rows this
  // sync writes on top.
  std::unordered_map<std::string, std::string> cardToRecord;  // card UID -> record id, this source
  std::unordered_map<std::string, std::string> recordCard;    // record id -> card UID
  bool mapsRead = false;
  auto mapRow = [&](const std::string& cardUid, const std::string& record) {
    cardToRecord[memberKey(cardUid)] = record;
    recordCard[record] = memberName(cardUid);
  };
  auto readMaps = [&] {
    if (mapsRead) return;
    mapsRead = true;
    if (delta.full)
      for (const auto& r : all) mapRow(r.cardUid, r.record);
    else
      for (const auto& r : rows(source)) mapRow(r.cardUid, r.record);
    for (const auto& u : w.upserts) mapRow(u.row.cardUid, u.row.record);  // written by this sync
  };
  // The card UIDs of a group's members (and subgroups) in this source.
  auto memberCards = [&](const RecordPtr& g) {
    std::vector<std::string> out;
    if (g->kind() != RecordKind::Group) return out;
    readMaps();
    for (const auto& list : {g->members(), g->subgroups()})
      for (const auto& m : list)
        if (auto it = recordCard.find(m->uniqueId()); it != recordCard.end()) out.push_back(it->second);
    return out;
  };

  // The cards are read (text to VCardPerson) a chunk ahead of the apply on
  // other threads, so reading overlaps with making the records and only two
  // chunks of read cards are held at a time.
  constexpr size_t kChunk = 256;
  auto readChunk = [&fetched](size_t from) {
    size_t to = std::min(fetched.size(), from + kChunk);
    std::vector<std::optional<VCardPerson>> out(to - from);
    unsigned threads = to - from >= 64 ? std::clamp(std::thread::hardware_concurrency(), 1u, 3u) : 1u;
    auto work = [&](unsigned t) {
      for (size_t i = from + t; i < to; i += threads) {
        const FetchedCard& f = fetched[i];
        if (f.missing || f.etag.empty()) continue;
        try {
          out[i - from] = readVCard(f.data);
        } catch (const std::exception&) {
          // Left unread: reported as not a vCard.
        }
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto& th : pool) th.join();
    return out;
  };
  // The ids the book has, read once for a full listing (one query rather
  // than one per new card), and those made by this apply.
  std::unordered_set<std::string> storedIds;
  // Views of the ids in w.upserts, which is given room for every card
  // first, so its rows do not move while the views are used.
  std::unordered_set<std::string_view> madeHere;
  w.upserts.reserve(w.upserts.size() + fetched.size());
  if (delta.full && !fetched.empty()) {
    storedIds = recordIds();
    madeHere.reserve(fetched.size());
  }
  std::vector<std::optional<VCardPerson>> chunk;
  std::future<std::vector<std::optional<VCardPerson>>> nextChunk;
  if (!fetched.empty()) nextChunk = std::async(std::launch::async, readChunk, 0);
  size_t applied = 0;
  for (size_t fi = 0; fi < fetched.size(); ++fi) {
    FetchedCard& f = fetched[fi];
    if (fi % kChunk == 0) {
      chunk = nextChunk.get();
      if (fi + kChunk < fetched.size()) nextChunk = std::async(std::launch::async, readChunk, fi + kChunk);
    }
    if (progress && fetched.size() >= CardDavCollection::kMultigetBatch && ++applied % 500 == 0)
      progress(applied, fetched.size());
    if (f.missing) {
      gone.push_back(f.href);
      continue;
    }
    if (f.etag.empty()) continue;  // changed while read: next time
    std::optional<VCardPerson> card = std::move(chunk[fi % kChunk]);
    if (!card) {
      w.log.emplace_back("", f.href + ": not a vCard; left alone");
      continue;
    }
    RecordKind kind = card->isGroup ? RecordKind::Group : RecordKind::Person;
    std::string cardUid = card->uid.empty() ? f.href : card->uid;
    size_t idx = SIZE_MAX;
    if (auto it = byHref.find(f.href); it != byHref.end()) idx = it->second;
    else if (auto jt = byCard.find(cardUid); jt != byCard.end() && all[jt->second].href.empty()) idx = jt->second;
    StateWrites::Upsert up;
    up.base = std::move(f.data);  // parsed: the text is only the merge base from here on
    up.baseSet = true;
    RecordPtr rec;
    if (idx != SIZE_MAX) {
      Row& row = all[idx];
      up.row = row;
      rec = row.recordExists ? book->record(row.record) : nullptr;
      if (rec && rec->kind() != kind) rec = nullptr;  // a card that changed kind: made anew below
      bool changedHere = rec && row.hasSyncedModified &&
                         (row.dirty || rec->modificationDate().seconds != row.syncedModified);
      if (changedHere) {
        // Changed on both sides: merge against the base.
        std::optional<VCardPerson> baseCard = readVCard(base(row.record));
        VCardPerson local = cardOf(rec, row.cardUid, memberCards(rec));
        std::optional<VCardPerson> baseKeyed;
        if (baseCard) baseKeyed = keyed(*baseCard);
        MergeResult m = mergeCards(baseKeyed ? &*baseKeyed : nullptr, keyed(local), keyed(*card));
        applyCard(rec, m.merged, book);
        for (const auto& c : m.conflicts) {
          w.log.emplace_back(row.record, c.message);
          ++rep.conflicts;
        }
        if (!m.conflicts.empty()) addConflictNote(rec, m.conflicts, isoNow());
        up.row.dirty = !m.sameAsRemote;
        if (card->isGroup) groupCards.emplace_back(rec, m.merged);
      } else if (rec) {
        applyCard(rec, *card, book);
        up.row.dirty = false;
        if (card->isGroup) groupCards.emplace_back(rec, *card);
      } else if (row.recordExists) {
        if (RecordPtr old = book->record(row.record)) book->remove(old);
      } else {
        w.log.emplace_back(row.record, f.href + " changed on the server after it was deleted here: kept");
      }
      if (!rec) {
        // Deleted here but changed there, or changed kind: the server's
        // card comes back as a record.
        rec = Record::createWithId(kind, row.recordExists ? makeRecordId(kind) : row.record, book);
        if (!rec || !book->add(rec).isOk()) rec = Record::create(kind, book), book->add(rec);
        applyCard(rec, *card, book);
        up.row.record = rec->uniqueId();
        if (up.row.record != row.record) w.deletes.push_back(row.record);
        up.row.dirty = false;
        if (card->isGroup) groupCards.emplace_back(rec, *card);
      }
    } else {
      std::string id = recordIdForCard(*card, kind);
      // A full listing read every row of this source and the ids of the
      // book; otherwise the rows and the book are asked.
      bool taken = delta.full ? byRecord.count(id) || madeHere.count(id) || storedIds.count(id)
                              : byRecord.count(id) || rowExists(id) || book->record(id) != nullptr;
      if (taken) id = makeRecordId(kind);
      rec = Record::createWithId(kind, id, book);
      if (!rec) rec = Record::create(kind, book);
      if (card->props.count(std::string(prop::Creation)) || card->props.count(std::string(prop::Modification))) {
        std::optional<Date> created, modified;
        if (auto it = card->props.find(prop::Creation); it != card->props.end() && it->second.is<Date>())
          created = it->second.as<Date>();
        if (auto it = card->props.find(prop::Modification); it != card->props.end() && it->second.is<Date>())
          modified = it->second.as<Date>();
        rec->setImportedDates(created, modified);
      }
      applyCard(rec, *card, book);
      if (!book->add(rec).isOk()) {
        rec = Record::create(kind, book);
        applyCard(rec, *card, book);
        book->add(rec);
      }
      up.row.record = rec->uniqueId();
      up.row.cardUid = cardUid;
      up.row.dirty = false;
      if (card->isGroup) groupCards.emplace_back(rec, *card);
    }
    up.row.href = std::move(f.href);
    up.row.etag = std::move(f.etag);
    if (mapsRead) mapRow(up.row.cardUid, up.row.record);
    bool made = idx == SIZE_MAX && delta.full;
    w.upserts.push_back(std::move(up));
    if (made) madeHere.insert(w.upserts.back().row.record);
    ++rep.received;
  }
  // Group members, once every card of this sync is in the book: the
  // members of this source become those the card lists (members from
  // other sources stay).
  auto setMembers = [&](const RecordPtr& g, const std::vector<std::string>& memberUIDs) {
    readMaps();
    auto inSource = [&](const std::string& id) { return recordCard.count(id) != 0; };
    std::set<std::string> want;
    for (const auto& m : memberUIDs)
      if (auto it = cardToRecord.find(memberKey(m)); it != cardToRecord.end()) want.insert(it->second);
    for (const auto& m : g->members())
      if (inSource(m->uniqueId()) && !want.count(m->uniqueId())) g->removeMember(m);
    for (const auto& m : g->subgroups())
      if (inSource(m->uniqueId()) && !want.count(m->uniqueId())) g->removeSubgroup(m);
    std::set<std::string> have;
    for (const auto& m : g->members()) have.insert(m->uniqueId());
    for (const auto& m : g->subgroups()) have.insert(m->uniqueId());
    for (const auto& id : want) {
      if (have.count(id)) continue;
      RecordPtr m = book->record(id);
      if (!m) continue;
      if (m->kind() == RecordKind::Person) g->addMember(m);
      else g->addSubgroup(m);
    }
  };
  fetched = {};  // their texts are in the state writes now
  for (auto& [g, card] : groupCards) setMembers(g, card.memberUIDs);
  // Cards gone from the source.
  std::set<std::string> goneSet(gone.begin(), gone.end());
  for (const auto& href : goneSet) {
    auto it = byHref.find(href);
    if (it == byHref.end()) continue;
    const Row& row = all[it->second];
    bool touched = false;
    for (const auto& u : w.upserts) touched = touched || u.row.record == row.record;
    if (touched) continue;
    RecordPtr rec = row.recordExists ? book->record(row.record) : nullptr;
    if (rec && (row.dirty || !row.hasSyncedModified || rec->modificationDate().seconds != row.syncedModified)) {
      // Changed here, deleted there: kept, and sent again as a new card.
      StateWrites::Upsert up;
      up.row = row;
      up.row.href.clear();
      up.row.etag.clear();
      up.row.dirty = true;
      up.syncedModified = row.syncedModified;
      w.upserts.push_back(std::move(up));
      w.log.emplace_back(row.record, href + " was deleted on the server while changed here: sent again");
      ++rep.conflicts;
      continue;
    }
    if (rec) {
      book->remove(rec);
      ++rep.removedHere;
    }
    w.deletes.push_back(row.record);
  }
  w.error = std::string();
  // A source that had no rows has nothing of its own to send unless records
  // wait for it; they are looked for now, before the records this apply
  // makes are written. With none, the sync ends with the apply: its save
  // records the sync, and the records this sync made need no second look
  // (a change made to them from now on is sent by the next sync).
  bool done = false;
  if (!hadRows && std::none_of(w.upserts.begin(), w.upserts.end(), [](const auto& u) { return u.row.dirty; })) {
    int64_t mark = -1, top = 0;
    if (unassigned(&mark, &top).empty() && mark >= 0) {
      done = true;
      w.stamp = true;
      if (top > mark) w.adoptMark = top;
    }
  }
  if (!commit(source, w, rep.error)) {
    discard();
    return rep;
  }
  if (done) {
    rep.requests = coll->requests(), rep.waitedSeconds = coll->waitedSeconds();
    rep.ok = true;
    return rep;
  }

  // ---- 4. Send the local changes (network), then record them (one save).
  StateWrites sent;
  std::vector<Row> toSend = rowsToSend(source);
  std::vector<const Row*> pendingRows;
  for (const auto& r : toSend) pendingRows.push_back(&r);
  std::vector<Row> adopted;
  int64_t oldMark = -1, top = 0;
  auto fresh = unassigned(&oldMark, &top);
  // The mark moves past the records that have a source, so that the next
  // sync looks only at records added since.
  if (oldMark >= 0) {
    int64_t next = top;
    if (settings.defaultSource != source && settings.defaultSource != kLocalSource)
      for (const auto& f : fresh) next = std::min(next, f.second - 1);  // they wait for the default account
    if (next > oldMark) sent.adoptMark = next;
  }
  if (!fresh.empty()) {
    if (settings.defaultSource == source) {
      for (const auto& [uid, rowid] : fresh) {
        Row r;
        r.record = uid;
        r.cardUid = cardUidForRecord(uid);
        r.recordExists = true;
        r.dirty = true;
        adopted.push_back(std::move(r));
        sent.adoptMark = std::max<int64_t>(sent.adoptMark.value_or(0), rowid);
      }
    } else if (settings.defaultSource == kLocalSource) {
      for (const auto& f : fresh) sent.adoptMark = std::max(sent.adoptMark.value_or(0), f.second);
    }
  }
  // A group and its members share a source: members of a group sent here
  // that belong to no source (local records, or new ones waiting for
  // another default) come along, so the group card names them. Members of
  // other accounts stay where they are and off the card.
  {
    std::set<std::string> taken;
    for (const auto& r : adopted) taken.insert(r.record);
    std::vector<RecordPtr> groups;
    for (const Row* r : pendingRows)
      if (r->recordExists && recordKindFromId(r->record) == RecordKind::Group)
        if (RecordPtr g = book->record(r->record)) groups.push_back(g);
    for (const auto& r : adopted)
      if (recordKindFromId(r.record) == RecordKind::Group)
        if (RecordPtr g = book->record(r.record)) groups.push_back(g);
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      RecordPtr g = groups[gi];  // copied: pushing below may move the vector
      for (const auto& list : {g->members(), g->subgroups()})
        for (const auto& m : list) {
          const std::string& id = m->uniqueId();
          if (taken.count(id) || rowExists(id)) continue;
          taken.insert(id);
          Row r;
          r.record = id;
          r.cardUid = cardUidForRecord(id);
          r.recordExists = true;
          r.dirty = true;
          adopted.push_back(std::move(r));
          if (m->kind() == RecordKind::Group) groups.push_back(m);  // its members too
        }
    }
  }
  for (const auto& r : adopted) pendingRows.push_back(&r);
  // Persons first, so a group's members are there when the group arrives.
  std::stable_sort(pendingRows.begin(), pendingRows.end(), [](const Row* a, const Row* b) {
    return recordKindFromId(a->record) == RecordKind::Person && recordKindFromId(b->record) != RecordKind::Person;
  });
  // Record id -> card UID of this source, read for the first group sent.
  std::unordered_map<std::string, std::string> recordToCard;
  bool sentMapRead = false;
  bool stopped = false;
  size_t refused = 0;
  for (const Row* rp : pendingRows) {
    const Row& row = *rp;
    if (!row.recordExists) {
      if (row.href.empty()) {
        sent.deletes.push_back(row.record);
        continue;
      }
      WriteResult wr = coll->remove(row.href, row.etag);
      if (wr.outcome == Outcome::Ok) {
        sent.deletes.push_back(row.record);
        ++rep.sent;
      } else if (wr.outcome == Outcome::Conflict) {
        // Changed there since: the server's card comes back at the next
        // pull (the stale ETag makes it look changed).
        StateWrites::Upsert up;
        up.row = row;
        up.row.etag = "";
        up.row.dirty = false;
        sent.upserts.push_back(std::move(up));
        sent.log.emplace_back(row.record, row.href + " changed on the server after it was deleted here: kept");
        ++rep.conflicts;
      } else {
        rep.error = wr.error;
        stopped = true;
        break;
      }
      continue;
    }
    RecordPtr rec = book->record(row.record);
    if (!rec) continue;
    auto sentMembers = [&] {
      std::vector<std::string> out;
      if (rec->kind() != RecordKind::Group) return out;
      if (!sentMapRead) {
        sentMapRead = true;
        for (const auto& r : rows(source)) recordToCard[r.record] = memberName(r.cardUid);
        for (const auto& r : adopted) recordToCard[r.record] = memberName(r.cardUid);
      }
      for (const auto& list : {rec->members(), rec->subgroups()})
        for (const auto& m : list)
          if (auto it = recordToCard.find(m->uniqueId()); it != recordToCard.end()) out.push_back(it->second);
      return out;
    };
    std::vector<std::string> members = sentMembers();
    double modified = rec->modificationDate().seconds;
    std::string text = writeVCard(cardOf(rec, row.cardUid, members));
    std::string href = row.href.empty() ? coll->hrefFor(row.cardUid) : row.href;
    WriteResult wr = coll->put(href, text, row.href.empty() ? std::string() : row.etag);
    if (wr.outcome == Outcome::Conflict) {
      // Someone else wrote it: merge with their card against the base and
      // send the result over their version.
      std::vector<FetchedCard> theirs;
      if (!coll->fetch({href}, theirs, rep.error)) {
        stopped = true;
        break;
      }
      if (!theirs.empty() && !theirs.front().missing && !theirs.front().etag.empty()) {
        std::optional<VCardPerson> remote = readVCard(theirs.front().data);
        if (remote) {
          std::optional<VCardPerson> baseCard = row.href.empty() ? std::nullopt : readVCard(base(row.record));
          VCardPerson local = cardOf(rec, row.cardUid, members);
          std::optional<VCardPerson> baseKeyed;
          if (baseCard) baseKeyed = keyed(*baseCard);
          MergeResult m = mergeCards(baseKeyed ? &*baseKeyed : nullptr, keyed(local), keyed(*remote));
          applyCard(rec, m.merged, book);
          if (rec->kind() == RecordKind::Group) {
            setMembers(rec, m.merged.memberUIDs);
            members = sentMembers();
          }
          for (const auto& c : m.conflicts) {
            sent.log.emplace_back(row.record, c.message);
            ++rep.conflicts;
          }
          if (!m.conflicts.empty()) addConflictNote(rec, m.conflicts, isoNow());
          modified = rec->modificationDate().seconds;
          text = writeVCard(cardOf(rec, row.cardUid, members));
          wr = coll->put(href, text, theirs.front().etag);
          if (wr.outcome == Outcome::Conflict) {
            // Changed again meanwhile: keep what we have, try at the next
            // sync against their newer card.
            StateWrites::Upsert up;
            up.row = row;
            up.row.href = href;
            up.row.etag = theirs.front().etag;
            up.base = theirs.front().data;
            up.baseSet = true;
            up.row.dirty = true;
            up.syncedModified = modified;
            sent.upserts.push_back(std::move(up));
            continue;
          }
        }
      } else if (!theirs.empty() && theirs.front().missing && !row.href.empty()) {
        // Deleted there while changed here: sent again as a new card.
        wr = coll->put(href, text, std::string());
      }
    }
    if (wr.outcome == Outcome::Ok) {
      StateWrites::Upsert up;
      up.row = row;
      up.row.href = href;
      up.row.etag = wr.etag;
      up.row.dirty = false;
      up.base = text;
      up.baseSet = true;
      up.syncedModified = modified;
      sent.upserts.push_back(std::move(up));
      ++rep.sent;
    } else if (wr.outcome == Outcome::Failed && wr.refused) {
      // The server refused this card (not the connection or the login):
      // it stays pending, the others go on.
      sent.log.emplace_back(row.record, wr.error);
      ++refused;
      if (row.href.empty() && !row.dirty) {
        StateWrites::Upsert up;
        up.row = row;
        up.row.dirty = true;
        sent.upserts.push_back(std::move(up));
      }
    } else if (wr.outcome == Outcome::Failed) {
      rep.error = wr.error;
      stopped = true;
      break;
    }
  }
  // Adopted records not sent stay with this source, pending.
  for (const auto& r : adopted) {
    bool written = false;
    for (const auto& u : sent.upserts) written = written || u.row.record == r.record;
    if (!written) {
      StateWrites::Upsert up;
      up.row = r;
      sent.upserts.push_back(std::move(up));
    }
  }
  if (!stopped && refused > 0) {
    rep.error = std::to_string(refused) + (refused == 1 ? " card was" : " cards were") +
                " refused by the source (see the sync log); the last: " + sent.log.back().second;
    stopped = true;
  }
  rep.requests = coll->requests(), rep.waitedSeconds = coll->waitedSeconds();
  if (!stopped) {
    sent.error = std::string();
    sent.stamp = true;
  }
  std::string err;
  if (!commit(source, sent, err)) {
    discard();
    rep.error = err;
    return rep;
  }
  rep.ok = !stopped;
  return rep;
}

bool SyncEngine::markLocalRecords(std::string* error) {
  std::string err;
  bool ok = false;
  try {
    ok = impl_->openBook(err) && impl_->markLocal(err);
  } catch (const sql::SqlError& e) {
    err = e.what();
  }
  if (!ok && error) *error = err;
  return ok;
}

std::vector<SourceStatus> SyncEngine::status(const Settings& settings) {
  std::vector<SourceStatus> out;
  Impl& d = *impl_;
  bool have = d.openDb();
  SourceStatus local;
  local.name = kLocalSource;
  local.kind = "local";
  if (have) {
    local.records = static_cast<size_t>(
        d.db.queryInt("SELECT count(*) FROM records r WHERE NOT EXISTS (SELECT 1 FROM sync_records s WHERE s.record = r.uid)"));
  } else {
    struct stat st {};
    if (::stat(d.path.c_str(), &st) == 0 && st.st_size > 0) {
      Status s;
      OpenOptions o;
      o.watch = false;
      if (BookPtr b = AddressBook::open(d.path, &s, o)) local.records = b->peopleCount() + b->groupsCount();
    }
  }
  out.push_back(local);
  for (const auto& a : settings.accounts) {
    SourceStatus s;
    s.name = a.name;
    s.kind = a.type == SourceType::CardDav ? "carddav" : "vdir";
    if (have) {
      Impl::SourceRow r = d.sourceRow(a.name);
      s.lastSync = r.lastSync;
      s.lastError = r.lastError;
      for (const auto& row : d.rows(a.name)) {
        if (row.recordExists) ++s.records;
        if (row.pending()) ++s.pending;
      }
      if (settings.defaultSource == a.name) {
        int64_t mark = -1;
        s.pending += d.unassigned(&mark).size();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

long SyncEngine::forget(const std::string& name, std::string* error) {
  Impl& d = *impl_;
  SyncLock lock(d.path);
  std::string err;
  if (!d.openDb()) return 0;  // nothing was ever synced
  if (!d.openBook(err)) {
    if (error) *error = err;
    return -1;
  }
  long pending = 0;
  StateWrites w;
  for (const auto& row : d.rows(name)) {
    if (row.pending()) ++pending;
    if (row.recordExists)
      if (RecordPtr r = d.book->record(row.record)) d.book->remove(r);
  }
  auto res = d.book->save([&](sql::Db& db, const std::vector<std::string>&) {
    sql::Stmt a(db, "DELETE FROM sync_records WHERE source = ?1");
    a.bind(1, std::string_view(name)).run();
    sql::Stmt b(db, "DELETE FROM sync_sources WHERE name = ?1");
    b.bind(1, std::string_view(name)).run();
    sql::Stmt c(db, "DELETE FROM sync_log WHERE source = ?1");
    c.bind(1, std::string_view(name)).run();
  });
  if (!res.status.isOk()) {
    d.discard();
    if (error) *error = res.status.message;
    return -1;
  }
  return pending;
}

long SyncEngine::moveLocalRecords(const std::string& name, std::string* error) {
  Impl& d = *impl_;
  SyncLock lock(d.path);
  std::string err;
  long moved = -1;
  try {
    if (d.openBook(err) && d.markLocal(err)) {
      // Rows without an href and marked dirty: new cards to send, each
      // with its id's UUID as the card's UID (as records made later are).
      auto res = d.book->save([&](sql::Db& db, const std::vector<std::string>&) {
        sql::Stmt t(db,
                    "INSERT INTO sync_records(record, source, href, etag, card_uid, base, synced_modified, dirty) "
                    "SELECT r.uid, ?1, NULL, NULL, CASE WHEN instr(r.uid, ':') > 0 "
                    "THEN substr(r.uid, 1, instr(r.uid, ':') - 1) ELSE r.uid END, NULL, NULL, 1 "
                    "FROM records r WHERE NOT EXISTS (SELECT 1 FROM sync_records s WHERE s.record = r.uid)");
        t.bind(1, std::string_view(name)).run();
        moved = db.changes();
      });
      if (!res.status.isOk()) {
        d.discard();
        err = res.status.message;
        moved = -1;
      }
    }
  } catch (const sql::SqlError& e) {
    d.discard();
    err = e.what();
    moved = -1;
  }
  if (moved < 0 && error) *error = err;
  return moved;
}

std::vector<std::string> SyncEngine::log(const std::string& source, size_t max) {
  std::vector<std::string> out;
  Impl& d = *impl_;
  if (!d.openDb()) return out;
  sql::Stmt q(d.db, "SELECT record, message FROM sync_log WHERE source = ?1 ORDER BY seq DESC LIMIT ?2");
  q.bind(1, std::string_view(source)).bind(2, static_cast<int64_t>(max));
  while (q.step()) {
    std::string line = q.colIsNull(0) ? std::string() : std::string(q.colText(0)) + ": ";
    out.push_back(line + std::string(q.colText(1)));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace ab::accounts
