// The contacts store against a plain SQLite baseline on the same data, every
// figure measured in the same run and printed beside its baseline and the
// ratio.
//
//   save      adding N new people to a book and saving them (from parsed
//             cards to committed file); baseline: one table of people, one
//             of e-mails with the obvious indexes, bulk-inserted in one
//             transaction with prepared statements
//   open      opening the book and counting `people` (in a fresh process,
//             with its resident memory growth); baseline: reading the same
//             number of ids from the people table
//   search    recordsMatching for an e-mail that equals (case-insensitive), a
//             last-name prefix, an e-mail substring and an OR of first- and
//             last-name substrings; baseline: the fastest of the plain SQL
//             forms for the same answer (checked to be the same records in
//             the same order)
//
// Both databases use WAL, synchronous=NORMAL and the same page cache.
// Usage: bench_store [N ...]   (default 10000 100000)
#include "core/address_book.h"
#include "core/constants.h"
#include "corpus.h"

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
#include <string>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ab;
using benchstore::Card;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

long rssKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Median time of f in seconds over enough runs (at least 5, about 0.3 s);
// `after` runs between the runs, off the clock (dropping results).
double medianTime(const std::function<void()>& f, const std::function<void()>& after = [] {}) {
  std::vector<double> t;
  auto start = Clock::now();
  while (t.size() < 5 || (seconds(start, Clock::now()) < 0.3 && t.size() < 2000)) {
    auto a = Clock::now();
    f();
    t.push_back(seconds(a, Clock::now()));
    after();
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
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

void line(const char* what, double ours, double base, const char* target, double limit) {
  double ratio = ours / base;
  std::printf("  %-34s %s  baseline %s  ratio %5.2fx  (%s: %s)\n", what, fmtTime(ours).c_str(),
              fmtTime(base).c_str(), ratio, target, ratio <= limit ? "met" : "MISSED");
}

// ---- The plain SQLite baseline

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
    exec("PRAGMA cache_size = -16384");
  }
  ~Sqlite() { sqlite3_close(db); }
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
};

std::string strOf(const Properties& p, std::string_view k) {
  auto it = p.find(k);
  return it != p.end() && it->second.is<std::string>() ? it->second.as<std::string>() : std::string();
}

void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  if (s.empty())
    sqlite3_bind_null(st, i);
  else
    sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

double baselineInsert(const std::string& path, const std::vector<Card>& cards,
                      const std::vector<std::string>& uids) {
  Sqlite s(path);
  auto t0 = Clock::now();
  s.exec(
      "CREATE TABLE people(id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE, first TEXT, last TEXT, "
      "middle TEXT, org TEXT, dept TEXT, title TEXT, note TEXT, birthday REAL, phones TEXT, "
      "addresses TEXT, photo BLOB);"
      "CREATE TABLE emails(id INTEGER PRIMARY KEY, person_id INTEGER NOT NULL REFERENCES people(id), "
      "label TEXT, email TEXT NOT NULL);"
      "CREATE INDEX people_last ON people(last COLLATE NOCASE);"
      "CREATE INDEX people_first ON people(first COLLATE NOCASE);"
      "CREATE INDEX emails_email ON emails(email COLLATE NOCASE);"
      "CREATE INDEX emails_person ON emails(person_id);");
  s.exec("BEGIN");
  {
    Stmt person(s.db,
                "INSERT INTO people(id, uid, first, last, middle, org, dept, title, note, birthday, "
                "phones, addresses, photo) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    Stmt email(s.db, "INSERT INTO emails(person_id, label, email) VALUES (?1, ?2, ?3)");
    for (size_t i = 0; i < cards.size(); ++i) {
      const Properties& p = cards[i].props;
      std::string first = strOf(p, prop::First), last = strOf(p, prop::Last),
                  middle = strOf(p, prop::Middle), org = strOf(p, prop::Organization),
                  dept = strOf(p, prop::Department), title = strOf(p, prop::JobTitle),
                  note = strOf(p, prop::Note), phones, addresses;
      if (auto it = p.find(prop::Phone); it != p.end())
        for (const auto& e : it->second.as<MultiValuePtr>()->entries)
          phones += e.label + "\t" + e.value.as<std::string>() + "\n";
      if (auto it = p.find(prop::Address); it != p.end())
        for (const auto& e : it->second.as<MultiValuePtr>()->entries) {
          addresses += e.label;
          for (const auto& [k, v] : e.value.as<Dictionary>()) addresses += "\t" + k + "=" + v.as<std::string>();
          addresses += "\n";
        }
      sqlite3_bind_int64(person.st, 1, static_cast<int64_t>(i + 1));
      bindText(person.st, 2, uids[i]);
      bindText(person.st, 3, first);
      bindText(person.st, 4, last);
      bindText(person.st, 5, middle);
      bindText(person.st, 6, org);
      bindText(person.st, 7, dept);
      bindText(person.st, 8, title);
      bindText(person.st, 9, note);
      if (auto it = p.find(prop::Birthday); it != p.end())
        sqlite3_bind_double(person.st, 10, it->second.as<Date>().seconds);
      else
        sqlite3_bind_null(person.st, 10);
      bindText(person.st, 11, phones);
      bindText(person.st, 12, addresses);
      if (cards[i].image)
        sqlite3_bind_blob(person.st, 13, cards[i].image->data(), static_cast<int>(cards[i].image->size()),
                          SQLITE_STATIC);
      else
        sqlite3_bind_null(person.st, 13);
      sqlite3_step(person.st);
      sqlite3_reset(person.st);
      if (auto it = p.find(prop::Email); it != p.end())
        for (const auto& e : it->second.as<MultiValuePtr>()->entries) {
          sqlite3_bind_int64(email.st, 1, static_cast<int64_t>(i + 1));
          bindText(email.st, 2, e.label);
          bindText(email.st, 3, e.value.as<std::string>());
          sqlite3_step(email.st);
          sqlite3_reset(email.st);
        }
    }
  }
  s.exec("COMMIT");
  return seconds(t0, Clock::now());
}

// Prepared baseline queries of one connection. run() answers the people
// ids in id order as card positions (id = position + 1); the uid column is
// read too, as the store hands out records with their ids.
class BaselineQueries {
 public:
  explicit BaselineQueries(sqlite3* db) : db_(db) {}
  ~BaselineQueries() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  }
  std::vector<uint32_t> run(const char* sql, const std::vector<std::string>& params) {
    sqlite3_stmt*& st = cache_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "baseline: %s: %s\n", sql, sqlite3_errmsg(db_));
      return {};
    }
    for (size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                        SQLITE_STATIC);
    std::vector<uint32_t> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* uid = sqlite3_column_text(st, 1);
      if (uid) out.push_back(static_cast<uint32_t>(sqlite3_column_int64(st, 0) - 1));
    }
    sqlite3_reset(st);
    return out;
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// ---- Open and count, in a fresh process

int childOpen(const char* which, const char* path) {
  long before = rssKb();
  auto t0 = Clock::now();
  size_t count = 0;
  long afterOpen = 0;
  if (std::strcmp(which, "store") == 0) {
    Status st;
    auto book = AddressBook::open(path, &st);
    if (!book) {
      std::fprintf(stderr, "%s\n", st.message.c_str());
      return 1;
    }
    afterOpen = rssKb();
    count = book->people().size();
    auto t1 = Clock::now();
    std::printf("%.9f %ld %ld %zu\n", seconds(t0, t1), afterOpen - before, rssKb() - before, count);
    return 0;
  }
  sqlite3* db = nullptr;
  sqlite3_open(path, &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT uid FROM people", -1, &st, nullptr);
  std::vector<std::string> ids;
  while (sqlite3_step(st) == SQLITE_ROW)
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  count = ids.size();
  auto t1 = Clock::now();
  afterOpen = rssKb();
  std::printf("%.9f %ld %ld %zu\n", seconds(t0, t1), afterOpen - before, afterOpen - before, count);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return 0;
}

struct OpenFigure {
  double secs = 1e9;
  long rssOpen = 0, rssCount = 0;
  size_t count = 0;
};

OpenFigure openOnce(const char* which, const std::string& path) {
  OpenFigure f;
  int fds[2];
  if (pipe(fds) != 0) return f;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string self = "/proc/self/exe", flag = "--child-open", w = which, p = path;
  char* argv[] = {self.data(), flag.data(), w.data(), p.data(), nullptr};
  pid_t pid = 0;
  posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  char buf[256] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n <= 0 || std::sscanf(buf, "%lf %ld %ld %zu", &f.secs, &f.rssOpen, &f.rssCount, &f.count) != 4)
    f.secs = 1e9;
  return f;
}

// Best of alternating runs of both, each in a fresh process.
void measureOpen(const std::string& storePath, const std::string& basePath, OpenFigure& store,
                 OpenFigure& base) {
  for (int round = 0; round < 9; ++round) {
    OpenFigure s = openOnce("store", storePath);
    OpenFigure b = openOnce("baseline", basePath);
    if (s.secs < store.secs) store = s;
    if (b.secs < base.secs) base = b;
  }
}

// ---- One corpus size

struct Query {
  const char* name;
  SearchElementPtr element;
  std::vector<std::pair<const char*, std::vector<std::string>>> sql;  // plain forms, parameters
  double limit;
  const char* target;
};

int runSize(size_t n) {
  std::string why;
  std::string corpus = benchstore::ensureCorpus(n, &why);
  if (corpus.empty()) {
    std::printf("bench_store: skipped, %s\n", why.c_str());
    return 0;
  }
  const char* reader = "";
  auto t0 = Clock::now();
  std::vector<Card> cards = benchstore::readCards(corpus, &reader);
  std::printf("== %zu people (%s, read with the %s in %.2f s)\n", cards.size(), corpus.c_str(), reader,
              seconds(t0, Clock::now()));
  if (cards.size() != n) {
    std::printf("bench_store: the corpus holds %zu cards, expected %zu\n", cards.size(), n);
    return 1;
  }
  auto terms = benchstore::readTerms(corpus);

  char tmpl[] = "/tmp/xkt_bench_store_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string work = tmpl;
  std::string storePath = work + "/AddressBook.sqlite", basePath = work + "/baseline.sqlite";

  // Save: best of a few alternating rounds, as the machine may be busy.
  std::vector<std::string> uids(n);
  std::unordered_map<std::string, uint32_t> position;
  double storeSave = 1e9, storeTotal = 1e9, baseSave = 1e9;
  int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& f : {storePath, basePath})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(f + suffix);
    Status st;
    OpenOptions o;
    o.watch = false;
    auto book = AddressBook::open(storePath, &st, o);
    auto a = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      auto r = Record::create(RecordKind::Person, book);
      Status s = r->setValues(cards[i].props);
      if (!s) {
        std::printf("bench_store: card %zu: %s\n", i, s.message.c_str());
        return 1;
      }
      if (!cards[i].extras.empty()) r->setExtras(cards[i].extras);
      if (cards[i].image) r->setImageData(cards[i].image);
      book->add(r);
      uids[i] = std::string(r->uniqueId());
    }
    auto b = Clock::now();
    auto saved = book->save();
    auto c = Clock::now();
    if (!saved.status) {
      std::printf("bench_store: save failed: %s\n", saved.status.message.c_str());
      return 1;
    }
    if (seconds(a, c) < storeTotal) {
      storeSave = seconds(b, c);
      storeTotal = seconds(a, c);
    }
    book.reset();
    baseSave = std::min(baseSave, baselineInsert(basePath, cards, uids));
  }
  for (size_t i = 0; i < n; ++i) position.emplace(uids[i], static_cast<uint32_t>(i));
  std::printf("  saving %zu new people (best of %d rounds)\n", n, rounds);
  line("add + save (store)", storeTotal, baseSave, "target <= 1.5x", 1.5);
  std::printf("  %-34s %s  (of which the in-memory adds %s)\n", "save() alone", fmtTime(storeSave).c_str(),
              fmtTime(storeTotal - storeSave).c_str());
  std::printf("  file sizes: store %.1f MB, baseline %.1f MB\n",
              static_cast<double>(fs::file_size(storePath)) / 1e6,
              static_cast<double>(fs::file_size(basePath) + (fs::exists(basePath + "-wal") ? fs::file_size(basePath + "-wal") : 0)) / 1e6);
  {
    Sqlite checkpoint(basePath);
    checkpoint.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // Open and count.
  OpenFigure so, bo;
  measureOpen(storePath, basePath, so, bo);
  std::printf("  opening the book and counting people (%zu / %zu, best of 9 fresh processes each)\n", so.count,
              bo.count);
  line("open + people().size()", so.secs, bo.secs, "target <= 2x", 2.0);
  std::printf("  %-34s store +%.1f MB after open, +%.1f MB with the %zu handles; baseline +%.1f MB\n",
              "resident memory", static_cast<double>(so.rssOpen) / 1024, static_cast<double>(so.rssCount) / 1024,
              so.count, static_cast<double>(bo.rssOpen) / 1024);

  // Searches.
  Status st;
  auto book = AddressBook::open(storePath, &st);
  Sqlite base(basePath);
  BaselineQueries baseline(base.db);
  std::string qEmail = terms["Q_EMAIL_EQ"], qSub = terms["Q_EMAIL_SUB"], qPrefix = terms["Q_LAST_PREFIX"],
              qName = terms["Q_NAME_SUB"];
  std::string qPrefixEnd = qPrefix;
  qPrefixEnd.back() = static_cast<char>(qPrefixEnd.back() + 1);
  auto P = [](std::string_view property, const std::string& v, int code) {
    return SearchElement::forProperty(RecordKind::Person, std::string(property), {}, {}, Value(v), code);
  };
  std::vector<Query> queries;
  queries.push_back(
      {"e-mail equals (case-insensitive)", P(prop::Email, qEmail, kEqualCaseInsensitive),
       {{"SELECT DISTINCT p.id, p.uid FROM emails e JOIN people p ON p.id = e.person_id "
         "WHERE e.email = ?1 COLLATE NOCASE ORDER BY p.id",
         {qEmail}},
        {"SELECT p.id, p.uid FROM people p WHERE p.id IN "
         "(SELECT person_id FROM emails WHERE email = ?1 COLLATE NOCASE) ORDER BY p.id",
         {qEmail}}},
       1.2, "target <= 1.2x"});
  queries.push_back({"last-name prefix (case-insensitive)", P(prop::Last, qPrefix, kPrefixMatchCaseInsensitive),
                     {{"SELECT id, uid FROM people WHERE last >= ?1 COLLATE NOCASE AND last < ?2 COLLATE NOCASE "
                       "ORDER BY id",
                       {qPrefix, qPrefixEnd}},
                      {"SELECT id, uid FROM people WHERE last LIKE ?1 || '%' ORDER BY id", {qPrefix}}},
                     1.2, "target <= 1.2x"});
  queries.push_back({"e-mail substring (case-insensitive)", P(prop::Email, qSub, kContainsSubStringCaseInsensitive),
                     {{"SELECT p.id, p.uid FROM people p WHERE p.id IN "
                       "(SELECT person_id FROM emails WHERE email LIKE '%' || ?1 || '%') ORDER BY p.id",
                       {qSub}},
                      {"SELECT DISTINCT p.id, p.uid FROM emails e JOIN people p ON p.id = e.person_id "
                       "WHERE instr(lower(e.email), lower(?1)) > 0 ORDER BY p.id",
                       {qSub}}},
                     1.2, "target <= 1.2x, aim <= 5 ms"});
  queries.push_back({"first OR last substring",
                     SearchElement::forConjunction(
                         kSearchOr, {P(prop::First, qName, kContainsSubStringCaseInsensitive),
                                     P(prop::Last, qName, kContainsSubStringCaseInsensitive)}),
                     {{"SELECT id, uid FROM people WHERE first LIKE '%' || ?1 || '%' OR last LIKE '%' || ?1 || '%' "
                       "ORDER BY id",
                       {qName}},
                      {"SELECT id, uid FROM people WHERE instr(lower(first), lower(?1)) > 0 OR "
                       "instr(lower(last), lower(?1)) > 0 ORDER BY id",
                       {qName}}},
                     1.2, "target <= 1.2x, aim <= 5 ms"});

  std::printf("  searches (recordsMatching, median; the first search of a property builds its index)\n");
  int status = 0;
  for (auto& q : queries) {
    std::vector<RecordPtr> found;
    auto f0 = Clock::now();
    found = book->recordsMatching(*q.element);
    double first = seconds(f0, Clock::now());
    const SearchElement& element = *q.element;
    std::vector<RecordPtr> last;
    double ours = medianTime([&] { last = book->recordsMatching(element); },
                             [&] { found = std::move(last); });
    std::vector<uint32_t> mine;
    for (const auto& r : found) mine.push_back(position.at(std::string(r->uniqueId())));

    double fastest = 1e9;
    std::vector<uint32_t> theirs;
    for (const auto& query : q.sql) {
      const auto& sql = query.first;
      const auto& params = query.second;
      std::vector<uint32_t> got, next;
      double t = medianTime([&] { next = baseline.run(sql, params); }, [&] { got = std::move(next); });
      if (t < fastest) {
        fastest = t;
        theirs = got;
      }
    }
    line(q.name, ours, fastest, q.target, q.limit);
    std::printf("  %-34s %zu hits, first search %s%s\n", "", mine.size(), fmtTime(first).c_str(),
                mine == theirs ? "" : "   ANSWERS DIFFER from the baseline");
    if (mine != theirs) {
      std::printf("  %-34s baseline found %zu\n", "", theirs.size());
      status = 1;
    }
  }
  auto stats = book->stats();
  std::printf("  search index memory: %.1f MB for %zu people\n", static_cast<double>(stats.indexBytes) / 1e6, n);
  book.reset();
  fs::remove_all(work);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child-open") == 0) return childOpen(argv[2], argv[3]);
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  if (benchstore::sharedDir().empty()) {
    std::printf("bench_store: skipped, the shared folder with bench/gen_vcards.py was not found "
                "(expected ../shared next to the repository, or XKT_SHARED_DIR)\n");
    return 0;
  }
  int status = 0;
  for (size_t n : sizes) status |= runSize(n);
  return status;
}
