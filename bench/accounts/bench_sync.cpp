// CardDAV sync of 10,000 cards from Radicale (started here on 127.0.0.1),
// beside the server's own time in the same run:
//   - first sync into an empty book, against one addressbook-query REPORT
//     that answers every card (the least a client can ask for them);
//     target: within 2x;
//   - incremental sync after one change on the server; target: 100 ms,
//     with the requests counted;
//   - resident memory added by the first sync, per card, at two sizes.
// Medians of the runs; the first (cold) run of each is shown apart.
#include "corpus.h"

#include "accounts/carddav.h"
#include "accounts/http.h"
#include "accounts/sync.h"
#include "core/address_book.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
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
  std::string dir, url, port;
  bool start(const std::string& folder) {
    dir = folder;
    if (run({XKT_PYTHON, XKT_RADICALE_SCRIPT, "start", dir}) != 0) return false;
    url = slurp(dir + "/book");
    return true;
  }
  ~Server() {
    if (!dir.empty()) run({XKT_PYTHON, XKT_RADICALE_SCRIPT, "stop", dir});
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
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
  if (!srv.start(tmp + "/radicale")) {
    std::printf("bench_sync: cannot start Radicale\n");
    return 1;
  }
  std::string coll = tmp + "/radicale/store/collection-root/ann/contacts/";
  for (const auto& [uid, text] : cards) {
    std::ofstream out(coll + uid + ".vcf", std::ios::binary);
    out << text;
  }

  // The server's own time: one addressbook-query REPORT with every card.
  HttpClient http("ann", "secret", false);
  const std::string query =
      "<?xml version=\"1.0\"?><C:addressbook-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
      "<D:prop><D:getetag/><C:address-data/></D:prop></C:addressbook-query>";
  std::vector<double> base;
  size_t answered = 0;
  for (int i = 0; i < 4; ++i) {
    HttpResponse r;
    std::string err;
    double t = now();
    if (!http.send("REPORT", srv.url, query, {"Depth: 1", "Content-Type: application/xml"}, r, err) || r.status != 207) {
      std::printf("bench_sync: the query failed: %s %ld\n", err.c_str(), r.status);
      return 1;
    }
    base.push_back(now() - t);
    answered = 0;
    for (size_t p = r.body.find("BEGIN:VCARD"); p != std::string::npos; p = r.body.find("BEGIN:VCARD", p + 1)) ++answered;
  }
  double baseCold = base.front();
  base.erase(base.begin());

  AccountSettings a;
  a.name = "work";
  a.url = srv.url;
  a.user = "ann";
  a.passwordFile = tmp + "/radicale/password";
  Settings s;
  s.accounts.push_back(a);
  s.defaultSource = "work";

  // First syncs, each into a fresh book.
  std::vector<double> first;
  long rssGrowth = 0;
  long requests = 0;
  for (int i = 0; i < 4; ++i) {
    std::string path = tmp + "/book" + std::to_string(i) + ".sqlite";
    long before = rssKb();
    double t = now();
    SyncReport r;
    {
      SyncEngine e(path);
      r = e.sync(a, s);
    }
    first.push_back(now() - t);
    if (i == 0) rssGrowth = rssKb() - before;
    requests = r.requests;
    if (!r.ok || r.received != cards.size()) {
      std::printf("bench_sync: first sync failed: %s (%zu cards)\n", r.error.c_str(), r.received);
      return 1;
    }
  }
  double firstCold = first.front();
  first.erase(first.begin());

  // Incremental: one card changed on the server, then a sync.
  std::string path = tmp + "/book0.sqlite";
  SyncEngine e(path);
  e.sync(a, s);
  std::vector<double> inc, idle;
  long incRequests = 0, idleRequests = 0;
  for (int i = 0; i < 6; ++i) {
    const auto& [uid, text] = cards[static_cast<size_t>(i) * 37 % cards.size()];
    std::string changed = text;
    changed.insert(changed.find("END:VCARD"), "NICKNAME:change" + std::to_string(i) + "\r\n");
    HttpResponse r;
    std::string err;
    http.send("PUT", srv.url + uid + ".vcf", changed, {"Content-Type: text/vcard"}, r, err);
    double t = now();
    SyncReport rep = e.sync(a, s);
    inc.push_back(now() - t);
    incRequests = rep.requests;
    if (!rep.ok || rep.received != 1) {
      std::printf("bench_sync: incremental sync failed: %s (%zu cards)\n", rep.error.c_str(), rep.received);
      return 1;
    }
    t = now();
    rep = e.sync(a, s);
    idle.push_back(now() - t);
    idleRequests = rep.requests;
  }
  double incCold = inc.front();
  inc.erase(inc.begin());

  double ratio = median(first) / median(base);
  double incMs = median(inc) * 1000;
  std::printf("cards: %zu (the query answered %zu)\n", cards.size(), answered);
  std::printf("%-52s %10s %10s %8s %s\n", "figure", "ours", "baseline", "ratio", "target");
  std::printf("%-52s %9.3fs %9.3fs %7.2fx %s\n", "first sync (median; baseline: one addressbook-query)", median(first),
              median(base), ratio, "<= 2x");
  std::printf("%-52s %9.3fs %9.3fs\n", "  cold (first run)", firstCold, baseCold);
  std::printf("%-52s %10ld\n", "  requests of a first sync", requests);
  std::printf("%-52s %8.1fms %10s %8s %s\n", "incremental sync after one change (median)", incMs, "", "", "<= 100 ms");
  std::printf("%-52s %8.1fms\n", "  cold (first run)", incCold * 1000);
  std::printf("%-52s %10ld\n", "  requests", incRequests);
  std::printf("%-52s %8.1fms %10s\n", "sync with nothing changed (median)", median(idle) * 1000, "");
  std::printf("%-52s %10ld\n", "  requests", idleRequests);
  std::printf("%-52s %8.1fMB (%.0f bytes a card)\n", "resident memory added by the first sync", rssGrowth / 1024.0,
              rssGrowth * 1024.0 / static_cast<double>(cards.size()));
  run({XKT_PYTHON, XKT_RADICALE_SCRIPT, "stop", srv.dir});
  srv.dir.clear();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  bool ok = ratio <= 2.0 && incMs <= 100.0;
  if (!ok) std::printf("bench_sync: a figure misses its target\n");
  return ok ? 0 : 1;
}
