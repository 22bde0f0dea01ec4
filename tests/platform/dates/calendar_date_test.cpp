// NSCalendarDate: fields on a zone's wall clock, normalisation of
// out-of-range components, calendar arithmetic and formats.
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Checks how wall-clock fields and a time zone become an instant, and how an instant is read back
// as fields or text. Tests build a date from fields or from an interval, sometimes change its zone
// or add to it, and then compare the fields, the printed text or the interval. The default time
// zone is shared by the whole process, so TearDown clears it after each test, before the pool is
// drained.
class CalendarDateTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = NSAutoreleasePool::alloc()->init(); }
  void TearDown() override {
    NSTimeZone::setDefaultTimeZone(nullptr);
    pool_->drain();
  }
  static NSTimeZone* zone(const char* name) { return NSTimeZone::timeZoneWithName(NSString::stringWithStdString(name)); }
  // Has no daylight saving changes, so tests that use it see calendar arithmetic alone.
  static NSTimeZone* gmt() { return NSTimeZone::timeZoneForSecondsFromGMT(0); }
  NSAutoreleasePool* pool_ = nullptr;
};

// Year, month, day, hour, minute and second. They are signed so that a table row can hold values
// such as month -1.
struct Fields {
  NSInteger y, mo, d, h, mi, s;
};

// Uses EXPECT, so one wrong field does not hide the others. Failures are reported at these lines,
// which is why the loops add a trace naming the case.
void expectFields(NSCalendarDate* c, const Fields& f) {
  EXPECT_EQ(c->yearOfCommonEra(), f.y);
  EXPECT_EQ(c->monthOfYear(), f.mo);
  EXPECT_EQ(c->dayOfMonth(), f.d);
  EXPECT_EQ(c->hourOfDay(), f.h);
  EXPECT_EQ(c->minuteOfHour(), f.mi);
  EXPECT_EQ(c->secondOfMinute(), f.s);
}

// Overflow carries from the smallest unit upwards. In 25:61:3601 on 1 January, 3601 seconds are 60
// minutes and 1 second, the 121 minutes are 2 hours and 1 minute, and the 27 hours are one day and
// 3 hours, giving 03:01:01 on the 2nd. Day 0 is the last day of the month before, so March 0
// depends on the leap year.
TEST_F(CalendarDateTest, NormalisesOutOfRangeComponents) {
  struct Case {
    Fields in;
    Fields out;
  } cases[] = {
      {{2020, 13, 1, 0, 0, 0}, {2021, 1, 1, 0, 0, 0}},
      {{2020, 0, 15, 0, 0, 0}, {2019, 12, 15, 0, 0, 0}},
      {{2020, 25, 1, 0, 0, 0}, {2022, 1, 1, 0, 0, 0}},
      {{2021, 3, 0, 0, 0, 0}, {2021, 2, 28, 0, 0, 0}},
      {{2020, 3, 0, 0, 0, 0}, {2020, 2, 29, 0, 0, 0}},
      {{2021, 2, 30, 0, 0, 0}, {2021, 3, 2, 0, 0, 0}},
      {{2021, 1, 31, 23, 59, 61}, {2021, 2, 1, 0, 0, 1}},
      {{2021, 1, 1, 24, 0, 0}, {2021, 1, 2, 0, 0, 0}},
      {{2021, 1, 1, 25, 61, 3601}, {2021, 1, 2, 3, 1, 1}},
      {{2021, 12, 32, 0, 0, 0}, {2022, 1, 1, 0, 0, 0}},
      // Negative components borrow from the larger unit.
      {{2021, 1, 1, 0, 0, -1}, {2020, 12, 31, 23, 59, 59}},
      {{2021, 1, 1, 0, -1, 0}, {2020, 12, 31, 23, 59, 0}},
      {{2021, 1, 1, -1, 0, 0}, {2020, 12, 31, 23, 0, 0}},
      {{2021, 1, -1, 0, 0, 0}, {2020, 12, 30, 0, 0, 0}},
      {{2021, -1, 1, 0, 0, 0}, {2020, 11, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.y << "-" << c.in.mo << "-" << c.in.d << " " << c.in.h << ":"
                                    << c.in.mi << ":" << c.in.s);
    // These parameters are unsigned, so -1 is passed as a wrapped NSUInteger and has to be read as
    // signed again for borrowing to work.
    NSCalendarDate* d = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(
        c.in.y, static_cast<NSUInteger>(c.in.mo), static_cast<NSUInteger>(c.in.d), static_cast<NSUInteger>(c.in.h),
        static_cast<NSUInteger>(c.in.mi), static_cast<NSUInteger>(c.in.s), gmt());
    expectFields(d, c.out);
  }
}

TEST_F(CalendarDateTest, InstantAndFieldsInAZone) {
  NSCalendarDate* d = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(2021, 7, 1, 8, 30, 0, zone("Asia/Tokyo"));
  // 08:30 in Tokyo is 23:30 UTC of the day before.
  EXPECT_EQ(d->description()->stdString(), "2021-07-01 08:30:00 +0900");
  // The qualified call bypasses NSCalendarDate's override and runs NSDate's own description, which
  // prints the instant in UTC.
  EXPECT_EQ(static_cast<NSDate*>(d)->NSDate::description()->stdString(), "2021-06-30 23:30:00 +0000");
  EXPECT_EQ(d->timeZone()->name()->stdString(), "Asia/Tokyo");
}

TEST_F(CalendarDateTest, EastOfUtcCrossesMidnightFirst) {
  // 2021-06-30 23:30 UTC.
  NSCalendarDate* d = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(2021, 6, 30, 23, 30, 0, gmt());
  expectFields(d, {2021, 6, 30, 23, 30, 0});
  EXPECT_EQ(d->dayOfWeek(), 3);  // Wednesday
  // January to June 2021 have 31+28+31+30+31+30 = 181 days.
  EXPECT_EQ(d->dayOfYear(), 181);
  // Changes only the zone in which the fields are read. The instant stays, so nine hours ahead of
  // 23:30 is 08:30 on the next day.
  d->setTimeZone(zone("Asia/Tokyo"));
  expectFields(d, {2021, 7, 1, 8, 30, 0});
  EXPECT_EQ(d->dayOfWeek(), 4);  // Thursday
  EXPECT_EQ(d->dayOfYear(), 182);
  // Los Angeles is seven hours behind UTC in summer, which brings the date back to 30 June.
  d->setTimeZone(zone("America/Los_Angeles"));
  expectFields(d, {2021, 6, 30, 16, 30, 0});
  // A year boundary: 2021-12-31 15:00 UTC is New Year's Day in Tokyo.
  NSCalendarDate* ny = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(2021, 12, 31, 15, 0, 0, gmt());
  ny->setTimeZone(zone("Asia/Tokyo"));
  expectFields(ny, {2022, 1, 1, 0, 0, 0});
  EXPECT_EQ(ny->dayOfYear(), 1);
}

// New York is five hours behind UTC in standard time and four in daylight time. The missing 02:30
// is taken with the standard offset, giving 07:30 UTC, which then reads as 03:30. The repeated
// 01:30 is taken with the daylight offset, giving 05:30 UTC; 02:00 on that day occurs once, at
// 07:00 UTC.
TEST_F(CalendarDateTest, WallClockTimesAroundDaylightSavingChanges) {
  NSTimeZone* ny = zone("America/New_York");
  struct Case {
    Fields local;
    // The shown fields cannot tell the two 01:30s apart; only the instant can.
    const char* utcText;
    Fields shown;
  } cases[] = {
      // 02:30 does not exist on 2021-03-14: moved forward by the gap.
      {{2021, 3, 14, 2, 30, 0}, "2021-03-14 07:30:00 +0000", {2021, 3, 14, 3, 30, 0}},
      {{2021, 3, 14, 1, 59, 59}, "2021-03-14 06:59:59 +0000", {2021, 3, 14, 1, 59, 59}},
      {{2021, 3, 14, 3, 0, 0}, "2021-03-14 07:00:00 +0000", {2021, 3, 14, 3, 0, 0}},
      // 01:30 happens twice on 2021-11-07: the first (daylight) one.
      {{2021, 11, 7, 1, 30, 0}, "2021-11-07 05:30:00 +0000", {2021, 11, 7, 1, 30, 0}},
      {{2021, 11, 7, 2, 0, 0}, "2021-11-07 07:00:00 +0000", {2021, 11, 7, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    NSCalendarDate* d = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(
        c.local.y, static_cast<NSUInteger>(c.local.mo), static_cast<NSUInteger>(c.local.d),
        static_cast<NSUInteger>(c.local.h), static_cast<NSUInteger>(c.local.mi), static_cast<NSUInteger>(c.local.s),
        ny);
    SCOPED_TRACE(c.utcText);
    EXPECT_EQ(d->NSDate::description()->stdString(), c.utcText);
    expectFields(d, c.shown);
  }
}

TEST_F(CalendarDateTest, TakesTheDefaultZoneWhenMadeFromAnInterval) {
  NSTimeZone::setDefaultTimeZone(zone("Asia/Tokyo"));
  Ref<NSCalendarDate> d = Ref<NSCalendarDate>::adopt(NSCalendarDate::alloc()->initWithTimeIntervalSinceReferenceDate(0));
  EXPECT_EQ(d->timeZone()->name()->stdString(), "Asia/Tokyo");
  // The reference instant is midnight UTC, and Tokyo is nine hours ahead.
  expectFields(d.get(), {2001, 1, 1, 9, 0, 0});
  EXPECT_EQ(d->dayOfWeek(), 1);  // Monday
  // Counts 0001-01-01 as day 1: 2000 years of 365 days plus 485 leap days are 730485 days before
  // this one.
  EXPECT_EQ(d->dayOfCommonEra(), 730486);
  // A null zone means the default, Tokyo here, where midnight comes 9 * 3600 = 32400 seconds
  // before the reference instant.
  NSCalendarDate* z = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(2001, 1, 1, 0, 0, 0, nullptr);
  EXPECT_EQ(z->timeIntervalSinceReferenceDate(), -32400.0);
}

// The sums are normalised, not clamped to the month's end: one month after 31 January is 31
// February, which runs on to 3 March in 2021. One year and one month back gives month 0 of 2020,
// which is December 2019.
TEST_F(CalendarDateTest, CalendarArithmeticNormalisesLikeConstruction) {
  NSCalendarDate* d = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(2021, 1, 31, 12, 0, 0, zone("Europe/Paris"));
  expectFields(d->dateByAddingYearsMonthsDaysHoursMinutesSeconds(0, 1, 0, 0, 0, 0), {2021, 3, 3, 12, 0, 0});
  expectFields(d->dateByAddingYearsMonthsDaysHoursMinutesSeconds(0, 0, 1, 0, 0, 0), {2021, 2, 1, 12, 0, 0});
  expectFields(d->dateByAddingYearsMonthsDaysHoursMinutesSeconds(-1, -1, 0, 0, 0, 0), {2019, 12, 31, 12, 0, 0});
  expectFields(d->dateByAddingYearsMonthsDaysHoursMinutesSeconds(0, 0, 0, 12, 0, 1), {2021, 2, 1, 0, 0, 1});
  // Adding days keeps the wall clock across a daylight saving change.
  NSCalendarDate* spring = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(2021, 3, 27, 12, 0, 0, zone("Europe/Paris"));
  NSCalendarDate* next = spring->dateByAddingYearsMonthsDaysHoursMinutesSeconds(0, 0, 1, 0, 0, 0);
  expectFields(next, {2021, 3, 28, 12, 0, 0});
  // Clocks in Paris went forward that night, so noon to noon is 23 hours. Adding 86400 seconds
  // would have ended at 13:00.
  EXPECT_DOUBLE_EQ(next->timeIntervalSinceDate(spring), 23 * 3600.0);
  EXPECT_EQ(next->timeZone(), spring->timeZone());
}

TEST_F(CalendarDateTest, Formats) {
  NSCalendarDate* d = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(2004, 2, 29, 15, 4, 5, zone("Europe/Paris"));
  EXPECT_EQ(d->description()->stdString(), "2004-02-29 15:04:05 +0100");
  // Day 060 is 31 days of January plus 29 of February, padded to three digits, and weekdays count
  // from Sunday as 0. An unknown directive such as %q is left in the text as it stands.
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {
      {"%A %d %B %Y", "Sunday 29 February 2004"},
      {"%a %b %e %y", "Sun Feb 29 04"},
      {"%I:%M %p, day %j, weekday %w", "03:04 PM, day 060, weekday 0"},
      {"%H:%M:%S %Z %z", "15:04:05 CET +0100"},
      {"100%% %q", "100% %q"},
      {"%c", "Sun Feb 29 15:04:05 CET 2004"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d->descriptionWithCalendarFormat(NSString::stringWithStdString(c.format))->stdString(), c.text);
  // From here on description() prints with this format, and the copy made below carries it too.
  d->setCalendarFormat(NSSTR("%d/%m/%Y"));
  EXPECT_EQ(d->description()->stdString(), "29/02/2004");
  Ref<NSCalendarDate> copy = Ref<NSCalendarDate>::adopt(static_cast<NSCalendarDate*>(d->copy()));
  EXPECT_EQ(copy->description()->stdString(), "29/02/2004");
  EXPECT_TRUE(copy->isEqual(d));
  // A quarter of a second is exact in binary, so %F has to give 250 with no rounding.
  NSCalendarDate* ms = NSCalendarDate::dateWithTimeIntervalSinceReferenceDate(0.25);
  ms->setTimeZone(gmt());
  EXPECT_EQ(ms->descriptionWithCalendarFormat(NSSTR("%S.%F"))->stdString(), "00.250");
}

// The Gregorian leap rule also applies to years before the calendar was introduced. 1600 divides
// by 400 and has a 29 February; 1900 divides by 100 but not by 400, so that day runs on to 1
// March.
TEST_F(CalendarDateTest, ProlepticCalendarFarFromToday) {
  NSCalendarDate* d = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(1600, 2, 29, 0, 0, 0, gmt());
  expectFields(d, {1600, 2, 29, 0, 0, 0});
  NSCalendarDate* e = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(1900, 2, 29, 0, 0, 0, gmt());
  expectFields(e, {1900, 3, 1, 0, 0, 0});  // 1900 was no leap year
  NSCalendarDate* f = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(1, 1, 1, 0, 0, 0, gmt());
  EXPECT_EQ(f->dayOfCommonEra(), 1);
  EXPECT_EQ(f->dayOfWeek(), 1);  // Monday
}

}  // namespace
