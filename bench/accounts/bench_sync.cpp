// CardDAV sync of 10,000 cards from Radicale (started here on 127.0.0.1),
// beside the server's own time in the same run:
//   - first sync into an empty book (until the cards are in the book, what
//     `xkt sync` waits for), against one addressbook-query REPORT that
//     answers every card (the least a client can ask for them, and the
//     request a first sync sends); target: within 2x;
//   - the token sync that follows it (a sync-collection listing from an
//     empty token, compared with the stored ETags), beside the server's
//     time for that listing alone; target: our own share within 250 ms;
//   - incremental sync after one change on the server, with the requests
//     counted and the time split into the server's answers and our own
//     work; target: 100 ms in all, and our own share within 100 ms where
//     the server alone takes longer;
//   - the peak resident memory of a first sync (VmHWM of a child process
//     doing only that), at N and N/2 cards, beside the size of the records
//     it stored: what grows with the cards beyond the records themselves
//     (SQLite's bounded page cache apart); target: under 512 bytes a card.
// Medians of the runs; the first (cold) run of each is shown apart.
//
//   bench_sync [N] [--server DIR]
// --server reuses a Radicale folder made by radicale.py (started when it is
// not running), so that its caches stay warm between runs.
#include "corpus.h"

#include "accounts/carddav.h"
#include "accounts/davxml.h"
#include "accounts/http.h"
#include "accounts/sync.h"
#include "core/address_book.h"

#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

using namespace ab::accounts;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string v = s.str();
  while (!v.empty() && (v.back() == '\n')) v.pop_back();
  return v;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The cards of the corpus, one text each, with their UIDs.
std::vector<std::pair<std::string, std::string>> splitCards(const std::string& file, size_t n) {
  std::string all = slurp(file);
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (out.size() < n) {
    size_t b = all.find("BEGIN:VCARD", pos);
    if (b == std::string::npos) break;
    size_t e = all.find("END:VCARD", b);
    if (e == std::string::npos) break;
    e += 9;
    std::string card = all.substr(b, e - b) + "\r\n";
    size_t u = card.find("\nUID:");
    std::string uid = card.substr(u + 5, card.find_first_of("\r\n", u + 5) - u - 5);
    out.emplace_back(uid, card);
    pos = e;
  }
  return out;
}

struct Server {
  std::string dir, url;
  bool owned = true;  // started here for this run (stopped and removed after)
  bool start(const std::string& folder, bool reuse) {
    dir = folder;
    owned = !reuse;
    bool running = reuse && std::filesystem::exists(dir + "/pid");
    if (!running) {
      // A reused folder is started again on its port with its storage.
      std::string port = reuse ? portOf(dir) : std::string();
      std::vector<std::string> cmd = {XKT_PYTHON, XKT_RADICALE_SCRIPT, port.empty() ? "start" : "restart", dir};
      if (!port.empty()) cmd.push_back(port);
      if (run(cmd) != 0) return false;
    }
    url = slurp(dir + "/book");
    return true;
  }
  // The port a reused folder had ("" for a fresh server: a free port).
  static std::string portOf(const std::string& dir) {
    std::string u = slurp(dir + "/url");
    size_t c = u.rfind(':');
    if (c == std::string::npos) return "";
    return std::to_string(std::atoi(u.c_str() + c + 1));
  }
  ~Server() {
    if (owned && !dir.empty()) run({XKT_PYTHON, XKT_RADICALE_SCRIPT, "stop", dir});
  }
};

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return 0;
}

// A first sync into a fresh book in a new process (this program again,
// which does nothing else): its peak resident memory (VmHWM) beside its
// resident memory before the sync, and the size of the book it wrote.
struct FirstSyncMemory {
  bool ok = false;
  size_t received = 0;
  long beforeKb = 0, peakKb = 0;
  long long bookBytes = 0;
  long long sqlitePeak = 0;  // SQLite's own allocations at their peak (its page caches, bounded)
};

AccountSettings benchAccount(const std::string& url, const std::string& passwordFile) {
  AccountSettings a;
  a.name = "work";
  a.url = url;
  a.user = "ann";
  a.passwordFile = passwordFile;
  return a;
}

// The child: bench_sync --memory-child BOOK URL PASSWORD_FILE OUT
int memoryChild(const std::string& path, const std::string& url, const std::string& passwordFile,
                const std::string& out) {
  AccountSettings a = benchAccount(url, passwordFile);
  Settings s;
  s.accounts.push_back(a);
  s.defaultSource = a.name;
  HttpClient::initialize();
  FirstSyncMemory c;
  c.beforeKb = statusKb("VmRSS:");
  {
    SyncEngine e(path);
    SyncReport r = e.sync(a, s);
    c.ok = r.ok;
    c.received = r.received;
  }
  c.peakKb = statusKb("VmHWM:");
  c.sqlitePeak = sqlite3_memory_highwater(0);
  std::error_code ec;
  c.bookBytes = static_cast<long long>(std::filesystem::file_size(path, ec));
  auto wal = std::filesystem::file_size(path + "-wal", ec);
  if (!ec) c.bookBytes += static_cast<long long>(wal);
  std::ofstream o(out);
  o << c.ok << " " << c.received << " " << c.beforeKb << " " << c.peakKb << " " << c.bookBytes << " " << c.sqlitePeak
    << "\n";
  return o ? 0 : 1;
}

FirstSyncMemory firstSyncInChild(const std::string& path, const AccountSettings& a) {
  FirstSyncMemory m;
  std::string out = path + ".memory";
  if (run({"/proc/self/exe", "--memory-child", path, a.url, a.passwordFile, out}) != 0) return m;
  std::ifstream in(out);
  in >> m.ok >> m.received >> m.beforeKb >> m.peakKb >> m.bookBytes >> m.sqlitePeak;
  if (!in) m = FirstSyncMemory();
  return m;
}

}  // namespace

// The token sync reads each stored row once and compares its ETag with the
// listing's; nothing is fetched or written but the token. Our own share of
// it is held well under what the first sync's own work takes for the same
// cards.
constexpr double kTokenOursMs = 250;

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--memory-child") return memoryChild(argv[2], argv[3], argv[4], argv[5]);
  size_t n = 10000;
  std::string serverDir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--server" && i + 1 < argc) serverDir = std::filesystem::absolute(argv[++i]).string();
    else n = std::strtoul(argv[i], nullptr, 10);
  }
  std::string why;
  std::string corpus = benchstore::ensureCorpus(n, &why);
  if (corpus.empty()) {
    std::printf("bench_sync: skipped: %s\n", why.c_str());
    return 0;
  }
  auto cards = splitCards(corpus, n);
  std::string tmp = (std::filesystem::temp_directory_path() / ("bench-sync-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(tmp);
  Server srv;
  bool reuse = !serverDir.empty();
  if (!srv.start(reuse ? serverDir : tmp + "/radicale", reuse)) {
    std::printf("bench_sync: cannot start Radicale\n");
    return 1;
  }
  // The cards, as files in the server's storage (Radicale reads them as
  // they are; a reused folder keeps what it has).
  std::string coll = srv.dir + "/store/collection-root/ann/contacts/";
  for (const auto& [uid, text] : cards) {
    std::string file = coll + uid + ".vcf";
    if (reuse && std::filesystem::exists(file)) continue;
    std::ofstream out(file, std::ios::binary);
    out << text;
  }

  // The server's own time: one addressbook-query REPORT with every card
  // (the baseline, and the request of a first sync), and one
  // sync-collection listing from no token (the request of the token sync
  // that follows), in turns.
  HttpClient http("ann", "secret", false);
  struct Ask {
    const char* method;
    std::string body;
    const char* depth;
  };
  const Ask askQuery{"REPORT", addressbookQueryBody(), "Depth: 1"};
  const Ask askSync{"REPORT", syncCollectionBody(""), "Depth: 0"};
  auto timed = [&](const Ask& q, size_t& answered) -> double {
    HttpResponse r;
    std::string err;
    double t = now();
    if (!http.send(q.method, srv.url, q.body, {q.depth, "Content-Type: application/xml"}, r, err) || r.status != 207) {
      std::printf("bench_sync: the server's %s failed: %s %ld\n", q.method, err.c_str(), r.status);
      std::exit(1);
    }
    double d = now() - t;
    // Cards (with their text) or hrefs of cards (a listing).
    const char* each = r.body.find("BEGIN:VCARD") != std::string::npos ? "BEGIN:VCARD" : ".vcf<";
    answered = 0;
    for (size_t p = r.body.find(each); p != std::string::npos; p = r.body.find(each, p + 1)) ++answered;
    return d;
  };
  std::vector<double> base, baseSync;
  size_t answered = 0, answeredSync = 0;
  for (int i = 0; i < 5; ++i) {
    base.push_back(timed(askQuery, answered));
    baseSync.push_back(timed(askSync, answeredSync));
  }
  double baseCold = base.front(), baseSyncCold = baseSync.front();
  base.erase(base.begin());
  baseSync.erase(baseSync.begin());
  if (answered != cards.size() || answeredSync != cards.size()) {
    std::printf("bench_sync: the server holds %zu cards (sync-collection lists %zu), not %zu (a reused folder with others?)\n",
                answered, answeredSync, cards.size());
    return 1;
  }

  AccountSettings a = benchAccount(srv.url, srv.dir + "/password");
  Settings s;
  s.accounts.push_back(a);
  s.defaultSource = "work";

  // First syncs, each into a fresh book (the engine made and gone, as
  // `xkt sync` does), each followed by the token sync.
  std::vector<double> first, firstWait, token, tokenWait;
  long requests = 0, tokenRequests = 0;
  for (int i = 0; i < 4; ++i) {
    std::string path = tmp + "/book" + std::to_string(i) + ".sqlite";
    double t = now();
    SyncReport r;
    {
      SyncEngine e(path);
      r = e.sync(a, s);
    }
    first.push_back(now() - t);
    firstWait.push_back(r.waitedSeconds);
    requests = r.requests;
    if (!r.ok || r.received != cards.size() || !r.tokenDue) {
      std::printf("bench_sync: first sync failed: %s (%zu cards)\n", r.error.c_str(), r.received);
      return 1;
    }
    t = now();
    {
      SyncEngine e(path);
      r = e.sync(a, s);
    }
    token.push_back(now() - t);
    tokenWait.push_back(r.waitedSeconds);
    tokenRequests = r.requests;
    if (!r.ok || r.received != 0 || r.removedHere != 0) {
      std::printf("bench_sync: token sync failed: %s (%zu cards)\n", r.error.c_str(), r.received);
      return 1;
    }
  }
  double firstCold = first.front(), firstWaitCold = firstWait.front();
  double tokenCold = token.front(), tokenWaitCold = tokenWait.front();
  first.erase(first.begin());
  firstWait.erase(firstWait.begin());
  token.erase(token.begin());
  tokenWait.erase(tokenWait.begin());

  // Incremental (the token exists): one card changed on the server, then a
  // sync.
  std::string path = tmp + "/book0.sqlite";
  SyncEngine e(path);
  std::vector<double> inc, incWait, idle, idleWait;
  long incRequests = 0, idleRequests = 0;
  for (int i = 0; i < 8; ++i) {
    const auto& [uid, text] = cards[static_cast<size_t>(i) * 37 % cards.size()];
    std::string changed = text;
    changed.insert(changed.find("END:VCARD"), "NICKNAME:change" + std::to_string(getpid()) + "-" + std::to_string(i) + "\r\n");
    HttpResponse r;
    std::string err;
    http.send("PUT", srv.url + uid + ".vcf", changed, {"Content-Type: text/vcard"}, r, err);
    double t = now();
    SyncReport rep = e.sync(a, s);
    inc.push_back(now() - t);
    incWait.push_back(rep.waitedSeconds);
    incRequests = rep.requests;
    if (!rep.ok || rep.received != 1) {
      std::printf("bench_sync: incremental sync failed: %s (%zu cards)\n", rep.error.c_str(), rep.received);
      return 1;
    }
    t = now();
    rep = e.sync(a, s);
    idle.push_back(now() - t);
    idleWait.push_back(rep.waitedSeconds);
    idleRequests = rep.requests;
  }
  double incCold = inc.front(), incWaitCold = incWait.front();
  inc.erase(inc.begin());
  incWait.erase(incWait.begin());
  std::vector<double> incOurs, idleOurs;
  for (size_t i = 0; i < inc.size(); ++i) incOurs.push_back(inc[i] - incWait[i]);
  for (size_t i = 0; i < idle.size(); ++i) idleOurs.push_back(idle[i] - idleWait[i]);
  std::vector<double> firstOurs, tokenOurs;
  for (size_t i = 0; i < first.size(); ++i) firstOurs.push_back(first[i] - firstWait[i]);
  for (size_t i = 0; i < token.size(); ++i) tokenOurs.push_back(token[i] - tokenWait[i]);

  // Peak memory of a first sync at N/2 and N cards (the half from a second
  // address book holding the first half of the cards).
  FirstSyncMemory full = firstSyncInChild(tmp + "/mem-full.sqlite", a);
  std::string halfColl = srv.dir + "/store/collection-root/ann/half/";
  std::filesystem::create_directories(halfColl);
  {
    std::ofstream props(halfColl + ".Radicale.props");
    props << "{\"tag\": \"VADDRESSBOOK\"}";
  }
  for (size_t i = 0; i < cards.size() / 2; ++i) {
    std::string file = halfColl + cards[i].first + ".vcf";
    if (std::filesystem::exists(file)) continue;
    std::ofstream out(file, std::ios::binary);
    out << cards[i].second;
  }
  AccountSettings ha = a;
  ha.url = srv.url.substr(0, srv.url.size() - std::string("contacts/").size()) + "half/";
  firstSyncInChild(tmp + "/mem-warm.sqlite", ha);  // the server's caches of the new book
  FirstSyncMemory half = firstSyncInChild(tmp + "/mem-half.sqlite", ha);
  if (!full.ok || !half.ok) {
    std::printf("bench_sync: the first sync in a child process failed\n");
    return 1;
  }
  // Flat beyond the records: the peak memory a first sync adds grows, per
  // card from N/2 to N, by what the book stores for a card (the record, its
  // sync state and merge base: the book's size on disk) and by less than
  // kExcessTarget bytes more. SQLite's page cache is counted apart: it
  // fills up to its bound (16 MB), so it looks like growth on small books
  // and is constant beyond.
  constexpr double kExcessTarget = 512;
  auto kb = [](long k) { return static_cast<double>(k) * 1024; };
  double fullGrowth = kb(full.peakKb - full.beforeKb), halfGrowth = kb(half.peakKb - half.beforeKb);
  double fullOurs = fullGrowth - static_cast<double>(full.sqlitePeak);
  double halfOurs = halfGrowth - static_cast<double>(half.sqlitePeak);
  double cardsApart = static_cast<double>(full.received - half.received);
  double oursPerCard = (fullOurs - halfOurs) / cardsApart;
  double bookPerCard = static_cast<double>(full.bookBytes - half.bookBytes) / cardsApart;
  double excessPerCard = oursPerCard - bookPerCard;

  double ratio = median(first) / median(base);
  double incMs = median(inc) * 1000, incOursMs = median(incOurs) * 1000;
  std::printf("cards: %zu (the query answered %zu)\n", cards.size(), answered);
  std::printf("%-58s %10s %10s %8s %s\n", "figure", "ours", "baseline", "ratio", "target");
  std::printf("%-58s %9.3fs %9.3fs %7.2fx %s\n", "first sync (median; baseline: one addressbook-query)", median(first),
              median(base), ratio, "<= 2x");
  std::printf("%-58s %9.3fs %9.3fs\n", "  cold (first run)", firstCold, baseCold);
  std::printf("%-58s %9.3fs (cold %.3fs) %7.2fx\n", "  of which waiting for the server (median; ratio: alone)",
              median(firstWait), firstWaitCold, median(firstWait) / median(base));
  std::printf("%-58s %9.3fs\n", "  of which our own work (median)", median(firstOurs));
  std::printf("%-58s %10ld\n", "  requests of a first sync", requests);
  std::printf("%-58s %9.3fs %9.3fs %7.2fx\n", "token sync after it (median; baseline: the listing alone)",
              median(token), median(baseSync), median(token) / median(baseSync));
  std::printf("%-58s %9.3fs %9.3fs\n", "  cold (first run)", tokenCold, baseSyncCold);
  std::printf("%-58s %9.3fs (cold %.3fs) %7.2fx\n", "  of which waiting for the server (median; ratio: query)",
              median(tokenWait), tokenWaitCold, median(tokenWait) / median(base));
  std::printf("%-58s %8.1fms (cold %.1fms) %8s <= %.0f ms\n", "  of which our own work (median)",
              median(tokenOurs) * 1000, (tokenCold - tokenWaitCold) * 1000, "", kTokenOursMs);
  std::printf("%-58s %10ld\n", "  requests", tokenRequests);
  std::printf("%-58s %8.1fms %10s %8s %s\n", "incremental sync after one change (median)", incMs, "", "", "<= 100 ms");
  std::printf("%-58s %8.1fms (cold %.1fms, server %.1fms)\n", "  cold (first run)", incCold * 1000,
              (incCold - incWaitCold) * 1000, incWaitCold * 1000);
  std::printf("%-58s %8.1fms\n", "  of which waiting for the server (median)", median(incWait) * 1000);
  std::printf("%-58s %8.1fms %10s %8s %s\n", "  of which our own work (median)", incOursMs, "", "", "<= 100 ms");
  std::printf("%-58s %10ld\n", "  requests", incRequests);
  std::printf("%-58s %8.1fms\n", "sync with nothing changed (median)", median(idle) * 1000);
  std::printf("%-58s %8.1fms\n", "  of which waiting for the server (median)", median(idleWait) * 1000);
  std::printf("%-58s %8.1fms\n", "  of which our own work (median)", median(idleOurs) * 1000);
  std::printf("%-58s %10ld\n", "  requests", idleRequests);
  std::printf("%-58s %8.1fMB at %zu cards, %.1fMB at %zu\n", "peak memory added by a first sync (VmHWM)",
              fullGrowth / 1048576, full.received, halfGrowth / 1048576, half.received);
  std::printf("%-58s %8.1fMB at %zu cards, %.1fMB at %zu\n", "  of which SQLite's page cache (bounded, 16 MB)",
              full.sqlitePeak / 1048576.0, full.received, half.sqlitePeak / 1048576.0, half.received);
  std::printf("%-58s %8.1fMB at %zu cards, %.1fMB at %zu\n", "  size of the book it wrote (the records)",
              full.bookBytes / 1048576.0, full.received, half.bookBytes / 1048576.0, half.received);
  std::printf("%-58s %7.0f B %8.0f B\n", "  growth per card, N/2 to N: peak without SQLite / book", oursPerCard,
              bookPerCard);
  std::printf("%-58s %7.0f B %10s %8s <= %.0f B a card\n", "  beyond the records: that growth less the book's (flat)", excessPerCard, "",
              "", kExcessTarget);
  if (srv.owned) run({XKT_PYTHON, XKT_RADICALE_SCRIPT, "stop", srv.dir});
  srv.dir.clear();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  double tokenOursMs = median(tokenOurs) * 1000;
  bool ok = ratio <= 2.0 && incOursMs <= 100.0 && tokenOursMs <= kTokenOursMs && excessPerCard <= kExcessTarget;
  if (incMs > 100.0 && incOursMs <= 100.0)
    std::printf("bench_sync: the incremental sync misses 100 ms on the server's time alone (%.1f ms waiting for it)\n",
                median(incWait) * 1000);
  if (ratio > 2.0)
    std::printf("bench_sync: of the first sync's %.2fx, waiting for the server took %.2fx the query\n", ratio,
                median(firstWait) / median(base));
  if (!ok) std::printf("bench_sync: a figure misses its target\n");
  return ok ? 0 : 1;
}
