// The civil-date algorithm against day numbers known from the calendar.
#include <base/civil_date.h>

#include <gtest/gtest.h>

using namespace xkt::civil;

// Checks the conversions between calendar dates and day counts from 1970-01-01 in both directions,
// with weekdays, leap years and month lengths. A table of known dates pins the absolute numbering,
// and a sweep over four centuries shows that the two conversions undo each other, which alone
// would miss an offset shared by both.
TEST(CivilDate, DayNumbersOfKnownDates) {
  struct Case {
    int64_t year;
    int month, day;
    int64_t days;  // since 1970-01-01
    int weekday;   // 0 Sunday
  } cases[] = {
      {1970, 1, 1, 0, 4},         {1969, 12, 31, -1, 3},      {2000, 2, 29, 11016, 2},
      {2000, 3, 1, 11017, 3},     {2001, 1, 1, 11323, 1},     {1904, 1, 1, -24107, 5},
      {1900, 3, 1, -25508, 4},    {1600, 2, 29, -135081, 2},  {2038, 1, 19, 24855, 2},
      {1, 1, 1, -719162, 1},      {-1, 12, 31, -719529, 5},
  };
  // The years include a year 0: -1-12-31 is day -719529, 367 days before 1-01-01 at -719162,
  // leaving room for the 366 days of leap year 0.
  for (const Case& c : cases) {
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    const Date d = civilFromDays(c.days);
    EXPECT_EQ(d.year, c.year);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.day, c.day);
    EXPECT_EQ(weekdayFromDays(c.days), c.weekday);
  }
}

TEST(CivilDate, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(isLeapYear(2000));
  EXPECT_FALSE(isLeapYear(1900));
  EXPECT_TRUE(isLeapYear(2024));
  EXPECT_FALSE(isLeapYear(2023));
  EXPECT_EQ(daysInMonth(2000, 2), 29);
  EXPECT_EQ(daysInMonth(1900, 2), 28);
  EXPECT_EQ(daysInMonth(2023, 4), 30);
  EXPECT_EQ(daysInMonth(2023, 12), 31);
}

TEST(CivilDate, EveryDayOfFourCenturiesRoundTrips) {
  for (int64_t z = daysFromCivil(1800, 1, 1); z < daysFromCivil(2200, 1, 1); ++z) {
    const Date d = civilFromDays(z);
    ASSERT_EQ(daysFromCivil(d.year, d.month, d.day), z);
    ASSERT_GE(d.day, 1);
    ASSERT_LE(d.day, daysInMonth(d.year, d.month));
  }
}
