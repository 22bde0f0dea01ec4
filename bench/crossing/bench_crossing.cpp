// One value across every layer: a person's nickname read with
// valueForProperty and written with setValue from a script, beside the same
// calls made directly on the contacts framework in C++, in the same run, on
// the same person of a fresh book.
//
//   bench_crossing [PLUGINS-DIR]
//
// Each side runs kRounds rounds of kCalls calls; a round's time per call is
// its time divided by kCalls. The first round is shown as cold (first use:
// bindings, caches), the median of the others as warm. Heap allocations per
// call are counted by this program's operator new over whole script runs of
// two lengths (their difference divided by the extra calls, so compiling and
// setting up do not count), and over the direct rounds.
//
// Targets (exit 1 when missed): warm script call at most 3 times the direct
// call, for both; on the warm path no heap allocation beyond those of the
// value itself, which is what the direct call allocates plus, for a read,
// the script's value (the host string and its variant) and, for a write,
// the native string made from the script's string.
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
#include <new>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace h = xkt::host;

// ---- Counting operator new ------------------------------------------------

namespace {
std::atomic<unsigned long> gAllocations{0};
}

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kRounds = 9;
constexpr int kCalls = 20000;
constexpr double kTargetRatio = 3.0;
// The value itself on the script's side: a read answers a host string in a
// variant; a write makes one native string of the script's string.
constexpr double kReadValueAllocations = 2;
constexpr double kWriteValueAllocations = 1;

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

template <class Call>
Figures direct(Call&& call) {
  std::vector<double> perCall;
  unsigned long allocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    const unsigned long a0 = gAllocations.load();
    const auto t0 = Clock::now();
    for (int k = 0; k < kCalls; ++k) call();
    perCall.push_back(microsSince(t0) / kCalls);
    if (round > 0) allocations += gAllocations.load() - a0;
    pool->drain();
  }
  Figures f;
  f.coldUs = perCall.front();
  f.warmUs = median(std::vector<double>(perCall.begin() + 1, perCall.end()));
  f.allocations = double(allocations) / double(kCalls) / double(kRounds - 1);
  return f;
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

bool runSide(h::Runtime& rt, const std::string& statement, const fs::path& scratch, Figures& f) {
  const fs::path out = scratch / "times.txt";
  // Two runs of different lengths: the difference of their allocations is
  // that of the extra calls alone.
  const int shortCalls = kCalls / 10;
  unsigned long a0 = gAllocations.load();
  if (xkt::script::runScript(&rt, "short.xkt", scriptFor(statement, 1, shortCalls, out), {}) != 0) return false;
  const unsigned long shortRun = gAllocations.load() - a0;
  a0 = gAllocations.load();
  if (xkt::script::runScript(&rt, "long.xkt", scriptFor(statement, 1, kCalls + shortCalls, out), {}) != 0)
    return false;
  const unsigned long longRun = gAllocations.load() - a0;
  f.allocations = (double(longRun) - double(shortRun)) / double(kCalls);

  if (xkt::script::runScript(&rt, "timed.xkt", scriptFor(statement, kRounds, kCalls, out), {}) != 0) return false;
  std::ifstream in(out);
  std::vector<double> perCall;
  for (double us; in >> us;) perCall.push_back(us / kCalls);
  if (perCall.size() != size_t(kRounds)) return false;
  f.coldUs = perCall.front();
  f.warmUs = median(std::vector<double>(perCall.begin() + 1, perCall.end()));
  return true;
}

bool report(const char* what, const Figures& script, const Figures& base, double valueAllocations) {
  const double ratio = script.warmUs / base.warmUs;
  const double extra = script.allocations - base.allocations - valueAllocations;
  const bool ok = ratio <= kTargetRatio && extra <= 0.0;
  std::printf("%s\n", what);
  std::printf("  direct C++:  cold %8.3f us  warm %8.3f us  %5.2f allocations per call\n", base.coldUs,
              base.warmUs, base.allocations);
  std::printf("  script:      cold %8.3f us  warm %8.3f us  %5.2f allocations per call\n", script.coldUs,
              script.warmUs, script.allocations);
  std::printf("  ratio %.2f (target <= %.2f); allocations beyond the value %.2f (target <= 0)  %s\n", ratio,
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

  id sink = nil;
  const Figures directRead = direct([&] { sink = person->valueForProperty(kABNicknameProperty); });
  const Figures directWrite = direct([&] { person->setValueForProperty(annie, kABNicknameProperty); });
  (void)sink;

  Figures scriptRead, scriptWrite;
  if (!runSide(rt, "v = p.valueForProperty(ABAddressBookXKT.kABNicknameProperty)", scratch.dir, scriptRead) ||
      !runSide(rt, "Call p.setValue(\"Annie\", ABAddressBookXKT.kABNicknameProperty)", scratch.dir,
               scriptWrite)) {
    std::fprintf(stderr, "bench_crossing: a script failed\n");
    return 1;
  }
  pool->drain();

  std::printf("one nickname across the layers, %d rounds of %d calls (per call; medians)\n", kRounds, kCalls);
  const bool readOk = report("valueForProperty", scriptRead, directRead, kReadValueAllocations);
  const bool writeOk = report("setValue", scriptWrite, directWrite, kWriteValueAllocations);
  return readOk && writeOk ? 0 : 1;
}
