// Per record through the plug-in: what a script does with whole lists of
// records and with small saves, beside the same work done in C++ directly on
// the contacts framework, in the same run, on the same book (a generated
// vCard corpus of N people, added through the framework and saved once).
//
//   people             book.people, then each element visited (For Each) /
//                      ABAddressBook::people(), each element visited
//   people_last        the same, reading each person's last name with
//                      valueForProperty / the same call on each ABPerson
//   search_last_prefix recordsMatchingSearchElement (last name begins with
//                      the generator's prefix term), each hit visited / the
//                      same search on the framework
//   search_email_sub   the same with the e-mail substring term
//   change_save        one person's job title set and the book saved, with a
//                      DatabaseChanged handler in the script (which checks
//                      the event's arguments and looks the updated record
//                      up by its id: the same object) / the same two
//                      framework calls, nobody observing
//
// A script round is one run of a script that times itself with
// Microseconds (compiling it and finding the records it needs are not
// timed); the rounds of the two sides take turns, so that a change in the
// machine's load weighs on both alike. The first round is shown as cold
// (first use in the process: bindings, caches, the first wrappers), the
// median of the others as warm; targets apply to the warm medians (kTargets).
// Each figure is also printed as a JSON line
//   {"peer":"xkt-script"|"xkt-cxx","op":...,"n":...,"median_s":...}
// The program exits 1 when a figure misses its target or the two sides
// disagree on what they found.
//
//   bench_script [PLUGINS-DIR] [N ...] [OP ...]   (default: 100000, every op)
//
// The corpus comes from gen_vcards.py in the shared bench folder (or the
// file XKT_BENCH_GEN names); without it or without python3 the benchmark is
// skipped with a message.
#include <xkt/host/runtime.h>
#include <xkt/script/run.h>

#include <AddressBook/ABAddressBook.h>
#include <AddressBook/ABGlobals.h>
#include <AddressBook/ABPerson.h>
#include <AddressBook/ABSearchElement.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSData.h>
#include <Foundation/NSString.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace h = xkt::host;

namespace {

// ---- Targets: one table; each is the most the script side may take, as a
// multiple of the C++ side's warm median.

struct Target {
  const char* op;
  double ratio;
};

constexpr Target kTargets[] = {
    {"people", 2.0},
    {"people_last", 3.0},
    {"search_last_prefix", 2.0},
    {"search_email_sub", 2.0},
    {"change_save", 2.0},
};

double targetFor(const std::string& op) {
  for (const Target& t : kTargets)
    if (op == t.op) return t.ratio;
  return 0;
}

constexpr int kListRounds = 11;  // rounds of the list figures, per side, at least
constexpr int kMaxListRounds = 41;
constexpr int kSaveRounds = 9;   // rounds of the save figure, per side
constexpr int kSavesPerRound = 40;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Removes the scratch folder however the benchmark ends.
struct Scratch {
  fs::path dir;
  Scratch() : dir(fs::temp_directory_path() / ("bench_script_" + std::to_string(getpid()))) {
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The Q_... terms the generator writes beside its corpus (NAME='value').
std::map<std::string, std::string> readTerms(const fs::path& p) {
  std::map<std::string, std::string> terms;
  std::istringstream in(readFile(p));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    terms[line.substr(0, eq)] = value;
  }
  return terms;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += "\"\"";
    else out += c;
  }
  return out + "\"";
}

// The numbers a script wrote, separated by blanks.
std::vector<double> numbersIn(const fs::path& p) {
  std::vector<double> v;
  std::istringstream in(readFile(p));
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

struct Side {
  std::vector<double> us;  // one figure per round, microseconds
  double cold() const { return us.empty() ? 0 : us.front(); }
  double warm() const { return us.size() < 2 ? cold() : median(std::vector<double>(us.begin() + 1, us.end())); }
};

int gStatus = 0;
std::vector<std::string> gOps;  // the ops asked for; empty: all

bool wanted(const std::string& op) {
  return gOps.empty() || std::find(gOps.begin(), gOps.end(), op) != gOps.end();
}

void json(const char* peer, const std::string& op, size_t n, double seconds) {
  std::printf("{\"peer\":\"%s\",\"op\":\"%s\",\"n\":%zu,\"median_s\":%.9f}\n", peer, op.c_str(), n, seconds);
}

void report(const std::string& op, size_t n, const Side& script, const Side& cxx, const std::string& what) {
  const double limit = targetFor(op);
  const double ratio = script.warm() / cxx.warm();
  const bool met = limit <= 0 || ratio <= limit;
  std::printf("  %-20s C++ cold %10.1f us warm %10.1f us | script cold %10.1f us warm %10.1f us | "
              "ratio %5.2f (target <= %.1f) %s  (%s)\n",
              op.c_str(), cxx.cold(), cxx.warm(), script.cold(), script.warm(), ratio, limit,
              met ? "met" : "MISSED", what.c_str());
  json("xkt-script", op, n, script.warm() / 1e6);
  json("xkt-cxx", op, n, cxx.warm() / 1e6);
  if (!met) gStatus = 1;
}

void fail(const std::string& why) {
  std::fprintf(stderr, "bench_script: %s\n", why.c_str());
  gStatus = 1;
}

// One C++ round in its own autorelease pool; microseconds.
double timed(const std::function<void()>& f) {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  const auto t0 = Clock::now();
  f();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  pool->drain();
  return us;
}

// The script prelude shared by every figure: the book and the search
// elements of the generator's terms.
std::string prelude(const std::map<std::string, std::string>& terms) {
  return "Dim book As ABAddressBookXKT = ABAddressBookXKT.sharedAddressbook\n"
         "Dim prefix As ABSearchElementXKT = ABPersonXKT.searchElementForProperty("
         "ABAddressBookXKT.kABLastNameProperty, \"\", \"\", " + quoted(terms.at("Q_LAST_PREFIX")) +
         ", ABAddressBookXKT.kABPrefixMatchCaseInsensitive)\n"
         "Dim mail As ABSearchElementXKT = ABPersonXKT.searchElementForProperty("
         "ABAddressBookXKT.kABEmailProperty, \"\", \"\", " + quoted(terms.at("Q_EMAIL_SUB")) +
         ", ABAddressBookXKT.kABContainsSubStringCaseInsensitive)\n";
}

// A script that runs `body` once, timed, and writes the microseconds and the
// count `n` it leaves behind.
std::string timedScript(const std::string& head, const std::string& body, const fs::path& out) {
  return head +
         "Dim n As Integer\n"
         "Dim t0 As Double = Microseconds\n" +
         body +
         "Dim us As Double = Microseconds - t0\n"
         "GetFolderItem(" + quoted(out.string()) + ").Write Str(us) + \" \" + Str(n)\n";
}

// Runs one timed script; false (and a message) when it fails.
bool runTimed(h::Runtime& rt, const std::string& script, const fs::path& out, double& us, double& count) {
  std::error_code ec;
  fs::remove(out, ec);
  const int rc = xkt::script::runScript(&rt, "bench.xkt", script, {});
  const std::vector<double> v = numbersIn(out);
  if (rc != 0 || v.size() != 2) {
    fail("a script failed (exit " + std::to_string(rc) + ")");
    return false;
  }
  us = v[0];
  count = v[1];
  return true;
}

struct ListFigure {
  std::string op;
  std::string scriptBody;                         // leaves its count in n
  std::function<size_t(ABAddressBook*)> cxx;      // answers its count
};

bool runListFigure(h::Runtime& rt, ABAddressBook* book, const ListFigure& f, const std::string& head,
                   const fs::path& out, size_t n) {
  Side script, cxx;
  size_t cxxCount = 0;
  double scriptCount = 0;
  // At least kListRounds rounds, more for short lists (until each side has
  // run about half a second), at most kMaxListRounds.
  double cxxTotal = 0;
  for (int round = 0; round < kMaxListRounds && (round < kListRounds || cxxTotal < 5e5); ++round) {
    cxx.us.push_back(timed([&] { cxxCount = f.cxx(book); }));
    cxxTotal += cxx.us.back();
    double us = 0;
    if (!runTimed(rt, timedScript(head, f.scriptBody, out), out, us, scriptCount)) return false;
    script.us.push_back(us);
  }
  if (size_t(scriptCount) != cxxCount) {
    fail(f.op + ": the sides disagree (C++ " + std::to_string(cxxCount) + ", script " +
         std::to_string(size_t(scriptCount)) + ")");
    return false;
  }
  report(f.op, n, script, cxx, std::to_string(cxxCount) + " records");
  return true;
}

size_t visit(NSArray* list) {
  size_t count = 0;
  const NSUInteger k = list->count();
  for (NSUInteger i = 0; i < k; ++i)
    if (list->objectAtIndex(i) != nil) ++count;
  return count;
}

// change_save: rounds of kSavesPerRound saves each, the two sides taking
// turns (a script round is one run of the script); a round's figure is its
// time per save.
bool runSaveFigure(h::Runtime& rt, ABAddressBook* book, const std::string& head, const fs::path& out, size_t n) {
  auto* person = static_cast<ABPerson*>(book->people()->objectAtIndex(0));
  NSString* uid = person->uniqueId();
  auto scriptFor = [&](int round) {
    return head +
           // A subclass is a host class, which lives on: one name per run.
           "Class Watcher" + std::to_string(round) + " Inherits ABAddressBookXKT\n"
           "  Event DatabaseChanged(Externally As Boolean, InsertedRecords() As String, _\n"
           "                        UpdatedRecords() As String, DeletedRecords() As String)\n"
           "    If Externally Or UBound(InsertedRecords) <> -1 Or UBound(DeletedRecords) <> -1 Then Return\n"
           "    If UBound(UpdatedRecords) = 0 And UpdatedRecords(0) = " + quoted(uid->stdString()) + " Then\n"
           "      If book.recordForUniqueId(UpdatedRecords(0)) Is p Then events = events + 1\n"
           "    End If\n"
           "  End Event\n"
           "End Class\n"
           "Dim events As Integer\n"
           "Dim p As ABPersonXKT = book.personForUniqueId(" + quoted(uid->stdString()) + ")\n" +
           "Dim w As New Watcher" + std::to_string(round) + "\n"
           "Dim t0 As Double = Microseconds\n"
           "For k As Integer = 1 To " + std::to_string(kSavesPerRound) + "\n"
           "  Call p.setValue(\"Script \" + Str(" + std::to_string(round * 1000) + " + k), "
           "ABAddressBookXKT.kABJobTitleProperty)\n"
           "  If Not w.save Then Return\n"
           "Next\n"
           "Dim us As Double = (Microseconds - t0) / " + std::to_string(kSavesPerRound) + "\n"
           "GetFolderItem(" + quoted(out.string()) + ").Write Str(us) + \" \" + Str(events)\n";
  };
  Side cxx, script;
  for (int round = 1; round <= kSaveRounds; ++round) {
    cxx.us.push_back(timed([&] {
      for (int k = 1; k <= kSavesPerRound; ++k) {
        NSString* title = NSString::stringWithUTF8String(("C++ " + std::to_string(round * 1000 + k)).c_str());
        person->setValueForProperty(title, kABJobTitleProperty);
        if (!book->save()) fail("change_save: the framework could not save");
      }
    }) / kSavesPerRound);
    double us = 0, events = 0;
    if (!runTimed(rt, scriptFor(round), out, us, events)) return false;
    if (size_t(events) != size_t(kSavesPerRound)) {
      fail("change_save: " + std::to_string(size_t(events)) + " DatabaseChanged events naming the person, for " +
           std::to_string(kSavesPerRound) + " saves");
      return false;
    }
    script.us.push_back(us);
  }
  report("change_save", n, script, cxx, "per save, an event each");
  return true;
}

int benchmark(h::Runtime& rt, const Scratch& scratch, const fs::path& gen, size_t n) {
  const fs::path corpus = scratch.dir / "people.vcf";
  const std::string command =
      "python3 '" + gen.string() + "' " + std::to_string(n) + " '" + corpus.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 || !fs::exists(corpus)) {
    std::printf("bench_script: skipped: python3 %s did not make the corpus\n", gen.c_str());
    return 0;
  }
  const std::map<std::string, std::string> terms = readTerms(corpus.string() + ".terms");
  if (!terms.count("Q_LAST_PREFIX") || !terms.count("Q_EMAIL_SUB")) {
    fail("the corpus came without its query terms");
    return 1;
  }

  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  ABAddressBook* book = ABAddressBook::sharedAddressBook();
  const auto t0 = Clock::now();
  {
    const std::string text = readFile(corpus);
    NSAutoreleasePool* inner = NSAutoreleasePool::alloc()->init();
    book->addRecordsFromVCardRepresentation(NSData::dataWithBytesLength(text.data(), text.size()));
    inner->drain();
  }
  if (!book->save()) {
    fail("the book could not be saved");
    return 1;
  }
  const double importS = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%zu people (added and saved through the framework in %.1f s)\n", n, importS);

  NSString* prefixTerm = NSString::stringWithUTF8String(terms.at("Q_LAST_PREFIX").c_str());
  NSString* mailTerm = NSString::stringWithUTF8String(terms.at("Q_EMAIL_SUB").c_str());
  ABSearchElement* prefix = ABPerson::searchElementForPropertyLabelKeyValueComparison(
      kABLastNameProperty, nil, nil, prefixTerm, kABPrefixMatchCaseInsensitive);
  ABSearchElement* mail = ABPerson::searchElementForPropertyLabelKeyValueComparison(
      kABEmailProperty, nil, nil, mailTerm, kABContainsSubStringCaseInsensitive);

  const fs::path out = scratch.dir / "out.txt";
  const std::string head = prelude(terms);
  const std::vector<ListFigure> figures = {
      {"people",
       "For Each p As ABPersonXKT In book.people\n"
       "  If p <> Nil Then n = n + 1\n"
       "Next\n",
       [](ABAddressBook* b) { return visit(b->people()); }},
      {"people_last",
       "For Each p As ABPersonXKT In book.people\n"
       "  Dim v As Variant = p.valueForProperty(ABAddressBookXKT.kABLastNameProperty)\n"
       "  If v <> Nil Then n = n + LenB(v)\n"
       "Next\n",
       [](ABAddressBook* b) {
         size_t bytes = 0;
         NSArray* list = b->people();
         const NSUInteger k = list->count();
         for (NSUInteger i = 0; i < k; ++i) {
           auto* p = static_cast<ABPerson*>(list->objectAtIndex(i));
           id v = p->valueForProperty(kABLastNameProperty);
           if (v != nil) bytes += static_cast<NSString*>(v)->stdString().size();
         }
         return bytes;
       }},
      {"search_last_prefix",
       "For Each r As ABRecordXKT In book.recordsMatchingSearchElement(prefix)\n"
       "  If r <> Nil Then n = n + 1\n"
       "Next\n",
       [prefix](ABAddressBook* b) { return visit(b->recordsMatchingSearchElement(prefix)); }},
      {"search_email_sub",
       "For Each r As ABRecordXKT In book.recordsMatchingSearchElement(mail)\n"
       "  If r <> Nil Then n = n + 1\n"
       "Next\n",
       [mail](ABAddressBook* b) { return visit(b->recordsMatchingSearchElement(mail)); }},
  };
  for (const ListFigure& f : figures)
    if (wanted(f.op) && !runListFigure(rt, book, f, head, out, n)) break;
  if (wanted("change_save")) runSaveFigure(rt, book, head, out, n);
  pool->drain();
  return gStatus;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path plugins = exe.parent_path().parent_path() / "PlugIns";
  std::vector<std::string> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) sizes.push_back(a);
    else if (targetFor(a) > 0) gOps.push_back(a);
    else plugins = a;
  }
  if (sizes.empty()) sizes.push_back("100000");
  if (sizes.size() > 1) {
    // One process per size: the shared book is the process's own.
    int status = 0;
    for (const std::string& size : sizes) {
      std::string command = "'" + exe.string() + "' '" + plugins.string() + "' " + size;
      for (const std::string& op : gOps) command += " " + op;
      if (std::system(command.c_str()) != 0) status = 1;
    }
    return status;
  }
  const char* genEnv = std::getenv("XKT_BENCH_GEN");
  const fs::path gen = genEnv ? fs::path(genEnv) : fs::path(XKT_SHARED_DIR) / "bench" / "gen_vcards.py";
  if (!fs::exists(gen)) {
    std::printf("bench_script: skipped: the corpus generator %s is not there\n", gen.c_str());
    return 0;
  }
  Scratch scratch;
  setenv("XKT_ADDRESSBOOK", (scratch.dir / "AddressBook.sqlite").c_str(), 1);
  h::Runtime& rt = h::Runtime::shared();
  for (const char* p : {"FoundationXKT.so", "AddressBookXKT.so"}) rt.loadPlugin(plugins / p);
  std::printf("per record through the plug-in: script beside C++ on the framework (cold: the first round, "
              "warm: median of the others)\n");
  return benchmark(rt, scratch, gen, std::stoul(sizes.front()));
}
