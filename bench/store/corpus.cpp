/*
 * Makes, caches and reads the vCard files the benchmarks run on. ensureCorpus locates the
 * generator through sharedDir and runs it with python3 unless an earlier run left a finished pair
 * of files in the temp folder; the path it returns is what readCards and readTerms take. A build
 * flag decides whether readCards hands the text to the vCard library or to readSimple, which
 * unfolds the lines first and then fills one card at a time between BEGIN and END.
 */
#include "corpus.h"

#include <base/civil_date.h>

#include "core/constants.h"
#include "core/ids.h"
#include "core/schema.h"

#ifdef XKT_BENCH_HAVE_VCARD
#include "vcard/vcard.h"
#endif

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace benchstore {

namespace fs = std::filesystem;
using namespace ab;

namespace {

std::string readFile(const std::string& p) {
  // Binary mode keeps the CRLF pairs that readSimple splits on. A file that cannot be opened gives
  // an empty string.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

[[maybe_unused]] bool isStoreKept(std::string_view name) {
  return name == prop::UID || name == prop::Creation || name == prop::Modification;
}

// ---- A reader for the generator's output only (used when the vCard
// library is not part of the build): unfolded lines, TEXT escapes, TYPE
// lists, item groups with X-ABLabel, base64 photos.

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out.push_back(c == 'n' || c == 'N' ? '\n' : c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> splitEscaped(std::string_view s, char sep) {
  // Starting with one empty part keeps out.back() valid and means that even empty input yields a
  // part, so callers may read parts[0] unchecked.
  std::vector<std::string> out(1);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      // The escape is copied whole and undone after the split, so an escaped separator does not
      // divide the text: "a\;b;c" gives "a;b" and "c".
      out.back().push_back(s[i]);
      out.back().push_back(s[++i]);
    } else if (s[i] == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(s[i]);
    }
  }
  for (auto& x : out) x = unescape(x);
  return out;
}

std::string labelFor(const std::string& types) {
  // Searches the raw parameter text, and the first hit below wins, so the order matters:
  // ";TYPE=WORK,FAX" must meet FAX before WORK to become WorkFAX.
  auto has = [&](const char* t) { return types.find(t) != std::string::npos; };
  if (has("FAX")) return std::string(has("HOME") ? label::HomeFAX : label::WorkFAX);
  if (has("CELL")) return std::string(label::Mobile);
  if (has("IPHONE")) return std::string(label::iPhone);
  if (has("PAGER")) return std::string(label::Pager);
  if (has("MAIN")) return std::string(label::Main);
  if (has("WORK")) return std::string(label::Work);
  if (has("HOME")) return std::string(label::Home);
  return std::string(label::Other);
}

int b64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Data base64Decode(std::string_view s) {
  Data out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = b64(c);
    // Skips the '=' padding and anything else outside the alphabet.
    if (v < 0) continue;
    // Old bits are never cleared: they shift off the top of the unsigned value, and the cast below
    // keeps just the low byte. For "TW", 19 and 22 make 1238 with 12 bits; 1238 >> 4 is 77, and
    // the 4 bits left over wait for the next character.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

double noonUtc(int y, int m, int d) {
  // Noon keeps the same calendar day in zones less than 12 hours from UTC. The subtraction moves
  // the zero point from the Unix epoch to the reference date.
  const double days = static_cast<double>(xkt::civil::daysFromCivil(y, m, d));
  return days * 86400 + 12 * 3600 - static_cast<double>(xkt::civil::kReferenceDateUnix);
}

void addEntry(Properties& p, std::string_view name, int32_t type, std::string label, Value v) {
  // The first entry creates the list and fixes its type; on later calls the type argument is
  // ignored. A property already stored under this name must be a multi-value.
  auto it = p.find(name);
  if (it == p.end()) {
    auto m = std::make_shared<MultiValue>();
    m->type = type;
    it = p.emplace(std::string(name), Value(m)).first;
  }
  it->second.as<MultiValuePtr>()->entries.push_back({makeIdentifier(), std::move(label), std::move(v)});
}

[[maybe_unused]] std::vector<Card> readSimple(const std::string& data) {
  std::vector<Card> cards;
  std::vector<std::string> lines;
  // Unfold.
  size_t i = 0;
  while (i < data.size()) {
    size_t e = data.find("\r\n", i);
    if (e == std::string::npos) e = data.size();
    std::string_view l(data.data() + i, e - i);
    // A leading space marks a continuation, and just that one character is dropped: "NOTE:ab",
    // CRLF, " c" becomes "NOTE:abc".
    if (!l.empty() && l[0] == ' ' && !lines.empty())
      lines.back().append(l.substr(1));
    else
      lines.emplace_back(l);
    i = e + 2;
  }
  // Points into cards and is null between cards. The vector grows only at BEGIN, where the pointer
  // is set anew, so reallocation cannot leave it dangling.
  Card* card = nullptr;
  std::map<std::string, std::string> itemLabels;
  // Grouped addresses wait here until END, because the X-ABLabel line of their group may follow
  // them.
  std::vector<std::pair<std::string, std::string>> itemEmails;  // item, value
  for (const auto& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string head = line.substr(0, colon);
    std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    std::string group;
    // A dot counts as the group separator only before the first ';', so dots inside parameters are
    // left alone. "item1.EMAIL;TYPE=HOME" splits into "item1" and "EMAIL;TYPE=HOME".
    if (size_t dot = head.find('.'); dot != std::string::npos && dot < head.find(';')) {
      group = head.substr(0, dot);
      head = head.substr(dot + 1);
    }
    std::string name = head.substr(0, head.find(';'));
    std::string params = head.size() > name.size() ? head.substr(name.size()) : "";
    if (name == "BEGIN") {
      cards.emplace_back();
      card = &cards.back();
      itemLabels.clear();
      itemEmails.clear();
      continue;
    }
    if (!card) continue;
    Properties& p = card->props;
    if (name == "END") {
      // Grouped addresses therefore come after the ungrouped ones in the list, whatever their
      // order in the file.
      for (auto& [item, v] : itemEmails)
        addEntry(p, prop::Email, kMultiStringProperty,
                 itemLabels.count(item) ? itemLabels[item] : std::string(label::Other), Value(v));
      card = nullptr;
    } else if (name == "N") {
      auto parts = splitEscaped(value, ';');
      // Makes all five indexes below valid when trailing components are missing. "Doe;Ann;;Dr"
      // sets Last, First and Title, and the empty parts store nothing.
      parts.resize(5);
      const std::string_view names[] = {prop::Last, prop::First, prop::Middle, prop::Title, prop::Suffix};
      for (int k = 0; k < 5; ++k)
        if (!parts[k].empty()) p[std::string(names[k])] = Value(parts[k]);
    } else if (name == "ORG") {
      auto parts = splitEscaped(value, ';');
      if (!parts[0].empty()) p[std::string(prop::Organization)] = Value(parts[0]);
      if (parts.size() > 1 && !parts[1].empty()) p[std::string(prop::Department)] = Value(parts[1]);
    } else if (name == "TITLE") {
      p[std::string(prop::JobTitle)] = Value(unescape(value));
    } else if (name == "NOTE") {
      p[std::string(prop::Note)] = Value(unescape(value));
    } else if (name == "X-ABLabel") {
      itemLabels[group] = unescape(value);
    } else if (name == "EMAIL") {
      if (!group.empty())
        itemEmails.emplace_back(group, std::string(value));
      else
        addEntry(p, prop::Email, kMultiStringProperty, labelFor(params), Value(std::string(value)));
    } else if (name == "TEL") {
      addEntry(p, prop::Phone, kMultiStringProperty, labelFor(params), Value(std::string(value)));
    } else if (name == "ADR") {
      auto parts = splitEscaped(value, ';');
      // The seven ADR components begin with the post office box and the extended address, which
      // are not kept; hence the k + 2 below, with the street at index 2.
      parts.resize(7);
      Dictionary d;
      const std::string_view keys[] = {key::Street, key::City, key::State, key::ZIP, key::Country};
      for (int k = 0; k < 5; ++k)
        if (!parts[k + 2].empty()) d.emplace_back(std::string(keys[k]), Value(parts[k + 2]));
      addEntry(p, prop::Address, kMultiDictionaryProperty, labelFor(params), Value(std::move(d)));
    } else if (name == "BDAY") {
      int y = 0, m = 0, d = 0;
      // All three numbers must be present: "1980-05-17" is taken, while "19800517" yields a single
      // number and sets no birthday. The copy supplies the terminating null that a string_view
      // lacks.
      if (std::sscanf(std::string(value).c_str(), "%d-%d-%d", &y, &m, &d) == 3)
        p[std::string(prop::Birthday)] = Value(Date{noonUtc(y, m, d)});
    } else if (name == "PHOTO") {
      card->image = base64Decode(value);
    }
  }
  return cards;
}

}  // namespace

std::string sharedDir() {
  std::vector<fs::path> candidates;
  if (const char* e = std::getenv("XKT_SHARED_DIR")) candidates.emplace_back(e);
#ifdef XKT_SHARED_DIR
  candidates.emplace_back(XKT_SHARED_DIR);
#endif
  candidates.emplace_back("../shared");
  candidates.emplace_back("../../shared");
  // The first candidate that holds the generator wins, so a variable pointing elsewhere falls
  // through to the next. The relative paths depend on the working directory.
  for (const auto& c : candidates)
    if (fs::exists(c / "bench" / "gen_vcards.py")) return c.string();
  return {};
}

std::string ensureCorpus(size_t n, std::string* why) {
  std::string shared = sharedDir();
  if (shared.empty()) {
    *why = "the shared folder with bench/gen_vcards.py was not found";
    return {};
  }
  fs::path corpus = fs::temp_directory_path() / ("xkt_bench_store_" + std::to_string(n) + ".vcf");
  // Nothing here compares the files with the generator, so after changing it, delete them from the
  // temp folder to get new ones.
  if (fs::exists(corpus) && fs::exists(corpus.string() + ".terms") && fs::file_size(corpus) > 0)
    return corpus.string();
  // The generator writes under a temporary name, so an interrupted run is not mistaken for a
  // finished corpus.
  std::string tmp = corpus.string() + ".part";
  std::string cmd = "python3 '" + shared + "/bench/gen_vcards.py' " + std::to_string(n) + " '" + tmp +
                    "' > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(tmp)) {
    *why = "could not run " + cmd;
    return {};
  }
  // The terms move first and the corpus last. A stop between the two leaves no corpus under the
  // final name, and the next run generates again.
  fs::rename(tmp + ".terms", corpus.string() + ".terms");
  fs::rename(tmp, corpus);
  return corpus.string();
}

std::map<std::string, std::string> readTerms(const std::string& corpus) {
  std::map<std::string, std::string> out;
  std::ifstream in(corpus + ".terms");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    // Strips one pair of surrounding quotes, so Q_X='ann' gives ann; the size check keeps a lone
    // quote from counting as both ends.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

std::vector<Card> readCards(const std::string& corpus, const char** reader) {
  std::string data = readFile(corpus);
#ifdef XKT_BENCH_HAVE_VCARD
  *reader = "vcard library";
  std::vector<Card> out;
  for (auto& v : readAllVCards(data)) {
    Card c;
    for (auto& [k, val] : v.props) {
      if (isStoreKept(k)) continue;
      // The reader's provisional entry identifiers become the UUIDs the
      // store keeps, so that every peer stores the same identifiers.
      if (auto* m = val.get<MultiValuePtr>(); m && *m) settleIdentifiers(**m);
      // This moves the value out, so its identifiers have to be settled before this line.
      c.props.emplace(k, std::move(val));
    }
    c.extras = std::move(v.extras);
    c.image = std::move(v.image);
    out.push_back(std::move(c));
  }
  return out;
#else
  *reader = "benchmark's own reader";
  return readSimple(data);
#endif
}

}  // namespace benchstore
