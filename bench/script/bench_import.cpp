// examples/import-vcards.xkt on a card with a large photo: the script
// splits the file into cards itself, so its time must grow with the file's
// size and no faster. Figures: the example on photo cards of 5.9 MB and
// 11.8 MB (run in this process, with a new book each time), against the
// same import done through the host API (the card handed whole to the
// person constructor, added and saved). Targets: the example within 15
// times the baseline at 5.9 MB, and twice the size at most 2.5 times the
// time (linear, with room for noise). Medians of 5 runs; the first
// (cold) run is shown apart. The example prints its own lines as it goes.
// Exits 1 when a target is missed.
//
//   bench_import [PLUGINS-DIR]
#include <xkt/host/runtime.h>
#include <xkt/script/run.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace h = xkt::host;

namespace {

constexpr int kRuns = 5;
// The example splits, checks and joins every line in the interpreter; the
// baseline hands the whole card to the reader at once.
constexpr double kRatioTarget = 15.0;
constexpr double kGrowthTarget = 2.5;

struct Scratch {
  fs::path dir;
  Scratch() : dir(fs::temp_directory_path() / ("bench_import_" + std::to_string(getpid()))) {
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A 3.0 card whose photo is `photoBytes` of JPEG-looking data, folded at 75.
std::string photoCard(size_t photoBytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(42);
  std::string b64 = "/9j/4AAQ";  // FF D8 FF E0 ...
  size_t symbols = (photoBytes + 2) / 3 * 4;
  while (b64.size() < symbols) b64.push_back(kAlphabet[rng() % 64]);
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Photo;Big;;;\r\nFN:Big Photo\r\n";
  std::string line = "PHOTO;ENCODING=b;TYPE=JPEG:";
  size_t pos = 0;
  size_t room = 75 - line.size();
  card += line + b64.substr(0, room) + "\r\n";
  pos = room;
  while (pos < b64.size()) {
    card += " " + b64.substr(pos, 74) + "\r\n";
    pos += 74;
  }
  card += "END:VCARD\r\n";
  return card;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path plugins = argc > 1 ? fs::path(argv[1]) : exe.parent_path().parent_path() / "PlugIns";
  fs::path example = fs::path(XKT_SOURCE_DIR) / "examples" / "import-vcards.xkt";
  std::string source;
  {
    std::ifstream in(example, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    source = ss.str();
  }
  if (source.empty()) {
    std::printf("bench_import: skipped: %s not found\n", example.c_str());
    return 0;
  }
  Scratch scratch;
  h::Runtime& rt = h::Runtime::shared();
  for (const char* p : {"FoundationXKT.so", "AddressBookXKT.so"}) rt.loadPlugin(plugins / p);

  // One book for the process (the shared book is opened once); each run
  // adds one more person with its photo and saves.
  setenv("XKT_ADDRESSBOOK", (scratch.dir / "AddressBook.sqlite").c_str(), 1);

  struct Figure {
    double cold = 0, warm = 0;
  };
  auto measure = [&](auto&& once) {
    Figure f;
    std::vector<double> warm;
    for (int run = 0; run <= kRuns; ++run) {
      double s = once(run);
      if (run == 0)
        f.cold = s;
      else
        warm.push_back(s);
    }
    f.warm = median(warm);
    return f;
  };

  const size_t sizes[] = {4400000, 8800000};  // photo bytes: 5.9 MB and 11.8 MB cards
  Figure script[2], base[2];
  double megabytes[2];
  for (int k = 0; k < 2; ++k) {
    std::string card = photoCard(sizes[k]);
    megabytes[k] = double(card.size()) / 1e6;
    fs::path file = scratch.dir / ("photo" + std::to_string(k) + ".vcf");
    {
      std::ofstream out(file, std::ios::binary);
      out << card;
    }
    script[k] = measure([&](int) {
      auto t0 = std::chrono::steady_clock::now();
      int rc = xkt::script::runScript(&rt, example.string(), source, {file.string()});
      double s = seconds(t0);
      if (rc != 0) {
        std::fprintf(stderr, "bench_import: the example failed (exit %d)\n", rc);
        std::exit(1);
      }
      return s;
    });
    base[k] = measure([&](int) {
      auto t0 = std::chrono::steady_clock::now();
      std::string bytes;
      {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        bytes = ss.str();
      }
      h::Object bookObject = rt.callShared("ABAddressBookXKT", "sharedAddressbook").object();
      h::Object block = rt.newMemoryBlock(bytes.size());
      std::copy_n(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(),
                  rt.memoryBlockBytes(block).data());
      std::vector<h::Value> args{h::Value(block)};
      h::Object person = rt.findClass("ABPersonXKT").newInstance(args);
      bookObject.call("addRecord", {h::Value(person)});
      bookObject.call("save");
      return seconds(t0);
    });
  }
  bool ok = true;
  for (int k = 0; k < 2; ++k) {
    double ratio = script[k].warm / base[k].warm;
    std::printf(
        "photo card %5.1f MB: example %7.3f s (cold %7.3f s)   baseline (host API, whole card) "
        "%7.3f s (cold %7.3f s)   ratio %5.2f",
        megabytes[k], script[k].warm, script[k].cold, base[k].warm, base[k].cold, ratio);
    if (k == 0) {
      bool met = ratio <= kRatioTarget;
      ok = ok && met;
      std::printf("   target <= %.1f: %s", kRatioTarget, met ? "met" : "MISSED");
    }
    std::printf("\n");
  }
  double growth = script[1].warm / script[0].warm;
  bool linear = growth <= kGrowthTarget;
  ok = ok && linear;
  std::printf("twice the size: %.2f times the time   target <= %.1f: %s\n", growth, kGrowthTarget,
              linear ? "met" : "MISSED");
  return ok ? 0 : 1;
}
