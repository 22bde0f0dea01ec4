// TZif reading and POSIX time zone rules.
#include "foundation/time_zone_rules.h"

#include <base/civil_date.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace xkt {
namespace {

// ---- POSIX rule parsing ----------------------------------------------------

struct Cursor {
  // Position in a rule text. peek() answers '\0' at the end, so the digit and letter tests of the
  // parsers fail there without a check of their own. eat() moves on only when the character
  // matches.
  std::string_view s;
  size_t i = 0;
  bool atEnd() const { return i >= s.size(); }
  char peek() const { return atEnd() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

// Reads a zone abbreviation of at least three characters. The quoted form allows digits and signs:
// "<+03>-3" yields "+03" and leaves the cursor at "-3". The plain form stops at the first
// character that is not a letter.
bool parseName(Cursor& c, std::string* out) {
  if (c.eat('<')) {
    size_t start = c.i;
    while (!c.atEnd() && c.peek() != '>') ++c.i;
    if (c.atEnd()) return false;
    *out = std::string(c.s.substr(start, c.i - start));
    ++c.i;
    return out->size() >= 3;
  }
  size_t start = c.i;
  while (!c.atEnd() && std::isalpha(static_cast<unsigned char>(c.peek()))) ++c.i;
  *out = std::string(c.s.substr(start, c.i - start));
  return out->size() >= 3;
}

// Needs at least one digit. Giving up as soon as the value passes maxValue also keeps a long run
// of digits from overflowing the int. The output is written only on success.
bool parseNumber(Cursor& c, int maxValue, int* out) {
  if (!std::isdigit(static_cast<unsigned char>(c.peek()))) return false;
  int v = 0;
  while (std::isdigit(static_cast<unsigned char>(c.peek()))) {
    v = v * 10 + (c.peek() - '0');
    if (v > maxValue) return false;
    ++c.i;
  }
  *out = v;
  return true;
}

// [+-]hh[:mm[:ss]] -> seconds (sign as written).
bool parseClock(Cursor& c, int maxHours, int32_t* out) {
  // The sign covers the whole value: "-3:30" gives -(10800 + 1800) = -12600. Minutes and seconds
  // are optional, and seconds need minutes before them.
  int sign = 1;
  if (c.eat('-')) sign = -1;
  else c.eat('+');
  int h = 0, m = 0, sec = 0;
  if (!parseNumber(c, maxHours, &h)) return false;
  if (c.eat(':')) {
    if (!parseNumber(c, 59, &m)) return false;
    if (c.eat(':') && !parseNumber(c, 59, &sec)) return false;
  }
  *out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

// Reads the day a change happens on: "J60", "59" or "M3.2.0" for month, week and weekday. An
// optional "/time" follows, as in "M10.5.0/3", which sets 10800 seconds.
bool parseWhen(Cursor& c, PosixTimeZoneRule::When* w) {
  if (c.eat('J')) {
    w->kind = PosixTimeZoneRule::When::kJulianNoLeap;
    if (!parseNumber(c, 365, &w->day) || w->day < 1) return false;
  } else if (c.eat('M')) {
    w->kind = PosixTimeZoneRule::When::kMonthWeekDay;
    if (!parseNumber(c, 12, &w->month) || w->month < 1 || !c.eat('.')) return false;
    if (!parseNumber(c, 5, &w->week) || w->week < 1 || !c.eat('.')) return false;
    if (!parseNumber(c, 6, &w->day)) return false;
  } else {
    w->kind = PosixTimeZoneRule::When::kJulianZero;
    if (!parseNumber(c, 365, &w->day)) return false;
  }
  // Changes happen at 02:00 local time unless the rule says otherwise. The time may be negative or
  // reach 167 hours, so the change can fall on another day than the one named.
  w->time = 7200;
  if (c.eat('/')) {
    if (!parseClock(c, 167, &w->time)) return false;
  }
  return true;
}

// Local midnight of the rule's day in year y, as a day number.
int64_t ruleDay(const PosixTimeZoneRule::When& w, int64_t y) {
  switch (w.kind) {
    case PosixTimeZoneRule::When::kJulianNoLeap: {
      int64_t d = civil::daysFromCivil(y, 1, 1) + w.day - 1;
      // This form does not count 29 February, so day 60 is 1 March in every year. In a leap year,
      // 59 days after 1 January is 29 February, hence the extra day.
      if (civil::isLeapYear(y) && w.day >= 60) ++d;
      return d;
    }
    case PosixTimeZoneRule::When::kJulianZero:
      // Zero-based and counting 29 February: day 59 is 1 March in a common year and 29 February in
      // a leap year.
      return civil::daysFromCivil(y, 1, 1) + w.day;
    case PosixTimeZoneRule::When::kMonthWeekDay:
    default: {
      const int64_t first = civil::daysFromCivil(y, w.month, 1);
      const int wd = civil::weekdayFromDays(first);
      // For "M3.2.0" in 2024, 1 March is a Friday (5): 1 + (0 - 5 + 7) % 7 + 7 = 10, so 10 March.
      // Week 5 means the last such weekday: "M10.5.0" first gives 34, and the loop below steps
      // back to 27 October.
      int64_t d = 1 + (w.day - wd + 7) % 7 + (w.week - 1) * 7;
      while (d > civil::daysInMonth(y, w.month)) d -= 7;
      return first + d - 1;
    }
  }
}

}  // namespace

// Accepts a standard name with offset, then optionally a daylight name, its offset and the two
// change days. "EST5EDT,M3.2.0,M11.1.0" gives -18000 and -14400. Text that does not fit to its
// last character gives nullopt, which lets a caller try a string as a rule and fall back.
std::optional<PosixTimeZoneRule> PosixTimeZoneRule::parse(std::string_view text) {
  Cursor c{text};
  PosixTimeZoneRule r;
  int32_t off = 0;
  if (!parseName(c, &r.standard.abbreviation) || !parseClock(c, 24, &off)) return std::nullopt;
  r.standard.offset = -off;  // POSIX offsets count west of UTC
  r.standard.dst = false;
  if (c.atEnd()) return r;
  LocalTimeType dst;
  dst.dst = true;
  if (!parseName(c, &dst.abbreviation)) return std::nullopt;
  // One hour ahead of standard time unless the text states an offset of its own.
  dst.offset = r.standard.offset + 3600;
  if (!c.atEnd() && c.peek() != ',') {
    if (!parseClock(c, 24, &off)) return std::nullopt;
    dst.offset = -off;
  }
  r.daylight = dst;
  if (c.atEnd()) {
    // The customary default: second Sunday of March to first Sunday of November.
    r.start = When{When::kMonthWeekDay, 0, 2, 3, 7200};
    r.end = When{When::kMonthWeekDay, 0, 1, 11, 7200};
    return r;
  }
  if (!c.eat(',') || !parseWhen(c, &r.start) || !c.eat(',') || !parseWhen(c, &r.end))
    return std::nullopt;
  if (!c.atEnd()) return std::nullopt;
  return r;
}

const LocalTimeType& PosixTimeZoneRule::typeAt(int64_t t) const {
  // Without a daylight part the standard type holds at all times; start and end are then not
  // filled in and must not be read.
  if (!daylight) return standard;
  // The year is taken from local standard time, since the change days are named in local years.
  const int64_t y = civil::civilFromDays(civil::floorDiv(t + standard.offset, 86400)).year;
  // Each change is written in the clock time in force just before it, so the start is converted
  // with the standard offset and the end with the daylight one. For New York in 2024 both are at
  // 02:00 local, which makes 07:00 UTC on 10 March and 06:00 UTC on 3 November.
  const int64_t start = ruleDay(this->start, y) * 86400 + this->start.time - standard.offset;
  const int64_t end = ruleDay(this->end, y) * 86400 + this->end.time - daylight->offset;
  bool inDst;
  // South of the equator daylight time runs across New Year, so the end comes before the start
  // within one year; then it is the stretch from end to start that is standard time. The starting
  // second belongs to daylight time, the ending second no longer does.
  if (start < end) inDst = t >= start && t < end;
  else inDst = !(t >= end && t < start);
  return inDst ? *daylight : standard;
}

// Uses the transition table as far as it reaches and the rule from the last transition on. Needs a
// non-empty types, sorted transitions and type indexes in range, which fromTZif checks.
const LocalTimeType& TimeZoneRules::typeAt(int64_t t) const {
  if (transitions.empty()) {
    if (rule) return rule->typeAt(t);
    return types.front();
  }
  if (t < transitions.front()) return types.front();
  if (t >= transitions.back() && rule) return rule->typeAt(t);
  // Finds the first transition after t; the one before it is in force. With transitions 100 and
  // 200, t = 100 gives index 0. The check against the front above keeps the subtraction from going
  // below zero.
  auto it = std::upper_bound(transitions.begin(), transitions.end(), t);
  const size_t idx = static_cast<size_t>(it - transitions.begin()) - 1;
  return types[transitionTypes[idx]];
}

int64_t TimeZoneRules::utcForLocal(int64_t local) const {
  // Candidate offsets: those in force around the wall-clock time. A valid
  // candidate o maps back to itself; the earliest valid one wins (first
  // occurrence of a repeated time). With none valid the time falls in a gap:
  // read it with the offset from before the gap, which moves it forward.
  const int32_t before = offsetAt(local - 86400);
  // The local time is used here as if it were UTC, which is off by the offset itself; looking a
  // day to either side picks up the offsets on both sides of a nearby change.
  const int32_t candidates[3] = {before, offsetAt(local), offsetAt(local + 86400)};
  bool found = false;
  int64_t best = 0;
  for (int32_t o : candidates) {
    const int64_t t = local - o;
    // New York, 3 November 2024, 01:30 happens twice: -14400 gives 05:30 UTC and -18000 gives
    // 06:30 UTC; both map back and the earlier wins. On 10 March, 02:30 does not exist and neither
    // offset maps back, so the earlier offset -18000 gives 07:30 UTC, which reads 03:30.
    if (offsetAt(t) == o && (!found || t < best)) {
      best = t;
      found = true;
    }
  }
  return found ? best : local - before;
}

namespace {

// Reads big-endian values. Once a read runs past the end, ok stays false and further reads answer
// 0 without moving, so callers may read a whole section and check ok once afterwards.
struct Reader {
  std::string_view b;
  size_t i = 0;
  bool ok = true;
  bool need(size_t n) {
    if (!ok || b.size() - i < n || i > b.size()) ok = false;
    return ok;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    // Through unsigned char, because a plain char of 0x80 or more could be sign-extended and spoil
    // the upper bits.
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + i);
    i += 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
  int64_t i64() {
    // Two separate statements fix the order of the reads; within a single expression the low half
    // might be read first.
    const uint64_t hi = u32();
    const uint64_t lo = u32();
    return static_cast<int64_t>((hi << 32) | lo);
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    return static_cast<uint8_t>(b[i++]);
  }
  void skip(size_t n) {
    if (need(n)) i += n;
  }
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

// Reads 44 bytes: magic, version and reserved bytes take 20, then six counts in the order the file
// stores them. At least one type is required because lookups fall back to the first, and at most
// 256, as a transition names its type with one byte.
bool readHeader(Reader& r, Header* h) {
  if (!r.need(20) || r.b.substr(r.i, 4) != "TZif") return false;
  h->version = r.b[r.i + 4];
  r.skip(20);
  h->isutcnt = r.u32();
  h->isstdcnt = r.u32();
  h->leapcnt = r.u32();
  h->timecnt = r.u32();
  h->typecnt = r.u32();
  h->charcnt = r.u32();
  return r.ok && h->typecnt > 0 && h->typecnt <= 256 && h->charcnt > 0;
}

}  // namespace

// Builds a zone from the bytes of a zone file, or answers nullptr when they are cut short or
// inconsistent. Sections are read in file order, and the offset types are finished last because
// their abbreviations follow them.
std::shared_ptr<TimeZoneRules> TimeZoneRules::fromTZif(std::string name, std::string_view bytes) {
  Reader r{bytes};
  Header h;
  if (!readHeader(r, &h)) return nullptr;
  size_t timeSize = 4;
  // From version 2 on, the data comes twice. The skipped sizes are 5 bytes per transition (time
  // and type index), 6 per type and 8 per leap second; widening to size_t keeps the products from
  // wrapping at 32 bits.
  if (h.version >= '2') {
    // Skip the 32-bit block; the 64-bit one follows with its own header.
    r.skip(size_t{h.timecnt} * 5 + size_t{h.typecnt} * 6 + h.charcnt + size_t{h.leapcnt} * 8 +
           h.isstdcnt + h.isutcnt);
    if (!readHeader(r, &h)) return nullptr;
    timeSize = 8;
  }
  auto z = std::make_shared<TimeZoneRules>();
  z->name = std::move(name);
  z->transitions.resize(h.timecnt);
  // Times of 32 bits pass through int32_t so that instants before 1970 stay negative.
  for (auto& t : z->transitions)
    t = timeSize == 8 ? r.i64() : static_cast<int64_t>(static_cast<int32_t>(r.u32()));
  z->transitionTypes.resize(h.timecnt);
  for (auto& t : z->transitionTypes) t = r.u8();
  struct RawType {
    int32_t offset;
    bool dst;
    uint8_t abbr;
  };
  std::vector<RawType> raw(h.typecnt);
  for (auto& t : raw) {
    t.offset = static_cast<int32_t>(r.u32());
    t.dst = r.u8() != 0;
    t.abbr = r.u8();
  }
  // Checked before substr, so that chars has its full length.
  if (!r.need(h.charcnt)) return nullptr;
  const std::string_view chars = bytes.substr(r.i, h.charcnt);
  r.skip(h.charcnt);
  // Leap seconds and the standard/UT indicators are passed over unused, but they must be skipped
  // exactly for the footer to be found.
  r.skip(size_t{h.leapcnt} * (timeSize + 4) + h.isstdcnt + h.isutcnt);
  if (!r.ok) return nullptr;
  for (const auto& t : raw) {
    // The index points into a table of NUL-terminated strings: in "LMT\0EST\0", 4 gives "EST". It
    // may also point into the middle of a string, so the text is cut from the index to the next
    // NUL.
    if (t.abbr >= chars.size()) return nullptr;
    LocalTimeType lt;
    lt.offset = t.offset;
    lt.dst = t.dst;
    const std::string_view rest = chars.substr(t.abbr);
    lt.abbreviation = std::string(rest.substr(0, rest.find('\0')));
    z->types.push_back(std::move(lt));
  }
  // typeAt indexes types without a check and searches the transitions by halving, so bad indexes
  // and unsorted times are refused here.
  for (uint8_t t : z->transitionTypes)
    if (t >= z->types.size()) return nullptr;
  if (!std::is_sorted(z->transitions.begin(), z->transitions.end())) return nullptr;
  // The footer sits between two newlines after the 64-bit data and holds the rule for times after
  // the table. If it is missing, empty or does not parse, rule stays empty and the last
  // transition's type remains in force.
  if (timeSize == 8 && r.i < bytes.size() && bytes[r.i] == '\n') {
    const size_t end = bytes.find('\n', r.i + 1);
    if (end != std::string_view::npos) {
      const std::string_view footer = bytes.substr(r.i + 1, end - r.i - 1);
      if (!footer.empty()) z->rule = PosixTimeZoneRule::parse(footer);
    }
  }
  return z;
}

std::shared_ptr<TimeZoneRules> TimeZoneRules::fromPosix(std::string name, std::string_view text) {
  auto rule = PosixTimeZoneRule::parse(text);
  if (!rule) return nullptr;
  auto z = std::make_shared<TimeZoneRules>();
  z->name = std::move(name);
  // Copied before the rule is moved from; it keeps types from being empty, as in zones read from
  // files.
  z->types.push_back(rule->standard);
  z->rule = std::move(rule);
  return z;
}

// With neither transitions nor a rule, typeAt answers this single type for every instant.
std::shared_ptr<TimeZoneRules> TimeZoneRules::fixed(std::string name, int32_t offset,
                                                    std::string abbreviation) {
  auto z = std::make_shared<TimeZoneRules>();
  z->name = std::move(name);
  z->types.push_back(LocalTimeType{offset, false, std::move(abbreviation)});
  return z;
}

namespace {

// The output is left alone on failure. An empty file counts as read and is turned down later by
// the header check.
bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = std::move(ss).str();
  return true;
}

// The name is appended to the database folder as a path, so an absolute name, empty parts, "." and
// ".." are refused, as are control characters.
bool safeZoneName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.size() > 255) return false;
  size_t start = 0;
  // The bound includes size() so that a trailing slash counts: "Europe/" ends with an empty part
  // and is refused.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7f) return false;
  return true;
}

// "…/zoneinfo/Europe/Paris" -> "Europe/Paris".
std::string nameFromPath(const std::string& path) {
  // The configured folder is tried first. Otherwise the text after the 10 characters of
  // "/zoneinfo/" is used, less a leading "posix/" or "right/". A path that fits neither serves as
  // the name unchanged.
  const std::string folder = timeZoneDatabaseFolder() + "/";
  if (path.compare(0, folder.size(), folder) == 0) return path.substr(folder.size());
  const size_t at = path.find("/zoneinfo/");
  if (at != std::string::npos) {
    std::string rest = path.substr(at + 10);
    for (const char* prefix : {"posix/", "right/"})
      if (rest.compare(0, std::strlen(prefix), prefix) == 0) rest = rest.substr(std::strlen(prefix));
    return rest;
  }
  return path;
}

}  // namespace

std::string timeZoneDatabaseFolder() {
  const char* dir = std::getenv("TZDIR");
  // An empty TZDIR counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/usr/share/zoneinfo";
}

std::shared_ptr<TimeZoneRules> loadNamedTimeZone(const std::string& name) {
  if (!safeZoneName(name)) return nullptr;
  std::string bytes;
  if (!readFile(timeZoneDatabaseFolder() + "/" + name, &bytes)) return nullptr;
  return TimeZoneRules::fromTZif(name, bytes);
}

// Tries TZ, then /etc/localtime, then GMT, and answers a zone in each case. Once TZ is set,
// /etc/localtime is not consulted, even if the setting makes no sense.
std::shared_ptr<TimeZoneRules> loadSystemTimeZone() {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr) {
    std::string setting = tz;
    if (!setting.empty() && setting.front() == ':') setting.erase(0, 1);
    if (setting.empty()) return TimeZoneRules::fixed("UTC", 0, "UTC");
    if (setting.front() == '/') {
      std::string bytes;
      if (readFile(setting, &bytes))
        if (auto z = TimeZoneRules::fromTZif(nameFromPath(setting), bytes)) return z;
    } else if (auto z = loadNamedTimeZone(setting)) {
      return z;
    }
    if (auto z = TimeZoneRules::fromPosix(setting, setting)) return z;
    return TimeZoneRules::fixed("GMT", 0, "GMT");
  }
  std::string bytes;
  if (readFile("/etc/localtime", &bytes)) {
    std::string name;
    std::error_code ec;
    // The data comes from the file; the link target only supplies the name. A relative
    // "../usr/share/zoneinfo/Europe/Paris" is resolved against /etc and normalized, which gives
    // "Europe/Paris". Where /etc/localtime is no link, ec is set and /etc/timezone is asked
    // instead.
    const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
      std::filesystem::path p = target;
      if (p.is_relative()) p = std::filesystem::path("/etc") / p;
      name = nameFromPath(p.lexically_normal().string());
    } else {
      std::string text;
      if (readFile("/etc/timezone", &text)) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        name = text;
      }
    }
    if (name.empty()) name = "localtime";
    if (auto z = TimeZoneRules::fromTZif(name, bytes)) return z;
  }
  return TimeZoneRules::fixed("GMT", 0, "GMT");
}

std::vector<std::string> listTimeZoneNames() {
  std::vector<std::string> names;
  const std::string root = timeZoneDatabaseFolder();
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  // A missing folder gives an empty list, and a failure to advance ends the walk with the names
  // found so far. An error on a single entry only skips it, as increment resets ec.
  for (; !ec && it != end; it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_directory(ec)) {
      // These subtrees repeat the zones under a prefix. The call must come before the next
      // increment, which would otherwise descend into them.
      if (rel == "posix" || rel == "right") it.disable_recursion_pending();
      continue;
    }
    if (rel == "posixrules" || rel == "localtime" || rel == "Factory") continue;
    if (!it->is_regular_file(ec)) continue;
    // The folder also holds plain text tables, so a file is listed only if it starts with the zone
    // file magic.
    std::ifstream in(it->path(), std::ios::binary);
    char magic[4] = {};
    if (in.read(magic, 4) && std::memcmp(magic, "TZif", 4) == 0) names.push_back(rel);
  }
  // Directory order is unspecified; sorting makes the list the same from call to call.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace xkt
