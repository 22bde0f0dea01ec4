// CFRunLoop: a per-thread loop that runs queued work and timers.
//
// Every thread has one run loop (made on first use by CFRunLoopGetCurrent).
// The main run loop is the run loop of the process's initial thread (the
// thread whose id is the process id); CFRunLoopGetMain answers it from any
// thread, and CFRunLoopGetCurrent answers it on that thread. Other threads
// may queue work for any run loop (CFRunLoopPerformFunction), add timers to
// it, wake it or stop it; only its own thread runs it (CFRunLoopRunInMode
// and CFRunLoopRun run the calling thread's loop).
//
// Running: CFRunLoopRunInMode runs the work queued (in order) and the timers
// that are due, then waits (without spinning: a condition variable woken by
// new work, CFRunLoopWakeUp, CFRunLoopStop or the next timer) until the
// time is up. It answers
//   kCFRunLoopRunHandledSource  returnAfterSourceHandled was true and work
//                               was run or a timer fired,
//   kCFRunLoopRunStopped        CFRunLoopStop was called (also when it was
//                               called while the loop was not running: the
//                               next run answers at once),
//   kCFRunLoopRunTimedOut       the time is up (seconds <= 0: after one pass),
//   kCFRunLoopRunFinished       a secondary thread's loop has no timers and
//                               no work (the main loop always waits, as it
//                               always has its wake-up source).
// Runs may nest (work run by the loop may run it again).
//
// Poll sources (XKTRunLoopAddPollSource): an outside queue of events of the
// main thread, such as a window system's, is served by the main run loop:
// each pass of the main loop, in every mode, calls every poll source (after
// the queued work and the timers), which handles what is pending without
// blocking. While a poll source is installed the main loop waits at most its
// interval at a time, so that the source is served within that time. A poll
// source does not count as a handled source for returnAfterSourceHandled.
//
// Modes: work queued with CFRunLoopPerformFunction runs in every mode; a
// timer runs when the loop runs in the mode it was added for, and in every
// mode when it was added for kCFRunLoopCommonModes.
//
// C linkage throughout, so that a host that knows only these names can
// drive the loop. CFRunLoopPerformFunction's C++ overload takes any
// std::function.
//
// Name mapping: the C functions keep the platform's names and C linkage.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDate.h>

#include <functional>

class XKT_EXPORT __CFRunLoop : public NSObject {
 protected:
  __CFRunLoop() = default;
  ~__CFRunLoop() override = default;
};
typedef __CFRunLoop* CFRunLoopRef;

class XKT_EXPORT __CFRunLoopTimer : public NSObject {
 protected:
  __CFRunLoopTimer() = default;
  ~__CFRunLoopTimer() override = default;
};
typedef __CFRunLoopTimer* CFRunLoopTimerRef;

typedef SInt32 CFRunLoopRunResult;
enum : SInt32 {
  kCFRunLoopRunFinished = 1,
  kCFRunLoopRunStopped = 2,
  kCFRunLoopRunTimedOut = 3,
  kCFRunLoopRunHandledSource = 4
};

typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);
typedef struct {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;

extern "C" {

XKT_EXPORT extern const CFStringRef kCFRunLoopDefaultMode;
XKT_EXPORT extern const CFStringRef kCFRunLoopCommonModes;

// Borrowed; run loops live as long as their thread (the main one for the
// process).
XKT_EXPORT CFRunLoopRef CFRunLoopGetMain(void);
XKT_EXPORT CFRunLoopRef CFRunLoopGetCurrent(void);

// Queues fn(context) to run on the run loop's thread the next time it runs
// (in any mode), and wakes it. Thread-safe.
XKT_EXPORT void CFRunLoopPerformFunction(CFRunLoopRef rl, void (*fn)(void* context), void* context);
XKT_EXPORT void CFRunLoopWakeUp(CFRunLoopRef rl);
XKT_EXPORT void CFRunLoopStop(CFRunLoopRef rl);
// true while the loop's thread is blocked waiting for something to do.
XKT_EXPORT Boolean CFRunLoopIsWaiting(CFRunLoopRef rl);

// Runs the calling thread's loop (see above).
XKT_EXPORT CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                                                 Boolean returnAfterSourceHandled);
// Runs the calling thread's loop in the default mode until it is stopped or
// finished.
XKT_EXPORT void CFRunLoopRun(void);
// The mode the calling thread's loop is running in (NULL when not running),
// owned by the caller.
XKT_EXPORT CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl);

// Timers. fireDate is absolute time (CFAbsoluteTimeGetCurrent); interval > 0
// repeats (missed firings are skipped, not bunched). flags and order are
// accepted and ignored. The context is copied and its retain called on info
// (release is called when the timer goes). Owned by the caller.
XKT_EXPORT CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                                  CFTimeInterval interval, CFOptionFlags flags,
                                                  CFIndex order, CFRunLoopTimerCallBack callout,
                                                  CFRunLoopTimerContext* context);
// The loop retains the timer until it is invalidated (a one-shot timer is
// invalidated after it fires) or removed.
XKT_EXPORT void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode);
XKT_EXPORT void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode);
XKT_EXPORT Boolean CFRunLoopContainsTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode);
// Stops the timer for good and takes it off every loop.
XKT_EXPORT void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
XKT_EXPORT Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
XKT_EXPORT CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer);
XKT_EXPORT void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate);
XKT_EXPORT CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer);
XKT_EXPORT Boolean CFRunLoopTimerDoesRepeat(CFRunLoopTimerRef timer);
XKT_EXPORT void CFRunLoopTimerGetContext(CFRunLoopTimerRef timer, CFRunLoopTimerContext* context);

// Poll sources of the main run loop (see above): poll(info) is called on the
// main thread. Adding the same (poll, info) twice keeps one; interval <= 0
// means 10 ms. Thread-safe.
typedef void (*XKTRunLoopPollCallBack)(void* info);
XKT_EXPORT void XKTRunLoopAddPollSource(XKTRunLoopPollCallBack poll, void* info, CFTimeInterval interval);
XKT_EXPORT void XKTRunLoopRemovePollSource(XKTRunLoopPollCallBack poll, void* info);

}  // extern "C"

// C++: queues any callable (see the C form).
XKT_EXPORT void CFRunLoopPerformFunction(CFRunLoopRef rl, std::function<void()> work);
