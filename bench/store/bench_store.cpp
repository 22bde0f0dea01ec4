// The contacts store against plain SQLite storing the same information,
// every figure measured in the same run, printed beside its baseline with
// the ratio, and once more as a JSON line
//   {"peer":"xkt"|"sqlite"|"sqlite-fts5","op":...,"n":...,"median_s":...}
// so other tools' figures can be joined. Every figure is a median; "cold"
// figures are taken in fresh processes (open, then the first operation),
// "warm" ones in a process that has done the operation before. The program
// exits non-zero when a figure misses its target (kTargets below).
//
// The baseline stores what the store stores: one row per person with its
// unique id, creation and modification dates, names, organisation, note,
// birthday and unknown vCard lines; every multi-value entry (e-mails,
// phones, addresses, ...) as a row with its identifier, label and value;
// other single values in a row each; pictures in their own table; and one
// change-log row per save naming the ids written. Both databases run WAL
// with synchronous = FULL and the same page cache. The FTS5 trigram form
// (a separate table over first, last and e-mails) joins the substring
// baselines; it is built after the timed insert and is not maintained by the
// timed update, which favours the baseline.
//
//   bulk_insert        add N people and save / one transaction of inserts
//   open_count         fresh process: open, count people / read the ids
//   read_all_last      people(), then Last of each / SELECT uid, last
//   search_*           recordsMatching (ids) / fastest plain form with the
//                      same answer (checked record by record)
//   fields_*           the same search, then First, Last, Organization of
//                      every hit / the query reading those columns
//   change_save        one person's job title changed and saved / the same
//                      durable update with its change-log row
//   after_edits_*      the searches after 10,000 saved edits (in saves of
//                      100) / the same search on a freshly opened book
//   first_search       fresh process: the first e-mail substring search
//                      after open (builds the column), absolute target per
//                      record (30 ms per 100,000 people)
//   external_insert    a watching book refreshing after another process
//                      inserted one person / the same on a 1,000-person book
//
// Warm figures take their measures in turn (medianTimes), and the corpus
// read for the bulk insert is let go before them.
//
//   bulk_add_linear    the in-memory adds of the bulk insert, time per record
//                      at N / the same at 10,000 (linear in N)
//   bulk_insert_memory fresh process: how far the adds and the save raise
//                      the peak resident memory / the stored size of the
//                      records (unique id, kind, dates, blobs, pictures)
//
// Usage: bench_store [--only OP[,OP...]] [N ...]   (default 10000 100000
// 1000000; --only runs the ops whose names start with one of the OPs, and
// the bulk insert that makes the books); with XKT_BENCH_KEEP set the work
// folder (both databases) is kept and named at the end.
#include "core/address_book.h"
#include "core/constants.h"
#include "core/ids.h"
#include "corpus.h"

#include <malloc.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ab;
using benchstore::Card;

// ---- Targets: one table. A ratio target compares the figure with its
// baseline (or, for after_edits and external_insert, with the reference
// named in the op list above; for bulk_insert_memory, with the stored size
// of the records); an absolute one is in seconds. Absolute and memory
// targets apply from `fromN` people (below it SQLite's own page cache, the
// same in the baseline, outweighs the records). A per-record target is in
// seconds per 100,000 people: the first search has to read the column it
// searches, so its goal, 30 ms at 100,000 people, is the same cost per
// record at any larger size (300 ms at 1,000,000).

enum class Limit { Ratio, Seconds, SecondsPer100k };
struct Target {
  const char* op;
  Limit kind;
  double limit;
  size_t fromN = 0;
};

constexpr Target kTargets[] = {
    {"bulk_insert", Limit::Ratio, 1.5},
    {"bulk_add_linear", Limit::Ratio, 1.5},
    {"bulk_insert_memory", Limit::Ratio, 2.0, 100000},
    {"open_count", Limit::Ratio, 2.0},
    {"read_all_last", Limit::Ratio, 1.2},
    {"read_all_last_cold", Limit::Ratio, 1.2},
    {"search_email_eq", Limit::Ratio, 1.2},
    {"search_last_prefix", Limit::Ratio, 1.2},
    {"search_email_sub", Limit::Ratio, 1.2},
    {"search_name_sub", Limit::Ratio, 1.2},
    {"fields_email_sub", Limit::Ratio, 1.2},
    {"fields_name_sub", Limit::Ratio, 1.2},
    {"fields_email_sub_cold", Limit::Ratio, 1.2},
    {"change_save", Limit::Ratio, 1.5},
    {"after_edits_email_sub", Limit::Ratio, 1.2},
    {"after_edits_name_sub", Limit::Ratio, 1.2},
    {"after_edits_last_prefix", Limit::Ratio, 1.2},
    {"first_search", Limit::SecondsPer100k, 0.030, 100000},
    {"external_insert", Limit::Ratio, 1.5},
};

const Target* targetFor(std::string_view op) {
  for (const auto& t : kTargets)
    if (op == t.op) return &t;
  return nullptr;
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> t) {
  if (t.empty()) return 0;
  std::sort(t.begin(), t.end());
  size_t m = t.size() / 2;
  return t.size() % 2 ? t[m] : (t[m - 1] + t[m]) / 2;
}

// Medians of several measures taken in turn, one run of each per round (at
// least 5 rounds, about 0.3 s of each), so that every side meets the same
// machine: a load that comes and goes lands on all of them alike. `after`
// runs after its measure, off the clock.
struct Timed {
  std::function<void()> run;
  std::function<void()> after = [] {};
};

std::vector<double> medianTimes(const std::vector<Timed>& fs) {
  std::vector<std::vector<double>> t(fs.size());
  auto start = Clock::now();
  size_t rounds = 0;
  while (rounds < 5 || (seconds(start, Clock::now()) < 0.3 * static_cast<double>(fs.size()) && rounds < 2000)) {
    for (size_t i = 0; i < fs.size(); ++i) {
      auto a = Clock::now();
      fs[i].run();
      t[i].push_back(seconds(a, Clock::now()));
      fs[i].after();
    }
    ++rounds;
  }
  std::vector<double> out;
  for (auto& x : t) out.push_back(median(std::move(x)));
  return out;
}

std::string fmtTime(double s) {
  char b[64];
  if (s < 1e-3)
    std::snprintf(b, sizeof b, "%8.1f us", s * 1e6);
  else if (s < 1)
    std::snprintf(b, sizeof b, "%8.2f ms", s * 1e3);
  else
    std::snprintf(b, sizeof b, "%8.2f s ", s);
  return b;
}

void json(const char* peer, const std::string& op, size_t n, double s) {
  std::printf("{\"peer\":\"%s\",\"op\":\"%s\",\"n\":%zu,\"median_s\":%.9f}\n", peer, op.c_str(), n, s);
}

int g_status = 0;

// Prints a figure beside its reference, the JSON lines, and checks the
// target. `basePeer` null: the reference is our own (no baseline line).
void figure(const std::string& op, size_t n, double ours, double base, const char* basePeer,
            const char* what) {
  const Target* t = targetFor(op);
  bool met = true;
  char verdict[96] = "";
  if (t && t->kind == Limit::Ratio) {
    met = ours <= base * t->limit;
    std::snprintf(verdict, sizeof verdict, "target <= %.1fx: %s", t->limit, met ? "met" : "MISSED");
  } else if (t && n >= t->fromN) {
    double limit = t->kind == Limit::SecondsPer100k ? t->limit * static_cast<double>(n) / 1e5 : t->limit;
    met = ours <= limit;
    std::snprintf(verdict, sizeof verdict, "target <= %s: %s", fmtTime(limit).c_str(), met ? "met" : "MISSED");
  }
  if (base > 0)
    std::printf("  %-26s %s  vs %s ratio %5.2fx  %s  (%s)\n", op.c_str(), fmtTime(ours).c_str(),
                fmtTime(base).c_str(), ours / base, verdict, what);
  else
    std::printf("  %-26s %s  %s  (%s)\n", op.c_str(), fmtTime(ours).c_str(), verdict, what);
  json("xkt", op, n, ours);
  if (basePeer) json(basePeer, op, n, base);
  if (!met) g_status = 1;
}

// A memory figure against a size in bytes; its JSON line carries bytes.
void memoryFigure(const std::string& op, size_t n, double bytes, double reference, const char* what) {
  const Target* t = targetFor(op);
  bool applies = t && n >= t->fromN;
  bool met = !applies || bytes <= reference * t->limit;
  char verdict[64] = "";
  if (t && !applies) std::snprintf(verdict, sizeof verdict, "target from %zu people", t->fromN);
  if (applies) std::snprintf(verdict, sizeof verdict, "target <= %.1fx: %s", t->limit, met ? "met" : "MISSED");
  std::printf("  %-26s %8.1f MB  vs %8.1f MB ratio %5.2fx  %s  (%s)\n", op.c_str(), bytes / 1e6, reference / 1e6,
              bytes / reference, verdict, what);
  std::printf("{\"peer\":\"xkt\",\"op\":\"%s\",\"n\":%zu,\"peak_bytes\":%.0f,\"data_bytes\":%.0f}\n", op.c_str(), n,
              bytes, reference);
  if (!met) g_status = 1;
}

// The ops asked for with --only (all when empty); bulk_insert always runs,
// as it makes the books the others use.
std::vector<std::string> g_only;
bool wants(std::string_view op) {
  if (g_only.empty()) return true;
  for (const auto& o : g_only)
    if (op.substr(0, o.size()) == o) return true;
  return false;
}

// The size the time per record of larger bulk inserts is compared with.
constexpr size_t kLinearRef = 10000;

// ---- The plain SQLite baseline

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    exec("PRAGMA foreign_keys = ON");
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = FULL");
    exec("PRAGMA cache_size = -16384");
  }
  ~Sqlite() { sqlite3_close(db); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "baseline: %s: %s\n", sql, err ? err : "?");
      sqlite3_free(err);
    }
  }
};

struct Stmt {
  sqlite3_stmt* st = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
      std::fprintf(stderr, "baseline: %s: %s\n", sql, sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(st); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  void run() {
    if (sqlite3_step(st) != SQLITE_DONE && sqlite3_errcode(sqlite3_db_handle(st)) != SQLITE_ROW)
      std::fprintf(stderr, "baseline: %s\n", sqlite3_errmsg(sqlite3_db_handle(st)));
    sqlite3_reset(st);
  }
};

void bindText(sqlite3_stmt* st, int i, std::string_view s) {
  if (s.empty())
    sqlite3_bind_null(st, i);
  else
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// The text form of a value for the baseline's generic value columns.
std::string textOf(const Value& v) {
  if (auto s = v.get<std::string>()) return *s;
  if (auto i = v.get<int64_t>()) return std::to_string(*i);
  if (auto d = v.get<double>()) return std::to_string(*d);
  if (auto d = v.get<Date>()) return std::to_string(d->seconds);
  if (auto c = v.get<DateComponents>())
    return std::to_string(c->year) + "-" + std::to_string(c->month) + "-" + std::to_string(c->day);
  if (auto d = v.get<Dictionary>()) {
    std::string out;
    for (const auto& [k, x] : *d) out += k + "=" + textOf(x) + "\t";
    return out;
  }
  if (auto a = v.get<Array>()) {
    std::string out;
    for (const auto& x : *a) out += textOf(x) + "\t";
    return out;
  }
  if (auto d = v.get<Data>()) return std::string(d->begin(), d->end());
  return {};
}

constexpr const char* kBaselineLayout =
    "CREATE TABLE people(id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, created REAL NOT NULL, "
    "modified REAL NOT NULL, first TEXT, last TEXT, middle TEXT, org TEXT, dept TEXT, title TEXT, "
    "note TEXT, birthday REAL, extras TEXT);"
    "CREATE TABLE multi(person_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE, "
    "property TEXT NOT NULL, position INTEGER NOT NULL, identifier TEXT NOT NULL, label TEXT, value TEXT, "
    "PRIMARY KEY (person_id, property, position)) WITHOUT ROWID;"
    "CREATE TABLE other(person_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE, "
    "name TEXT NOT NULL, value TEXT, PRIMARY KEY (person_id, name)) WITHOUT ROWID;"
    "CREATE TABLE images(id INTEGER PRIMARY KEY REFERENCES people(id) ON DELETE CASCADE, data BLOB NOT NULL);"
    "CREATE TABLE changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, writer TEXT NOT NULL, inserted TEXT NOT NULL, "
    "updated TEXT NOT NULL, deleted TEXT NOT NULL, settings INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX people_last ON people(last COLLATE NOCASE);"
    "CREATE INDEX people_first ON people(first COLLATE NOCASE);"
    "CREATE INDEX multi_value ON multi(property, value COLLATE NOCASE);";

// The single-string properties with a column of their own (column order of
// the people table, from parameter 5).
const std::string_view kColumns[] = {prop::First, prop::Last, prop::Middle, prop::Organization,
                                     prop::Department, prop::JobTitle, prop::Note};

// The first `count` cards (all when 0).
double baselineInsert(const std::string& path, const std::vector<Card>& cards,
                      const std::vector<std::string>& uids, double now, size_t count = 0) {
  if (count == 0 || count > cards.size()) count = cards.size();
  Sqlite s(path);
  auto t0 = Clock::now();
  s.exec("BEGIN IMMEDIATE");
  s.exec(kBaselineLayout);
  {
    Stmt person(s.db,
                "INSERT INTO people(id, uid, created, modified, first, last, middle, org, dept, title, note, "
                "birthday, extras) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    Stmt multi(s.db,
               "INSERT INTO multi(person_id, property, position, identifier, label, value) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    Stmt other(s.db, "INSERT INTO other(person_id, name, value) VALUES (?1, ?2, ?3)");
    Stmt image(s.db, "INSERT INTO images(id, data) VALUES (?1, ?2)");
    std::string joined;
    for (size_t i = 0; i < count; ++i) {
      const Properties& p = cards[i].props;
      int64_t id = static_cast<int64_t>(i + 1);
      sqlite3_bind_int64(person.st, 1, id);
      bindText(person.st, 2, uids[i]);
      sqlite3_bind_double(person.st, 3, now);
      sqlite3_bind_double(person.st, 4, now);
      for (int c = 0; c < 7; ++c) {
        auto it = p.find(kColumns[c]);
        bindText(person.st, 5 + c, it != p.end() && it->second.is<std::string>() ? it->second.as<std::string>() : "");
      }
      if (auto it = p.find(prop::Birthday); it != p.end() && it->second.is<Date>())
        sqlite3_bind_double(person.st, 12, it->second.as<Date>().seconds);
      else
        sqlite3_bind_null(person.st, 12);
      std::string extras;
      for (const auto& e : cards[i].extras) extras += e.line + "\n";
      bindText(person.st, 13, extras);
      person.run();
      for (const auto& [name, v] : p) {
        if (std::find(std::begin(kColumns), std::end(kColumns), name) != std::end(kColumns) &&
            v.is<std::string>())
          continue;
        if (name == prop::Birthday && v.is<Date>()) continue;
        if (auto m = v.get<MultiValuePtr>()) {
          int pos = 0;
          for (const auto& e : (*m)->entries) {
            sqlite3_bind_int64(multi.st, 1, id);
            bindText(multi.st, 2, name);
            sqlite3_bind_int(multi.st, 3, pos++);
            bindText(multi.st, 4, e.identifier);
            bindText(multi.st, 5, e.label);
            std::string t = textOf(e.value);
            bindText(multi.st, 6, t);
            multi.run();
          }
          continue;
        }
        sqlite3_bind_int64(other.st, 1, id);
        bindText(other.st, 2, name);
        std::string t = textOf(v);
        bindText(other.st, 3, t);
        other.run();
      }
      if (cards[i].image) {
        sqlite3_bind_int64(image.st, 1, id);
        sqlite3_bind_blob(image.st, 2, cards[i].image->data(), static_cast<int>(cards[i].image->size()),
                          SQLITE_STATIC);
        image.run();
      }
      if (!joined.empty()) joined.push_back('\n');
      joined += uids[i];
    }
    Stmt change(s.db, "INSERT INTO changes(writer, inserted, updated, deleted) VALUES ('bench', ?1, '', '')");
    bindText(change.st, 1, joined);
    change.run();
  }
  s.exec("COMMIT");
  return seconds(t0, Clock::now());
}

// The FTS5 trigram table of the substring baselines (untimed).
void baselineFts(const std::string& path) {
  Sqlite s(path);
  s.exec("CREATE VIRTUAL TABLE people_fts USING fts5(first, last, emails, tokenize = 'trigram')");
  s.exec(
      "INSERT INTO people_fts(rowid, first, last, emails) SELECT p.id, p.first, p.last, "
      "(SELECT group_concat(value, char(10)) FROM multi m WHERE m.person_id = p.id AND m.property = 'Email') "
      "FROM people p");
}

// Prepared baseline queries of one connection. run() answers the people
// ids in id order as card positions (id = position + 1), reading every
// column the query selects as text.
class BaselineQueries {
 public:
  explicit BaselineQueries(sqlite3* db) : db_(db) {}
  ~BaselineQueries() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  }
  BaselineQueries(const BaselineQueries&) = delete;
  BaselineQueries& operator=(const BaselineQueries&) = delete;
  std::vector<uint32_t> run(const std::string& sql, const std::vector<std::string>& params) {
    sqlite3_stmt*& st = cache_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "baseline: %s: %s\n", sql.c_str(), sqlite3_errmsg(db_));
      return {};
    }
    for (size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                        SQLITE_STATIC);
    std::vector<uint32_t> out;
    int cols = sqlite3_column_count(st);
    std::string text;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 1; c < cols; ++c)
        if (const unsigned char* t = sqlite3_column_text(st, c))
          text.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, c)));
      out.push_back(static_cast<uint32_t>(sqlite3_column_int64(st, 0) - 1));
    }
    sqlite3_reset(st);
    return out;
  }

 private:
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> cache_;
};

// ---- The searches, shared by the parent and the fresh processes

struct SqlForm {
  const char* peer;
  std::string sql;
  std::vector<std::string> params;
};

struct Query {
  std::string op;  // search_<name>; fields_<name> when reading fields
  SearchElementPtr element;
  std::vector<SqlForm> forms;
  bool fields = false;
};

// `ids` is the selected list for id-only answers; with fields, First, Last
// and Organization are read (the organisation from the same row).
std::vector<Query> makeQueries(const std::map<std::string, std::string>& terms) {
  auto term = [&](const char* k) {
    auto it = terms.find(k);
    return it == terms.end() ? std::string() : it->second;
  };
  std::string qEmail = term("Q_EMAIL_EQ"), qSub = term("Q_EMAIL_SUB"), qPrefix = term("Q_LAST_PREFIX"),
              qName = term("Q_NAME_SUB");
  std::string qPrefixEnd = qPrefix;
  if (!qPrefixEnd.empty()) qPrefixEnd.back() = static_cast<char>(qPrefixEnd.back() + 1);
  auto P = [](std::string_view property, const std::string& v, int code) {
    return SearchElement::forProperty(RecordKind::Person, std::string(property), {}, {}, Value(v), code);
  };
  auto nameOr = [&] {
    return SearchElement::forConjunction(kSearchOr, {P(prop::First, qName, kContainsSubStringCaseInsensitive),
                                                     P(prop::Last, qName, kContainsSubStringCaseInsensitive)});
  };
  std::vector<Query> q;
  q.push_back({"search_email_eq", P(prop::Email, qEmail, kEqualCaseInsensitive),
               {{"sqlite",
                 "SELECT p.id, p.uid FROM people p WHERE p.id IN (SELECT person_id FROM multi WHERE "
                 "property = 'Email' AND value = ?1 COLLATE NOCASE) ORDER BY p.id",
                 {qEmail}}}});
  q.push_back({"search_last_prefix", P(prop::Last, qPrefix, kPrefixMatchCaseInsensitive),
               {{"sqlite",
                 "SELECT id, uid FROM people WHERE last >= ?1 COLLATE NOCASE AND last < ?2 COLLATE NOCASE "
                 "ORDER BY id",
                 {qPrefix, qPrefixEnd}},
                {"sqlite", "SELECT id, uid FROM people WHERE last LIKE ?1 || '%' ORDER BY id", {qPrefix}}}});
  const std::string emailSubIn =
      "(SELECT person_id FROM multi WHERE property = 'Email' AND value LIKE '%' || ?1 || '%')";
  const std::string emailSubFts = "(SELECT rowid FROM people_fts WHERE emails LIKE '%' || ?1 || '%')";
  const std::string nameSubFts =
      "(SELECT rowid FROM people_fts WHERE first LIKE '%' || ?1 || '%' OR last LIKE '%' || ?1 || '%')";
  for (bool fields : {false, true}) {
    std::string cols = fields ? "p.id, p.uid, p.first, p.last, p.org" : "p.id, p.uid";
    std::string pre = fields ? "fields_" : "search_";
    q.push_back({pre + "email_sub", P(prop::Email, qSub, kContainsSubStringCaseInsensitive),
                 {{"sqlite", "SELECT " + cols + " FROM people p WHERE p.id IN " + emailSubIn + " ORDER BY p.id",
                   {qSub}},
                  {"sqlite-fts5", "SELECT " + cols + " FROM people p WHERE p.id IN " + emailSubFts + " ORDER BY p.id",
                   {qSub}}},
                 fields});
    q.push_back({pre + "name_sub", nameOr(),
                 {{"sqlite",
                   "SELECT " + cols + " FROM people p WHERE p.first LIKE '%' || ?1 || '%' OR "
                   "p.last LIKE '%' || ?1 || '%' ORDER BY p.id",
                   {qName}},
                  {"sqlite-fts5", "SELECT " + cols + " FROM people p WHERE p.id IN " + nameSubFts + " ORDER BY p.id",
                   {qName}}},
                 fields});
  }
  return q;
}

// What the store does for a query: the search, and for `fields` the three
// values of every hit.
std::vector<RecordPtr> storeQuery(AddressBook& book, const Query& q) {
  std::vector<RecordPtr> found = book.recordsMatching(*q.element);
  if (q.fields)
    for (const auto& r : found) {
      Value a = r->value(prop::First), b = r->value(prop::Last), c = r->value(prop::Organization);
      (void)a, (void)b, (void)c;
    }
  return found;
}

// Whole book, one property: the store's loop and the baseline's query.
size_t storeReadAll(AddressBook& book) {
  size_t n = 0;
  for (const auto& r : book.people()) {
    Value v = r->value(prop::Last);
    if (v.is<std::string>()) n += v.as<std::string>().size();
  }
  return n;
}

constexpr const char* kReadAllSql = "SELECT id, uid, last FROM people ORDER BY id";

// ---- Fresh processes

// Child: open, then one operation; prints "<open s> <op s> <count>".
int child(const char* which, const char* op, const char* path, const char* corpus) {
  auto t0 = Clock::now();
  std::string o = op;
  if (std::strcmp(which, "store") == 0) {
    Status st;
    auto book = AddressBook::open(path, &st);
    if (!book) {
      std::fprintf(stderr, "%s\n", st.message.c_str());
      return 1;
    }
    auto t1 = Clock::now();
    size_t count = 0;
    if (o == "open_count") {
      count = book->people().size();
    } else if (o == "read_all_last") {
      count = storeReadAll(*book);
    } else {
      for (const auto& q : makeQueries(benchstore::readTerms(corpus)))
        if (q.op == o) count = storeQuery(*book, q).size();
    }
    auto t2 = Clock::now();
    std::printf("%.9f %.9f %zu\n", seconds(t0, t1), seconds(t1, t2), count);
    return 0;
  }
  Sqlite s(path);
  BaselineQueries bq(s.db);
  auto t1 = Clock::now();
  size_t count = 0;
  if (o == "open_count") {
    count = bq.run("SELECT id, uid FROM people", {}).size();
  } else if (o == "read_all_last") {
    count = bq.run(kReadAllSql, {}).size();
  } else {
    for (const auto& q : makeQueries(benchstore::readTerms(corpus)))
      if (q.op == o) count = bq.run(q.forms.back().sql, q.forms.back().params).size();
  }
  auto t2 = Clock::now();
  std::printf("%.9f %.9f %zu\n", seconds(t0, t1), seconds(t1, t2), count);
  return 0;
}

struct ChildFigure {
  double open = 0, op = 0;
  bool ok = false;
};

// Runs this program with `args` and answers what it printed.
std::string spawnChild(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return out;
}

ChildFigure runChild(const char* which, const std::string& op, const std::string& path, const std::string& corpus) {
  ChildFigure f;
  std::string out = spawnChild({"--child", which, op, path, corpus});
  size_t count = 0;
  f.ok = std::sscanf(out.c_str(), "%lf %lf %zu", &f.open, &f.op, &count) == 3;
  return f;
}

// Medians of 5 alternating fresh processes of each side: open + op, and op.
struct Cold {
  double store = 0, storeOp = 0, base = 0, baseOp = 0;
};

Cold cold(const std::string& op, const std::string& storePath, const std::string& basePath,
          const std::string& corpus) {
  std::vector<double> s, so, b, bo;
  for (int i = 0; i < 5; ++i) {
    ChildFigure x = runChild("store", op, storePath, corpus);
    ChildFigure y = runChild("baseline", op, basePath, corpus);
    if (x.ok) s.push_back(x.open + x.op), so.push_back(x.op);
    if (y.ok) b.push_back(y.open + y.op), bo.push_back(y.op);
  }
  if (s.empty() || b.empty()) {
    std::printf("  %s: a fresh process failed\n", op.c_str());
    g_status = 1;
  }
  return {median(s), median(so), median(b), median(bo)};
}

// ---- The measures of one corpus size

struct Paths {
  std::string work, store, base, corpus;
};


int checkAnswers(const std::string& op, const std::vector<uint32_t>& mine, const std::vector<uint32_t>& theirs,
                 const char* peer) {
  if (mine == theirs) return 0;
  std::printf("  %-26s ANSWERS DIFFER: store %zu hits, %s %zu\n", op.c_str(), mine.size(), peer, theirs.size());
  return 1;
}

// A search, warm, against the fastest baseline form with the same answer.
void measureQuery(AddressBook& book, BaselineQueries& bq, const Query& q, size_t n,
                  const std::unordered_map<std::string, uint32_t>& position) {
  std::vector<RecordPtr> found = storeQuery(book, q), next;
  std::vector<uint32_t> mine;
  for (const auto& r : found) mine.push_back(position.at(std::string(r->uniqueId())));
  // The store and every baseline form with the same answer, in turn.
  std::vector<Timed> runs{{[&] { next = storeQuery(book, q); }, [&] { found = std::move(next); }}};
  std::vector<const SqlForm*> forms;
  std::vector<uint32_t> tmp;
  for (const auto& f : q.forms) {
    if (checkAnswers(q.op, mine, bq.run(f.sql, f.params), f.peer)) continue;
    forms.push_back(&f);
    runs.push_back({[&bq, &tmp, &f] { tmp = bq.run(f.sql, f.params); }});
  }
  if (forms.empty()) {
    g_status = 1;
    return;
  }
  std::vector<double> t = medianTimes(runs);
  double ours = t[0], fastest = t[1];
  const char* peer = forms[0]->peer;
  for (size_t i = 1; i < forms.size(); ++i)
    if (t[i + 1] < fastest) fastest = t[i + 1], peer = forms[i]->peer;
  std::string what = std::to_string(mine.size()) + " hits, warm, baseline " + peer;
  figure(q.op, n, ours, fastest, peer, what.c_str());
}

// One change + save, against the baseline's durable update of the same row
// with its change-log row: the two alternate, one save each in turn, so
// that both meet the same disk (the figure waits on its sync).
void measureChangeSave(AddressBook& book, const std::string& basePath, size_t n) {
  std::vector<RecordPtr> people = book.people();
  std::mt19937 rng(7);
  int k = 0;
  Sqlite s(basePath);
  Stmt begin(s.db, "BEGIN IMMEDIATE"), commit(s.db, "COMMIT");
  Stmt upd(s.db, "UPDATE people SET title = ?2, modified = ?3 WHERE id = ?1");
  Stmt uid(s.db, "SELECT uid FROM people WHERE id = ?1");
  Stmt log(s.db, "INSERT INTO changes(writer, inserted, updated, deleted) VALUES ('bench', '', ?1, '')");
  Stmt prune(s.db, "DELETE FROM changes WHERE seq <= last_insert_rowid() - 1000");
  std::vector<double> ours, changes, base;
  auto start = Clock::now();
  while (ours.size() < 11 || (seconds(start, Clock::now()) < 0.6 && ours.size() < 2000)) {
    auto& r = people[rng() % people.size()];
    auto t0 = Clock::now();
    r->setValue(prop::JobTitle, Value("Title " + std::to_string(++k)));
    auto t1 = Clock::now();
    book.save();
    auto t2 = Clock::now();
    ours.push_back(seconds(t0, t2));
    changes.push_back(seconds(t0, t1));

    int64_t id = static_cast<int64_t>(rng() % n) + 1;
    begin.run();
    std::string title = "Title " + std::to_string(++k);
    sqlite3_bind_int64(upd.st, 1, id);
    bindText(upd.st, 2, title);
    sqlite3_bind_double(upd.st, 3, 8e8 + k);
    upd.run();
    sqlite3_bind_int64(uid.st, 1, id);
    std::string u;
    if (sqlite3_step(uid.st) == SQLITE_ROW) u = reinterpret_cast<const char*>(sqlite3_column_text(uid.st, 0));
    sqlite3_reset(uid.st);
    bindText(log.st, 1, u);
    log.run();
    prune.run();
    commit.run();
    base.push_back(seconds(t2, Clock::now()));
  }
  std::string what = "one job title, synchronous = FULL both, alternating, " + std::to_string(ours.size()) +
                     " each; the change before the save " + fmtTime(median(changes));
  figure("change_save", n, median(ours), median(base), "sqlite", what.c_str());
}

// After 10,000 saved edits (saves of 100; every tenth edit renames the
// person), the searches against the same searches on a freshly opened book.
void measureAfterEdits(const Paths& p, const std::vector<Query>& queries, size_t n) {
  Status st;
  OpenOptions o;
  o.watch = false;
  auto book = AddressBook::open(p.store, &st, o);
  for (const auto& q : queries) book->recordsMatching(*q.element);  // columns built before the edits
  std::vector<RecordPtr> people = book->people();
  std::mt19937 rng(11);
  auto e0 = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    auto& r = people[rng() % people.size()];
    if (i % 10 == 0) {
      Value last = r->value(prop::Last);
      r->setValue(prop::Last, Value((last.is<std::string>() ? last.as<std::string>() : "") + "s"));
    } else {
      r->setValue(prop::Note, Value("edit " + std::to_string(i)));
    }
    if (i % 100 == 99) book->save();
  }
  book->save();
  std::printf("  10,000 edits saved in 100 saves in %s\n", fmtTime(seconds(e0, Clock::now())).c_str());
  auto fresh = AddressBook::open(p.store, &st, o);
  for (const auto& q : queries) {
    if (q.fields || q.op == "search_email_eq") continue;
    std::string op = "after_edits_" + q.op.substr(std::strlen("search_"));
    std::vector<RecordPtr> a = storeQuery(*book, q), b = storeQuery(*fresh, q), x;
    std::vector<double> t = medianTimes({{[&] { x = storeQuery(*book, q); }}, {[&] { x = storeQuery(*fresh, q); }}});
    double edited = t[0], clean = t[1];
    bool same = a.size() == b.size();
    for (size_t i = 0; same && i < a.size(); ++i) same = a[i]->uniqueIdView() == b[i]->uniqueIdView();
    if (!same) {
      std::printf("  %-26s ANSWERS DIFFER between the edited and the fresh book\n", op.c_str());
      g_status = 1;
    }
    figure(op, n, edited, clean, nullptr, "vs the same search on a freshly opened book");
  }
}

// A watching book's refresh after another process inserted one person,
// against the same on a small book: O(changes) means the same time. The two
// books take turns, one insert and refresh each, so both meet the same
// machine and the same state of this process.
struct Watched {
  BookPtr watching, writer;
  explicit Watched(const std::string& path) {
    Status st;
    OpenOptions quiet;
    quiet.watch = false;
    watching = AddressBook::open(path, &st, quiet);
    writer = AddressBook::open(path, &st, quiet);
    watching->people();
  }
  double insertOnce(int i) {
    auto r = Record::create(RecordKind::Person, writer);
    r->setValue(prop::Last, Value("Inserted " + std::to_string(i)));
    writer->add(r);
    writer->save();
    auto a = Clock::now();
    ChangeSet c = watching->refreshNow();
    double t = seconds(a, Clock::now());
    if (c.inserted.size() != 1) std::printf("  external insert: %zu inserted seen\n", c.inserted.size());
    return t;
  }
};

// The 1,000-person book the external insert is compared with, from the
// first cards (made while the cards are still in memory).
void makeSmallBook(const Paths& p, const std::vector<Card>& cards) {
  Status st;
  OpenOptions o;
  o.watch = false;
  auto book = AddressBook::open(p.work + "/small.sqlite", &st, o);
  for (size_t i = 0; i < 1000 && i < cards.size(); ++i) {
    auto r = Record::create(RecordKind::Person, book);
    r->setValues(cards[i].props);
    book->add(r);
  }
  book->save();
}

void measureExternal(const Paths& p, size_t n) {
  Watched big(p.store), small(p.work + "/small.sqlite");
  std::vector<double> b, s;
  for (int i = 0; i < 15; ++i) {
    b.push_back(big.insertOnce(i));
    s.push_back(small.insertOnce(i));
  }
  figure("external_insert", n, median(b), median(s), nullptr,
         "refreshNow after one insert elsewhere, vs a 1,000-person book, in turn");
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when absent.
size_t procStatusBytes(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kb = 0, len = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, len) == 0 && line[len] == ':') kb = std::strtoull(line + len + 1, nullptr, 10);
  std::fclose(f);
  return kb * 1024;
}

// The in-memory adds and the save of the first n cards into a new book.
struct BulkTimes {
  double adds = 0, total = 0;
  bool ok = false;
};

BulkTimes storeBulkInsert(const std::string& path, const std::vector<Card>& cards, size_t n,
                          std::vector<std::string>* uids) {
  BulkTimes t;
  Status st;
  OpenOptions o;
  o.watch = false;
  auto book = AddressBook::open(path, &st, o);
  if (!book) {
    std::printf("bench_store: %s\n", st.message.c_str());
    return t;
  }
  auto a = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    auto r = Record::create(RecordKind::Person, book);
    Status s = r->setValues(cards[i].props);
    if (!s) {
      std::printf("bench_store: card %zu: %s\n", i, s.message.c_str());
      return t;
    }
    if (!cards[i].extras.empty()) r->setExtras(cards[i].extras);
    if (cards[i].image) r->setImageData(cards[i].image);
    book->add(r);
    if (uids) (*uids)[i] = std::string(r->uniqueId());
  }
  auto b = Clock::now();
  auto saved = book->save();

  auto c = Clock::now();
  if (!saved.status) {
    std::printf("bench_store: save failed: %s\n", saved.status.message.c_str());
    return t;
  }
  t.adds = seconds(a, b);
  t.total = seconds(a, c);
  t.ok = true;
  return t;
}

// ---- Peak memory of the bulk insert, in a fresh process

// The bytes the records are stored as: unique id, kind and two dates of
// each record (1 + 8 + 8), its properties and extra lines blobs and its
// picture, read back from the saved file.
double storedDataBytes(const std::string& path) {
  Sqlite s(path);
  Stmt q(s.db,
         "SELECT (SELECT total(length(uid)) + 17 * count(*) FROM records) + "
         "(SELECT total(length(props)) + total(coalesce(length(extras), 0)) FROM contents) + "
         "(SELECT total(length(data)) FROM images)");
  return sqlite3_step(q.st) == SQLITE_ROW ? sqlite3_column_double(q.st, 0) : 0;
}

// Child: reads the corpus, then measures how far the adds and the save (or
// the baseline's insert) raise the process's peak resident memory above
// what it held before them (the cards, whose memory the freed pages of
// reading them do not hide: they are given back first). Prints
// "<peak growth bytes> <stored data bytes> <seconds>".
int bulkMemoryChild(const char* which, const std::string& path, const std::string& corpus) {
  const char* reader = "";
  std::vector<Card> cards = benchstore::readCards(corpus, &reader);
  std::vector<std::string> uids(cards.size());
  for (auto& u : uids) u = makeRecordId(RecordKind::Person);
  malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {  // the peak starts again from now
    std::fputs("5", f);
    std::fclose(f);
  }
  size_t before = procStatusBytes("VmRSS");
  auto a = Clock::now();
  bool store = std::strcmp(which, "store") == 0;
  if (store) {
    if (!storeBulkInsert(path, cards, cards.size(), nullptr).ok) return 1;
  } else {
    baselineInsert(path, cards, uids, 8e8);
  }
  double secs = seconds(a, Clock::now());
  size_t peak = procStatusBytes("VmHWM");
  double data = store ? storedDataBytes(path) : 0;
  std::printf("%.0f %.0f %.9f\n", static_cast<double>(peak > before ? peak - before : 0), data, secs);
  return 0;
}

// Runs the memory child; false when it failed.
bool bulkMemory(const char* which, const std::string& path, const std::string& corpus, double* growth,
                double* data) {
  std::string out = spawnChild({"--child", which, "bulk_memory", path, corpus});
  double secs = 0;
  return std::sscanf(out.c_str(), "%lf %lf %lf", growth, data, &secs) == 3;
}

void measureBulkMemory(const Paths& p, size_t n) {
  std::string store = p.work + "/memory.sqlite", base = p.work + "/memory-baseline.sqlite";
  double growth = 0, data = 0, baseGrowth = 0, unused = 0;
  bool ok = bulkMemory("store", store, p.corpus, &growth, &data) &&
            bulkMemory("baseline", base, p.corpus, &baseGrowth, &unused) && data > 0;
  for (const auto& f : {store, base})
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f + suffix);
  if (!ok) {
    std::printf("  bulk_insert_memory: a fresh process failed\n");
    g_status = 1;
    return;
  }
  char what[160];
  std::snprintf(what, sizeof what, "fresh process: %.1f MB peak growth for %.1f MB of stored data; sqlite %.1f MB",
                growth / 1e6, data / 1e6, baseGrowth / 1e6);
  memoryFigure("bulk_insert_memory", n, growth, data, what);
  std::printf("{\"peer\":\"sqlite\",\"op\":\"bulk_insert_memory\",\"n\":%zu,\"peak_bytes\":%.0f}\n", n, baseGrowth);
}

int runSize(size_t n) {
  std::string why;
  Paths p;
  p.corpus = benchstore::ensureCorpus(n, &why);
  if (p.corpus.empty()) {
    std::printf("bench_store: skipped, %s\n", why.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/xkt_bench_store_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  p.work = tmpl;
  p.store = p.work + "/AddressBook.sqlite";
  p.base = p.work + "/baseline.sqlite";
  std::printf("== %zu people (%s)\n", n, p.corpus.c_str());
  // Before this process reads the cards, so that the two copies are not in
  // memory at once.
  if (wants("bulk_insert_memory")) measureBulkMemory(p, n);

  const char* reader = "";
  auto t0 = Clock::now();
  std::vector<Card> cards = benchstore::readCards(p.corpus, &reader);
  std::printf("  %zu cards read with the %s in %.2f s\n", cards.size(), reader, seconds(t0, Clock::now()));
  if (cards.size() != n) {
    std::printf("bench_store: the corpus holds %zu cards, expected %zu\n", cards.size(), n);
    return 1;
  }
  std::vector<Query> queries = makeQueries(benchstore::readTerms(p.corpus));

  // Bulk insert: median of alternating rounds.
  std::vector<std::string> uids(n);
  std::vector<double> storeTimes, addTimes, baseTimes;
  int rounds = n <= 100000 ? 3 : 1;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& f : {p.store, p.base})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f + suffix);
    BulkTimes t = storeBulkInsert(p.store, cards, n, &uids);
    if (!t.ok) return 1;
    storeTimes.push_back(t.total);
    addTimes.push_back(t.adds);
    baseTimes.push_back(baselineInsert(p.base, cards, uids, 8e8));
  }
  std::string what = "median of " + std::to_string(rounds) + ", of which the in-memory adds " +
                     fmtTime(median(addTimes));
  figure("bulk_insert", n, median(storeTimes), median(baseTimes), "sqlite", what.c_str());
  if (n > kLinearRef && wants("bulk_insert")) {
    // Linearity: the time per record at n against the same at the
    // reference size, measured here from the first cards of the corpus.
    std::vector<double> refTotal, refAdds, refBase;
    std::string refStore = p.work + "/ref.sqlite", refBasePath = p.work + "/ref-baseline.sqlite";
    std::vector<std::string> refUids(kLinearRef);
    for (int round = 0; round < 3; ++round) {
      for (const auto& f : {refStore, refBasePath})
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f + suffix);
      BulkTimes t = storeBulkInsert(refStore, cards, kLinearRef, &refUids);
      if (!t.ok) return 1;
      refTotal.push_back(t.total);
      refAdds.push_back(t.adds);
      refBase.push_back(baselineInsert(refBasePath, cards, refUids, 8e8, kLinearRef));
    }
    for (const auto& f : {refStore, refBasePath})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f + suffix);
    double perN = median(addTimes) / static_cast<double>(n);
    double perRef = median(refAdds) / static_cast<double>(kLinearRef);
    figure("bulk_add_linear", n, perN, perRef, nullptr, "in-memory adds, time per record vs at 10,000 people");
    std::printf("  %-26s store %s (at 10,000: %s), sqlite %s (at 10,000: %s) per record\n", "bulk_insert per record",
                fmtTime(median(storeTimes) / static_cast<double>(n)).c_str(),
                fmtTime(median(refTotal) / kLinearRef).c_str(),
                fmtTime(median(baseTimes) / static_cast<double>(n)).c_str(),
                fmtTime(median(refBase) / kLinearRef).c_str());
  }
  std::unordered_map<std::string, uint32_t> position;
  for (size_t i = 0; i < n; ++i) position.emplace(uids[i], static_cast<uint32_t>(i));
  if (wants("external_insert")) makeSmallBook(p, cards);
  // The cards are not needed from here on: a program that reads a book
  // does not hold a second copy of it, so neither side is timed beside one.
  std::vector<Card>().swap(cards);
  std::vector<std::string>().swap(uids);
  malloc_trim(0);
  {
    Sqlite checkpoint(p.base);
    checkpoint.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::printf("  file sizes: store %.1f MB, baseline %.1f MB (before its FTS5 table)\n",
              static_cast<double>(fs::file_size(p.store)) / 1e6, static_cast<double>(fs::file_size(p.base)) / 1e6);
  baselineFts(p.base);

  // Cold: fresh processes.
  if (wants("open_count")) {
    Cold oc = cold("open_count", p.store, p.base, p.corpus);
    figure("open_count", n, oc.store, oc.base, "sqlite", "fresh process, median of 5");
  }
  if (wants("read_all_last_cold")) {
    Cold rc = cold("read_all_last", p.store, p.base, p.corpus);
    figure("read_all_last_cold", n, rc.store, rc.base, "sqlite", "fresh process: open, every person's Last");
  }
  if (wants("fields_email_sub_cold")) {
    Cold fc = cold("fields_email_sub", p.store, p.base, p.corpus);
    figure("fields_email_sub_cold", n, fc.store, fc.base, "sqlite",
           "fresh process: open, first search, First/Last/Organization of each hit");
  }
  if (wants("first_search")) {
    Cold sc = cold("search_email_sub", p.store, p.base, p.corpus);
    figure("first_search", n, sc.storeOp, sc.baseOp, "sqlite",
           "fresh process: the first e-mail substring search after open");
  }

  // Warm. Both files start with their logs checkpointed.
  for (const auto& f : {p.store, p.base}) {
    Sqlite checkpoint(f);
    checkpoint.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  {
    Status st;
    auto book = AddressBook::open(p.store, &st);
    Sqlite base(p.base);
    BaselineQueries bq(base.db);
    if (wants("read_all_last")) {
      storeReadAll(*book);
      std::vector<double> t = medianTimes({{[&] { storeReadAll(*book); }}, {[&] { bq.run(kReadAllSql, {}); }}});
      double ours = t[0], theirs = t[1];
      figure("read_all_last", n, ours, theirs, "sqlite", "warm: people(), then Last of each");
    }
    for (const auto& q : queries)
      if (wants(q.op)) measureQuery(*book, bq, q, n, position);
    auto stats = book->stats();
    std::printf("  search index memory: %.1f MB for %zu people\n", static_cast<double>(stats.indexBytes) / 1e6, n);
    if (wants("change_save")) measureChangeSave(*book, p.base, n);
  }
  if (wants("after_edits")) measureAfterEdits(p, queries, n);
  if (wants("external_insert")) measureExternal(p, n);
  if (std::getenv("XKT_BENCH_KEEP"))
    std::printf("  kept %s\n", p.work.c_str());
  else
    fs::remove_all(p.work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0) {
    if (std::strcmp(argv[3], "bulk_memory") == 0) return bulkMemoryChild(argv[2], argv[4], argv[5]);
    return child(argv[2], argv[3], argv[4], argv[5]);
  }
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      std::string_view list = argv[++i];
      while (!list.empty()) {
        size_t comma = list.find(',');
        g_only.emplace_back(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
      continue;
    }
    sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  if (benchstore::sharedDir().empty()) {
    std::printf("bench_store: skipped, the shared folder with bench/gen_vcards.py was not found "
                "(expected ../shared next to the repository, or XKT_SHARED_DIR)\n");
    return 0;
  }
  double load[3] = {};
  if (getloadavg(load, 3) > 0) std::printf("machine load: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  int status = 0;
  for (size_t n : sizes) status |= runSize(n);
  if (getloadavg(load, 3) > 0) std::printf("machine load at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return status | g_status;
}
