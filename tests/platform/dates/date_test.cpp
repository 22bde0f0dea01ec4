// NSDate, CFDate and CFAbsoluteTime.
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

namespace {

// Checks dates made from intervals against the 2001 reference date, the 1970 epoch and the current
// time, through both the NSDate and the CFDate calls. SetUp opens an autorelease pool and TearDown
// drains it, so the dates from NSDate's factory methods are not released by hand. The CFDate test
// owns what it creates and releases it itself.
class DateTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = NSAutoreleasePool::alloc()->init(); }
  void TearDown() override { pool_->drain(); }
  NSAutoreleasePool* pool_ = nullptr;
};

// Truncating towards zero would print -0.5 as midnight of 1 January, so the seconds have to be
// floored. The row of 20 * 52 weeks is 7280 days, 25 short of the 7305 days in those twenty years,
// which gives 7 December 2020.
TEST_F(DateTest, DescriptionIsUtcWallClock) {
  struct Case {
    NSTimeInterval sinceReference;
    const char* text;
  } cases[] = {
      {0, "2001-01-01 00:00:00 +0000"},
      {-978307200.0, "1970-01-01 00:00:00 +0000"},
      {-0.5, "2000-12-31 23:59:59 +0000"},  // fractions round down, also before the reference
      {86399.999, "2001-01-01 23:59:59 +0000"},
      {604800.0 * 52 * 20, "2020-12-07 00:00:00 +0000"},
      {-63113904000.0, "0001-01-01 00:00:00 +0000"},
  };
  for (const auto& c : cases) {
    NSDate* d = NSDate::dateWithTimeIntervalSinceReferenceDate(c.sinceReference);
    EXPECT_EQ(d->description()->stdString(), c.text) << c.sinceReference;
  }
}

// The two epochs are 31 years apart, 8 of them leap years: 11323 days of 86400 seconds make
// 978307200.
TEST_F(DateTest, IntervalsBetweenEpochs) {
  NSDate* unixEpoch = NSDate::dateWithTimeIntervalSince1970(0);
  EXPECT_DOUBLE_EQ(unixEpoch->timeIntervalSinceReferenceDate(), -978307200.0);
  NSDate* reference = NSDate::dateWithTimeIntervalSinceReferenceDate(0);
  EXPECT_DOUBLE_EQ(reference->timeIntervalSince1970(), 978307200.0);
  EXPECT_DOUBLE_EQ(reference->timeIntervalSinceDate(unixEpoch), 978307200.0);
  EXPECT_DOUBLE_EQ(unixEpoch->timeIntervalSinceDate(reference), -978307200.0);
  NSDate* later = reference->dateByAddingTimeInterval(90.25);
  EXPECT_DOUBLE_EQ(later->timeIntervalSinceReferenceDate(), 90.25);
  EXPECT_DOUBLE_EQ(reference->timeIntervalSinceReferenceDate(), 0.0);  // unchanged
}

TEST_F(DateTest, NowFollowsTheWallClock) {
  // std::time drops the fraction of a second, so the bracket is widened by one second on each
  // side.
  const double before = static_cast<double>(std::time(nullptr)) - 1;
  NSDate* now = NSDate::date();
  const double after = static_cast<double>(std::time(nullptr)) + 1;
  EXPECT_GE(now->timeIntervalSince1970(), before);
  EXPECT_LE(now->timeIntervalSince1970(), after);
  // These readings are taken one after the other, so they can only agree within a tolerance.
  EXPECT_NEAR(CFAbsoluteTimeGetCurrent(), now->timeIntervalSinceReferenceDate(), 2.0);
  EXPECT_NEAR(NSDate::dateWithTimeIntervalSinceNow(60)->timeIntervalSinceNow(), 60.0, 2.0);
}

TEST_F(DateTest, CompareEqualityAndOrdering) {
  NSDate* a = NSDate::dateWithTimeIntervalSinceReferenceDate(10);
  NSDate* b = NSDate::dateWithTimeIntervalSinceReferenceDate(20);
  NSDate* a2 = NSDate::dateWithTimeIntervalSinceReferenceDate(10);
  EXPECT_EQ(a->compare(b), NSOrderedAscending);
  EXPECT_EQ(b->compare(a), NSOrderedDescending);
  EXPECT_EQ(a->compare(a2), NSOrderedSame);
  EXPECT_TRUE(a->isEqual(a2));
  EXPECT_TRUE(a->isEqualToDate(a2));
  // Equal dates need equal hashes, or lookups in hashed collections would miss them.
  EXPECT_EQ(a->hash(), a2->hash());
  EXPECT_FALSE(a->isEqual(b));
  // The string spells the same moment but is not a date, so it is not equal.
  EXPECT_FALSE(a->isEqual(NSSTR("2001-01-01 00:00:10 +0000")));
  EXPECT_FALSE(a->isEqual(nullptr));
  // Sub-second differences count.
  EXPECT_FALSE(a->isEqual(NSDate::dateWithTimeIntervalSinceReferenceDate(10.001)));
  EXPECT_EQ(a->earlierDate(b), a);
  EXPECT_EQ(b->earlierDate(a), a);
  EXPECT_EQ(a->laterDate(b), b);
  EXPECT_EQ(a->earlierDate(a2), a);  // self when equal
}

TEST_F(DateTest, CopyIsTheSameImmutableObject) {
  NSDate* a = NSDate::dateWithTimeIntervalSinceReferenceDate(5);
  // Sharing one object does no harm, as its value cannot change; the copy is still a reference of
  // its own to give back.
  Ref<NSObject> c = Ref<NSObject>::adopt(a->copy());
  EXPECT_EQ(c.get(), a);
}

TEST_F(DateTest, DynamicSendReachesTheDate) {
  NSDate* a = NSDate::dateWithTimeIntervalSinceReferenceDate(42.5);
  EXPECT_TRUE(a->respondsToSelector("timeIntervalSinceReferenceDate"));
  EXPECT_DOUBLE_EQ(objc::send<double>(a, "timeIntervalSinceReferenceDate"), 42.5);
}

TEST_F(DateTest, DistantDatesBracketEveryOrdinaryDate) {
  NSDate* now = NSDate::date();
  EXPECT_EQ(NSDate::distantPast()->compare(now), NSOrderedAscending);
  EXPECT_EQ(NSDate::distantFuture()->compare(now), NSOrderedDescending);
  // Compares pointers: repeated calls answer the same object.
  EXPECT_EQ(NSDate::distantPast(), NSDate::distantPast());
}

TEST_F(DateTest, CFDateIsAnNSDate) {
  CFDateRef a = CFDateCreate(kCFAllocatorDefault, 100.0);
  CFDateRef b = CFDateCreate(kCFAllocatorDefault, 40.0);
  ASSERT_NE(a, nullptr);
  EXPECT_DOUBLE_EQ(CFDateGetAbsoluteTime(a), 100.0);
  EXPECT_DOUBLE_EQ(CFDateGetTimeIntervalSinceDate(a, b), 60.0);
  EXPECT_EQ(CFDateCompare(a, b, nullptr), kCFCompareGreaterThan);
  EXPECT_EQ(CFDateCompare(b, a, nullptr), kCFCompareLessThan);
  // 100 seconds after the reference date is 1 minute 40.
  EXPECT_EQ(static_cast<const NSDate*>(a)->description()->stdString(), "2001-01-01 00:01:40 +0000");
  CFRelease(a);
  CFRelease(b);
}

}  // namespace
