// Gestalt: the process-wide selector table.
#include <Carbon/Carbon.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Checks the table that maps four-character selectors to long values: adding, replacing, reading
// and deleting, pointers as values, the system version entries and use from several threads. The
// table belongs to the process and outlives a test, so tests use selectors of their own and delete
// them at the end.
constexpr OSType kSelector = XKTFourCharCode("XKTt");

TEST(GestaltTest, LifecycleOfASelector) {
  // Clears a leftover entry, so the result does not matter; the next steps rely on the selector
  // being undefined.
  DeleteGestaltValue(kSelector);
  long value = 7;
  EXPECT_EQ(Gestalt(kSelector, &value), gestaltUndefSelectorErr);
  EXPECT_EQ(value, 7);  // untouched
  EXPECT_EQ(ReplaceGestaltValue(kSelector, 1), gestaltUndefSelectorErr);
  EXPECT_EQ(NewGestaltValue(kSelector, 1), noErr);
  EXPECT_EQ(NewGestaltValue(kSelector, 2), gestaltDupSelectorErr);
  EXPECT_EQ(Gestalt(kSelector, &value), noErr);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(ReplaceGestaltValue(kSelector, 3), noErr);
  EXPECT_EQ(Gestalt(kSelector, &value), noErr);
  EXPECT_EQ(value, 3);
  // Set works whether or not the selector exists, while New refuses an existing one and Replace a
  // missing one.
  EXPECT_EQ(SetGestaltValue(kSelector, 4), noErr);
  EXPECT_EQ(Gestalt(kSelector, &value), noErr);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(DeleteGestaltValue(kSelector), noErr);
  EXPECT_EQ(DeleteGestaltValue(kSelector), gestaltUndefSelectorErr);
  EXPECT_EQ(Gestalt(kSelector, nullptr), paramErr);
}

TEST(GestaltTest, HoldsAPointer) {
  static int published = 99;
  constexpr OSType sel = XKTFourCharCode("XKTi");
  ASSERT_EQ(SetGestaltValue(sel, reinterpret_cast<long>(&published)), noErr);
  long response = 0;
  ASSERT_EQ(Gestalt(sel, &response), noErr);
  EXPECT_EQ(reinterpret_cast<int*>(response), &published);
  DeleteGestaltValue(sel);
}

TEST(GestaltTest, FourCharCodes) {
  EXPECT_EQ(XKTFourCharCode("fram"), 0x6672616DU);
  EXPECT_EQ(XKTFourCharCode("sysv"), static_cast<OSType>(gestaltSystemVersion));
}

TEST(GestaltTest, SystemVersion) {
  long major = 0, minor = 0, bugfix = 0, bcd = 0;
  ASSERT_EQ(Gestalt(gestaltSystemVersionMajor, &major), noErr);
  ASSERT_EQ(Gestalt(gestaltSystemVersionMinor, &minor), noErr);
  ASSERT_EQ(Gestalt(gestaltSystemVersionBugFix, &bugfix), noErr);
  ASSERT_EQ(Gestalt(gestaltSystemVersion, &bcd), noErr);
  // The combined value has a decimal digit in each group of four bits, with two digits for the
  // major number. Version 10.15.7 would give 0x1097: 10 becomes 0x10, and 15 is capped at 9 to fit
  // one digit.
  EXPECT_EQ((bcd >> 8) & 0xFF, ((major / 10) << 4) | (major % 10));
  EXPECT_EQ((bcd >> 4) & 0xF, minor > 9 ? 9 : minor);
  EXPECT_EQ(bcd & 0xF, bugfix > 9 ? 9 : bugfix);
}

TEST(GestaltTest, SharedBetweenThreads) {
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Adding t changes the last character, giving XKT0 to XKT7. With one selector per thread,
      // each must read back exactly what it wrote while the others change the table.
      const OSType sel = XKTFourCharCode("XKT0") + static_cast<OSType>(t);
      for (int i = 0; i < kEach; ++i) {
        SetGestaltValue(sel, i);
        long v = -1;
        Gestalt(sel, &v);
        if (v != i) ADD_FAILURE() << "thread " << t << " read " << v;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    long v = -1;
    EXPECT_EQ(Gestalt(XKTFourCharCode("XKT0") + static_cast<OSType>(t), &v), noErr);
    EXPECT_EQ(v, kEach - 1);
    DeleteGestaltValue(XKTFourCharCode("XKT0") + static_cast<OSType>(t));
  }
}

}  // namespace
