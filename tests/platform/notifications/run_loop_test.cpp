// CFRunLoop: work queued from other threads, results of a run, stop and
// wake-up, timers, and the main / current loop rule.
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a measured interval. Timer
// fire dates are on the CFAbsoluteTime scale and must not be mixed with it.
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The tests run on the main thread and share its one run loop, so work, stops or timers left
// behind would reach the next test. Timers here carry pointers to locals, so each must be finished
// or invalidated before its test returns, unless its mode is never run again.
class RunLoopTest : public ::testing::Test {
 protected:
  // The pool comes first, so that it covers whatever the leftover work autoreleases. Zero-length
  // runs then repeat as long as one reports handled work.
  void SetUp() override {
    pool_ = NSAutoreleasePool::alloc()->init();
    // Leave nothing over from an earlier test.
    while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true) == kCFRunLoopRunHandledSource) {
    }
  }
  void TearDown() override { pool_->drain(); }
  NSAutoreleasePool* pool_ = nullptr;
};

TEST_F(RunLoopTest, MainLoopBelongsToTheInitialThread) {
  CFRunLoopRef main = CFRunLoopGetMain();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(CFRunLoopGetCurrent(), main);  // tests run on the initial thread
  CFRunLoopRef fromThread = nullptr, currentThere = nullptr, again = nullptr;
  // The new thread sees the same main loop but gets a current loop of its own, and gets that same
  // one again on the second call.
  std::thread([&] {
    fromThread = CFRunLoopGetMain();
    currentThere = CFRunLoopGetCurrent();
    again = CFRunLoopGetCurrent();
  }).join();
  EXPECT_EQ(fromThread, main);
  EXPECT_NE(currentThere, main);
  EXPECT_EQ(currentThere, again);
}

TEST_F(RunLoopTest, BackgroundWorkRunsOnTheMainThreadInOrder) {
  std::vector<int> order;
  std::vector<std::thread::id> ranOn;
  std::thread poster([&] {
    // i is captured by value because the work runs long after this loop has ended; the vectors are
    // captured by reference. Only the main thread appends to them, so they need no lock.
    for (int i = 0; i < 5; ++i)
      CFRunLoopPerformFunction(CFRunLoopGetMain(), [&, i] {
        order.push_back(i);
        ranOn.push_back(std::this_thread::get_id());
      });
  });
  poster.join();
  EXPECT_TRUE(order.empty());  // nothing runs until the loop does
  // One run serves all five queued items before it returns, even though it is told to return after
  // handling a source.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
}

// Function-pointer form: context must point to an int that lives until the loop has run the work.
void bump(void* context) { ++*static_cast<int*>(context); }

TEST_F(RunLoopTest, CFunctionForm) {
  int count = 0;
  CFRunLoopPerformFunction(CFRunLoopGetMain(), bump, &count);
  CFRunLoopPerformFunction(CFRunLoopGetMain(), bump, &count);
  // A zero limit still makes one pass over the queue. With the last argument false, handled work
  // does not end the run, so the result is timed out although both calls were made.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
  EXPECT_EQ(count, 2);
}

TEST_F(RunLoopTest, WaitsForWorkWithoutSpinningAndWakesPromptly) {
  std::atomic<bool> ran{false};
  // Written by the poster before it queues the work and read here after the run has handled it;
  // that hand-over orders the two accesses, so the plain variable is enough.
  Clock::time_point posted;
  std::thread poster([&] {
    // Post once the main thread is blocked in the loop.
    while (!CFRunLoopIsWaiting(CFRunLoopGetMain())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    posted = Clock::now();
    CFRunLoopPerformFunction(CFRunLoopGetMain(), [&] { ran = true; });
  });
  // std::clock counts the processor time of the whole process, the poster's sleep-and-check loop
  // included, so the limit below is generous. A wait that polled without pause could burn far
  // more.
  const std::clock_t cpuBefore = std::clock();
  const auto start = Clock::now();
  // Must be able to block: the poster holds back until the loop reports that it is waiting, and
  // only then queues the work that ends this run.
  const SInt32 result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, true);
  const double latency = secondsSince(posted);
  const double cpu = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  poster.join();
  EXPECT_EQ(result, kCFRunLoopRunHandledSource);
  EXPECT_TRUE(ran);
  EXPECT_LT(latency, 2.0);             // woken by the post, far before the 10 s limit
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_LT(cpu, 1.0);                 // the wait blocked instead of polling
}

TEST_F(RunLoopTest, TimesOutWhenNothingHappens) {
  const auto start = Clock::now();
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
  // Allows 5 ms less than the requested 50 ms for rounding in clocks and waits.
  EXPECT_GE(secondsSince(start), 0.045);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunTimedOut);
}

TEST_F(RunLoopTest, WithoutReturnAfterHandledRunsUntilTheTimeIsUp) {
  int count = 0;
  // One item is queued before the run and one about 20 ms into it. The run must handle both and
  // still last its full 0.3 s, as the last argument is false.
  CFRunLoopPerformFunction(CFRunLoopGetMain(), [&] { ++count; });
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CFRunLoopPerformFunction(CFRunLoopGetMain(), [&] { ++count; });
  });
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.3, false), kCFRunLoopRunTimedOut);
  poster.join();
  EXPECT_EQ(count, 2);
}

TEST_F(RunLoopTest, StopEndsTheRun) {
  // Waits until the loop is blocked, so this first case tests a stop that has to wake a sleeping
  // run.
  std::thread stopper([] {
    while (!CFRunLoopIsWaiting(CFRunLoopGetMain())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CFRunLoopStop(CFRunLoopGetMain());
  });
  const auto start = Clock::now();
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false), kCFRunLoopRunStopped);
  EXPECT_LT(secondsSince(start), 5.0);
  stopper.join();
  // Work that stops the loop; a stop while not running ends the next run at once.
  CFRunLoopPerformFunction(CFRunLoopGetMain(), [] { CFRunLoopStop(CFRunLoopGetMain()); });
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false), kCFRunLoopRunStopped);
  // A stop without a run in progress is remembered and used up by the next run: that one returns
  // stopped at once, and the one after it times out normally.
  CFRunLoopStop(CFRunLoopGetMain());
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false), kCFRunLoopRunStopped);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
}

TEST_F(RunLoopTest, WakeUpAloneDoesNotEndTheRun) {
  std::thread waker([] {
    while (!CFRunLoopIsWaiting(CFRunLoopGetMain())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CFRunLoopWakeUp(CFRunLoopGetMain());
  });
  // The wake-up interrupts the wait but handles no work, so even a run that returns after a
  // handled source goes back to waiting until 0.2 s are over.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.2, true), kCFRunLoopRunTimedOut);
  waker.join();
}

TEST_F(RunLoopTest, RunsNest) {
  std::vector<std::string> log;
  // The outer work queues the inner one and runs the loop again from inside itself. Queued
  // functions are not tied to a mode, so the nested run in its own mode executes inner before
  // outer goes on, and the log shows that order.
  CFRunLoopPerformFunction(CFRunLoopGetMain(), [&] {
    log.push_back("outer");
    CFRunLoopPerformFunction(CFRunLoopGetMain(), [&] { log.push_back("inner"); });
    EXPECT_EQ(CFRunLoopRunInMode(CFSTR("XKTNestedMode"), 1.0, true), kCFRunLoopRunHandledSource);
    // After the nested run the mode is back to that of the outer run. The Copy call hands over a
    // reference, hence the release.
    CFStringRef mode = CFRunLoopCopyCurrentMode(CFRunLoopGetMain());
    EXPECT_TRUE(CFEqual(mode, kCFRunLoopDefaultMode));
    CFRelease(mode);
    log.push_back("outer done");
  });
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner", "outer done"}));
  // Outside a run there is no current mode, and the call returns null.
  EXPECT_EQ(CFRunLoopCopyCurrentMode(CFRunLoopGetMain()), nullptr);
}

TEST_F(RunLoopTest, SecondaryThreadLoops) {
  SInt32 emptyResult = 0, workResult = 0;
  int ran = 0;
  std::thread worker([&] {
    // A secondary loop with nothing to wait for finishes instead of using its second. The main
    // loop differs: in the same situation it waits and times out.
    emptyResult = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false);  // nothing to do: finished
    CFRunLoopPerformFunction(CFRunLoopGetCurrent(), [&] { ++ran; });
    workResult = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true);
  });
  worker.join();
  EXPECT_EQ(emptyResult, kCFRunLoopRunFinished);
  EXPECT_EQ(workResult, kCFRunLoopRunHandledSource);
  EXPECT_EQ(ran, 1);
}

// Passed to the timer callbacks as their info pointer. The two counters show when a timer takes
// and drops its hold on info; invalidateAfter3 names a timer to end from within its own callback
// and is only compared.
struct TimerLog {
  std::vector<double> firedAt;
  int retains = 0, releases = 0;
  CFRunLoopTimerRef invalidateAfter3 = nullptr;
};

// Records the time first, so the size check counts the current firing and the third one
// invalidates the timer while its callback is still running.
void timerFired(CFRunLoopTimerRef timer, void* info) {
  auto* log = static_cast<TimerLog*>(info);
  log->firedAt.push_back(CFAbsoluteTimeGetCurrent());
  if (log->invalidateAfter3 == timer && log->firedAt.size() == 3) CFRunLoopTimerInvalidate(timer);
}
// The returned pointer is what the timer keeps as its info, so it must hand back the same object.
const void* retainLog(const void* info) {
  ++static_cast<TimerLog*>(const_cast<void*>(info))->retains;
  return info;
}
void releaseLog(const void* info) { ++static_cast<TimerLog*>(const_cast<void*>(info))->releases; }

TEST_F(RunLoopTest, OneShotTimer) {
  TimerLog log;
  CFRunLoopTimerContext ctx{0, &log, retainLog, releaseLog, nullptr};
  const CFAbsoluteTime fire = CFAbsoluteTimeGetCurrent() + 0.05;
  // An interval of 0 makes the timer fire once. Creation already calls the retain callback, before
  // the timer is added to any loop.
  CFRunLoopTimerRef t = CFRunLoopTimerCreate(kCFAllocatorDefault, fire, 0, 0, 0, timerFired, &ctx);
  EXPECT_EQ(log.retains, 1);
  CFRunLoopAddTimer(CFRunLoopGetMain(), t, kCFRunLoopDefaultMode);
  EXPECT_TRUE(CFRunLoopContainsTimer(CFRunLoopGetMain(), t, kCFRunLoopDefaultMode));
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 2.0, true), kCFRunLoopRunHandledSource);
  ASSERT_EQ(log.firedAt.size(), 1u);
  EXPECT_GE(log.firedAt[0], fire);
  EXPECT_LT(log.firedAt[0], fire + 1.0);
  EXPECT_FALSE(CFRunLoopTimerIsValid(t));  // a one-shot timer ends after firing
  EXPECT_FALSE(CFRunLoopContainsTimer(CFRunLoopGetMain(), t, kCFRunLoopDefaultMode));
  // Becoming invalid does not drop the info: its release comes only with the last reference to the
  // timer, so log must live until after CFRelease.
  EXPECT_EQ(log.releases, 0);
  CFRelease(t);
  EXPECT_EQ(log.releases, 1);
}

TEST_F(RunLoopTest, RepeatingTimerUntilInvalidated) {
  TimerLog log;
  CFRunLoopTimerContext ctx{0, &log, nullptr, nullptr, nullptr};
  const CFAbsoluteTime first = CFAbsoluteTimeGetCurrent() + 0.01;
  CFRunLoopTimerRef t = CFRunLoopTimerCreate(kCFAllocatorDefault, first, 0.02, 0, 0, timerFired, &ctx);
  // Set before the timer is added, so the callback cannot miss it.
  log.invalidateAfter3 = t;
  EXPECT_TRUE(CFRunLoopTimerDoesRepeat(t));
  CFRunLoopAddTimer(CFRunLoopGetMain(), t, kCFRunLoopCommonModes);
  CFRelease(t);  // the loop keeps it while valid
  // The 5 s limit turns a timer that does not fire into a failed assertion instead of a hang.
  const auto start = Clock::now();
  while (log.firedAt.size() < 3 && secondsSince(start) < 5.0) CFRunLoopRunInMode(CFSTR("XKTOtherMode"), 0.5, true);
  ASSERT_EQ(log.firedAt.size(), 3u);  // common modes fire in any mode
  // A repeating timer keeps its schedule: firing i comes no earlier than
  // first + i * interval, however late the one before it ran.
  for (size_t i = 0; i < log.firedAt.size(); ++i) EXPECT_GE(log.firedAt[i], first + 0.02 * double(i) - 1e-6);
  // 0.1 s is five intervals of 0.02 s, long enough for an invalidated timer that still fired to
  // show up in the count.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, true), kCFRunLoopRunTimedOut);
  EXPECT_EQ(log.firedAt.size(), 3u);
}

TEST_F(RunLoopTest, TimerOnlyInItsMode) {
  TimerLog log;
  CFRunLoopTimerContext ctx{0, &log, nullptr, nullptr, nullptr};
  // Due immediately, so nothing but the mode can keep it from firing in the first run.
  CFRunLoopTimerRef t = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0, 0, 0, timerFired, &ctx);
  CFRunLoopAddTimer(CFRunLoopGetMain(), t, CFSTR("XKTPrivateMode"));
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
  EXPECT_TRUE(log.firedAt.empty());
  EXPECT_EQ(CFRunLoopRunInMode(CFSTR("XKTPrivateMode"), 1.0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(log.firedAt.size(), 1u);
  CFRelease(t);
}

TEST_F(RunLoopTest, TimerAddedFromAnotherThreadWakesTheLoop) {
  TimerLog log;
  CFRunLoopTimerContext ctx{0, &log, nullptr, nullptr, nullptr};
  CFRunLoopTimerRef t = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 0.05, 0, 0, 0,
                                             timerFired, &ctx);
  // Adds the timer while the loop is already blocked with a limit of 10 s. The loop must wake and
  // work out a new wait, or the timer due after 50 ms would fire far too late.
  std::thread adder([t] {
    while (!CFRunLoopIsWaiting(CFRunLoopGetMain())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CFRunLoopAddTimer(CFRunLoopGetMain(), t, kCFRunLoopDefaultMode);
  });
  const auto start = Clock::now();
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, true), kCFRunLoopRunHandledSource);
  EXPECT_LT(secondsSince(start), 5.0);
  adder.join();
  EXPECT_EQ(log.firedAt.size(), 1u);
  CFRelease(t);
}

TEST_F(RunLoopTest, RescheduledAndInvalidatedTimers) {
  TimerLog log;
  CFRunLoopTimerContext ctx{0, &log, nullptr, nullptr, nullptr};
  // 100 s ahead, so it cannot fire by itself during the test; a firing must come from the new date
  // set below.
  CFRunLoopTimerRef t = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 100, 0, 0, 0,
                                             timerFired, &ctx);
  CFRunLoopAddTimer(CFRunLoopGetMain(), t, kCFRunLoopDefaultMode);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true), kCFRunLoopRunTimedOut);
  const CFAbsoluteTime soon = CFAbsoluteTimeGetCurrent() + 0.01;
  // Moves a timer that is already in the loop, which must pick up the new date without the timer
  // being added again.
  CFRunLoopTimerSetNextFireDate(t, soon);
  EXPECT_DOUBLE_EQ(CFRunLoopTimerGetNextFireDate(t), soon);
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 2.0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(log.firedAt.size(), 1u);
  CFRelease(t);

  // Repeating and due at once, but invalidated before any run. It shares log with the first timer,
  // so a count that stays at 1 means it did not fire.
  CFRunLoopTimerRef u = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0.01, 0, 0,
                                             timerFired, &ctx);
  CFRunLoopAddTimer(CFRunLoopGetMain(), u, kCFRunLoopDefaultMode);
  CFRunLoopTimerInvalidate(u);
  EXPECT_FALSE(CFRunLoopTimerIsValid(u));
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true), kCFRunLoopRunTimedOut);
  EXPECT_EQ(log.firedAt.size(), 1u);
  CFRelease(u);
}

}  // namespace

// A poll source (a window system's queue) is served on every pass of the
// main loop, in every mode, bounds the main loop's waits to its interval,
// does not end a run that returns after a handled source, and is served no
// more once removed.
TEST_F(RunLoopTest, PollSourcesServedByTheMainLoop) {
  // Shared between the poll callback and the test. The secondary thread below runs a loop of its
  // own, and calls is atomic so that a poll from there would still be counted properly.
  struct Counter {
    std::atomic<int> calls{0};
    std::thread::id thread;
  } counter;
  // Captures nothing, so it converts to a plain function pointer; the counter arrives through
  // info.
  auto poll = [](void* info) {
    auto* c = static_cast<Counter*>(info);
    c->thread = std::this_thread::get_id();
    c->calls++;
  };
  XKTRunLoopAddPollSource(poll, &counter, 0.005);
  // Function and info together identify a source. The second add changes nothing, which the count
  // of 1 after a single pass confirms; two entries would give 2.
  XKTRunLoopAddPollSource(poll, &counter, 0.005);  // the same source once

  // A zero limit makes exactly one pass, so the counts here can be exact.
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  EXPECT_EQ(counter.calls.load(), 1);
  EXPECT_EQ(counter.thread, std::this_thread::get_id());

  CFRunLoopRunInMode(CFSTR("another mode"), 0, false);
  EXPECT_EQ(counter.calls.load(), 2);

  // A 0.3 s wait with nothing else to do polls about every 5 ms and still
  // runs until the time is up.
  const auto start = Clock::now();
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.3, true), kCFRunLoopRunTimedOut);
  EXPECT_GE(secondsSince(start), 0.29);
  // 0.3 s at 5 ms allows about 60 polls. Asking for 10, the two earlier ones included, leaves room
  // for a slow machine while still ruling out a single long wait.
  EXPECT_GE(counter.calls.load(), 10);

  // Removal takes the same pair as the add. counter is a local, so the source has to be gone
  // before the test returns.
  XKTRunLoopRemovePollSource(poll, &counter);
  const int before = counter.calls.load();
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
  EXPECT_EQ(counter.calls.load(), before);

  // A secondary thread's loop serves no poll source.
  XKTRunLoopAddPollSource(poll, &counter, 0.005);
  std::thread([&] {
    // The empty work gives the secondary loop something to handle, so that it makes a real pass
    // instead of finishing with nothing to do.
    CFRunLoopPerformFunction(CFRunLoopGetCurrent(), [] {});
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  }).join();
  EXPECT_EQ(counter.calls.load(), before);
  XKTRunLoopRemovePollSource(poll, &counter);
}
