// The script runner against the same loop in C++ on the host API: an address
// book of 100,000 people (a generated vCard corpus, imported once), and a
// loop over book.people reading each person's last name through
// valueForProperty. Prints both times and the ratio (target: at most 3).
//
//   bench_script [PLUGINS-DIR]
//
// The corpus comes from gen_vcards.py in the shared bench folder (or the
// file XKT_BENCH_GEN names); without it or without python3 the benchmark is
// skipped with a message.
#include <xkt/host/runtime.h>
#include <xkt/script/run.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace h = xkt::host;

namespace {

constexpr int kPeople = 100000;
constexpr int kRounds = 3;  // the best of three for each loop

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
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

// The cards of the corpus, each from a BEGIN:VCARD line to an END:VCARD line.
std::vector<std::string> cardsOf(const std::string& text) {
  std::vector<std::string> cards;
  size_t pos = 0;
  std::string card;
  bool in = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    if (!in && bare == "BEGIN:VCARD") {
      in = true;
      card.clear();
    }
    if (in) {
      card.append(line);
      card.push_back('\n');
      if (bare == "END:VCARD") {
        cards.push_back(std::move(card));
        card.clear();
        in = false;
      }
    }
    pos = end + 1;
  }
  return cards;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path plugins = argc > 1 ? fs::path(argv[1]) : exe.parent_path().parent_path() / "PlugIns";
  const char* genEnv = std::getenv("XKT_BENCH_GEN");
  fs::path gen = genEnv ? fs::path(genEnv) : fs::path(XKT_SHARED_DIR) / "bench" / "gen_vcards.py";
  if (!fs::exists(gen)) {
    std::printf("bench_script: skipped: the corpus generator %s is not there\n", gen.c_str());
    return 0;
  }
  Scratch scratch;
  fs::path corpus = scratch.dir / "people.vcf";
  std::string command = "python3 '" + gen.string() + "' " + std::to_string(kPeople) + " '" + corpus.string() +
                        "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0 || !fs::exists(corpus)) {
    std::printf("bench_script: skipped: python3 %s did not make the corpus\n", gen.c_str());
    return 0;
  }
  std::string text;
  {
    std::ifstream in(corpus, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::vector<std::string> cards = cardsOf(text);

  setenv("XKT_ADDRESSBOOK", (scratch.dir / "AddressBook.sqlite").c_str(), 1);
  h::Runtime& rt = h::Runtime::shared();
  for (const char* p : {"FoundationXKT.so", "AddressBookXKT.so"}) rt.loadPlugin(plugins / p);

  // The book: every card as a person, saved once.
  auto t0 = std::chrono::steady_clock::now();
  h::Object book = rt.callShared("ABAddressBookXKT", "sharedAddressbook").object();
  h::Class personClass = rt.findClass("ABPersonXKT");
  for (const std::string& card : cards) {
    h::Object block = rt.newMemoryBlock(card.size());
    std::copy_n(reinterpret_cast<const std::byte*>(card.data()), card.size(), rt.memoryBlockBytes(block).data());
    std::vector<h::Value> args{h::Value(block)};
    h::Object person = personClass.newInstance(args);
    book.call("addRecord", {h::Value(person)});
  }
  if (!book.call("save").toBoolean()) {
    std::fprintf(stderr, "bench_script: the book could not be saved\n");
    return 1;
  }
  double importUs = since(t0);

  // C++: the people array, the method resolved once, as a host API user does.
  h::Array people(book.call("people").object());
  h::Value lastName = rt.callShared("ABAddressBookXKT", "kABLastNameProperty");
  std::vector<h::Value> probe{lastName};
  h::Method valueFor = personClass.method("valueForProperty", probe);
  double cppUs = 1e300;
  size_t cppSum = 0;
  for (int round = 0; round < kRounds; ++round) {
    t0 = std::chrono::steady_clock::now();
    size_t sum = 0;
    size_t n = people.size();
    for (size_t k = 0; k < n; ++k) {
      std::vector<h::Value> a{lastName};
      h::Value v = valueFor.invoke(people.at(k).object(), a);
      if (v.kind() == h::Value::Kind::Variant) v = rt.unbox(v.object());
      if (v.isString()) sum += v.toString().size();
    }
    cppUs = std::min(cppUs, since(t0));
    cppSum = sum;
  }

  fs::path out = scratch.dir / "script_us.txt";
  std::string script =
      "Dim book As ABAddressBookXKT = ABAddressBookXKT.sharedAddressbook\n"
      "Dim people() As ABPersonXKT = book.people\n"
      "Dim best As Double = -1\n"
      "Dim total As Integer\n"
      "For round As Integer = 1 To " + std::to_string(kRounds) + "\n"
      "  total = 0\n"
      "  Dim t0 As Double = Microseconds\n"
      "  For Each p As ABPersonXKT In people\n"
      "    Dim v As Variant = p.valueForProperty(ABAddressBookXKT.kABLastNameProperty)\n"
      "    If v <> Nil Then total = total + LenB(v)\n"
      "  Next\n"
      "  Dim us As Double = Microseconds - t0\n"
      "  If best < 0 Or us < best Then best = us\n"
      "Next\n"
      "GetFolderItem(\"" + out.string() + "\").Write Str(best) + \" \" + Str(total) + \" \" + Str(UBound(people) + 1)\n";
  int rc = xkt::script::runScript(&rt, "bench.xkt", script, {});
  double scriptUs = 0;
  size_t scriptSum = 0, scriptPeople = 0;
  {
    std::ifstream in(out);
    in >> scriptUs >> scriptSum >> scriptPeople;
  }
  if (rc != 0 || scriptUs <= 0) {
    std::fprintf(stderr, "bench_script: the script failed (exit %d)\n", rc);
    return 1;
  }
  if (scriptSum != cppSum || scriptPeople != people.size()) {
    std::fprintf(stderr, "bench_script: the loops disagree (C++ %zu bytes of %zu people, script %zu of %zu)\n",
                 cppSum, people.size(), scriptSum, scriptPeople);
    return 1;
  }
  std::printf("people: %zu (imported in %.1f s), last names: %zu bytes\n", people.size(), importUs / 1e6, cppSum);
  std::printf("C++ loop:    %10.0f us  (%.2f us per person)\n", cppUs, cppUs / double(people.size()));
  std::printf("script loop: %10.0f us  (%.2f us per person)\n", scriptUs, scriptUs / double(people.size()));
  std::printf("ratio:       %10.2f (target <= 3.00)\n", scriptUs / cppUs);
  return 0;
}
