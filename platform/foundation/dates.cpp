// NSDate, CFDate and NSCalendarDate.
#include <Foundation/Foundation.h>

#include <base/civil_date.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <ctime>
#include <limits>
#include <string>

namespace {

using xkt::civil::kReferenceDateUnix;

// Uses the wall clock, so values can jump when the system time is set.
NSTimeInterval nowSinceReferenceDate() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The epoch is subtracted in integers before the conversion to double, which leaves more
  // precision for the fraction.
  return static_cast<double>(ts.tv_sec - kReferenceDateUnix) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Whole seconds (floor), clamped to a range every calendar computation handles.
int64_t wholeSeconds(NSTimeInterval t) {
  constexpr double kLimit = 1e15;  // about 31 million years
  // Converting NaN or an out-of-range double to int64_t is undefined behaviour, so NaN becomes 0
  // and infinities fall to the limits below.
  if (std::isnan(t)) return 0;
  if (t > kLimit) t = kLimit;
  if (t < -kLimit) t = -kLimit;
  // Floor, not truncation, keeps times before the reference date in the right second: -0.5 becomes
  // -1, not 0.
  return static_cast<int64_t>(std::floor(t));
}

// Formats an instant in UTC without consulting any time zone. An interval of 0 gives "2001-01-01
// 00:00:00 +0000".
std::string utcDescription(NSTimeInterval t) {
  const int64_t s = wholeSeconds(t) + kReferenceDateUnix;
  // Floored division keeps the second of the day within 0 to 86399 for dates before 1970: s = -1
  // gives day -1 and second 86399, which is 23:59:59 on 1969-12-31.
  const auto d = xkt::civil::civilFromDays(xkt::civil::floorDiv(s, 86400));
  const int64_t sod = xkt::civil::floorMod(s, 86400);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d +0000",
                static_cast<long long>(d.year), d.month, d.day, static_cast<int>(sod / 3600),
                static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  return buf;
}

}  // namespace

// ---- NSDate -----------------------------------------------------------------

XKT_OBJC_CLASS_IMPL(NSDate, NSObject,
                    {"init", objc::imp<&NSDate::init>()},
                    {"initWithTimeIntervalSinceReferenceDate:",
                     objc::imp<&NSDate::initWithTimeIntervalSinceReferenceDate>()},
                    {"initWithTimeIntervalSince1970:", objc::imp<&NSDate::initWithTimeIntervalSince1970>()},
                    {"initWithTimeIntervalSinceNow:", objc::imp<&NSDate::initWithTimeIntervalSinceNow>()},
                    {"initWithTimeInterval:sinceDate:", objc::imp<&NSDate::initWithTimeIntervalSinceDate>()},
                    {"timeIntervalSinceReferenceDate", objc::imp<&NSDate::timeIntervalSinceReferenceDate>()},
                    {"timeIntervalSince1970", objc::imp<&NSDate::timeIntervalSince1970>()},
                    {"timeIntervalSinceDate:", objc::imp<&NSDate::timeIntervalSinceDate>()},
                    {"timeIntervalSinceNow", objc::imp<&NSDate::timeIntervalSinceNow>()},
                    {"dateByAddingTimeInterval:", objc::imp<&NSDate::dateByAddingTimeInterval>()},
                    {"compare:", objc::imp<&NSDate::compare>()},
                    {"isEqualToDate:", objc::imp<&NSDate::isEqualToDate>()},
                    {"earlierDate:", objc::imp<&NSDate::earlierDate>()},
                    {"laterDate:", objc::imp<&NSDate::laterDate>()},
                    {"isEqual:", objc::imp<&NSDate::isEqual>()},
                    {"hash", objc::imp<&NSDate::hash>()},
                    {"description", objc::imp<&NSDate::description>()},
                    {"copy", objc::imp<&NSDate::copy>()})

NSTimeInterval NSDate::timeIntervalSinceReferenceDateNow() { return nowSinceReferenceDate(); }

NSDate* NSDate::date() { return alloc()->init()->autorelease(); }
NSDate* NSDate::dateWithTimeIntervalSinceNow(NSTimeInterval s) {
  return alloc()->initWithTimeIntervalSinceNow(s)->autorelease();
}
NSDate* NSDate::dateWithTimeIntervalSinceReferenceDate(NSTimeInterval s) {
  return alloc()->initWithTimeIntervalSinceReferenceDate(s)->autorelease();
}
NSDate* NSDate::dateWithTimeIntervalSince1970(NSTimeInterval s) {
  return alloc()->initWithTimeIntervalSince1970(s)->autorelease();
}
// One object is built on the first call, with C++ guarding the static against concurrent
// initialisation, and is then handed to every caller.
NSDate* NSDate::distantPast() {
  static NSDate* d = [] {
    // The span to either distant date is 2000 Gregorian years, or five 400-year cycles of 146097
    // days: 730485 * 86400 = 63113904000 seconds.
    NSDate* x = alloc()->initWithTimeIntervalSinceReferenceDate(-63113904000.0);  // 0001-01-01
    x->makeImmortal_();
    return x;
  }();
  return d;
}
NSDate* NSDate::distantFuture() {
  static NSDate* d = [] {
    NSDate* x = alloc()->initWithTimeIntervalSinceReferenceDate(63113904000.0);  // 4001-01-01
    x->makeImmortal_();
    return x;
  }();
  return d;
}

NSDate* NSDate::init() { return initWithTimeIntervalSinceReferenceDate(nowSinceReferenceDate()); }
// The other NSDate initialisers convert their argument to seconds since the reference date and
// finish here.
NSDate* NSDate::initWithTimeIntervalSinceReferenceDate(NSTimeInterval s) {
  seconds_ = s;
  return this;
}
NSDate* NSDate::initWithTimeIntervalSince1970(NSTimeInterval s) {
  return initWithTimeIntervalSinceReferenceDate(s - NSTimeIntervalSince1970);
}
NSDate* NSDate::initWithTimeIntervalSinceNow(NSTimeInterval s) {
  return initWithTimeIntervalSinceReferenceDate(nowSinceReferenceDate() + s);
}
// A null date counts as the reference date itself, as it does in timeIntervalSinceDate and
// compare.
NSDate* NSDate::initWithTimeIntervalSinceDate(NSTimeInterval s, const NSDate* date) {
  return initWithTimeIntervalSinceReferenceDate((date ? date->seconds_ : 0.0) + s);
}

NSTimeInterval NSDate::timeIntervalSince1970() const { return seconds_ + NSTimeIntervalSince1970; }
NSTimeInterval NSDate::timeIntervalSinceDate(const NSDate* other) const {
  return seconds_ - (other ? other->seconds_ : 0.0);
}
NSTimeInterval NSDate::timeIntervalSinceNow() const { return seconds_ - nowSinceReferenceDate(); }
NSDate* NSDate::dateByAddingTimeInterval(NSTimeInterval s) const {
  return NSDate::dateWithTimeIntervalSinceReferenceDate(seconds_ + s);
}

NSComparisonResult NSDate::compare(const NSDate* other) const {
  const double o = other ? other->seconds_ : 0.0;
  if (seconds_ < o) return NSOrderedAscending;
  if (seconds_ > o) return NSOrderedDescending;
  return NSOrderedSame;
}
// Compares the exact doubles, so dates that print alike can still differ by a fraction of a
// second. Unlike compare, it does not treat null as the reference date.
BOOL NSDate::isEqualToDate(const NSDate* other) const {
  return other != nullptr && other->seconds_ == seconds_ ? YES : NO;
}
// Returns the receiver when both dates are equal or other is null; laterDate does the same. The
// result is not retained for the caller.
NSDate* NSDate::earlierDate(NSDate* other) {
  return other != nullptr && other->seconds_ < seconds_ ? other : this;
}
NSDate* NSDate::laterDate(NSDate* other) {
  return other != nullptr && other->seconds_ > seconds_ ? other : this;
}
BOOL NSDate::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  // The class test admits subclasses, so an NSCalendarDate equals an NSDate at the same instant
  // whatever its zone or format.
  if (other == nullptr || !other->isKindOfClass(NSDate::class_())) return NO;
  return isEqualToDate(static_cast<const NSDate*>(other));
}
// Built from whole seconds, so equal dates hash alike, as isEqual requires. Dates within the same
// second collide, which is allowed.
NSUInteger NSDate::hash() const { return static_cast<NSUInteger>(wholeSeconds(seconds_)); }
NSString* NSDate::description() const {
  return NSString::stringWithStdString(utcDescription(seconds_));
}
// An NSDate has no setters here, so a copy is the same object with one more reference.
// NSCalendarDate has setters and makes a real copy instead.
NSObject* NSDate::copy() const { return const_cast<NSDate*>(this)->retain(); }

// ---- CFDate -----------------------------------------------------------------

extern "C" {

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) { return nowSinceReferenceDate(); }

// The caller owns the returned object, which is an ordinary NSDate; the allocator is ignored.
CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
  return NSDate::alloc()->initWithTimeIntervalSinceReferenceDate(at);
}
// Null reads as 0.0, the reference date. The two functions below inherit that by going through
// this one.
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date) {
  return date ? static_cast<const NSDate*>(date)->timeIntervalSinceReferenceDate() : 0.0;
}
CFTimeInterval CFDateGetTimeIntervalSinceDate(CFDateRef date, CFDateRef other) {
  return CFDateGetAbsoluteTime(date) - CFDateGetAbsoluteTime(other);
}
CFComparisonResult CFDateCompare(CFDateRef date, CFDateRef other, void*) {
  const double a = CFDateGetAbsoluteTime(date), b = CFDateGetAbsoluteTime(other);
  return a < b ? kCFCompareLessThan : a > b ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

}  // extern "C"

// ---- NSCalendarDate ---------------------------------------------------------

XKT_OBJC_CLASS_IMPL(
    NSCalendarDate, NSDate, {"init", objc::imp<&NSCalendarDate::init>()},
    {"initWithTimeIntervalSinceReferenceDate:",
     objc::imp<&NSCalendarDate::initWithTimeIntervalSinceReferenceDate>()},
    {"initWithYear:month:day:hour:minute:second:timeZone:",
     objc::imp<&NSCalendarDate::initWithYearMonthDayHourMinuteSecondTimeZone>()},
    {"yearOfCommonEra", objc::imp<&NSCalendarDate::yearOfCommonEra>()},
    {"monthOfYear", objc::imp<&NSCalendarDate::monthOfYear>()},
    {"dayOfMonth", objc::imp<&NSCalendarDate::dayOfMonth>()},
    {"hourOfDay", objc::imp<&NSCalendarDate::hourOfDay>()},
    {"minuteOfHour", objc::imp<&NSCalendarDate::minuteOfHour>()},
    {"secondOfMinute", objc::imp<&NSCalendarDate::secondOfMinute>()},
    {"dayOfWeek", objc::imp<&NSCalendarDate::dayOfWeek>()},
    {"dayOfYear", objc::imp<&NSCalendarDate::dayOfYear>()},
    {"dayOfCommonEra", objc::imp<&NSCalendarDate::dayOfCommonEra>()},
    {"timeZone", objc::imp<&NSCalendarDate::timeZone>()},
    {"setTimeZone:", objc::imp<&NSCalendarDate::setTimeZone>()},
    {"dateByAddingYears:months:days:hours:minutes:seconds:",
     objc::imp<&NSCalendarDate::dateByAddingYearsMonthsDaysHoursMinutesSeconds>()},
    {"calendarFormat", objc::imp<&NSCalendarDate::calendarFormat>()},
    {"setCalendarFormat:", objc::imp<&NSCalendarDate::setCalendarFormat>()},
    {"descriptionWithCalendarFormat:", objc::imp<&NSCalendarDate::descriptionWithCalendarFormat>()},
    {"description", objc::imp<&NSCalendarDate::description>()},
    {"copy", objc::imp<&NSCalendarDate::copy>()})

namespace {

// Local wall-clock seconds since the reference date for normalised
// components: the month carries into the year, the rest counts on linearly.
int64_t localSecondsFor(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                        int64_t second) {
  // Months are shifted to start at 0 so that floored division carries both ways: month 14 of 2023
  // becomes February 2024, and month 0 becomes December 2022.
  const int64_t m0 = month - 1;
  year += xkt::civil::floorDiv(m0, 12);
  const int m = static_cast<int>(xkt::civil::floorMod(m0, 12)) + 1;
  // Counting on from the first of the month lets the day run over or under: day 31 of February
  // 2023 is the first plus 30 days, which is 3 March.
  const int64_t days = xkt::civil::daysFromCivil(year, m, 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second - kReferenceDateUnix;
}

NSString* defaultCalendarFormat() { return NSSTR("%Y-%m-%d %H:%M:%S %z"); }

const char* const kMonthNames[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
// Indexed by Fields::weekday, so Sunday must stay at 0. kMonthNames is indexed by month minus 1.
const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

}  // namespace

NSCalendarDate::~NSCalendarDate() = default;

NSCalendarDate* NSCalendarDate::calendarDate() { return alloc()->init()->autorelease(); }

NSCalendarDate* NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(
    NSInteger year, NSUInteger month, NSUInteger day, NSUInteger hour, NSUInteger minute,
    NSUInteger second, NSTimeZone* timeZone) {
  return alloc()
      ->initWithYearMonthDayHourMinuteSecondTimeZone(year, month, day, hour, minute, second, timeZone)
      ->autorelease();
}
NSCalendarDate* NSCalendarDate::dateWithTimeIntervalSinceReferenceDate(NSTimeInterval s) {
  return alloc()->initWithTimeIntervalSinceReferenceDate(s)->autorelease();
}
NSCalendarDate* NSCalendarDate::dateWithTimeIntervalSince1970(NSTimeInterval s) {
  // Converts the epoch here and uses this class's own initialiser, because that one also sets
  // zone_.
  return alloc()->initWithTimeIntervalSinceReferenceDate(s - NSTimeIntervalSince1970)->autorelease();
}

NSCalendarDate* NSCalendarDate::init() {
  return initWithTimeIntervalSinceReferenceDate(nowSinceReferenceDate());
}
// Sets zone_ along with the time. fields_ and the formatting code use zone_ without a null check,
// so each way of building a calendar date must fill it.
NSCalendarDate* NSCalendarDate::initWithTimeIntervalSinceReferenceDate(NSTimeInterval s) {
  seconds_ = s;
  zone_ = Ref<NSTimeZone>::retain(NSTimeZone::defaultTimeZone());
  return this;
}
NSCalendarDate* NSCalendarDate::initWithYearMonthDayHourMinuteSecondTimeZone(
    NSInteger year, NSUInteger month, NSUInteger day, NSUInteger hour, NSUInteger minute,
    NSUInteger second, NSTimeZone* timeZone) {
  // The zone has to be in place before the local time can be converted below.
  zone_ = Ref<NSTimeZone>::retain(timeZone ? timeZone : NSTimeZone::defaultTimeZone());
  // The unsigned parameters carry negative values as their two's complement.
  const int64_t local =
      localSecondsFor(year, static_cast<NSInteger>(month), static_cast<NSInteger>(day),
                      static_cast<NSInteger>(hour), static_cast<NSInteger>(minute),
                      static_cast<NSInteger>(second));
  // The components are wall-clock time in zone_; seconds_ stores the absolute instant they stand
  // for.
  seconds_ = zone_->intervalForLocalTime(static_cast<NSTimeInterval>(local));
  return this;
}

// Derives all calendar fields from seconds_ and zone_ on every call. Nothing is cached, so a
// change of zone shows at once, but reading several accessors repeats the work.
NSCalendarDate::Fields NSCalendarDate::fields_() const {
  const int64_t whole = wholeSeconds(seconds_);
  // The offset is looked up for this instant, not for today, so daylight saving applies as it did
  // then. Adding the reference epoch turns the sum into local seconds counted from 1970.
  const int64_t local = whole + zone_->secondsFromGMTForInterval(seconds_) + kReferenceDateUnix;
  const int64_t days = xkt::civil::floorDiv(local, 86400);
  const int64_t sod = xkt::civil::floorMod(local, 86400);
  const auto d = xkt::civil::civilFromDays(days);
  Fields f{};
  f.year = d.year;
  f.month = d.month;
  f.day = d.day;
  f.hour = static_cast<int>(sod / 3600);
  f.minute = static_cast<int>(sod / 60 % 60);
  f.second = static_cast<int>(sod % 60);
  f.weekday = xkt::civil::weekdayFromDays(days);
  // Day of the year starts at 1: 1 February is 31 days after 1 January and gives 32.
  f.yearDay = static_cast<int>(days - xkt::civil::daysFromCivil(d.year, 1, 1)) + 1;
  // Day 1 is 1 January of year 1, so 1 January 2001 is day 730486.
  f.dayNumber = days - xkt::civil::daysFromCivil(1, 1, 1) + 1;
  return f;
}

NSInteger NSCalendarDate::yearOfCommonEra() const { return fields_().year; }
NSInteger NSCalendarDate::monthOfYear() const { return fields_().month; }
NSInteger NSCalendarDate::dayOfMonth() const { return fields_().day; }
NSInteger NSCalendarDate::hourOfDay() const { return fields_().hour; }
NSInteger NSCalendarDate::minuteOfHour() const { return fields_().minute; }
NSInteger NSCalendarDate::secondOfMinute() const { return fields_().second; }
NSInteger NSCalendarDate::dayOfWeek() const { return fields_().weekday; }
NSInteger NSCalendarDate::dayOfYear() const { return fields_().yearDay; }
NSInteger NSCalendarDate::dayOfCommonEra() const { return fields_().dayNumber; }

NSTimeZone* NSCalendarDate::timeZone() const { return zone_.get(); }
// Only the zone changes. seconds_ stays the same, so the date remains the same instant while its
// hour, and perhaps its day, reads differently. Null selects the default zone.
void NSCalendarDate::setTimeZone(NSTimeZone* timeZone) {
  zone_ = Ref<NSTimeZone>::retain(timeZone ? timeZone : NSTimeZone::defaultTimeZone());
}

// Adds to the wall-clock fields and converts back through the zone. Adding a day therefore aims
// for the same local hour even when a clock change makes that day 23 or 25 hours long. Overflow
// carries on: 31 January 2023 plus one month is 3 March.
NSCalendarDate* NSCalendarDate::dateByAddingYearsMonthsDaysHoursMinutesSeconds(
    NSInteger years, NSInteger months, NSInteger days, NSInteger hours, NSInteger minutes,
    NSInteger seconds) const {
  const Fields f = fields_();
  // The fields hold whole seconds only, so the fraction is set aside and added back at the end.
  // Floor keeps it non-negative before the reference date: -0.25 splits into -1 and 0.75.
  const double fraction = seconds_ - std::floor(seconds_);
  const int64_t local = localSecondsFor(f.year + years, f.month + months, f.day + days,
                                        f.hour + hours, f.minute + minutes, f.second + seconds);
  // Members are filled in directly instead of through an initialiser, which would set the default
  // zone; the result keeps the receiver's zone and format.
  NSCalendarDate* d = alloc();
  d->seconds_ = zone_->intervalForLocalTime(static_cast<NSTimeInterval>(local)) + fraction;
  d->zone_ = zone_;
  d->format_ = format_;
  return d->autorelease();
}

// Does not return null, which description relies on.
NSString* NSCalendarDate::calendarFormat() const {
  return format_ ? format_.get() : defaultCalendarFormat();
}
void NSCalendarDate::setCalendarFormat(NSString* format) {
  // copy returns an owned reference, so it is adopted, not retained again. Copying also shields
  // the date from later changes to a mutable string. Null goes back to the default format.
  format_ = Ref<NSString>::adopt(format ? format->copy() : nullptr);
}

NSString* NSCalendarDate::descriptionWithCalendarFormat(NSString* format) const {
  // description passes the result of calendarFormat, which is not null, so the two methods don't
  // call each other endlessly.
  if (format == nullptr) return description();
  const std::string in = format->stdString();
  const Fields f = fields_();
  std::string out;
  char buf[64];
  // The long long parameter widens the int fields so that they match the %lld in each format.
  auto num = [&](const char* fmt, long long v) {
    std::snprintf(buf, sizeof buf, fmt, v);
    out += buf;
  };
  // A std::function because the lambda has to call itself for %c, %x and %X. Their expansions
  // contain none of those three, so the nesting stops after one level.
  std::function<void(const std::string&)> expand = [&](const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      // A lone percent sign at the end of the text has no conversion letter and is copied as it
      // is.
      if (text[i] != '%' || i + 1 == text.size()) {
        out += text[i];
        continue;
      }
      const char c = text[++i];
      switch (c) {
        case 'Y': num("%04lld", f.year); break;
        // Floored modulo keeps the two digits non-negative for years below zero: -1 gives 99.
        case 'y': num("%02lld", xkt::civil::floorMod(f.year, 100)); break;
        case 'm': num("%02lld", f.month); break;
        case 'B': out += kMonthNames[f.month - 1]; break;
        case 'b': out += std::string(kMonthNames[f.month - 1], 3); break;
        case 'd': num("%02lld", f.day); break;
        case 'e': num("%lld", f.day); break;
        case 'j': num("%03lld", f.yearDay); break;
        case 'H': num("%02lld", f.hour); break;
        // Twelve-hour clock: hours 0 and 12 both print as 12, and 13 prints as 01.
        case 'I': num("%02lld", f.hour % 12 == 0 ? 12 : f.hour % 12); break;
        case 'M': num("%02lld", f.minute); break;
        case 'S': num("%02lld", f.second); break;
        case 'F':
          // Milliseconds are cut off, not rounded, so 0.9996 prints as 999 instead of spilling
          // over into the next second.
          num("%03lld", static_cast<long long>((seconds_ - std::floor(seconds_)) * 1000.0));
          break;
        case 'p': out += f.hour < 12 ? "AM" : "PM"; break;
        case 'A': out += kDayNames[f.weekday]; break;
        case 'a': out += std::string(kDayNames[f.weekday], 3); break;
        case 'w': num("%lld", f.weekday); break;
        case 'Z': out += zone_->abbreviationForInterval(seconds_)->stdString(); break;
        case 'z': {
          const NSInteger off = zone_->secondsFromGMTForInterval(seconds_);
          // The sign is taken off first so that hours and minutes divide as positive numbers:
          // -12600 seconds gives 3 and 30, printed as "-0330".
          const NSInteger a = off < 0 ? -off : off;
          std::snprintf(buf, sizeof buf, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
          out += buf;
          break;
        }
        case 'c': expand("%a %b %d %H:%M:%S %Z %Y"); break;
        case 'x': expand("%m/%d/%y"); break;
        case 'X': expand("%H:%M:%S"); break;
        case '%': out += '%'; break;
        default:
          // An unknown conversion is written back with its percent sign, so "%Q" stays "%Q".
          out += '%';
          out += c;
      }
    }
  };
  expand(in);
  return NSString::stringWithStdString(out);
}

NSString* NSCalendarDate::description() const {
  return descriptionWithCalendarFormat(calendarFormat());
}

// Makes a separate object because the zone and format can be set later. Both are shared by
// reference, which is enough since the setters replace the references and do not modify the
// objects behind them. The caller owns the result.
NSObject* NSCalendarDate::copy() const {
  NSCalendarDate* d = alloc();
  d->seconds_ = seconds_;
  d->zone_ = zone_;
  d->format_ = format_;
  return d;
}
