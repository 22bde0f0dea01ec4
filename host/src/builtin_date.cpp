// The Date class: wall-clock fields, their total seconds and SQL text.
#include "builtins.h"

#include <base/civil_date.h>

#include "platform_glue.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xkt::host::detail {

namespace {

// ---- Date -----------------------------------------------------------------------

long daysFromCivil(long y, long m, long d) {
  return static_cast<long>(xkt::civil::daysFromCivil(y, static_cast<int>(m), static_cast<int>(d)));
}

const long kDays1904 = daysFromCivil(1904, 1, 1);

// Wall-clock seconds since 1904-01-01 00:00:00 (components normalised).
double wallSeconds(const DateFields& f) {
  // Months outside 1...12 carry into the year.
  long y = f.year, m = f.month - 1;
  // With m counted from 0, month 14 of 2023 gives m 13, one year carried and February 2024; month
  // 0 gives m -1 and December of the year before. The negative branch is needed because C++
  // division rounds toward zero.
  y += m >= 0 ? m / 12 : -((11 - m) / 12);
  m = ((m % 12) + 12) % 12 + 1;
  // Days are added to the first of the month, so day 0 is the last day of the month before and 32
  // January is 1 February. Hours, minutes and seconds out of range carry over in the sum below.
  const long days = daysFromCivil(y, m, 1) + (f.day - 1) - kDays1904;
  return static_cast<double>(days) * 86400.0 + static_cast<double>(f.hour) * 3600.0 +
         static_cast<double>(f.minute) * 60.0 + static_cast<double>(f.second);
}

// Inverse of wallSeconds; a fraction of a second is dropped downward.
DateFields fromWallSeconds(double total) {
  const double whole = std::floor(total);
  // Flooring keeps the time of day positive before 1904: -1 gives day -1 and rest 86399, which is
  // 1903-12-31 23:59:59.
  long days = static_cast<long>(std::floor(whole / 86400.0));
  long rest = static_cast<long>(whole - static_cast<double>(days) * 86400.0);
  DateFields f{};
  const xkt::civil::Date day = xkt::civil::civilFromDays(days + kDays1904);
  f.year = static_cast<long>(day.year);
  f.month = day.month;
  f.day = day.day;
  f.hour = rest / 3600;
  f.minute = (rest / 60) % 60;
  f.second = rest % 60;
  return f;
}

void dateConstructor(REALobjectStruct* o) {
  // A new Date starts at the current local time.
  if (DateFields* f = dateFields(o)) *f = dateFromUnix(static_cast<double>(std::time(nullptr)));
}

void dateConstruct3(REALobjectStruct* o, long y, long m, long d) {
  // The fields are kept as passed, so a month of 14 stays 14 in them; TotalSeconds, SQLDateTime
  // and DayOfWeek carry it into the year when they are computed.
  if (DateFields* f = dateFields(o)) *f = DateFields{y, m, d, 0, 0, 0};
}
void dateConstruct6(REALobjectStruct* o, long y, long m, long d, long h, long mi, long s) {
  if (DateFields* f = dateFields(o)) *f = DateFields{y, m, d, h, mi, s};
}
double dateTotalGet(REALobjectStruct* o, long) {
  DateFields* f = dateFields(o);
  return f ? wallSeconds(*f) : 0.0;
}
void dateTotalSet(REALobjectStruct* o, long, double v) {
  // Assigning TotalSeconds rewrites all six fields, which also brings them into their normal
  // ranges.
  if (DateFields* f = dateFields(o)) *f = fromWallSeconds(v);
}
REALstringStruct* dateSqlGet(REALobjectStruct* o, long) {
  DateFields* f = dateFields(o);
  // The trip through seconds normalises the fields first, as dateText prints them unchanged.
  return f ? newUtf8String(dateText(fromWallSeconds(wallSeconds(*f)))) : nullptr;
}
long dateDayOfWeekGet(REALobjectStruct* o, long) {
  DateFields* f = dateFields(o);
  if (f == nullptr) return 0;
  const DateFields n = fromWallSeconds(wallSeconds(*f));
  return xkt::civil::weekdayFromDays(daysFromCivil(n.year, n.month, n.day)) + 1;  // 1 Sunday ... 7 Saturday
}

// The first six entries use the standard accessor with a byte offset, so 0 to 40 in steps of 8
// must match DateFields as six 8-byte fields in the order year to second. Reordering that struct
// would break them without a compile error.
REALproperty gDateProps[] = {
    {0, "Year", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 0, 0, 0, 0},
    {0, "Month", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 8, 0, 0, 0},
    {0, "Day", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 16, 0, 0, 0},
    {0, "Hour", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 24, 0, 0, 0},
    {0, "Minute", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 32, 0, 0, 0},
    {0, "Second", "Integer", 0, REALstandardAccessor, REALstandardAccessor, 40, 0, 0, 0},
    {0, "TotalSeconds", "Double", 0, FN(dateTotalGet), FN(dateTotalSet), 0, 0, 0, 0},
    {0, "SQLDateTime", "String", 0, FN(dateSqlGet), nullptr, 0, 0, 0, 0},
    {0, "DayOfWeek", "Integer", 0, FN(dateDayOfWeekGet), nullptr, 0, 0, 0, 0},
};
REALmethodDefinition gDateMethods[] = {
    {FN(dateConstruct3), nullptr,
     "Constructor(year As Integer, month As Integer, day As Integer)", 0},
    {FN(dateConstruct6), nullptr,
     "Constructor(year As Integer, month As Integer, day As Integer, hour As Integer, minute As "
     "Integer, second As Integer)",
     0},
};
REALclassDefinition gDateClass = classRecord({
    .name = "Date",
    .dataSize = sizeof(DateFields),
    .constructor = dateConstructor,
    .properties = gDateProps,
    .methods = gDateMethods,
});

}  // namespace

REALclassDefinition& dateRecord() { return gDateClass; }

// ---- Dates ----

DateFields* dateFields(REALobjectStruct* o) noexcept {
  if (o == nullptr || !classOf(o)->is(Builtin::Date)) return nullptr;
  // The block is looked up under Date itself rather than the object's own class, so that a class
  // derived from Date still finds these fields.
  return static_cast<DateFields*>(dataBlock(o, builtinClass(Builtin::Date)));
}

REALobjectStruct* newDateObject(const DateFields& f) {
  REALobjectStruct* o = allocateObject(builtinClass(Builtin::Date));
  if (o != nullptr) *dateFields(o) = f;
  return o;
}

double dateToUnix(const DateFields& f) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(f.year - 1900);
  tm.tm_mon = static_cast<int>(f.month - 1);
  tm.tm_mday = static_cast<int>(f.day);
  tm.tm_hour = static_cast<int>(f.hour);
  tm.tm_min = static_cast<int>(f.minute);
  tm.tm_sec = static_cast<int>(f.second);
  // -1 lets mktime decide whether daylight saving time applies to this local time. mktime also
  // carries fields that are out of range.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

DateFields dateFromUnix(double seconds) {
  // Rounds toward the past, so -0.5 becomes second -1 and not 0.
  const auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  return DateFields{tm.tm_year + 1900L, tm.tm_mon + 1L, static_cast<long>(tm.tm_mday),
                    static_cast<long>(tm.tm_hour), static_cast<long>(tm.tm_min),
                    static_cast<long>(tm.tm_sec)};
}

std::string dateText(const DateFields& f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", f.year, f.month, f.day,
                f.hour, f.minute, f.second);
  return buf;
}

}  // namespace xkt::host::detail
