/*
 * Decides whether a record matches a tree of search elements. The factories check their arguments
 * and prepare a leaf's needle in advance: the positive form of its comparison, whether it is
 * applicable, and its string forms. matches walks the tree; for a leaf, matchesPositive picks the
 * property values, valueMatchesPositive opens multi-values, compareEntry opens arrays and
 * dictionaries, and compareOne does the test. Everything below matches works on the positive
 * comparison, and negation is applied once to the result for the whole record. Dates are seconds
 * on a reference scale, and calendar days are mostly taken in the local time zone.
 */
#include "search.h"

#include "constants.h"
#include "text.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <tuple>

namespace ab {

namespace {

// Added to a Date's seconds to get Unix time before calling the C library or chrono, and
// subtracted again on the way back.
constexpr double kUnixToReference = 978307200.0;

// The positive form of a code, and whether the code negates it.
int positiveOf(int code, bool& negated) {
  // Assumed true for the listed codes; the default branch takes it back and returns the code
  // unchanged.
  negated = true;
  switch (code) {
    case kNotEqual: return kEqual;
    case kDoesNotContainSubString: return kContainsSubString;
    case kDoesNotContainSubStringCaseInsensitive: return kContainsSubStringCaseInsensitive;
    case kNotEqualCaseInsensitive: return kEqualCaseInsensitive;
    case kNotWithinIntervalAroundToday: return kWithinIntervalAroundToday;
    case kNotWithinIntervalAroundTodayYearless: return kWithinIntervalAroundTodayYearless;
    case kNotWithinIntervalFromToday: return kWithinIntervalFromToday;
    case kNotWithinIntervalFromTodayYearless: return kWithinIntervalFromTodayYearless;
    default: negated = false; return code;
  }
}

bool isInterval(int positive) {
  return positive == kWithinIntervalAroundToday || positive == kWithinIntervalAroundTodayYearless ||
         positive == kWithinIntervalFromToday || positive == kWithinIntervalFromTodayYearless;
}

bool isOrdering(int positive) {
  return positive == kEqual || positive == kEqualCaseInsensitive || positive == kLessThan ||
         positive == kLessThanOrEqual || positive == kGreaterThan || positive == kGreaterThanOrEqual;
}

// Tells whether the comparison makes sense for the needle's type; for instance, a prefix match
// with an integer needle does not. Intervals need a number because the needle is then a length in
// seconds. compareOne relies on this check having passed.
bool applicableTo(int positive, const Value& v) {
  if (v.isNull()) return false;
  if (v.is<std::string>()) return positive != kBitsInBitFieldMatch && !isInterval(positive);
  if (v.is<int64_t>()) return isOrdering(positive) || positive == kBitsInBitFieldMatch || isInterval(positive);
  if (v.is<double>()) return isOrdering(positive) || isInterval(positive);
  if (v.is<Date>() || v.is<DateComponents>()) return isOrdering(positive);
  return positive == kEqual;  // data, arrays, dictionaries, multi-values: equality
}

template <class T>
bool ordered(int code, const T& a, const T& b) {
  switch (code) {
    case kEqual:
    case kEqualCaseInsensitive: return a == b;
    case kLessThan: return a < b;
    case kLessThanOrEqual: return a <= b;
    case kGreaterThan: return a > b;
    case kGreaterThanOrEqual: return a >= b;
    default: return false;
  }
}

bool endsWith(std::string_view s, std::string_view x) {
  // The size test must come first: the subtraction is unsigned and would wrap for an `s` shorter
  // than `x`.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// Brings the candidate into the same form, folded or exact, that forProperty prepared for the
// needle, then compares the two. An empty needle is contained in, begins and ends every string.
bool compareStrings(const SearchElement& e, std::string_view hay) {
  int code = e.positiveComparison();
  std::string buf;
  bool folded = code == kEqualCaseInsensitive || code == kContainsSubStringCaseInsensitive ||
                code == kPrefixMatchCaseInsensitive || code == kSuffixMatchCaseInsensitive;
  // May view buf, which is therefore declared outside the branches so that it lives until the
  // comparison is done.
  std::string_view h;
  if (folded) {
    text::appendFolded(hay, buf);
    h = buf;
  } else if (text::isAscii(hay)) {
    // ASCII text is compared without a copy, which counts on the exact form leaving such text
    // unchanged.
    h = hay;
  } else {
    text::appendExact(hay, buf);
    h = buf;
  }
  const std::string& n = folded ? e.foldedNeedle() : e.exactNeedle();
  switch (code) {
    case kEqual:
    case kEqualCaseInsensitive: return h == n;
    case kLessThan:
    case kLessThanOrEqual:
    case kGreaterThan:
    case kGreaterThanOrEqual: return ordered(code, h, std::string_view(n));
    case kContainsSubString:
    case kContainsSubStringCaseInsensitive: return h.find(n) != std::string_view::npos;
    case kPrefixMatch:
    // substr stops at the end of the string, so a candidate shorter than the needle simply
    // compares unequal.
    case kPrefixMatchCaseInsensitive: return h.substr(0, n.size()) == n;
    case kSuffixMatch:
    case kSuffixMatchCaseInsensitive: return endsWith(h, n);
    default: return false;
  }
}

bool asNumber(const Value& v, double& d) {
  if (auto* i = v.get<int64_t>()) {
    d = static_cast<double>(*i);
    return true;
  }
  if (auto* r = v.get<double>()) {
    d = *r;
    return true;
  }
  return false;
}

using Tuple = std::tuple<int, int, int>;

// Tuples compare by year, then month, then day, which is calendar order. A value that is not
// DateComponents must be a Date; callers check this.
Tuple tupleOf(const Value& v) {
  if (auto* c = v.get<DateComponents>()) return {c->year, c->month, c->day};
  CalendarDay d = calendarDayOf(v.as<Date>());
  return {int(d.year), int(d.month), int(d.day)};
}

struct Today {
  double start, end;  // local midnight of today and of tomorrow
  int year;
};

Today today(const MatchContext& ctx) {
  auto d = search_detail::localDay(ctx.now);
  // Tomorrow is asked for as day + 1 rather than 86400 seconds later, so a day made longer or
  // shorter by a clock change keeps its true end. Day 32 of January rolls over to 1 February.
  return {search_detail::localMidnight(d.year, d.month, d.day),
          search_detail::localMidnight(d.year, d.month, d.day + 1), d.year};
}

// The start is included and the end is not. If today is 10 June and n is 86400, "around" covers 9
// to 11 June and "from" covers 10 and 11 June; with n of -86400, "from" covers 9 and 10 June. Days
// of ordinary length are assumed here.
bool instantInInterval(int positive, double t, double n, const Today& td) {
  if (positive == kWithinIntervalAroundToday || positive == kWithinIntervalAroundTodayYearless)
    return td.start - n <= t && t < td.end + n;
  if (n >= 0) return td.start <= t && t < td.end + n;
  return td.start + n <= t && t < td.end;
}

// Tests a date against a span of n seconds about today. The yearless forms keep only month and day
// and try them in neighbouring years: on 30 December, "around" with five days finds a 2 January
// date through next year's anniversary.
bool compareInterval(const SearchElement& e, const Value& v, const MatchContext& ctx) {
  double n;
  if (!asNumber(e.value(), n)) return false;
  int positive = e.positiveComparison();
  bool yearless = positive == kWithinIntervalAroundTodayYearless ||
                  positive == kWithinIntervalFromTodayYearless;
  Today td = today(ctx);
  int month, day;
  if (auto* d = v.get<Date>()) {
    if (!yearless) return instantInInterval(positive, d->seconds, n, td);
    CalendarDay cd = calendarDayOf(*d);
    month = int(cd.month);
    day = int(cd.day);
  } else if (auto* c = v.get<DateComponents>()) {
    if (!yearless) {
      // Year 0 stands for a date without a year, which cannot be placed on the time line; only the
      // yearless forms can match it.
      if (c->year == 0) return false;
      return instantInInterval(positive, search_detail::localMidnight(c->year, c->month, c->day), n, td);
    }
    month = c->month;
    day = c->day;
  } else {
    return false;
  }
  // The anniversaries in last, this and next year.
  for (int y = td.year - 1; y <= td.year + 1; ++y)
    if (instantInInterval(positive, search_detail::localMidnight(y, month, day), n, td)) return true;
  return false;
}

// One candidate value against the element.
bool compareOne(const SearchElement& e, const Value& v, const MatchContext& ctx) {
  int code = e.positiveComparison();
  const Value& needle = e.value();
  // Must come before the numeric branch: an interval's needle is a number too, but it is a length
  // and not something to compare the value with.
  if (isInterval(code)) return compareInterval(e, v, ctx);
  if (needle.is<std::string>()) {
    auto* s = v.get<std::string>();
    return s && compareStrings(e, *s);
  }
  if (code == kBitsInBitFieldMatch) {
    auto* i = v.get<int64_t>();
    // Reading the needle as an integer relies on applicableTo, which allows this comparison for
    // integer needles only.
    int64_t bits = needle.as<int64_t>();
    // All bits of the needle must be set: needle 6 matches 7 but not 4, and needle 0 matches any
    // integer.
    return i && (*i & bits) == bits;
  }
  if (needle.is<int64_t>() || needle.is<double>()) {
    // Two integers are compared as integers, because large ones that differ can become equal once
    // converted to double.
    if (needle.is<int64_t>() && v.is<int64_t>()) return ordered(code, v.as<int64_t>(), needle.as<int64_t>());
    double a, b;
    return asNumber(v, a) && asNumber(needle, b) && ordered(code, a, b);
  }
  // Two Dates compare to the instant. As soon as one side is DateComponents, the next test
  // compares whole calendar days instead.
  if (needle.is<Date>() && v.is<Date>()) return ordered(code, v.as<Date>().seconds, needle.as<Date>().seconds);
  if ((needle.is<Date>() || needle.is<DateComponents>()) && (v.is<Date>() || v.is<DateComponents>()))
    return ordered(code, tupleOf(v), tupleOf(needle));
  if (code == kEqual) return v == needle;
  return false;
}

// A value of the record: arrays by element, dictionaries at the key (or at
// every value), otherwise the value itself.
bool compareEntry(const SearchElement& e, const Value& v, const MatchContext& ctx) {
  if (auto* a = v.get<Array>()) {
    // An array needle is first tried against the array as a whole; failing that, the elements are
    // tried one by one, nested arrays included.
    if (e.value().is<Array>() && compareOne(e, v, ctx)) return true;
    for (const auto& x : *a)
      if (compareEntry(e, x, ctx)) return true;
    return false;
  }
  if (auto* d = v.get<Dictionary>()) {
    if (e.value().is<Dictionary>()) return compareOne(e, v, ctx);
    for (const auto& [k, x] : *d) {
      // Without a key any entry of the dictionary may match; with one, entries under other keys
      // are passed over.
      if (e.key() && k != *e.key()) continue;
      if (compareOne(e, x, ctx)) return true;
    }
    return false;
  }
  return compareOne(e, v, ctx);
}

}  // namespace

// A moment at exactly 12:00:00 UTC is read as a plain date and keeps its UTC day whatever the
// local zone; any other moment gives its local day.
CalendarDay calendarDayOf(const Date& d) {
  double whole = std::floor(d.seconds);
  int64_t t = static_cast<int64_t>(whole) + static_cast<int64_t>(kUnixToReference);
  // Division that rounds down for times before 1970 as well: t = -1 gives day -1, where plain
  // integer division would give day 0.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  // A fraction of a second is enough to make the moment an ordinary one, hence the comparison with
  // the floored value.
  if (whole == d.seconds && t - days * 86400 == 43200) {
    std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    return {int64_t(int(ymd.year())), unsigned(ymd.month()), unsigned(ymd.day())};
  }
  search_detail::Day ld = search_detail::localDay(d.seconds);
  return {ld.year, unsigned(ld.month), unsigned(ld.day)};
}

namespace search_detail {

Day localDay(double seconds) {
  time_t t = static_cast<time_t>(std::floor(seconds + kUnixToReference));
  struct tm tm {};
  localtime_r(&t, &tm);
  // The C library counts years from 1900 and months from 0; localMidnight undoes both offsets.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

double localMidnight(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;  // out-of-range days roll over (Feb 29 -> Mar 1)
  // Lets mktime work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm)) - kUnixToReference;
}

}  // namespace search_detail

SearchElementPtr SearchElement::forProperty(RecordKind kind, std::optional<std::string> property,
                                            std::optional<std::string> label,
                                            std::optional<std::string> key, const Value& value,
                                            int comparison, Status* error) {
  if (comparison < kEqual || comparison > kNotWithinIntervalFromTodayYearless) {
    if (error) *error = {kInvalidArgument, "comparison " + std::to_string(comparison) + " is not in 0..24"};
    return nullptr;
  }
  if (kind != RecordKind::Person && kind != RecordKind::Group) {
    if (error) *error = {kInvalidArgument, "a search element is for persons or groups"};
    return nullptr;
  }
  auto e = std::make_shared<SearchElement>();
  e->kind_ = kind;
  e->property_ = std::move(property);
  e->label_ = std::move(label);
  e->key_ = std::move(key);
  e->value_ = value;
  // A multi-value is held through a shared pointer, so the element takes its own MultiValue;
  // otherwise a later edit by the caller would change a search already built.
  if (auto* m = value.get<MultiValuePtr>(); m && *m)
    e->value_ = Value(std::make_shared<MultiValue>(**m));
  e->comparison_ = comparison;
  e->positive_ = positiveOf(comparison, e->negated_);
  e->applicable_ = applicableTo(e->positive_, value);
  if (auto* s = value.get<std::string>()) {
    // Both forms are made once here, so that compareStrings need not convert the needle again for
    // each candidate.
    e->exact_ = text::exactForm(*s);
    e->folded_ = text::foldedForm(*s);
  }
  if (error) *error = Status::ok();
  return e;
}

SearchElementPtr SearchElement::forConjunction(int conjunction,
                                               std::vector<SearchElementPtr> children,
                                               Status* error) {
  if (conjunction != kSearchAnd && conjunction != kSearchOr) {
    if (error) *error = {kInvalidArgument, "conjunction " + std::to_string(conjunction) + " is not AND (0) or OR (1)"};
    return nullptr;
  }
  // Missing children are refused up front because matches dereferences them without a check.
  for (const auto& c : children) {
    if (!c) {
      if (error) *error = {kInvalidArgument, "a conjunction child is missing"};
      return nullptr;
    }
  }
  auto e = std::make_shared<SearchElement>();
  e->isConjunction_ = true;
  e->conjunction_ = conjunction;
  e->children_ = std::move(children);
  if (error) *error = Status::ok();
  return e;
}

// The result points either into `scratch` or into the property map, so it holds only until
// `scratch` is reused or the map changes. The three special names are answered from the view's own
// fields, even when there is no map.
const Value* RecordView::find(std::string_view name, Value& scratch) const {
  if (name == prop::UID) {
    scratch = Value(std::string(uid));
    return &scratch;
  }
  if (name == prop::Creation) {
    scratch = Value(created);
    return &scratch;
  }
  if (name == prop::Modification) {
    scratch = Value(modified);
    return &scratch;
  }
  if (!props) return nullptr;
  auto it = props->find(name);
  return it == props->end() ? nullptr : &it->second;
}

MatchContext MatchContext::current() {
  using namespace std::chrono;
  double unix = duration<double>(system_clock::now().time_since_epoch()).count();
  return {unix - kUnixToReference};
}

bool valueMatchesPositive(const SearchElement& e, const Value& v, const MatchContext& ctx) {
  if (auto* m = v.get<MultiValuePtr>()) {
    if (!*m) return false;
    for (const auto& entry : (*m)->entries) {
      // The label narrows multi-values only; a plain value is compared without regard to it.
      if (e.label() && entry.label != *e.label()) continue;
      if (compareEntry(e, entry.value, ctx)) return true;
    }
    return false;
  }
  return compareEntry(e, v, ctx);
}

bool matchesPositive(const SearchElement& e, const RecordView& r, const MatchContext& ctx) {
  Value scratch;
  if (e.property()) {
    const Value* v = r.find(*e.property(), scratch);
    // A property the record lacks is not a positive match, so a negated element on it does match.
    return v && valueMatchesPositive(e, *v, ctx);
  }
  // With no property named, one matching value anywhere in the record is enough, and these three
  // are not looked for in the map.
  for (std::string_view special : {prop::UID, prop::Creation, prop::Modification}) {
    const Value* v = r.find(special, scratch);
    if (v && valueMatchesPositive(e, *v, ctx)) return true;
  }
  if (r.props)
    for (const auto& [name, v] : *r.props)
      if (valueMatchesPositive(e, v, ctx)) return true;
  return false;
}

bool matches(const SearchElement& e, const RecordView& r, const MatchContext& ctx) {
  if (e.isConjunction()) {
    if (e.conjunction() == kSearchAnd) {
      for (const auto& c : e.children())
        if (!matches(*c, r, ctx)) return false;
      // An AND without children matches every record, and an OR without children matches none.
      return true;
    }
    for (const auto& c : e.children())
      if (matches(*c, r, ctx)) return true;
    return false;
  }
  // Returns before the negation, so an element that is not applicable or is for the other kind
  // stays a miss even when negated.
  if (!e.applicable() || e.kind() != r.kind) return false;
  bool hit = matchesPositive(e, r, ctx);
  // Negation covers the whole record: for a multi-value holding "x" and "y", kNotEqual with "x" is
  // a miss, although "y" differs.
  return e.negated() ? !hit : hit;
}

}  // namespace ab
