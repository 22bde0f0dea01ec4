// NSCalendarDate: an NSDate with a time zone, answering its calendar fields
// (proleptic Gregorian calendar) on that zone's wall clock.
//
// Name mapping: selectors lose their colons and join keywords in camel case:
//   +dateWithYear:month:day:hour:minute:second:timeZone:
//       -> static dateWithYearMonthDayHourMinuteSecondTimeZone(y, mo, d, h, mi, s, tz)
//   -initWithTimeIntervalSinceReferenceDate: -> initWithTimeIntervalSinceReferenceDate(t)
//   -dateByAddingYears:months:days:hours:minutes:seconds:
//       -> dateByAddingYearsMonthsDaysHoursMinutesSeconds(...)
//   -descriptionWithCalendarFormat: -> descriptionWithCalendarFormat(format)
//
// Components out of range are normalised as the original does: the month
// carries into the year (month 13 is January of the next year, month 0 is
// December of the previous one), then day, hour, minute and second count on
// linearly from the first of that month (day 0 is the last day of the
// previous month, second 61 is one second into the next minute, ...).
// Negative components are passed through the NSUInteger parameters as the
// two's complement of their value (as a C caller passing -1 does) and
// borrow from the larger unit.
//
// A date made without a zone (init..., dateWith...SinceReferenceDate) takes
// the default time zone of the moment it is made.
#pragma once

#include <Foundation/NSDate.h>
#include <Foundation/NSTimeZone.h>

class XKT_EXPORT NSCalendarDate : public NSDate {
  XKT_OBJC_CLASS(NSCalendarDate)
 public:
  // The current instant in the default time zone.
  static NSCalendarDate* calendarDate();
  static NSCalendarDate* dateWithYearMonthDayHourMinuteSecondTimeZone(
      NSInteger year, NSUInteger month, NSUInteger day, NSUInteger hour, NSUInteger minute,
      NSUInteger second, NSTimeZone* timeZone);
  static NSCalendarDate* dateWithTimeIntervalSinceReferenceDate(NSTimeInterval seconds);
  static NSCalendarDate* dateWithTimeIntervalSince1970(NSTimeInterval seconds);

  NSCalendarDate* init();
  NSCalendarDate* initWithTimeIntervalSinceReferenceDate(NSTimeInterval seconds);
  // nil zone: the default time zone.
  NSCalendarDate* initWithYearMonthDayHourMinuteSecondTimeZone(
      NSInteger year, NSUInteger month, NSUInteger day, NSUInteger hour, NSUInteger minute,
      NSUInteger second, NSTimeZone* timeZone);

  NSInteger yearOfCommonEra() const;
  NSInteger monthOfYear() const;    // 1...12
  NSInteger dayOfMonth() const;     // 1...31
  NSInteger hourOfDay() const;      // 0...23
  NSInteger minuteOfHour() const;   // 0...59
  NSInteger secondOfMinute() const; // 0...59
  NSInteger dayOfWeek() const;      // 0 = Sunday ... 6 = Saturday
  NSInteger dayOfYear() const;      // 1...366
  // Days since 1 January of year 1 (that day is 1).
  NSInteger dayOfCommonEra() const;

  NSTimeZone* timeZone() const;
  // nil sets the default time zone. Changes the wall clock, not the instant.
  void setTimeZone(NSTimeZone* timeZone);

  // Calendar arithmetic on the wall clock of the date's zone, normalised as
  // above; the result keeps the zone. Autoreleased.
  NSCalendarDate* dateByAddingYearsMonthsDaysHoursMinutesSeconds(
      NSInteger years, NSInteger months, NSInteger days, NSInteger hours, NSInteger minutes,
      NSInteger seconds) const;

  // strftime-like conversions: %Y %y %m %B %b %d %e %j %H %I %M %S %F
  // (milliseconds) %p %A %a %w %Z (abbreviation) %z (+hhmm) %c %x %X %%.
  NSString* calendarFormat() const;
  void setCalendarFormat(NSString* format);
  NSString* descriptionWithCalendarFormat(NSString* format) const;
  // The calendar format applied, by default "%Y-%m-%d %H:%M:%S %z".
  NSString* description() const override;
  NSObject* copy() const override;

 protected:
  NSCalendarDate() = default;
  ~NSCalendarDate() override;

 private:
  struct Fields {
    int64_t year;
    int month, day, hour, minute, second, weekday, yearDay;
    int64_t dayNumber;
  };
  Fields fields_() const;
  Ref<NSTimeZone> zone_;
  Ref<NSString> format_;
};
