// UpTime, durations, MPDelayUntil, Microseconds, TickCount, ExitToShell.
#include <Carbon/Carbon.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Compares the Carbon clock and delay calls with the system's monotonic clock, and checks duration
// arithmetic on fixed values. Times are turned into plain 64-bit nanosecond counts by ns, so they
// can be compared as numbers. Clock tests read the reference before and after the call under test
// and need no tolerance; the tick count allows a small one. Leaving the process is tested in a
// forked child, watched through a pipe.
UInt64 ns(AbsoluteTime t) { return XKTUnsignedWideToUInt64(AbsoluteToNanoseconds(t)); }

UInt64 monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<UInt64>(ts.tv_sec) * 1000000000ULL + static_cast<UInt64>(ts.tv_nsec);
}

TEST(CarbonTimeTest, UpTimeIsTheMonotonicClockInNanoseconds) {
  const UInt64 before = monotonicNow();
  const UInt64 up = ns(UpTime());
  const UInt64 after = monotonicNow();
  EXPECT_GE(up, before);
  EXPECT_LE(up, after);
  static_assert(sizeof(AbsoluteTime) == 8);
  // The two halves have the host's byte order: the struct reads as a UInt64.
  AbsoluteTime t = UpTime();
  UInt64 raw;
  std::memcpy(&raw, &t, 8);
  EXPECT_EQ(raw, XKTUnsignedWideToUInt64(t));
}

TEST(CarbonTimeTest, Durations) {
  // Positive durations are milliseconds and negative ones microseconds: 250 gives 250000000 ns and
  // -1500 gives 1500000 ns.
  struct Case {
    Duration d;
    UInt64 nanoseconds;
  } cases[] = {
      {kDurationImmediate, 0},
      {1, 1000000ULL},
      {250, 250000000ULL},
      {-1, 1000ULL},
      {-1500, 1500000ULL},
      {kDurationForever, 0x7FFFFFFFULL * 1000000ULL},
  };
  // Five seconds in nanoseconds is more than 32 bits hold, so the additions start with a nonzero
  // high word.
  const AbsoluteTime base = XKTUInt64ToUnsignedWide(5000000000ULL);
  for (const auto& c : cases) {
    EXPECT_EQ(ns(DurationToAbsolute(c.d)), c.nanoseconds) << c.d;
    EXPECT_EQ(ns(AddDurationToAbsolute(c.d, base)), 5000000000ULL + c.nanoseconds) << c.d;
  }
  EXPECT_EQ(AbsoluteToDuration(XKTUInt64ToUnsignedWide(250000000ULL)), 250);
  // 1.5 ms is not a whole number of milliseconds, so the result switches to the negative
  // microsecond form.
  EXPECT_EQ(AbsoluteToDuration(XKTUInt64ToUnsignedWide(1500000ULL)), -1500);
  EXPECT_EQ(AbsoluteDeltaToDuration(XKTUInt64ToUnsignedWide(3000000000ULL), XKTUInt64ToUnsignedWide(1000000000ULL)),
            2000);
  EXPECT_EQ(AbsoluteDeltaToDuration(XKTUInt64ToUnsignedWide(1), XKTUInt64ToUnsignedWide(2)), kDurationImmediate);
  EXPECT_EQ(ns(SubAbsoluteFromAbsolute(XKTUInt64ToUnsignedWide(10), XKTUInt64ToUnsignedWide(4))), 6u);
  // Subtraction stops at zero; wrapping around would give a time far in the future.
  EXPECT_EQ(ns(SubAbsoluteFromAbsolute(XKTUInt64ToUnsignedWide(4), XKTUInt64ToUnsignedWide(10))), 0u);
  EXPECT_EQ(ns(AddAbsoluteToAbsolute(XKTUInt64ToUnsignedWide(0xFFFFFFFFULL), XKTUInt64ToUnsignedWide(1))),
            0x100000000ULL);  // carries into the high word
}

TEST(CarbonTimeTest, DelayUntilBlocksUntilTheTime) {
  AbsoluteTime until = AddDurationToAbsolute(30, UpTime());
  EXPECT_EQ(MPDelayUntil(&until), noErr);
  EXPECT_GE(ns(UpTime()), ns(until));
  AbsoluteTime past = XKTUInt64ToUnsignedWide(1);
  EXPECT_EQ(MPDelayUntil(&past), noErr);  // already passed: at once
  EXPECT_EQ(MPDelayUntil(nullptr), paramErr);
}

TEST(CarbonTimeTest, MicrosecondsAndTicks) {
  UnsignedWide us{};
  const UInt64 before = monotonicNow() / 1000;
  Microseconds(&us);
  const UInt64 after = monotonicNow() / 1000;
  EXPECT_GE(XKTUnsignedWideToUInt64(us), before);
  EXPECT_LE(XKTUnsignedWideToUInt64(us), after);
  const UInt32 ticks = TickCount();
  // 60 ticks a second, computed from milliseconds. The tolerance of 2 covers rounding and the time
  // between the two readings.
  EXPECT_NEAR(static_cast<double>(ticks), static_cast<double>(monotonicNow() / 1000000ULL * 60 / 1000), 2.0);
}

TEST(CarbonTimeTest, ExitToShellEndsTheProcessAfterFlushingOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    // Full buffering keeps the line in memory, so it can reach the pipe just if ExitToShell
    // flushes before ending the process.
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::fputs("buffered line\n", stdout);  // still in the stdio buffer
    ExitToShell();
  }
  // The parent has to drop its own copy of the write end, or the read loop would never see the end
  // of the output.
  close(fds[1]);
  // Zero-filled, and the loop reads at most 63 bytes, so the text stays terminated for the string
  // comparison.
  char buf[64] = {};
  ssize_t n = 0, got;
  while ((got = read(fds[0], buf + n, sizeof buf - 1 - static_cast<size_t>(n))) > 0) n += got;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_STREQ(buf, "buffered line\n");
}

}  // namespace
