// Memory of a script that calls a plug-in in a loop: one person, whose last
// name a script reads through valueForProperty 1,000,000 times (`xkt run`
// in a child process, which prints after every 100,000 calls; its resident
// memory is read from /proc at each line). The same calls made from C++ on
// the host API, draining a pool every 64 calls as the script runner does,
// are the baseline. Target: the script's resident memory grows by less than
// 2 bytes a call between the first 100,000 calls and the millionth (flat);
// a leak of a few hundred bytes a call shows as hundreds of megabytes.
//
//   bench_script_memory [PLUGINS-DIR]
//
// Figures: the median of three runs of the script, the first (cold) run
// shown too.
#include <xkt/host/runtime.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace h = xkt::host;

namespace {

constexpr long kChunk = 100000;
constexpr int kChunks = 10;
constexpr double kTargetBytesPerCall = 2.0;

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Scratch {
  fs::path dir;
  Scratch() : dir(fs::temp_directory_path() / ("bench_script_memory_" + std::to_string(getpid()))) {
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Resident memory (KiB) of the child after the first and the last chunk.
struct Run {
  long first = 0, last = 0;
  bool ok = false;
  double bytesPerCall() const { return double(last - first) * 1024.0 / double(kChunk * (kChunks - 1)); }
};

Run runScript(const fs::path& xkt, const fs::path& script, const fs::path& book) {
  Run r;
  int out[2];
  if (pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv("XKT_ADDRESSBOOK", book.c_str(), 1);
    execl(xkt.c_str(), xkt.c_str(), "run", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[64];
  int chunks = 0;
  while (std::fgets(line, sizeof line, in)) {
    ++chunks;
    long kib = rssKiB(pid);
    if (chunks == 1) r.first = kib;
    if (chunks == kChunks) r.last = kib;
  }
  std::fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && chunks == kChunks;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path bin = exe.parent_path();
  fs::path plugins = argc > 1 ? fs::path(argv[1]) : bin.parent_path() / "PlugIns";
  fs::path xkt = bin / "xkt";
  Scratch scratch;
  fs::path script = scratch.dir / "calls.xkt";
  {
    // The inner loop's pool drains every 64 calls; each chunk prints and
    // lets the output through (DoEvents 1 flushes a pipe).
    std::ofstream s(script);
    s << "Dim book As ABAddressBookXKT = ABAddressBookXKT.sharedAddressbook\n"
         "Dim p As New ABPersonXKT\n"
         "Call p.setValue(\"Lee\", ABAddressBookXKT.kABLastNameProperty)\n"
         "Call book.addRecord(p)\n"
         "Dim total As Integer\n"
         "For chunk As Integer = 1 To "
      << kChunks
      << "\n"
         "  For i As Integer = 1 To "
      << kChunk
      << "\n"
         "    Dim v As Variant = p.valueForProperty(ABAddressBookXKT.kABLastNameProperty)\n"
         "    If v <> Nil Then total = total + 1\n"
         "  Next\n"
         "  Print total\n"
         "  DoEvents 1\n"
         "Next\n";
  }

  std::vector<Run> runs;
  for (int i = 0; i < 3; ++i) {
    Run r = runScript(xkt, script, scratch.dir / ("book" + std::to_string(i) + ".sqlite"));
    if (!r.ok) {
      std::fprintf(stderr, "bench_script_memory: the script failed (run %d)\n", i + 1);
      return 1;
    }
    runs.push_back(r);
  }
  std::vector<double> per;
  for (const Run& r : runs) per.push_back(r.bytesPerCall());
  std::vector<double> sorted = per;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted[1];

  // Baseline: the same calls from C++, in this process.
  setenv("XKT_ADDRESSBOOK", (scratch.dir / "baseline.sqlite").c_str(), 1);
  h::Runtime& rt = h::Runtime::shared();
  for (const char* p : {"FoundationXKT.so", "AddressBookXKT.so"}) rt.loadPlugin(plugins / p);
  h::Value lastName = rt.callShared("ABAddressBookXKT", "kABLastNameProperty");
  h::Class personClass = rt.findClass("ABPersonXKT");
  h::Object person = personClass.newInstance({});
  std::vector<h::Value> setArgs{h::Value(h::String::fromUtf8("Lee")), lastName};
  person.call("setValue", setArgs);
  std::vector<h::Value> probe{lastName};
  h::Method valueFor = personClass.method("valueForProperty", probe);
  long base0 = 0, base1 = 0;
  size_t found = 0;
  {
    h::Runtime::AutoreleaseScope pool;
    for (int chunk = 1; chunk <= kChunks; ++chunk) {
      for (long i = 0; i < kChunk; ++i) {
        std::vector<h::Value> a{lastName};
        h::Value v = valueFor.invoke(person, a);
        found += !v.isNil();
        if (i % 64 == 63) pool.cycle();
      }
      if (chunk == 1) base0 = rssKiB(getpid());
      if (chunk == kChunks) base1 = rssKiB(getpid());
    }
  }
  double basePer = double(base1 - base0) * 1024.0 / double(kChunk * (kChunks - 1));
  if (found != size_t(kChunk * kChunks)) {
    std::fprintf(stderr, "bench_script_memory: the baseline read %zu values\n", found);
    return 1;
  }

  std::printf("calls: %ld (resident memory after %ld and after %ld calls)\n", kChunk * kChunks, kChunk,
              kChunk * kChunks);
  std::printf("script, cold run:  %6ld KiB -> %6ld KiB  (%+.2f bytes per call)\n", runs[0].first, runs[0].last,
              per[0]);
  std::printf("script, median:    %+.2f bytes per call (runs: %+.2f %+.2f %+.2f)\n", median, per[0], per[1], per[2]);
  std::printf("C++ baseline:      %6ld KiB -> %6ld KiB  (%+.2f bytes per call)\n", base0, base1, basePer);
  std::printf("target:            < %.1f bytes per call: %s\n", kTargetBytesPerCall,
              median < kTargetBytesPerCall ? "met" : "MISSED");
  return median < kTargetBytesPerCall ? 0 : 1;
}
