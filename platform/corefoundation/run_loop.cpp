// CFRunLoop: per-thread loops with a work queue and timers (see
// CoreFoundation/CFRunLoop.h for the contract).
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Declared ahead because TimerEntry refers to it, while the timer class in turn points back at
// XKTRunLoop.
class XKTRunLoopTimer;

// State of one thread's loop. Other threads reach in under the lock to queue work, change timers
// or raise a request flag, then notify wake; the owning thread acts on it in CFRunLoopRunInMode.
// Where the loop lock and a timer's lock are held together, the loop's is taken first. Queued
// work, timer callouts and polls run with neither held.
class XKTRunLoop : public __CFRunLoop {
  XKT_OBJC_CLASS(XKTRunLoop)
 public:
  // CFRunLoopAddTimer keeps a single entry per timer and extends its modes. The Ref keeps the
  // timer alive while it is listed.
  struct TimerEntry {
    Ref<XKTRunLoopTimer> timer;
    std::vector<Ref<NSString>> modes;
  };
  struct PollSource {
    XKTRunLoopPollCallBack poll;
    void* info;
    CFTimeInterval interval;
  };

  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<TimerEntry> timers;
  std::vector<PollSource> polls;  // main loop only
  std::vector<Ref<NSString>> modeStack;  // modes of the runs in progress
  // The run that sees this clears it and returns kCFRunLoopRunStopped, so with nested runs one
  // request ends one run.
  bool stopRequested = false;
  // Ends a wait when no work was queued, for example after a fire date changed. It stays set while
  // the loop is busy, so the next wait returns at once and the request is not lost.
  bool wakeRequested = false;
  bool waiting = false;
  bool isMain = false;

  NSString* description() const override {
    return NSString::stringWithStdString(isMain ? "<CFRunLoop main>" : "<CFRunLoop>");
  }

  void markImmortal() { makeImmortal_(); }

 protected:
  XKTRunLoop() = default;
  ~XKTRunLoop() override = default;
};

class XKTRunLoopTimer : public __CFRunLoopTimer {
  XKT_OBJC_CLASS(XKTRunLoopTimer)
 public:
  // Guards the fire date, validity and loop pointer, which can change from other threads while the
  // loop reads them.
  std::mutex lock;
  CFAbsoluteTime fireDate = 0;
  CFTimeInterval interval = 0;
  CFRunLoopTimerCallBack callout = nullptr;
  CFRunLoopTimerContext context{};
  bool valid = true;
  XKTRunLoop* loop = nullptr;  // the loop it was added to (loops outlive their timers' use)

  NSString* description() const override {
    return NSString::stringWithStdString(interval > 0 ? "<CFRunLoopTimer repeating>" : "<CFRunLoopTimer>");
  }

 protected:
  XKTRunLoopTimer() = default;
  // Balances the retain made in CFRunLoopTimerCreate, so info lives until the last reference to
  // the timer goes.
  ~XKTRunLoopTimer() override {
    if (context.release != nullptr) context.release(context.info);
  }
};

}  // namespace

XKT_OBJC_CLASS_IMPL(XKTRunLoop, NSObject, {"description", objc::imp<&XKTRunLoop::description>()})
XKT_OBJC_CLASS_IMPL(XKTRunLoopTimer, NSObject, {"description", objc::imp<&XKTRunLoopTimer::description>()})

namespace {

XKTRunLoop* asLoop(CFRunLoopRef rl) { return static_cast<XKTRunLoop*>(rl); }
XKTRunLoopTimer* asTimer(CFRunLoopTimerRef t) { return static_cast<XKTRunLoopTimer*>(t); }
NSString* asString(CFStringRef s) { return static_cast<NSString*>(const_cast<__CFString*>(s)); }

// On Linux the initial thread's id equals the process id.
bool isInitialThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Built on first use by whichever thread asks first; C++ makes the static's initialisation
// thread-safe. The loop is immortal because no thread owns a reference to it.
XKTRunLoop* mainLoop() {
  static XKTRunLoop* loop = [] {
    XKTRunLoop* l = XKTRunLoop::alloc();
    l->isMain = true;
    l->markImmortal();
    return l;
  }();
  return loop;
}

// Owns a thread's reference to its loop and drops it at thread exit. The main loop is shared, so
// it is skipped.
struct ThreadLoop {
  XKTRunLoop* loop = nullptr;
  ~ThreadLoop() {
    if (loop != nullptr && !loop->isMain) loop->release();
  }
};
thread_local ThreadLoop tCurrent;

XKTRunLoop* currentLoop() {
  if (tCurrent.loop == nullptr) tCurrent.loop = isInitialThread() ? mainLoop() : XKTRunLoop::alloc();
  return tCurrent.loop;
}

// The common modes work one way: an entry added for them matches whatever mode runs, but a run in
// kCFRunLoopCommonModes does not pick up an entry listed just for the default mode.
bool modeMatches(const std::vector<Ref<NSString>>& modes, NSString* runMode) {
  for (const auto& m : modes) {
    if (m->isEqualToString(asString(kCFRunLoopCommonModes)) || m->isEqualToString(runMode)) return true;
  }
  return false;
}

// The caller holds the loop lock; the timer lock is taken inside it, in the usual order.
void pruneInvalidLocked(XKTRunLoop* l) {
  l->timers.erase(std::remove_if(l->timers.begin(), l->timers.end(),
                                 [](const XKTRunLoop::TimerEntry& e) {
                                   std::lock_guard<std::mutex> g(e.timer->lock);
                                   return !e.timer->valid;
                                 }),
                  l->timers.end());
}

// Fires the due timers of the mode; answers whether any fired.
bool fireTimers(XKTRunLoop* l, NSString* mode) {
  // Due timers are gathered under the locks and called after their release, so a callout can add,
  // remove or invalidate timers without deadlock. The Refs keep a timer alive even if a callout
  // takes it off the loop.
  std::vector<Ref<XKTRunLoopTimer>> due;
  const CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
  {
    std::lock_guard<std::mutex> g(l->lock);
    for (const auto& e : l->timers) {
      if (!modeMatches(e.modes, mode)) continue;
      std::lock_guard<std::mutex> tg(e.timer->lock);
      if (e.timer->valid && e.timer->fireDate <= now) due.push_back(e.timer);
    }
  }
  bool fired = false;
  for (const auto& t : due) {
    CFRunLoopTimerCallBack callout;
    void* info;
    CFAbsoluteTime scheduled;
    {
      std::lock_guard<std::mutex> tg(t->lock);
      // An earlier callout in this batch may have invalidated this timer.
      if (!t->valid) continue;
      callout = t->callout;
      info = t->context.info;
      scheduled = t->fireDate;
    }
    if (callout != nullptr) callout(t.get(), info);
    fired = true;
    std::lock_guard<std::mutex> tg(t->lock);
    // A date set during the callout wins over the computed one. This also lets a one-shot timer
    // re-arm itself, since it skips the branch that marks it invalid.
    if (!t->valid || t->fireDate != scheduled) continue;  // invalidated or rescheduled
    if (t->interval > 0) {
      const CFAbsoluteTime after = CFAbsoluteTimeGetCurrent();
      double next = scheduled + t->interval;
      // Skips missed periods but keeps the phase. Scheduled 10, interval 2, now 15: next is 12,
      // ceil(1.5) adds two periods, giving 16. At exactly 16 the small term lifts ceil(2) to 3,
      // giving 18, so the date lies strictly ahead.
      if (next <= after) next += std::ceil((after - next) / t->interval + 1e-9) * t->interval;
      // Covers rounding that still leaves the date at or before now.
      if (next <= after) next += t->interval;
      t->fireDate = next;
    } else {
      t->valid = false;
    }
  }
  if (fired) {
    std::lock_guard<std::mutex> g(l->lock);
    // Drops spent one-shot timers. The due list still holds them, so they are not destroyed under
    // the loop lock.
    pruneInvalidLocked(l);
  }
  return fired;
}

// Earliest fire date of the mode's valid timers, or +infinity.
CFAbsoluteTime nextFireLocked(XKTRunLoop* l, NSString* mode, bool* any) {
  // The caller holds the loop lock. The any flag tells a loop without valid timers in this mode
  // from one whose timers lie far off.
  CFAbsoluteTime next = HUGE_VAL;
  *any = false;
  for (const auto& e : l->timers) {
    if (!modeMatches(e.modes, mode)) continue;
    std::lock_guard<std::mutex> tg(e.timer->lock);
    if (!e.timer->valid) continue;
    *any = true;
    next = std::min(next, e.timer->fireDate);
  }
  return next;
}

// Serves the main loop's poll sources; answers the shortest interval (or
// +infinity when there are none).
double servePolls(XKTRunLoop* l) {
  if (!l->isMain) return HUGE_VAL;
  std::vector<XKTRunLoop::PollSource> polls;
  {
    std::lock_guard<std::mutex> g(l->lock);
    // Polled from a copy with the lock released, so a callback can add or remove sources itself.
    polls = l->polls;
  }
  double interval = HUGE_VAL;
  for (const auto& p : polls) {
    p.poll(p.info);
    interval = std::min(interval, p.interval);
  }
  return interval;
}

// Keeps modeStack in step with nested runs: the destructor pops the mode on whichever return path
// the run takes.
struct ModeScope {
  XKTRunLoop* l;
  ModeScope(XKTRunLoop* loop, NSString* mode) : l(loop) {
    std::lock_guard<std::mutex> g(l->lock);
    l->modeStack.push_back(Ref<NSString>::adopt(mode->copy()));
  }
  ~ModeScope() {
    std::lock_guard<std::mutex> g(l->lock);
    l->modeStack.pop_back();
  }
};

}  // namespace

extern "C" {

const CFStringRef kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFRunLoopRef CFRunLoopGetMain(void) { return mainLoop(); }
CFRunLoopRef CFRunLoopGetCurrent(void) { return currentLoop(); }

void CFRunLoopPerformFunction(CFRunLoopRef rl, void (*fn)(void*), void* context) {
  if (fn == nullptr) return;
  // The explicit std::function selects the C++ overload, which does the null check on the loop and
  // the queueing.
  CFRunLoopPerformFunction(rl, std::function<void()>([fn, context] { fn(context); }));
}

void CFRunLoopWakeUp(CFRunLoopRef rl) {
  if (rl == nullptr) return;
  XKTRunLoop* l = asLoop(rl);
  std::lock_guard<std::mutex> g(l->lock);
  // The wait tests this flag, so a notify without it would send the loop back to sleep.
  l->wakeRequested = true;
  l->wake.notify_all();
}

void CFRunLoopStop(CFRunLoopRef rl) {
  if (rl == nullptr) return;
  XKTRunLoop* l = asLoop(rl);
  std::lock_guard<std::mutex> g(l->lock);
  // Noticed between work items and at the start and end of a pass; an item already running is not
  // interrupted.
  l->stopRequested = true;
  l->wake.notify_all();
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl) {
  if (rl == nullptr) return false;
  XKTRunLoop* l = asLoop(rl);
  std::lock_guard<std::mutex> g(l->lock);
  return l->waiting;
}

// Each pass runs queued work, fires due timers, serves polls, then either returns or sleeps until
// the nearest of deadline, next timer and poll interval. It runs the calling thread's own loop.
CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef modeRef, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled) {
  XKTRunLoop* l = currentLoop();
  NSString* mode = modeRef ? asString(modeRef) : asString(kCFRunLoopDefaultMode);
  using Clock = std::chrono::steady_clock;
  // Zero still allows one pass: ready work and due timers run, then the call times out without
  // sleeping.
  if (!(seconds > 0)) seconds = 0;  // also NaN
  // Keeps the conversion to clock ticks in range: 1e9 seconds is 1e18 nanoseconds, below the
  // 64-bit limit of about 9.2e18.
  if (seconds > 1e9) seconds = 1e9;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  ModeScope scope(l, mode);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(l->lock);
      if (l->stopRequested) {
        l->stopRequested = false;
        return kCFRunLoopRunStopped;
      }
      // A secondary loop with no work and no valid timer in this mode has nothing to wait for. The
      // main loop is exempt and keeps waiting.
      if (!l->isMain && l->queue.empty()) {
        pruneInvalidLocked(l);
        bool any = false;
        nextFireLocked(l, mode, &any);
        if (!any) return kCFRunLoopRunFinished;
      }
    }
    bool handled = false;
    // The work queued now runs; work queued while it runs waits for the next pass.
    size_t pending;
    {
      std::lock_guard<std::mutex> g(l->lock);
      // Counting first stops work that requeues itself from starving the timers.
      pending = l->queue.size();
    }
    while (pending-- > 0) {
      std::function<void()> work;
      {
        std::lock_guard<std::mutex> g(l->lock);
        // A nested run started by an item may have drained the queue below the count. After a stop
        // request, the remaining items stay queued.
        if (l->queue.empty() || l->stopRequested) break;
        work = std::move(l->queue.front());
        l->queue.pop_front();
      }
      work();
      handled = true;
    }
    if (fireTimers(l, mode)) handled = true;
    const double pollInterval = servePolls(l);

    std::unique_lock<std::mutex> g(l->lock);
    if (l->stopRequested) {
      l->stopRequested = false;
      return kCFRunLoopRunStopped;
    }
    // Tested before the deadline, so a pass that did something reports it even when time is up.
    // Polls do not count as handled.
    if (handled && returnAfterSourceHandled) return kCFRunLoopRunHandledSource;
    const auto now = Clock::now();
    if (now >= deadline) return kCFRunLoopRunTimedOut;
    // Work that arrived during the pass gets another pass instead of a sleep.
    if (!l->queue.empty()) continue;
    bool any = false;
    const CFAbsoluteTime next = nextFireLocked(l, mode, &any);
    auto until = deadline;
    if (any) {
      const double in = next - CFAbsoluteTimeGetCurrent();
      if (in <= 0) continue;
      // Turns the wall-clock fire date into a steady-clock time, capped like the timeout so a far
      // date cannot overflow.
      const auto timerAt =
          now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(in, 1e9)));
      until = std::min(until, timerAt);
    }
    if (pollInterval < HUGE_VAL) {
      until = std::min(until, now + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(pollInterval)));
    }
    // Visible to CFRunLoopIsWaiting because the wait releases the lock while it sleeps.
    l->waiting = true;
    // The predicate filters spurious wakes; reaching the time limit ends the wait as well, and the
    // next pass finds out what is due.
    l->wake.wait_until(g, until, [l] { return !l->queue.empty() || l->stopRequested || l->wakeRequested; });
    l->waiting = false;
    l->wakeRequested = false;
  }
}

void CFRunLoopRun(void) {
  for (;;) {
    // The timeout is clamped to 1e9 seconds, and a timed-out run simply starts again. A stop, or a
    // secondary loop with nothing left, ends it.
    const CFRunLoopRunResult r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false);
    if (r == kCFRunLoopRunStopped || r == kCFRunLoopRunFinished) return;
  }
}

CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl) {
  if (rl == nullptr) return nullptr;
  XKTRunLoop* l = asLoop(rl);
  std::lock_guard<std::mutex> g(l->lock);
  if (l->modeStack.empty()) return nullptr;
  // The innermost run's mode, as a copy the caller owns; null when the loop is not running.
  return l->modeStack.back()->copy();
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags, CFIndex, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context) {
  XKTRunLoopTimer* t = XKTRunLoopTimer::alloc();
  t->fireDate = fireDate;
  // Negative and NaN intervals become 0, which means one-shot.
  t->interval = interval > 0 ? interval : 0;
  t->callout = callout;
  if (context != nullptr) {
    t->context = *context;
    // Stores what retain returns, which may differ from the pointer passed in; the timer's
    // destructor releases that one.
    if (context->retain != nullptr) t->context.info = const_cast<void*>(context->retain(context->info));
  }
  return t;
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
  if (rl == nullptr || timer == nullptr || mode == nullptr) return;
  XKTRunLoop* l = asLoop(rl);
  XKTRunLoopTimer* t = asTimer(timer);
  {
    std::lock_guard<std::mutex> tg(t->lock);
    if (!t->valid) return;
    // Removal does not clear the binding, so a timer stays tied to its first loop.
    if (t->loop != nullptr && t->loop != l) return;  // a timer belongs to one loop
    t->loop = l;
  }
  std::lock_guard<std::mutex> g(l->lock);
  NSString* m = asString(mode);
  for (auto& e : l->timers) {
    if (e.timer.get() != t) continue;
    for (const auto& have : e.modes)
      if (have->isEqualToString(m)) return;
    e.modes.push_back(Ref<NSString>::adopt(m->copy()));
    l->wake.notify_all();
    return;
  }
  XKTRunLoop::TimerEntry e;
  e.timer = Ref<XKTRunLoopTimer>::retain(t);
  e.modes.push_back(Ref<NSString>::adopt(m->copy()));
  l->timers.push_back(std::move(e));
  l->wakeRequested = true;  // the loop recomputes how long to wait
  l->wake.notify_all();
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
  if (rl == nullptr || timer == nullptr || mode == nullptr) return;
  XKTRunLoop* l = asLoop(rl);
  // Declared before the guard, so it is destroyed after the unlock; a last release runs the
  // context's release callback, which may call back into the loop.
  Ref<XKTRunLoopTimer> drop;  // released after the lock
  std::lock_guard<std::mutex> g(l->lock);
  for (auto it = l->timers.begin(); it != l->timers.end(); ++it) {
    if (it->timer.get() != timer) continue;
    NSString* m = asString(mode);
    // The timer leaves the loop once its last mode is gone, but stays valid and can be added
    // again.
    it->modes.erase(std::remove_if(it->modes.begin(), it->modes.end(),
                                   [m](const Ref<NSString>& have) { return have->isEqualToString(m); }),
                    it->modes.end());
    if (it->modes.empty()) {
      drop = std::move(it->timer);
      l->timers.erase(it);
    }
    return;
  }
}

Boolean CFRunLoopContainsTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode) {
  if (rl == nullptr || timer == nullptr || mode == nullptr) return false;
  XKTRunLoop* l = asLoop(rl);
  std::lock_guard<std::mutex> g(l->lock);
  for (const auto& e : l->timers) {
    if (e.timer.get() != timer) continue;
    std::lock_guard<std::mutex> tg(e.timer->lock);
    if (!e.timer->valid) return false;
    // Compares mode names exactly: a timer added for the common modes is not reported for the
    // default mode.
    for (const auto& have : e.modes)
      if (have->isEqualToString(asString(mode))) return true;
  }
  return false;
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  if (timer == nullptr) return;
  XKTRunLoopTimer* t = asTimer(timer);
  XKTRunLoop* l;
  {
    // The timer lock is released before the loop lock is taken, which keeps the loop-then-timer
    // order. A second call finds valid cleared and returns.
    std::lock_guard<std::mutex> tg(t->lock);
    if (!t->valid) return;
    t->valid = false;
    l = t->loop;
  }
  if (l == nullptr) return;
  // Take it off its loop now (the loop's reference goes outside the lock).
  Ref<XKTRunLoopTimer> drop;
  std::lock_guard<std::mutex> g(l->lock);
  for (auto it = l->timers.begin(); it != l->timers.end(); ++it) {
    if (it->timer.get() == t) {
      drop = std::move(it->timer);
      l->timers.erase(it);
      break;
    }
  }
  l->wake.notify_all();
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
  if (timer == nullptr) return false;
  std::lock_guard<std::mutex> tg(asTimer(timer)->lock);
  return asTimer(timer)->valid;
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer) {
  if (timer == nullptr) return 0;
  std::lock_guard<std::mutex> tg(asTimer(timer)->lock);
  return asTimer(timer)->fireDate;
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate) {
  if (timer == nullptr) return;
  XKTRunLoopTimer* t = asTimer(timer);
  XKTRunLoop* l;
  {
    std::lock_guard<std::mutex> tg(t->lock);
    // Called from the timer's own callout, this overrides the next date fireTimers would compute.
    t->fireDate = fireDate;
    l = t->loop;
  }
  if (l != nullptr) {
    std::lock_guard<std::mutex> g(l->lock);
    l->wakeRequested = true;
    l->wake.notify_all();
  }
}

CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer) {
  if (timer == nullptr) return 0;
  std::lock_guard<std::mutex> tg(asTimer(timer)->lock);
  return asTimer(timer)->interval;
}

Boolean CFRunLoopTimerDoesRepeat(CFRunLoopTimerRef timer) { return CFRunLoopTimerGetInterval(timer) > 0; }

void CFRunLoopTimerGetContext(CFRunLoopTimerRef timer, CFRunLoopTimerContext* context) {
  if (timer == nullptr || context == nullptr) return;
  // Info is handed out without an extra retain, so it is good for as long as the timer holds it.
  std::lock_guard<std::mutex> tg(asTimer(timer)->lock);
  *context = asTimer(timer)->context;
}

void XKTRunLoopAddPollSource(XKTRunLoopPollCallBack poll, void* info, CFTimeInterval interval) {
  if (poll == nullptr) return;
  XKTRunLoop* l = mainLoop();
  std::lock_guard<std::mutex> g(l->lock);
  for (const auto& p : l->polls) {
    // Callback and info together identify a source; adding the pair again leaves the first
    // interval in place.
    if (p.poll == poll && p.info == info) return;
  }
  // A non-positive or NaN interval becomes 10 ms, so a source cannot make the main loop spin.
  l->polls.push_back({poll, info, interval > 0 ? interval : 0.010});
  l->wakeRequested = true;  // the loop recomputes how long to wait
  l->wake.notify_all();
}

void XKTRunLoopRemovePollSource(XKTRunLoopPollCallBack poll, void* info) {
  XKTRunLoop* l = mainLoop();
  std::lock_guard<std::mutex> g(l->lock);
  std::erase_if(l->polls, [&](const XKTRunLoop::PollSource& p) { return p.poll == poll && p.info == info; });
}

}  // extern "C"

void CFRunLoopPerformFunction(CFRunLoopRef rl, std::function<void()> work) {
  if (rl == nullptr || !work) return;
  XKTRunLoop* l = asLoop(rl);
  std::lock_guard<std::mutex> g(l->lock);
  // Work carries no mode, so whichever run comes next on this loop takes it. The wait tests the
  // queue itself, so no wake flag is needed.
  l->queue.push_back(std::move(work));
  l->wake.notify_all();
}
