// The script runner against the same loop in C++: 100,000 people, reading
// DisplayName of each. Prints both times and the ratio (target: at most 3).
#include <xkt/host/runtime.h>
#include <xkt/script/run.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace h = xkt::host;

int main(int argc, char** argv) {
  const int kPeople = 100000;
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path plugins = exe.parent_path().parent_path() / "PlugIns";
  fs::path db = fs::temp_directory_path() / ("bench_script_" + std::to_string(getpid()) + ".sqlite");
  setenv("XKT_ADDRESSBOOK", db.c_str(), 1);
  h::Runtime& rt = h::Runtime::shared();
  for (const char* p : {"FoundationXKT.so", "AddressBookXKT.so"}) rt.loadPlugin(argc > 1 ? fs::path(argv[1]) / p : plugins / p);

  // C++: the same objects, the method resolved once, as a host API user does.
  std::vector<h::Object> people;
  people.reserve(kPeople);
  h::Class cls = rt.findClass("ABPersonXKT");
  for (int i = 0; i < kPeople; ++i) people.push_back(cls.newInstance());
  h::Method display = cls.method("DisplayName", {});
  auto t0 = std::chrono::steady_clock::now();
  size_t total = 0;
  for (const h::Object& p : people) total += display.invoke(p, {}).toString().size();
  double cppUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  people.clear();

  fs::path out = fs::temp_directory_path() / ("bench_script_" + std::to_string(getpid()) + ".txt");
  std::string script =
      "Dim people() As ABPersonXKT\n"
      "For i As Integer = 1 To " + std::to_string(kPeople) + "\n"
      "  people.Append New ABPersonXKT\n"
      "Next\n"
      "Dim total As Integer\n"
      "Dim t0 As Double = Microseconds\n"
      "For Each p As ABPersonXKT In people\n"
      "  total = total + Len(p.DisplayName)\n"
      "Next\n"
      "Dim us As Double = Microseconds - t0\n"
      "GetFolderItem(\"" + out.string() + "\").Write Str(us)\n";
  int rc = xkt::script::runScript(&rt, "bench.xkt", script, {});
  std::ifstream in(out);
  double scriptUs = 0;
  in >> scriptUs;
  fs::remove(out);
  fs::remove(db);
  if (rc != 0 || scriptUs <= 0) {
    std::fprintf(stderr, "bench_script: the script failed (exit %d)\n", rc);
    return 1;
  }
  std::printf("people: %d (checksum %zu)\n", kPeople, total);
  std::printf("C++ loop:    %10.0f us\n", cppUs);
  std::printf("script loop: %10.0f us\n", scriptUs);
  std::printf("ratio:       %10.2f (target <= 3.00)\n", scriptUs / cppUs);
  return 0;
}
