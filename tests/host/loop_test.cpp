// The host's loop and settings as plug-ins reach them: REALYieldToRB and the
// event loop drain the platform's run loop and fire timers; message boxes;
// REALinRuntime; a child process observing an exit.
#include "host_test_support.h"

#include <Carbon/Carbon.h>
#include <CoreFoundation/CFRunLoop.h>

namespace xkt::host::testing {
namespace {

class LoopTest : public HostTest {};

// One yield has to cover both routes, so the block and the timer with no delay are queued before
// the plug-in is called.
TEST_F(LoopTest, YieldRunsTheMainRunLoopsQueuedWorkAndDueTimers) {
  int ran = 0;
  CFRunLoopPerformFunction(CFRunLoopGetMain(), [&] { ++ran; });
  int fired = 0;
  rt.addTimer(std::chrono::milliseconds(0), [&] { ++fired; });
  Object b = newBase();
  b.call("YieldTimes", {Value::integer(1)});  // REALYieldToRB from the plug-in
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(fired, 1);
  b.call("YieldTimes", {Value::integer(3)});
  EXPECT_EQ(fired, 1);  // a one-shot timer fires once
}

TEST_F(LoopTest, EventLoopRunsUntilTheConditionOrTheTimeout) {
  int ticks = 0;
  // The last argument makes this timer repeat: the third tick comes after about 15 ms, far inside
  // the five-second cap.
  const uint64_t id = rt.addTimer(std::chrono::milliseconds(5), [&] { ++ticks; }, true);
  EXPECT_TRUE(rt.runEventLoop([&] { return ticks >= 3; }, std::chrono::seconds(5)));
  EXPECT_GE(ticks, 3);
  // The timer repeats and writes to a local of this test, so it has to go before the second loop;
  // otherwise ticks would move past seen.
  rt.removeTimer(id);
  const int seen = ticks;
  const auto start = std::chrono::steady_clock::now();
  // The condition stays false, so the loop can end by its timeout alone, and the false result
  // tells that apart from a met condition.
  EXPECT_FALSE(rt.runEventLoop([] { return false; }, std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(ticks, seen);
  // Work queued from another thread reaches the loop's thread.
  bool delivered = false;
  // The thread just queues the block. The flag is written and read on the loop's own thread, so it
  // needs no lock.
  std::thread t([&] { CFRunLoopPerformFunction(CFRunLoopGetMain(), [&] { delivered = true; }); });
  EXPECT_TRUE(rt.runEventLoop([&] { return delivered; }, std::chrono::seconds(5)));
  t.join();
}

TEST_F(LoopTest, ExceptionsRaisedDuringTheLoopReachItsCaller) {
  Object b = newBase();
  rt.addTimer(std::chrono::milliseconds(0), [&] { b.call("Fail", {Value::string("in a timer")}); });
  EXPECT_THROW(rt.runEventLoop(std::chrono::milliseconds(20)), ScriptException);
}

TEST_F(LoopTest, MessageBoxesGoToStandardErrorOrAreCaptured) {
  Object b = newBase();
  rt.captureMessageBoxes(true);
  b.call("ShowMessage", {Value::string("hello there")});
  EXPECT_EQ(rt.capturedMessageBoxes(), std::vector<std::string>{"hello there"});
  rt.clearCapturedMessageBoxes();
  // Capturing is switched off before the child starts, so the child's box goes to its standard
  // error, with a newline added.
  rt.captureMessageBoxes(false);
  const auto r = Runtime::runInChildProcess([&] { b.call("ShowMessage", {Value::string("to stderr")}); });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.standardError, "to stderr\n");
}

TEST_F(LoopTest, InRuntimeFlag) {
  Object b = newBase();
  EXPECT_EQ(b.call("InRuntime"), Value::boolean(true));
  rt.setInRuntime(false);
  EXPECT_EQ(b.call("InRuntime"), Value::boolean(false));
  // The runtime is shared by the tests of the process, so the flag is put back for those that
  // follow.
  rt.setInRuntime(true);
}

TEST(ChildProcess, ObservesHowTheChildEnded) {
  struct Case {
    // A child that exits has signal 0; one killed by a signal reports exit code -1 and the
    // signal's number.
    std::function<void()> body;
    int exitCode;
    int signal;
    const char* out;
  };
  const Case cases[] = {
      {[] { std::printf("quitting"); ExitToShell(); }, 0, 0, "quitting"},
      {[] { std::exit(3); }, 3, 0, ""},
      {[] { throw std::runtime_error("thrown"); }, 1, 0, ""},
      {[] { std::abort(); }, -1, SIGABRT, ""},
  };
  for (const Case& c : cases) {
    const auto r = Runtime::runInChildProcess(c.body);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.standardOutput, c.out);
  }
}

}  // namespace
}  // namespace xkt::host::testing
