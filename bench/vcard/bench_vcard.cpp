// vCard reading and writing beside the desktop contacts service's EVCard
// (vcard_eds_peer, built from libebook-contacts), on the shared generated
// corpora of 10k, 100k and 1M cards (made once and kept in the temp folder,
// the same files bench_store reads).
//
//   read   readCards on the whole file, then every field of every card
//          is read (values, labels, entry identifiers, kept lines,
//          members, UID, picture); the peer makes an EContact of every
//          card and reads every attribute's values and parameters.
//   values readAllVCards: the same read, then the store's value model of
//          each card (what the framework's import takes), every field of
//          every person touched; reported beside the peer's read, without
//          a target.
//   write  writeVCard (3.0) of every person read; the peer
//          e_vcard_to_string (3.0) of every contact read.
//
// Every figure is the median of fresh processes (planFor: 5 processes of 3
// runs each; at 1M cards 3 processes of 2 runs, and no values figure, so
// that the run stays within minutes: the peer takes some 20 s and 8 GiB per
// read there): "cold" is the first run in each process, "warm" the median
// of the later ones. Our processes and the peer's take turns, so that both
// sides of a ratio see the same load. The targets are the ratios of
// kTargets, on the cold figures; a miss makes the program exit with 1. Each
// figure is also printed as a JSON line.
//
// Usage: bench_vcard [cards...]            (default 10000 100000 1000000)
//        bench_vcard --child read|values|write CORPUS.vcf REPEATS   (one process)
// The benchmark skips when the shared folder with the corpus generator (or
// python3) is not there, and leaves out the peer when libebook-contacts was
// not found at configure time.
#include "../store/corpus.h"
#include "core/value.h"
#include "vcard/card.h"
#include "vcard/vcard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The targets: our cards per second over the peer's, cold process. A
// ratio of 0 is a figure reported beside the peer's without a target.
struct Target {
  const char* op;      // ours
  const char* peerOp;  // the peer's doing the same work
  double minRatio;
};
constexpr Target kTargets[] = {
    {"read", "read", 5.0},
    {"values", "read", 0.0},
    {"write", "write", 3.0},
};

// Fresh processes per figure, runs in each (one cold, the rest warm), and
// whether the values figure (no target) is taken.
struct Plan {
  int processes, repeats;
  bool values;
};
Plan planFor(size_t cards) { return cards >= 1000000 ? Plan{3, 2, false} : Plan{5, 3, true}; }

// The whole file in one read (the corpus is read before the clock starts).
std::string readFile(const char* path) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t r = read(fd, out.data() + got, out.size() - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
  }
  close(fd);
  return out;
}

volatile uint64_t gSink;

uint64_t touchText(std::string_view s) { return s.size() + (s.empty() ? 0 : uint8_t(s[0])); }

uint64_t touch(const ab::CardValue& v) {
  switch (v.kind()) {
    case ab::CardValueKind::None:
    case ab::CardValueKind::Entries:
      return 0;
    case ab::CardValueKind::Text:
      return touchText(v.text());
    case ab::CardValueKind::Integer:
      return uint64_t(v.integer());
    case ab::CardValueKind::Date:
      return uint64_t(int64_t(v.date().seconds));
    case ab::CardValueKind::DateComponents: {
      ab::DateComponents c = v.components();
      return uint64_t(c.year + c.month + c.day);
    }
    case ab::CardValueKind::Dictionary: {
      uint64_t s = 0;
      for (const ab::CardPair& p : v.pairs()) s += p.key().size() + touchText(p.value());
      return s;
    }
  }
  return 0;
}

// Every field of a card: values, labels, entry identifiers (made here, as
// a reader of them makes them), kept lines, members, UID and picture.
uint64_t touchCard(const ab::VCard& c) {
  uint64_t s = touchText(c.uid());
  if (auto image = c.image()) s += image->size() + (*image)[0];
  for (const ab::CardProperty& p : c.properties()) {
    s += p.name().size();
    if (!p.multi()) {
      s += touch(p.value);
      continue;
    }
    s += size_t(p.primary + 1);
    auto entries = p.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      const ab::CardEntry& e = entries[i];
      s += ab::VCard::identifier(i).view().size() + touchText(e.label) + touch(e.value);
    }
  }
  for (std::string_view x : c.extras()) s += touchText(x);
  for (std::string_view m : c.memberUIDs()) s += touchText(m);
  return s;
}

uint64_t touch(const ab::Value& v);

uint64_t touchDict(const ab::Dictionary& d) {
  uint64_t s = 0;
  for (const auto& [k, v] : d) s += k.size() + touch(v);
  return s;
}

uint64_t touch(const ab::Value& v) {
  if (auto* s = v.get<std::string>()) return touchText(*s);
  if (auto* i = v.get<int64_t>()) return uint64_t(*i);
  if (auto* d = v.get<ab::Date>()) return uint64_t(int64_t(d->seconds));
  if (auto* c = v.get<ab::DateComponents>()) return uint64_t(c->year + c->month + c->day);
  if (auto* data = v.get<ab::Data>()) return data->size();
  if (auto* dict = v.get<ab::Dictionary>()) return touchDict(*dict);
  if (auto* m = v.get<ab::MultiValuePtr>()) {
    uint64_t s = (*m)->primaryIdentifier.size();
    for (const auto& e : (*m)->entries) s += e.identifier.size() + e.label.size() + touch(e.value);
    return s;
  }
  return 0;
}

uint64_t touchPerson(const ab::VCardPerson& p) {
  uint64_t s = p.uid.size() + (p.image ? p.image->size() : 0);
  for (const auto& [k, v] : p.props) s += k.size() + touch(v);
  for (const auto& x : p.extras) s += x.line.size();
  for (const auto& m : p.memberUIDs) s += m.size();
  return s;
}

// One process of ours: the same protocol as vcard_eds_peer.
int child(const std::string& mode, const char* corpus, int repeats) {
  std::string data = readFile(corpus);
  if (mode == "read" || mode == "values") {
    // read: the cards (readCards); values: the store's value model of each
    // (readAllVCards), the form the framework's import takes.
    for (int r = 0; r < repeats; ++r) {
      auto t0 = Clock::now();
      uint64_t s = 0;
      size_t cards = 0;
      std::vector<ab::VCard> read;
      std::vector<ab::VCardPerson> people;
      if (mode == "read") {
        read = ab::readCards(data);
        for (const auto& c : read) s += touchCard(c);
        cards = read.size();
      } else {
        people = ab::readAllVCards(data);
        for (const auto& p : people) s += touchPerson(p);
        cards = people.size();
      }
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      gSink = s;
      if (r == 0) std::printf("cards %zu\n", cards);
      std::printf("seconds %.9f\n", secs);
    }
    return 0;
  }
  if (mode == "write") {
    std::vector<ab::VCardPerson> people = ab::readAllVCards(data);
    std::printf("cards %zu\n", people.size());
    for (int r = 0; r < repeats; ++r) {
      auto t0 = Clock::now();
      size_t bytes = 0;
      for (const auto& p : people) bytes += ab::writeVCard(p).size();
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      gSink = bytes;
      std::printf("seconds %.9f\n", secs);
    }
    return 0;
  }
  std::fprintf(stderr, "bench_vcard: unknown mode %s\n", mode.c_str());
  return 2;
}

// Runs `argv` and collects what it printed; false when it failed.
bool runProcess(const std::vector<std::string>& args, std::string& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> av;
    for (const auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  close(fds[1]);
  out.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Figure {
  double cold = 0, warm = 0;
  size_t cards = 0;
  bool ok = false;
  std::vector<double> colds, warms;
  // Takes in what one process printed; false when it printed no run.
  bool add(const std::string& out) {
    std::istringstream lines(out);
    std::string word;
    double value = 0;
    int run = 0;
    while (lines >> word >> value) {
      if (word == "cards") {
        cards = size_t(value);
      } else if (word == "seconds") {
        (run++ == 0 ? colds : warms).push_back(value);
      }
    }
    return run > 0;
  }
  void finish() {
    cold = median(colds);
    warm = median(warms);
    ok = true;
  }
};

// plan.processes fresh processes of ours doing `op` on `corpus`, each
// followed by one of the peer's (when there is one) doing `peerOp`.
std::pair<Figure, Figure> measure(const std::string& self, const std::string& peer,
                                  const Target& t, const fs::path& corpus, const Plan& plan) {
  Figure ours, theirs;
  std::string reps = std::to_string(plan.repeats);
  for (int i = 0; i < plan.processes; ++i) {
    std::string out;
    if (!runProcess({self, "--child", t.op, corpus.string(), reps}, out) || !ours.add(out))
      return {};
    if (peer.empty()) continue;
    if (!runProcess({peer, t.peerOp, corpus.string(), reps}, out) || !theirs.add(out))
      return {ours, Figure{}};
  }
  ours.finish();
  if (!peer.empty()) theirs.finish();
  return {ours, theirs};
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void json(const char* peer, const std::string& op, size_t n, double secs) {
  std::printf("{\"peer\":\"%s\",\"op\":\"%s\",\"n\":%zu,\"median_s\":%.6f}\n", peer, op.c_str(), n,
              secs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--child") == 0)
    return child(argv[2], argv[3], std::max(1, std::atoi(argv[4])));

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i)
    if (size_t n = std::strtoul(argv[i], nullptr, 10)) sizes.push_back(n);
  if (sizes.empty()) sizes = {10000, 100000, 1000000};

  if (benchstore::sharedDir().empty()) {
    std::printf(
        "bench_vcard: skipped, the shared folder with bench/gen_vcards.py was not found "
        "(expected ../shared next to the repository)\n");
    return 0;
  }
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string peer;
#ifdef XKT_EDS_PEER
  peer = XKT_EDS_PEER;
  if (!fs::exists(peer)) peer.clear();
#endif
  if (peer.empty())
    std::printf(
        "bench_vcard: the EDS peer is left out (libebook-contacts-1.2 was not found when the "
        "build was configured; scripts/install-deps installs libebook-contacts1.2-dev): no "
        "targets checked\n");

  bool missed = false;
  for (size_t n : sizes) {
    std::string why;
    fs::path corpus = benchstore::ensureCorpus(n, &why);
    if (corpus.empty()) {
      std::printf("bench_vcard: skipped, could not make the corpus (%s)\n", why.c_str());
      return 0;
    }
    Plan plan = planFor(n);
    std::printf(
        "vCard corpus: %zu cards, %.1f MB; medians of %d processes (%d runs each), "
        "load %s\n",
        n, double(fs::file_size(corpus)) / 1e6, plan.processes, plan.repeats,
        loadAverage().c_str());
    std::printf("  %-6s %14s %14s %14s %14s %8s %8s  %s\n", "op", "xkt cold c/s", "xkt warm c/s",
                "eds cold c/s", "eds warm c/s", "cold x", "warm x", "target");
    for (const Target& t : kTargets) {
      if (t.minRatio == 0 && !plan.values) continue;
      auto [ours, theirs] = measure(self, peer, t, corpus, plan);
      if (!ours.ok || ours.cards == 0) {
        std::printf("bench_vcard: our %s process failed\n", t.op);
        return 1;
      }
      json("xkt", std::string(t.op) + "_cold", n, ours.cold);
      json("xkt", std::string(t.op) + "_warm", n, ours.warm);
      if (!peer.empty()) {
        if (!theirs.ok) {
          std::printf("bench_vcard: the EDS %s process failed\n", t.op);
          return 1;
        }
        if (theirs.cards != ours.cards)
          std::printf("bench_vcard: note: EDS read %zu cards, we read %zu\n", theirs.cards,
                      ours.cards);
        // The peer's read is measured again beside each of our reads, so
        // that each ratio compares runs made at the same time.
        json("eds", std::string(t.peerOp) + "_cold", n, theirs.cold);
        json("eds", std::string(t.peerOp) + "_warm", n, theirs.warm);
      }
      auto rate = [&](double secs) { return secs > 0 ? double(ours.cards) / secs : 0.0; };
      if (peer.empty()) {
        std::printf("  %-6s %14.0f %14.0f %14s %14s\n", t.op, rate(ours.cold), rate(ours.warm), "-",
                    "-");
        continue;
      }
      double coldRatio = theirs.cold / ours.cold, warmRatio = theirs.warm / ours.warm;
      bool met = coldRatio >= t.minRatio;
      if (!met) missed = true;
      char target[48] = "(no target)";
      if (t.minRatio > 0)
        std::snprintf(target, sizeof target, ">= %.1fx cold: %s", t.minRatio,
                      met ? "met" : "MISSED");
      std::printf("  %-6s %14.0f %14.0f %14.0f %14.0f %7.2fx %7.2fx  %s (load %s)\n", t.op,
                  rate(ours.cold), rate(ours.warm), rate(theirs.cold), rate(theirs.warm), coldRatio,
                  warmRatio, target, loadAverage().c_str());
    }
  }
  return missed ? 1 : 0;
}
