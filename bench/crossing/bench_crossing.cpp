// One value across every layer: a person's nickname read with
// valueForProperty and written with setValue from a script, beside the same
// calls made directly on the contacts framework in C++, in the same run, on
// the same person of a fresh book.
//
//   bench_crossing [PLUGINS-DIR]
//
// Each side runs kRounds rounds of kCalls calls, the rounds of the two sides
// taking turns; a round's time per call is its time divided by kCalls (a
// script round is one run of a script that times its own loop). The first
// round is shown as cold (first use: bindings, caches), the median of the
// others as warm. Heap allocations per
// call are counted over whole script runs of
// two lengths (their difference divided by the extra calls, so compiling and
// setting up do not count), and over the direct rounds: every malloc, calloc
// and realloc of the process, operator new included.
//
// Targets (exit 1 when missed): warm script call at most 3 times the direct
// call, for both; on the warm path no heap allocation beyond those of the
// value itself, which are what the direct call allocates (the native value
// the framework makes of the stored one, for a read; nothing for a write).
// Everything else the script's call makes and ends on the way comes from
// the host's recycling pools and so counts no allocation: the host string
// that the plug-in's constant getter (ABAddressBookXKT.kABNicknameProperty)
// makes anew on every call, as its documented behaviour requires (the
// runner finds it equal to the one its call site kept and passes that one
// on); for a read, the host string made of the native value and the
// variant that carries it. The script string's host string, variant and
// native string, and the property name's, are made once and kept.
#include <xkt/host/runtime.h>
#include <xkt/script/run.h>

#include <AddressBook/ABAddressBook.h>
#include <AddressBook/ABGlobals.h>
#include <AddressBook/ABPerson.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSString.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace h = xkt::host;

// ---- Counting allocations ------------------------------------------------
//
// This program's malloc, calloc and realloc stand in front of the C
// library's for the whole process (the host's strings and objects come from
// malloc, C++ objects from operator new, which calls malloc), and count.

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {
std::atomic<unsigned long> gAllocations{0};
}

extern "C" {
void* malloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}

namespace {

constexpr int kRounds = 15;
constexpr int kCalls = 20000;
constexpr double kTargetRatio = 3.0;
// Allocations a script call may make beyond the direct call's (see above).
constexpr double kReadValueAllocations = 0;
constexpr double kWriteValueAllocations = 0;
// A container that grows now and then (a pool's page, a table's rehash)
// shows as a small fraction over many calls; an allocation the call makes
// shows as a whole one.
constexpr double kAllocationSlack = 0.01;

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  double coldUs = 0;  // per call, first round
  double warmUs = 0;  // per call, median of the other rounds
  double allocations = 0;  // per warm call
};

// Removes the scratch folder however the benchmark ends.
struct Scratch {
  fs::path dir;
  Scratch() : dir(fs::temp_directory_path() / ("bench_crossing_" + std::to_string(getpid()))) {
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// One round of direct calls: microseconds per call, and the allocations.
template <class Call>
double directRound(Call&& call, unsigned long& allocations) {
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  const unsigned long a0 = gAllocations.load();
  const auto t0 = Clock::now();
  for (int k = 0; k < kCalls; ++k) call();
  const double us = microsSince(t0) / kCalls;
  allocations = gAllocations.load() - a0;
  pool->drain();
  return us;
}

// The script of one side: `rounds` rounds of `calls` calls of `statement`
// on the book's first person, each round's microseconds written to `out`.
std::string scriptFor(const std::string& statement, int rounds, int calls, const fs::path& out) {
  return "Dim book As ABAddressBookXKT = ABAddressBookXKT.sharedAddressbook\n"
         "Dim p As ABPersonXKT = book.people(0)\n"
         "Dim v As Variant\n"
         "Dim times() As String\n"
         "For round As Integer = 1 To " + std::to_string(rounds) + "\n"
         "  Dim t0 As Double = Microseconds\n"
         "  For k As Integer = 1 To " + std::to_string(calls) + "\n"
         "    " + statement + "\n"
         "  Next\n"
         "  times.Append Str(Microseconds - t0)\n"
         "Next\n"
         "GetFolderItem(\"" + out.string() + "\").Write Join(times, \" \")\n";
}

// The allocations per call of a script statement: two runs of different
// lengths, whose difference is that of the extra calls alone.
bool scriptAllocations(h::Runtime& rt, const std::string& statement, const fs::path& out, double& perCall) {
  const int shortCalls = kCalls / 10;
  unsigned long a0 = gAllocations.load();
  if (xkt::script::runScript(&rt, "short.xkt", scriptFor(statement, 1, shortCalls, out), {}) != 0) return false;
  const unsigned long shortRun = gAllocations.load() - a0;
  a0 = gAllocations.load();
  if (xkt::script::runScript(&rt, "long.xkt", scriptFor(statement, 1, kCalls + shortCalls, out), {}) != 0)
    return false;
  const unsigned long longRun = gAllocations.load() - a0;
  perCall = (double(longRun) - double(shortRun)) / double(kCalls);
  return true;
}

// One timed round of a script statement (one run of the script, which
// times its own loop): microseconds per call, or a negative number.
double scriptRound(h::Runtime& rt, const std::string& statement, const fs::path& out) {
  if (xkt::script::runScript(&rt, "timed.xkt", scriptFor(statement, 1, kCalls, out), {}) != 0) return -1;
  std::ifstream in(out);
  double us = -1;
  in >> us;
  return us / kCalls;
}

Figures summary(const std::vector<double>& perCall, double allocations) {
  Figures f;
  f.coldUs = perCall.front();
  f.warmUs = median(std::vector<double>(perCall.begin() + 1, perCall.end()));
  f.allocations = allocations;
  return f;
}

bool report(const char* what, const Figures& script, const Figures& base, double valueAllocations) {
  const double ratio = script.warmUs / base.warmUs;
  const double extra = script.allocations - base.allocations - valueAllocations;
  const bool ok = ratio <= kTargetRatio && extra <= kAllocationSlack;
  std::printf("%s\n", what);
  std::printf("  direct C++:  cold %8.3f us  warm %8.3f us  %6.3f allocations per call\n", base.coldUs,
              base.warmUs, base.allocations);
  std::printf("  script:      cold %8.3f us  warm %8.3f us  %6.3f allocations per call\n", script.coldUs,
              script.warmUs, script.allocations);
  std::printf("  ratio %.2f (target <= %.2f); allocations beyond the value %.3f (target <= 0)  %s\n", ratio,
              kTargetRatio, extra, ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path plugins = argc > 1 ? fs::path(argv[1]) : exe.parent_path().parent_path() / "PlugIns";
  Scratch scratch;
  setenv("XKT_ADDRESSBOOK", (scratch.dir / "AddressBook.sqlite").c_str(), 1);

  h::Runtime& rt = h::Runtime::shared();
  for (const char* p : {"FoundationXKT.so", "AddressBookXKT.so"}) rt.loadPlugin(plugins / p);

  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  ABAddressBook* book = ABAddressBook::sharedAddressBook();
  auto* person = static_cast<ABPerson*>(ABPerson::alloc()->init()->autorelease());
  NSString* annie = NSString::stringWithUTF8String("Annie");
  person->setValueForProperty(annie, kABNicknameProperty);
  book->addRecord(person);
  if (!book->save()) {
    std::fprintf(stderr, "bench_crossing: the book could not be saved\n");
    return 1;
  }

  // The rounds of the two sides alternate, so that a change in the load of
  // the machine weighs on both alike.
  const std::string readStatement = "v = p.valueForProperty(ABAddressBookXKT.kABNicknameProperty)";
  const std::string writeStatement = "Call p.setValue(\"Annie\", ABAddressBookXKT.kABNicknameProperty)";
  const fs::path out = scratch.dir / "times.txt";
  id sink = nil;
  std::vector<double> directReads, directWrites, scriptReads, scriptWrites;
  unsigned long readAllocations = 0, writeAllocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    unsigned long a = 0;
    directReads.push_back(directRound([&] { sink = person->valueForProperty(kABNicknameProperty); }, a));
    if (round > 0) readAllocations += a;
    directWrites.push_back(directRound([&] { person->setValueForProperty(annie, kABNicknameProperty); }, a));
    if (round > 0) writeAllocations += a;
    scriptReads.push_back(scriptRound(rt, readStatement, out));
    scriptWrites.push_back(scriptRound(rt, writeStatement, out));
    if (scriptReads.back() < 0 || scriptWrites.back() < 0) {
      std::fprintf(stderr, "bench_crossing: a script failed\n");
      return 1;
    }
  }
  (void)sink;
  double scriptReadAllocations = 0, scriptWriteAllocations = 0;
  if (!scriptAllocations(rt, readStatement, out, scriptReadAllocations) ||
      !scriptAllocations(rt, writeStatement, out, scriptWriteAllocations)) {
    std::fprintf(stderr, "bench_crossing: a script failed\n");
    return 1;
  }
  pool->drain();
  const double warmCalls = double(kCalls) * double(kRounds - 1);
  const Figures directRead = summary(directReads, double(readAllocations) / warmCalls);
  const Figures directWrite = summary(directWrites, double(writeAllocations) / warmCalls);
  const Figures scriptRead = summary(scriptReads, scriptReadAllocations);
  const Figures scriptWrite = summary(scriptWrites, scriptWriteAllocations);

  std::printf("one nickname across the layers, %d rounds of %d calls (per call; medians)\n", kRounds, kCalls);
  // The figures are only as steady as the machine: its load beside them.
  if (std::ifstream load("/proc/loadavg"); load) {
    double one = 0, five = 0;
    load >> one >> five;
    std::printf("machine load %.2f (1 min), %.2f (5 min), %u processors\n", one, five,
                std::thread::hardware_concurrency());
  }
  const bool readOk = report("valueForProperty", scriptRead, directRead, kReadValueAllocations);
  const bool writeOk = report("setValue", scriptWrite, directWrite, kWriteValueAllocations);
  return readOk && writeOk ? 0 : 1;
}
