// Helpers shared by the vCard tests: fixture files, a readable dump of a
// person and a comparison that ignores multi-value identifiers.
#pragma once

#include "core/constants.h"
#include "vcard/vcard.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ab {
// Kept lines print as their text in test failures.
inline void PrintTo(const ExtraLine& x, std::ostream* os) { *os << '"' << x.line << '"'; }
}  // namespace ab

namespace vcard_test {

// The kept lines a written card gives back: all but those of N, FN,
// PRODID and PROFILE (the writer writes its own N, FN and PRODID, and no
// PROFILE), and of BDAY, UID, REV, KIND, GENDER and ANNIVERSARY where the
// card has one already (a card holds these once). Those stay in the store
// without being written.
inline std::vector<ab::ExtraLine> writtenExtras(const ab::VCardPerson& p) {
  auto upper = [](std::string_view s) {
    std::string u(s);
    for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
    return u;
  };
  std::vector<std::string> once;
  if (p.props.count("Birthday") || p.props.count("BirthdayComponents")) once.push_back("BDAY");
  if (!p.uid.empty() || p.props.count("UID")) once.push_back("UID");
  if (p.props.count("Modification")) once.push_back("REV");
  std::vector<ab::ExtraLine> out;
  for (const auto& x : p.extras) {
    std::string_view l = x.line;
    std::string_view name = l.substr(0, l.find_first_of(";:"));
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
    std::string n = upper(name);
    bool conditional = l.substr(name.size()).rfind(";X-XKT-FOR=", 0) == 0;
    if (!conditional && (n == "N" || n == "FN" || n == "PRODID" || n == "PROFILE")) continue;
    if (n == "BDAY" || n == "UID" || n == "REV" || n == "KIND" || n == "GENDER" ||
        n == "ANNIVERSARY") {
      if (std::find(once.begin(), once.end(), n) != once.end()) continue;
      once.push_back(n);
    }
    out.push_back(x);
  }
  return out;
}

inline std::filesystem::path sharedDir() {
#ifdef XKT_SHARED_DIR
  return std::filesystem::path(XKT_SHARED_DIR);
#else
  return {};
#endif
}

inline std::filesystem::path fixtureDir() { return sharedDir() / "fixtures" / "vcards"; }

inline bool haveFixtures() { return std::filesystem::is_directory(fixtureDir()); }

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string fixture(const std::string& rel) { return readFile(fixtureDir() / rel); }

// Every .vcf file below the fixtures folder, as paths relative to it, sorted.
inline std::vector<std::string> allFixtures() {
  std::vector<std::string> out;
  if (!haveFixtures()) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fixtureDir()))
    if (e.is_regular_file() && e.path().extension() == ".vcf")
      out.push_back(std::filesystem::relative(e.path(), fixtureDir()).string());
  std::sort(out.begin(), out.end());
  return out;
}

inline void dumpValue(std::ostream& os, const ab::Value& v);

inline void dumpMulti(std::ostream& os, const ab::MultiValue& mv) {
  size_t primary = 0;
  for (size_t i = 0; i < mv.entries.size(); ++i)
    if (mv.entries[i].identifier == mv.primaryIdentifier) primary = i;
  os << "multi(type=" << mv.type << ", primary=" << primary << ") [";
  for (const auto& e : mv.entries) {
    os << "\n    {" << e.label << "} ";
    dumpValue(os, e.value);
  }
  os << "]";
}

inline void dumpValue(std::ostream& os, const ab::Value& v) {
  if (auto* s = v.get<std::string>())
    os << '"' << *s << '"';
  else if (auto* i = v.get<int64_t>())
    os << *i;
  else if (auto* d = v.get<double>())
    os << *d;
  else if (auto* dt = v.get<ab::Date>())
    os << "date(" << static_cast<long long>(dt->seconds) << ")";
  else if (auto* c = v.get<ab::DateComponents>())
    os << "components(" << c->year << "-" << c->month << "-" << c->day << ")";
  else if (auto* data = v.get<ab::Data>())
    os << "data(" << data->size() << ")";
  else if (auto* dict = v.get<ab::Dictionary>()) {
    os << "{";
    for (const auto& [k, val] : *dict) {
      os << k << ": ";
      dumpValue(os, val);
      os << "; ";
    }
    os << "}";
  } else if (auto* m = v.get<ab::MultiValuePtr>()) {
    if (*m) dumpMulti(os, **m);
  } else {
    os << "null";
  }
}

inline std::string dump(const ab::VCardPerson& p) {
  std::ostringstream os;
  for (const auto& [k, v] : p.props) {
    os << k << " = ";
    dumpValue(os, v);
    os << "\n";
  }
  for (const auto& x : p.extras) os << "extra: " << x.line.substr(0, 100) << "\n";
  if (p.isGroup) os << "group\n";
  for (const auto& m : p.memberUIDs) os << "member: " << m << "\n";
  if (!p.uid.empty()) os << "uid: " << p.uid << "\n";
  if (p.image) os << "image: " << p.image->size() << " bytes\n";
  return os.str();
}

// Multi-values compared by type, labels, values, order and primary index;
// identifiers are made anew by every read.
inline bool sameMulti(const ab::MultiValue& a, const ab::MultiValue& b) {
  if (a.type != b.type || a.entries.size() != b.entries.size()) return false;
  auto primaryIndex = [](const ab::MultiValue& m) {
    for (size_t i = 0; i < m.entries.size(); ++i)
      if (m.entries[i].identifier == m.primaryIdentifier) return i;
    return size_t(0);
  };
  if (primaryIndex(a) != primaryIndex(b)) return false;
  for (size_t i = 0; i < a.entries.size(); ++i)
    if (a.entries[i].label != b.entries[i].label || !(a.entries[i].value == b.entries[i].value))
      return false;
  return true;
}

inline bool sameProps(const ab::Properties& a, const ab::Properties& b, std::string* why) {
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) {
      if (why) *why = "missing " + k;
      return false;
    }
    const auto* ma = v.get<ab::MultiValuePtr>();
    const auto* mb = it->second.get<ab::MultiValuePtr>();
    bool same = (ma && mb && *ma && *mb) ? sameMulti(**ma, **mb) : v == it->second;
    if (!same) {
      if (why) *why = "differs " + k;
      return false;
    }
  }
  for (const auto& [k, v] : b)
    if (!a.count(k)) {
      if (why) *why = "extra " + k;
      return false;
    }
  return true;
}

// The multi-value entries of a property, or null.
inline const ab::MultiValue* multi(const ab::VCardPerson& p, std::string_view name) {
  auto it = p.props.find(name);
  if (it == p.props.end()) return nullptr;
  auto* m = it->second.get<ab::MultiValuePtr>();
  return m ? m->get() : nullptr;
}

inline std::string str(const ab::VCardPerson& p, std::string_view name) {
  auto it = p.props.find(name);
  if (it == p.props.end()) return "<none>";
  auto* s = it->second.get<std::string>();
  return s ? *s : "<not a string>";
}

// A date as "YYYY-MM-DD HH:MM:SS" in UTC.
inline std::string utcText(const ab::Date& d) {
  long long s = static_cast<long long>(d.seconds) + 978307200LL;
  long long days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  long long rem = s - days * 86400;
  // civil from days
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, day, rem / 3600,
                rem / 60 % 60, rem % 60);
  return buf;
}

inline std::string valueText(const ab::Value& v) {
  if (auto* s = v.get<std::string>()) return *s;
  if (auto* i = v.get<int64_t>()) return std::to_string(*i);
  if (auto* d = v.get<ab::Date>()) return utcText(*d);
  if (auto* c = v.get<ab::DateComponents>())
    return std::to_string(c->year) + "-" + std::to_string(c->month) + "-" + std::to_string(c->day);
  std::ostringstream os;
  dumpValue(os, v);
  return os.str();
}

// One fact of a person, named by a path:
//   "First"                  a property's value as text
//   "Phone.count"            number of entries
//   "Phone.1.label"          label of entry 1 (0-based)
//   "Phone.1"                value of entry 1
//   "Address.0.Street"       a key of a dictionary entry
//   "Phone.primary"          index of the primary entry
//   "extra.2", "extra.count", "uid", "image.size", "image.head" (first
//   bytes in hex), "members.1", "members.count", "group"
// Answers "<none>" for what is not there.
inline std::string field(const ab::VCardPerson& p, const std::string& path) {
  std::vector<std::string> parts;
  {
    std::string cur;
    for (char c : path) {
      if (c == '.') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    parts.push_back(cur);
  }
  const std::string none = "<none>";
  auto index = [&](size_t i) -> long {
    return i < parts.size() ? std::strtol(parts[i].c_str(), nullptr, 10) : -1;
  };
  if (parts[0] == "uid") return p.uid.empty() ? none : p.uid;
  if (parts[0] == "group") return p.isGroup ? "yes" : "no";
  if (parts[0] == "extra") {
    if (parts.size() > 1 && parts[1] == "count") return std::to_string(p.extras.size());
    size_t i = size_t(index(1));
    return i < p.extras.size() ? p.extras[i].line : none;
  }
  if (parts[0] == "members") {
    if (parts.size() > 1 && parts[1] == "count") return std::to_string(p.memberUIDs.size());
    size_t i = size_t(index(1));
    return i < p.memberUIDs.size() ? p.memberUIDs[i] : none;
  }
  if (parts[0] == "image") {
    if (!p.image) return none;
    if (parts.size() > 1 && parts[1] == "head") {
      std::string out;
      char buf[4];
      for (size_t i = 0; i < p.image->size() && i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", (*p.image)[i]);
        out += buf;
      }
      return out;
    }
    return std::to_string(p.image->size());
  }
  auto it = p.props.find(parts[0]);
  if (it == p.props.end()) return parts.size() > 1 && parts[1] == "count" ? "0" : none;
  if (parts.size() == 1) return valueText(it->second);
  auto* mp = it->second.get<ab::MultiValuePtr>();
  if (!mp || !*mp) return none;
  const ab::MultiValue& mv = **mp;
  if (parts[1] == "count") return std::to_string(mv.entries.size());
  if (parts[1] == "type") return std::to_string(mv.type);
  if (parts[1] == "primary") {
    if (mv.primaryIdentifier.empty()) return "none";
    for (size_t i = 0; i < mv.entries.size(); ++i)
      if (mv.entries[i].identifier == mv.primaryIdentifier) return std::to_string(i);
    return "dangling";
  }
  size_t i = size_t(index(1));
  if (i >= mv.entries.size()) return none;
  const ab::MultiEntry& e = mv.entries[i];
  if (parts.size() == 2) return valueText(e.value);
  if (parts[2] == "label") return e.label;
  if (auto* d = e.value.get<ab::Dictionary>()) {
    for (const auto& [k, v] : *d)
      if (k == parts[2]) return valueText(v);
    return none;
  }
  return none;
}

// Wraps content lines into a card.
inline std::string card(const std::string& body, const std::string& version = "3.0") {
  return "BEGIN:VCARD\r\nVERSION:" + version + "\r\n" + body + "END:VCARD\r\n";
}

}  // namespace vcard_test
