// vCard throughput over the shared generated corpus: cards read and written
// per second, each against a floor measured in the same run.
//
//   read     readAllVCards on the whole file, then every parsed field is
//            touched; baseline: splitting the file into lines and unfolding
//            them, which any reader has to do.
//   write    writeVCard for every card read; baseline: folding the card's
//            own logical lines (unfolded beforehand) at 75 octets into a
//            fresh string with CRLF, which any writer has to do.
//
// Usage: bench_vcard [cards (default 10000)] [corpus.vcf]
// Without a corpus file the generator of the shared folder makes one; the
// benchmark skips when that folder (or python3) is not there.
#include "core/value.h"
#include "vcard/vcard.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kReadTarget = 100000;   // cards per second
constexpr double kWriteTarget = 200000;  // cards per second
constexpr int kRounds = 15;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path sharedDir() {
  std::vector<fs::path> candidates;
#ifdef XKT_SHARED_DIR
  candidates.emplace_back(XKT_SHARED_DIR);
#endif
  candidates.emplace_back("../shared");
  candidates.emplace_back("../../shared");
  for (const auto& c : candidates)
    if (fs::exists(c / "bench" / "gen_vcards.py")) return c;
  return {};
}

// Best of several rounds, in seconds; `reset` runs before each round,
// outside the clock.
template <class F, class R>
double best(F&& f, R&& reset) {
  double b = 1e300;
  for (int i = 0; i < kRounds; ++i) {
    reset();
    auto t0 = Clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return b;
}
template <class F>
double best(F&& f) {
  return best(f, [] {});
}

volatile uint64_t gSink;

// The floor of reading: physical lines (CRLF, LF or CR) joined into
// logical lines.
uint64_t splitAndUnfold(std::string_view d) {
  uint64_t sum = 0;
  std::string logical;
  size_t i = 0, n = d.size();
  while (i < n) {
    size_t e = i;
    while (e < n && d[e] != '\r' && d[e] != '\n') ++e;
    std::string_view line = d.substr(i, e - i);
    if (e < n && d[e] == '\r') ++e;
    if (e < n && d[e] == '\n') ++e;
    i = e;
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      logical.append(line.substr(1));
    } else {
      sum += logical.size();
      logical.assign(line);
    }
  }
  return sum + logical.size();
}

// The logical lines of each card, unfolded.
std::vector<std::vector<std::string>> logicalLines(std::string_view d) {
  std::vector<std::vector<std::string>> cards;
  size_t i = 0, n = d.size();
  std::vector<std::string>* cur = nullptr;
  while (i < n) {
    size_t e = i;
    while (e < n && d[e] != '\r' && d[e] != '\n') ++e;
    std::string_view line = d.substr(i, e - i);
    if (e < n && d[e] == '\r') ++e;
    if (e < n && d[e] == '\n') ++e;
    i = e;
    if (line == "BEGIN:VCARD") {
      cards.emplace_back();
      cur = &cards.back();
    }
    if (!cur || line.empty()) continue;
    if ((line[0] == ' ' || line[0] == '\t') && !cur->empty())
      cur->back().append(line.substr(1));
    else
      cur->emplace_back(line);
  }
  return cards;
}

// Folding at 75 octets without cutting a UTF-8 sequence, CRLF line ends.
void fold(std::string& out, std::string_view l) {
  size_t pos = 0, limit = 75;
  do {
    size_t take = std::min(limit, l.size() - pos);
    while (pos + take < l.size() && take > 1 &&
           (static_cast<unsigned char>(l[pos + take]) & 0xC0) == 0x80)
      --take;
    if (pos) out.push_back(' ');
    out.append(l.substr(pos, take));
    out.append("\r\n");
    pos += take;
    limit = 74;
  } while (pos < l.size());
}

uint64_t touch(const ab::Value& v);

uint64_t touchDict(const ab::Dictionary& d) {
  uint64_t s = 0;
  for (const auto& [k, v] : d) s += k.size() + touch(v);
  return s;
}

uint64_t touch(const ab::Value& v) {
  if (auto* s = v.get<std::string>()) return s->size() + (s->empty() ? 0 : uint8_t((*s)[0]));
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
  return s;
}

void report(const char* what, size_t cards, double secs, const char* baseName, double baseSecs,
            double target) {
  double rate = double(cards) / secs;
  double baseRate = double(cards) / baseSecs;
  std::printf(
      "%-6s %12.0f cards/s   baseline (%s) %12.0f cards/s   ratio %6.2fx slower   "
      "target >= %.0f cards/s: %s\n",
      what, rate, baseName, baseRate, secs / baseSecs, target, rate >= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  size_t cards = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  if (cards == 0) cards = 10000;
  fs::path corpus;
  if (argc > 2) {
    corpus = argv[2];
  } else {
    fs::path shared = sharedDir();
    if (shared.empty()) {
      std::printf(
          "bench_vcard: skipped, the shared folder with bench/gen_vcards.py was not "
          "found (expected ../shared next to the repository)\n");
      return 0;
    }
    corpus = fs::temp_directory_path() / ("xkt_bench_vcards_" + std::to_string(cards) + ".vcf");
    std::string cmd = "python3 '" + (shared / "bench" / "gen_vcards.py").string() + "' " +
                      std::to_string(cards) + " '" + corpus.string() + "' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(corpus)) {
      std::printf("bench_vcard: skipped, could not generate the corpus (%s)\n", cmd.c_str());
      return 0;
    }
  }
  std::string data = readFile(corpus);
  if (data.empty()) {
    std::printf("bench_vcard: skipped, empty corpus %s\n", corpus.string().c_str());
    return 0;
  }

  // The cards' own lines, for the write baseline.
  std::vector<std::vector<std::string>> lines = logicalLines(data);

  std::vector<ab::VCardPerson> people;
  double readFloor = best([&] { gSink = splitAndUnfold(data); });
  double readTime = best(
      [&] {
        people = ab::readAllVCards(data);
        uint64_t s = 0;
        for (const auto& p : people) s += touchPerson(p);
        gSink = s;
      },
      [&] { people.clear(); });
  size_t n = people.size();
  if (n != lines.size()) {
    std::printf("bench_vcard: read %zu cards, the corpus has %zu\n", n, lines.size());
    return 1;
  }

  size_t outBytes = 0;
  double writeFloor = best([&] {
    size_t s = 0;
    for (const auto& card : lines) {
      std::string out;
      out.reserve(1024);
      for (const auto& l : card) fold(out, l);
      s += out.size();
    }
    gSink = s;
  });
  double writeTime = best([&] {
    size_t s = 0;
    for (const auto& p : people) s += ab::writeVCard(p).size();
    outBytes = s;
    gSink = s;
  });

  std::printf("vCard corpus: %zu cards, %.1f MB read, %.1f MB written, best of %d rounds\n", n,
              double(data.size()) / 1e6, double(outBytes) / 1e6, kRounds);
  report("read", n, readTime, "split+unfold", readFloor, kReadTarget);
  report("write", n, writeTime, "fold+emit lines", writeFloor, kWriteTarget);
  return 0;
}
