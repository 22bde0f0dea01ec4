// Carbon time services on the monotonic clock.
#include <Carbon/Carbon.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Represents an AbsoluteTime as a count of nanoseconds on the monotonic clock, which makes
// conversion to Nanoseconds an identity and lets time values be added directly. A Duration packs
// two units into one signed number: milliseconds when positive, microseconds when negative.
UInt64 monotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<UInt64>(ts.tv_sec) * 1000000000ULL + static_cast<UInt64>(ts.tv_nsec);
}

UInt64 durationNanoseconds(Duration d) {
  if (d >= 0) return static_cast<UInt64>(d) * 1000000ULL;
  // Widened before the negation, because the most negative Duration has no positive counterpart in
  // 32 bits; -250 gives 250000 ns.
  return static_cast<UInt64>(-static_cast<int64_t>(d)) * 1000ULL;
}

Duration durationFromNanoseconds(UInt64 ns) {
  const UInt64 ms = ns / 1000000ULL;
  // Whole milliseconds stay positive: 2000000 ns gives 2, while 1500000 ns falls through to -1500.
  // Above 2147483 ms the sub-millisecond part is dropped.
  if (ns % 1000000ULL == 0 || ms > 0x7FFFFFFFULL / 1000ULL) {
    return ms >= static_cast<UInt64>(kDurationForever) ? kDurationForever : static_cast<Duration>(ms);
  }
  // Below about 35 minutes with a sub-millisecond part: microseconds.
  const UInt64 us = ns / 1000ULL;
  return -static_cast<Duration>(us);
}

}  // namespace

extern "C" {

AbsoluteTime UpTime(void) { return XKTUInt64ToUnsignedWide(monotonicNanoseconds()); }

Nanoseconds AbsoluteToNanoseconds(AbsoluteTime t) { return t; }
AbsoluteTime NanosecondsToAbsolute(Nanoseconds ns) { return ns; }

AbsoluteTime DurationToAbsolute(Duration d) { return XKTUInt64ToUnsignedWide(durationNanoseconds(d)); }

Duration AbsoluteToDuration(AbsoluteTime t) {
  return durationFromNanoseconds(XKTUnsignedWideToUInt64(t));
}

AbsoluteTime AddAbsoluteToAbsolute(AbsoluteTime a, AbsoluteTime b) {
  return XKTUInt64ToUnsignedWide(XKTUnsignedWideToUInt64(a) + XKTUnsignedWideToUInt64(b));
}

AbsoluteTime SubAbsoluteFromAbsolute(AbsoluteTime a, AbsoluteTime b) {
  const UInt64 x = XKTUnsignedWideToUInt64(a), y = XKTUnsignedWideToUInt64(b);
  // Clamped at zero, since the unsigned difference would wrap.
  return XKTUInt64ToUnsignedWide(x > y ? x - y : 0);
}

AbsoluteTime AddDurationToAbsolute(Duration d, AbsoluteTime t) {
  return XKTUInt64ToUnsignedWide(XKTUnsignedWideToUInt64(t) + durationNanoseconds(d));
}

Duration AbsoluteDeltaToDuration(AbsoluteTime left, AbsoluteTime right) {
  const UInt64 l = XKTUnsignedWideToUInt64(left), r = XKTUnsignedWideToUInt64(right);
  return l > r ? durationFromNanoseconds(l - r) : kDurationImmediate;
}

OSStatus MPDelayUntil(AbsoluteTime* expirationTime) {
  if (expirationTime == nullptr) return paramErr;
  const UInt64 ns = XKTUnsignedWideToUInt64(*expirationTime);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ULL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ULL);
  int rc;
  // The deadline is absolute, so restarting after a signal does not lengthen the wait, and one
  // already past returns at once.
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr)) == EINTR) {
  }
  return rc == 0 ? noErr : paramErr;
}

void Microseconds(UnsignedWide* microTickCount) {
  if (microTickCount != nullptr)
    *microTickCount = XKTUInt64ToUnsignedWide(monotonicNanoseconds() / 1000ULL);
}

UInt32 TickCount(void) {
  // Sixty ticks a second: 2.5 s is 2500000 microseconds, giving 150. The cast keeps the low 32
  // bits, so the count wraps.
  return static_cast<UInt32>(monotonicNanoseconds() / 1000ULL * 60ULL / 1000000ULL);
}

void ExitToShell(void) {
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so the open streams are
  // flushed first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // extern "C"
