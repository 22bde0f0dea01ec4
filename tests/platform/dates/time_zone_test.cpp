// NSTimeZone: the database reader, fixed offsets, the process setting and
// the local proxy.
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Seconds since the reference date of a UTC wall-clock time.
NSTimeInterval utc(int64_t y, int mo, int d, int h, int mi, int s) {
  // std::tm counts years from 1900 and months from 0, hence the two adjustments below.
  std::tm t{};
  t.tm_year = static_cast<int>(y - 1900);
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, where mktime would follow the setting that
  // these tests change. The subtraction moves the origin from 1970 to 2001.
  return static_cast<double>(timegm(&t)) - NSTimeIntervalSince1970;
}

// TZ, the default zone and the cached system zone belong to the whole process, so each test must
// leave them as it found them or later tests would see its zone.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NSAutoreleasePool::alloc()->init();
    const char* tz = std::getenv("TZ");
    // Unset and set to an empty string are different states, so a saved string alone could not
    // tell TearDown which one to restore.
    hadTZ_ = tz != nullptr;
    // Copies the text, because a later setenv may invalidate the pointer from getenv.
    if (hadTZ_) savedTZ_ = tz;
  }
  void TearDown() override {
    // The environment is restored before the reset below, so that the next lookup reads the
    // original setting.
    if (hadTZ_) setenv("TZ", savedTZ_.c_str(), 1);
    else unsetenv("TZ");
    NSTimeZone::setDefaultTimeZone(nullptr);
    NSTimeZone::resetSystemTimeZone();
    pool_->drain();
  }
  // Setting the variable is not enough: the system zone is cached, and only the reset makes it
  // read TZ again.
  void useSystemSetting(const char* tz) {
    setenv("TZ", tz, 1);
    NSTimeZone::resetSystemTimeZone();
  }
  NSAutoreleasePool* pool_ = nullptr;
  bool hadTZ_ = false;
  std::string savedTZ_;
};

// An instant in UTC and the answers expected for it; offset is in seconds, positive to the east.
struct ZoneCase {
  const char* zone;
  int64_t y;
  int mo, d, h, mi, s;
  NSInteger offset;
  const char* abbreviation;
  bool dst;
};

// Rows one second apart pin a transition from both sides: at 06:59:59 UTC New York is still at
// -18000, five hours behind, and at 07:00:00 it is at -14400. The odd offset for Kolkata, 21208,
// is 5 hours, 53 minutes and 28 seconds.
TEST_F(TimeZoneTest, DatabaseZonesAroundTransitions) {
  const ZoneCase cases[] = {
      // New York, spring forward at 2021-03-14 07:00 UTC and back at 2021-11-07 06:00 UTC.
      {"America/New_York", 2021, 3, 14, 6, 59, 59, -18000, "EST", false},
      {"America/New_York", 2021, 3, 14, 7, 0, 0, -14400, "EDT", true},
      {"America/New_York", 2021, 11, 7, 5, 59, 59, -14400, "EDT", true},
      {"America/New_York", 2021, 11, 7, 6, 0, 0, -18000, "EST", false},
      // After the table: the file's rule answers.
      {"America/New_York", 2200, 7, 1, 12, 0, 0, -14400, "EDT", true},
      {"America/New_York", 2200, 1, 1, 12, 0, 0, -18000, "EST", false},
      // London, 2024-03-31 01:00 UTC.
      {"Europe/London", 2024, 3, 31, 0, 59, 59, 0, "GMT", false},
      {"Europe/London", 2024, 3, 31, 1, 0, 0, 3600, "BST", true},
      // Southern hemisphere: summer time spans the new year.
      {"Australia/Sydney", 2021, 1, 15, 0, 0, 0, 39600, "AEDT", true},
      {"Australia/Sydney", 2021, 7, 15, 0, 0, 0, 36000, "AEST", false},
      {"Australia/Sydney", 2250, 1, 15, 0, 0, 0, 39600, "AEDT", true},
      {"Asia/Tokyo", 2021, 6, 30, 23, 30, 0, 32400, "JST", false},
      // Before the first transition: the zone's first local time type.
      {"Asia/Kolkata", 1700, 1, 1, 0, 0, 0, 21208, "LMT", false},
      // Half-hour zone with a numeric abbreviation in the database.
      {"Asia/Kathmandu", 2021, 1, 1, 0, 0, 0, 20700, "GMT+5:45", false},
  };
  for (const auto& c : cases) {
    NSTimeZone* z = NSTimeZone::timeZoneWithName(NSString::stringWithStdString(c.zone));
    // Stops the whole table if the zone cannot be loaded, since the lines below dereference it.
    ASSERT_NE(z, nullptr) << c.zone;
    NSDate* at = NSDate::dateWithTimeIntervalSinceReferenceDate(utc(c.y, c.mo, c.d, c.h, c.mi, c.s));
    SCOPED_TRACE(std::string(c.zone) + " " + at->description()->stdString());
    EXPECT_EQ(z->secondsFromGMTForDate(at), c.offset);
    EXPECT_EQ(z->abbreviationForDate(at)->stdString(), c.abbreviation);
    // Comparing with NO gives a plain bool to set against c.dst.
    EXPECT_EQ(z->isDaylightSavingTimeForDate(at) != NO, c.dst);
  }
}

TEST_F(TimeZoneTest, NamesAndIdentity) {
  NSTimeZone* a = NSTimeZone::timeZoneWithName(NSSTR("Europe/Paris"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name()->stdString(), "Europe/Paris");
  // Compares pointers: looking a name up again gives the same object.
  EXPECT_EQ(NSTimeZone::timeZoneWithName(NSSTR("Europe/Paris")), a);
  EXPECT_TRUE(a->isEqual(NSTimeZone::timeZoneWithName(NSSTR("Europe/Paris"))));
  EXPECT_FALSE(a->isEqual(NSTimeZone::timeZoneWithName(NSSTR("Europe/Berlin"))));
  // Compared below with isEqual and not by pointer, as equality must hold by value for a zone made
  // through alloc and init.
  Ref<NSTimeZone> owned = Ref<NSTimeZone>::adopt(NSTimeZone::alloc()->initWithName(NSSTR("Europe/Paris")));
  EXPECT_TRUE(owned->isEqual(a));
  EXPECT_NE(a->description()->stdString().find("Europe/Paris"), std::string::npos);
}

TEST_F(TimeZoneTest, UnknownAndUnsafeNamesAnswerNil) {
  // A name with dot-dot or a leading slash is refused as such: "Europe/../Europe/Paris" fails
  // although it would resolve to a real zone. In the zone database zone.tab is a text table and
  // Europe a directory, so neither is a zone.
  for (const char* name : {"Mars/Olympus_Mons", "", "../../../etc/passwd", "/etc/localtime", "Europe/../Europe/Paris",
                           "zone.tab", "Europe"}) {
    EXPECT_EQ(NSTimeZone::timeZoneWithName(NSString::stringWithStdString(name)), nullptr) << name;
  }
  EXPECT_EQ(NSTimeZone::timeZoneWithName(nullptr), nullptr);
  EXPECT_EQ(NSTimeZone::alloc()->initWithName(NSSTR("Nowhere/Special")), nullptr);
}

// The name always has four digits, while the abbreviation drops the leading zero and any zero
// minutes. So -34200 seconds, 9 hours 30 minutes west, is GMT-0930 and GMT-9:30, and 32400 is
// GMT+0900 and GMT+9.
TEST_F(TimeZoneTest, FixedOffsets) {
  struct Case {
    NSInteger seconds;
    const char* name;
    const char* abbreviation;
  } cases[] = {
      {0, "GMT", "GMT"},
      {32400, "GMT+0900", "GMT+9"},
      {-18000, "GMT-0500", "GMT-5"},
      {19800, "GMT+0530", "GMT+5:30"},
      {-34200, "GMT-0930", "GMT-9:30"},
  };
  for (const auto& c : cases) {
    NSTimeZone* z = NSTimeZone::timeZoneForSecondsFromGMT(c.seconds);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->name()->stdString(), c.name);
    EXPECT_EQ(z->abbreviation()->stdString(), c.abbreviation);
    EXPECT_EQ(z->secondsFromGMT(), c.seconds);
    // A fixed offset has no transitions, so even the most distant date gets the same answer.
    EXPECT_EQ(z->secondsFromGMTForDate(NSDate::distantFuture()), c.seconds);
    EXPECT_FALSE(z->isDaylightSavingTime());
  }
  // An offset of 19 hours is refused with null, not clamped to a smaller one.
  EXPECT_EQ(NSTimeZone::timeZoneForSecondsFromGMT(19 * 3600), nullptr);
  EXPECT_EQ(NSTimeZone::timeZoneForSecondsFromGMT(3600), NSTimeZone::timeZoneForSecondsFromGMT(3600));
}

// TZ may hold a plain name, a name after a colon or a full path into the database. All three must
// come out as the bare zone name.
TEST_F(TimeZoneTest, SystemZoneFollowsTheSetting) {
  useSystemSetting("Asia/Tokyo");
  EXPECT_EQ(NSTimeZone::systemTimeZone()->name()->stdString(), "Asia/Tokyo");
  // No default has been set, so the default zone follows the system zone.
  EXPECT_EQ(NSTimeZone::defaultTimeZone()->name()->stdString(), "Asia/Tokyo");
  useSystemSetting(":Europe/Paris");
  EXPECT_EQ(NSTimeZone::systemTimeZone()->name()->stdString(), "Europe/Paris");
  useSystemSetting("/usr/share/zoneinfo/America/Chicago");
  EXPECT_EQ(NSTimeZone::systemTimeZone()->name()->stdString(), "America/Chicago");
  EXPECT_EQ(NSTimeZone::systemTimeZone()->secondsFromGMTForDate(
                NSDate::dateWithTimeIntervalSinceReferenceDate(utc(2021, 1, 1, 0, 0, 0))),
            -21600);
}

// POSIX offsets count westwards, so XST3 is -10800, and XDT without an offset is one hour ahead,
// -7200. M4.1.0/1 is the first Sunday of April at 01:00; M10.5.0 is the last Sunday of October at
// the standard hour of 02:00.
TEST_F(TimeZoneTest, SystemZoneFromAPosixRule) {
  useSystemSetting("XST3XDT,M4.1.0/1,M10.5.0");
  NSTimeZone* z = NSTimeZone::systemTimeZone();
  EXPECT_EQ(z->name()->stdString(), "XST3XDT,M4.1.0/1,M10.5.0");
  // First Sunday of April 2021 is the 4th: 01:00 local standard = 04:00 UTC.
  NSDate* before = NSDate::dateWithTimeIntervalSinceReferenceDate(utc(2021, 4, 4, 3, 59, 59));
  NSDate* after = NSDate::dateWithTimeIntervalSinceReferenceDate(utc(2021, 4, 4, 4, 0, 0));
  EXPECT_EQ(z->secondsFromGMTForDate(before), -10800);
  EXPECT_EQ(z->abbreviationForDate(before)->stdString(), "XST");
  EXPECT_EQ(z->secondsFromGMTForDate(after), -7200);
  EXPECT_EQ(z->abbreviationForDate(after)->stdString(), "XDT");
  // Last Sunday of October 2021 is the 31st: 02:00 local daylight = 04:00 UTC.
  EXPECT_EQ(z->secondsFromGMTForDate(NSDate::dateWithTimeIntervalSinceReferenceDate(utc(2021, 10, 31, 3, 59, 59))),
            -7200);
  EXPECT_EQ(z->secondsFromGMTForDate(NSDate::dateWithTimeIntervalSinceReferenceDate(utc(2021, 10, 31, 4, 0, 0))),
            -10800);
}

TEST_F(TimeZoneTest, EmptyOrUnusableSettingMeansUniversalTime) {
  useSystemSetting("");
  EXPECT_EQ(NSTimeZone::systemTimeZone()->secondsFromGMT(), 0);
  useSystemSetting("not a zone at all");
  EXPECT_EQ(NSTimeZone::systemTimeZone()->secondsFromGMT(), 0);
}

TEST_F(TimeZoneTest, ResetReadsTheSettingAgain) {
  useSystemSetting("Asia/Tokyo");
  // Kept across the reset to show that a zone already handed out does not change its identity.
  NSTimeZone* first = NSTimeZone::systemTimeZone();
  setenv("TZ", "Europe/Paris", 1);
  EXPECT_EQ(NSTimeZone::systemTimeZone(), first);  // cached until reset
  NSTimeZone::resetSystemTimeZone();
  EXPECT_EQ(NSTimeZone::systemTimeZone()->name()->stdString(), "Europe/Paris");
  EXPECT_EQ(first->name()->stdString(), "Asia/Tokyo");  // still usable
}

TEST_F(TimeZoneTest, DefaultAndLocalZones) {
  useSystemSetting("Asia/Tokyo");
  // Fetched once and then asked again after each change of the default, without a new lookup.
  NSTimeZone* local = NSTimeZone::localTimeZone();
  EXPECT_EQ(local->name()->stdString(), "Asia/Tokyo");
  NSTimeZone::setDefaultTimeZone(NSTimeZone::timeZoneWithName(NSSTR("America/Denver")));
  EXPECT_EQ(NSTimeZone::defaultTimeZone()->name()->stdString(), "America/Denver");
  EXPECT_EQ(NSTimeZone::systemTimeZone()->name()->stdString(), "Asia/Tokyo");
  // The local zone forwards to whatever is the default now.
  EXPECT_EQ(local->name()->stdString(), "America/Denver");
  // Denver is seven hours behind UTC in January: 7 * 3600 = 25200.
  EXPECT_EQ(local->secondsFromGMTForDate(NSDate::dateWithTimeIntervalSinceReferenceDate(utc(2021, 1, 1, 0, 0, 0))),
            -25200);
  EXPECT_TRUE(local->isEqual(NSTimeZone::defaultTimeZone()));
  // Clearing the default puts the system zone back in force, which the same local object must
  // show.
  NSTimeZone::setDefaultTimeZone(nullptr);
  EXPECT_EQ(local->name()->stdString(), "Asia/Tokyo");
}

// The listing has to leave out what sits beside the zones in the database directory, such as the
// posix subtree, which repeats the zones, and the zone.tab table.
TEST_F(TimeZoneTest, KnownNamesComeFromTheDatabase) {
  NSArray* names = NSTimeZone::knownTimeZoneNames();
  ASSERT_NE(names, nullptr);
  EXPECT_TRUE(names->containsObject(NSSTR("Asia/Tokyo")));
  EXPECT_TRUE(names->containsObject(NSSTR("America/New_York")));
  EXPECT_FALSE(names->containsObject(NSSTR("posix/Asia/Tokyo")));
  EXPECT_FALSE(names->containsObject(NSSTR("zone.tab")));
}

}  // namespace
