// The Carbon Event Manager: events, handler chains, dispatch, windows.
#include <Carbon/Carbon.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Covers event creation, handler installation, dispatch order and window targets. A test installs
// probes on the fixture window's target, sends an event, then compares the returned status and the
// names in the shared log with what it expects. A Probe is handed to the event manager as user
// data, so its address must stay put while its handler is installed. TearDown removes whatever
// probe still carries a reference, so a test that has already removed one sets that reference to
// null.
constexpr UInt32 kClass = XKTFourCharCode("test");
// Differs from kClass, so an event can match a handler's kind and still miss on its class.
constexpr UInt32 kOther = XKTFourCharCode("othr");

// A handler whose behaviour a test writes as a std::function; it appends its
// name to the shared log when called.
struct Probe {
  std::string name;
  // Points at the fixture's log_. ProbeProc dereferences it unchecked, so it must be set before
  // the handler can be called.
  std::vector<std::string>* log = nullptr;
  // May be empty: ProbeProc then answers noErr, which consumes the event and ends the chain.
  std::function<OSStatus(EventHandlerCallRef, EventRef)> body;
  // Null tells TearDown that there is nothing to remove.
  EventHandlerRef ref = nullptr;
};

// The name is logged before the body runs, so when a body passes the event on, the log still reads
// from the newest handler to the oldest.
OSStatus ProbeProc(EventHandlerCallRef call, EventRef event, void* userData) {
  auto* p = static_cast<Probe*>(userData);
  p->log->push_back(p->name);
  return p->body ? p->body(call, event) : noErr;
}

// An event owned by the test.
struct Event {
  EventRef ref = nullptr;
  // A gtest ASSERT cannot be used in a constructor, because it returns from the function; a failed
  // creation is recorded and the test goes on.
  Event(UInt32 cls, UInt32 kind) { EXPECT_EQ(CreateEvent(nullptr, cls, kind, 0, 0, &ref), noErr); }
  ~Event() { ReleaseEvent(ref); }
  // A copy would release the same reference a second time.
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

class CarbonEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NSAutoreleasePool::alloc()->init();
    window_ = XKTCreateWindow();
    target_ = GetWindowEventTarget(window_);
  }
  void TearDown() override {
    // Handlers go before the window: releasing the window drops its handlers and would leave these
    // references stale.
    for (Probe& p : probes_) {
      if (p.ref != nullptr) RemoveEventHandler(p.ref);
    }
    CFRelease(window_);
    pool_->release();
  }
  // Installs a probe for the given types (default: kClass kind 1).
  Probe& install(const std::string& name, std::function<OSStatus(EventHandlerCallRef, EventRef)> body,
                 std::vector<EventTypeSpec> types = {{kClass, 1}}, EventTargetRef target = nullptr) {
    probes_.push_back(Probe{name, &log_, std::move(body), nullptr});
    Probe& p = probes_.back();
    // The reference is written straight into the stored probe, where TearDown will look for it.
    EXPECT_EQ(InstallEventHandler(target ? target : target_, NewEventHandlerUPP(ProbeProc),
                                  types.size(), types.data(), &p, &p.ref),
              noErr);
    EXPECT_NE(p.ref, nullptr);
    return p;
  }
  // The event lasts until the dispatch has returned; e releases it on leaving the scope.
  OSStatus send(UInt32 cls, UInt32 kind) {
    Event e(cls, kind);
    return SendEventToEventTarget(e.ref, target_);
  }

  NSAutoreleasePool* pool_ = nullptr;
  WindowRef window_ = nullptr;
  EventTargetRef target_ = nullptr;
  // A deque, because push_back leaves references to its existing elements valid. A vector could
  // move the probes as it grows, and installed handlers would be left with dangling user data.
  std::deque<Probe> probes_;
  std::vector<std::string> log_;
};

// Creation gives the caller one reference, so the count reads 1, then 2 after the retain, then 1
// after the first release; the second release gives up the last one.
TEST_F(CarbonEventsTest, EventsCarryTheirFieldsAndCountReferences) {
  EventRef e = nullptr;
  ASSERT_EQ(CreateEvent(nullptr, kClass, 7, 12.5, kEventAttributeUserEvent, &e), noErr);
  EXPECT_EQ(GetEventClass(e), kClass);
  EXPECT_EQ(GetEventKind(e), 7U);
  EXPECT_EQ(GetEventTime(e), 12.5);
  EXPECT_EQ(GetEventAttributes(e), static_cast<EventAttributes>(kEventAttributeUserEvent));
  EXPECT_EQ(GetEventRetainCount(e), 1U);
  EXPECT_EQ(RetainEvent(e), e);
  EXPECT_EQ(GetEventRetainCount(e), 2U);
  ReleaseEvent(e);
  EXPECT_EQ(GetEventRetainCount(e), 1U);
  ReleaseEvent(e);

  // With nowhere to store the result, creation has to fail, or nobody could release the event.
  EXPECT_EQ(CreateEvent(nullptr, kClass, 1, 0, 0, nullptr), paramErr);
  EXPECT_EQ(GetEventClass(nullptr), 0U);
  EXPECT_EQ(GetEventKind(nullptr), 0U);
  EXPECT_EQ(RetainEvent(nullptr), nullptr);
  ReleaseEvent(nullptr);
  // Two readings may be equal, so the check only rules out a clock that runs backwards.
  const EventTime a = GetCurrentEventTime();
  EXPECT_LE(a, GetCurrentEventTime());
}

TEST_F(CarbonEventsTest, ATargetWithoutAHandlerForTheEventDoesNotHandleIt) {
  EXPECT_EQ(send(kClass, 1), eventNotHandledErr);
  // The null body answers noErr, so a match shows in the status as well as in the log.
  install("a", nullptr, {{kClass, 1}, {kClass, 3}});
  // Another kind, another class: the handler does not take them.
  EXPECT_EQ(send(kClass, 2), eventNotHandledErr);
  EXPECT_EQ(send(kOther, 1), eventNotHandledErr);
  // The status alone could also come from a handler that was called and declined; the empty log
  // rules that out.
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(send(kClass, 3), noErr);
  EXPECT_EQ(log_, std::vector<std::string>{"a"});
}

// Each case installs older before newer, sends one event and checks the final status and who was
// called. The value 5 differs from noErr, paramErr and eventNotHandledErr, so getting it back
// proves that it came from the older handler.
TEST_F(CarbonEventsTest, TheChainRunsFromTheMostRecentHandler) {
  struct Case {
    const char* what;
    std::function<OSStatus(EventHandlerCallRef, EventRef)> newer;
    OSStatus older;
    OSStatus expected;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"the newer consumes it", [](EventHandlerCallRef, EventRef) { return OSStatus(noErr); }, 5,
       noErr, {"newer"}},
      {"the newer answers an error of its own",
       [](EventHandlerCallRef, EventRef) { return OSStatus(paramErr); }, 5, paramErr, {"newer"}},
      {"the newer does not handle it: the older gets it",
       [](EventHandlerCallRef, EventRef) { return OSStatus(eventNotHandledErr); }, 5, 5,
       {"newer", "older"}},
      {"the newer passes it on and answers what the older gave",
       [](EventHandlerCallRef c, EventRef e) { return CallNextEventHandler(c, e); }, 5, 5,
       {"newer", "older"}},
      {"the newer passes it on, then consumes it whatever the older gave",
       [](EventHandlerCallRef c, EventRef e) {
         // Checked in here because the handler then replaces this status with noErr, and the
         // sender cannot see it.
         EXPECT_EQ(CallNextEventHandler(c, e), eventNotHandledErr);
         return OSStatus(noErr);
       },
       eventNotHandledErr, noErr, {"newer", "older"}},
      {"after passing it on, not handled stays not handled (the older runs once)",
       [](EventHandlerCallRef c, EventRef e) { return CallNextEventHandler(c, e); },
       eventNotHandledErr, eventNotHandledErr, {"newer", "older"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    Probe& older = install("older", [&](EventHandlerCallRef, EventRef) { return c.older; });
    Probe& newer = install("newer", c.newer);
    EXPECT_EQ(send(kClass, 1), c.expected);
    EXPECT_EQ(log_, c.calls);
    // Left installed, these two would also answer in the next case and lengthen its log.
    EXPECT_EQ(RemoveEventHandler(newer.ref), noErr);
    EXPECT_EQ(RemoveEventHandler(older.ref), noErr);
    // The probes stay in probes_ after removal, so null references keep TearDown from removing
    // them again.
    newer.ref = older.ref = nullptr;
  }
}

// At the end of the chain CallNextEventHandler itself answers eventNotHandledErr. As next starts
// at 0, the check on it also proves that the body ran.
TEST_F(CarbonEventsTest, TheLastHandlerPassingOnGetsNotHandled) {
  OSStatus next = 0;
  install("only", [&](EventHandlerCallRef c, EventRef e) {
    next = CallNextEventHandler(c, e);
    return next;
  });
  EXPECT_EQ(send(kClass, 1), eventNotHandledErr);
  EXPECT_EQ(next, eventNotHandledErr);
  Event e(kClass, 1);
  // Without a call reference there is no chain to continue, which is a parameter error and not an
  // unhandled event.
  EXPECT_EQ(CallNextEventHandler(nullptr, e.ref), paramErr);
}

// From newest to oldest the chain is "newest", "other kind", "oldest". Passing on has to step over
// the kind 2 handler, so two of the three names are logged.
TEST_F(CarbonEventsTest, PassingOnSkipsHandlersThatDoNotTakeTheEvent) {
  install("oldest", nullptr);
  install("other kind", nullptr, {{kClass, 2}});
  install("newest", [](EventHandlerCallRef c, EventRef e) { return CallNextEventHandler(c, e); });
  EXPECT_EQ(send(kClass, 1), noErr);
  EXPECT_EQ(log_, (std::vector<std::string>{"newest", "oldest"}));
}

TEST_F(CarbonEventsTest, TheHandlerGetsItsUserDataAndTheEvent) {
  EventRef seen = nullptr;
  void* data = nullptr;
  struct Capture {
    EventRef* seen;
    void** data;
  } capture{&seen, &data};
  EventTypeSpec type{kClass, 4};
  EventHandlerRef ref = nullptr;
  // Captures nothing, so it converts to the plain function pointer the call takes; results travel
  // through the user data.
  auto proc = [](EventHandlerCallRef, EventRef e, void* user) -> OSStatus {
    auto* c = static_cast<Capture*>(user);
    *c->seen = e;
    *c->data = user;
    return noErr;
  };
  ASSERT_EQ(InstallEventHandler(target_, proc, 1, &type, &capture, &ref), noErr);
  Event e(kClass, 4);
  EXPECT_EQ(SendEventToEventTarget(e.ref, target_), noErr);
  EXPECT_EQ(seen, e.ref);
  EXPECT_EQ(data, &capture);
  // TearDown knows only probes, so this handler must be removed here, before capture leaves the
  // stack.
  EXPECT_EQ(RemoveEventHandler(ref), noErr);
}

TEST_F(CarbonEventsTest, RemovedHandlersAreNotCalledAndCannotBeRemovedTwice) {
  Probe& a = install("a", nullptr);
  EXPECT_EQ(XKTGetEventHandlerCount(target_), 1U);
  EXPECT_EQ(RemoveEventHandler(a.ref), noErr);
  EXPECT_EQ(XKTGetEventHandlerCount(target_), 0U);
  // a.ref still holds its old value here, and the stale reference gets the same answer as null.
  EXPECT_EQ(RemoveEventHandler(a.ref), eventHandlerNotInstalledErr);
  EXPECT_EQ(RemoveEventHandler(nullptr), eventHandlerNotInstalledErr);
  a.ref = nullptr;
  EXPECT_EQ(send(kClass, 1), eventNotHandledErr);
  EXPECT_TRUE(log_.empty());
  // A new handler never gets a reference that was already used.
  Probe& b = install("b", nullptr);
  Probe& c = install("c", nullptr);
  EXPECT_NE(b.ref, c.ref);
  EXPECT_EQ(RemoveEventHandler(b.ref), noErr);
  // Only b went; c keeps its reference and is left to TearDown.
  EXPECT_EQ(XKTGetEventHandlerCount(target_), 1U);
  b.ref = nullptr;
}

TEST_F(CarbonEventsTest, InstallationErrors) {
  EventTypeSpec type{kClass, 1};
  // Starts non-null, so the null seen after the failed installation must have been written by the
  // call.
  EventHandlerRef ref = reinterpret_cast<EventHandlerRef>(1);
  EXPECT_EQ(InstallEventHandler(nullptr, ProbeProc, 1, &type, nullptr, &ref), paramErr);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(InstallEventHandler(target_, nullptr, 1, &type, nullptr, &ref), paramErr);
  EXPECT_EQ(InstallEventHandler(target_, ProbeProc, 1, nullptr, nullptr, &ref), paramErr);
  EXPECT_EQ(XKTGetEventHandlerCount(target_), 0U);
  Event e(kClass, 1);
  EXPECT_EQ(SendEventToEventTarget(nullptr, target_), paramErr);
  EXPECT_EQ(SendEventToEventTarget(e.ref, nullptr), paramErr);
  // No types: installed, but takes nothing.
  ASSERT_EQ(InstallEventHandler(target_, ProbeProc, 0, nullptr, nullptr, &ref), noErr);
  // ProbeProc would dereference the null user data given here, so the handler must really not be
  // called.
  EXPECT_EQ(SendEventToEventTarget(e.ref, target_), eventNotHandledErr);
  EXPECT_EQ(RemoveEventHandler(ref), noErr);
}

TEST_F(CarbonEventsTest, ChangesDuringADispatch) {
  // The newest handler removes the middle one and installs another: the
  // removed one is skipped, the new one waits for the next send.
  Probe& oldest = install("oldest", [](EventHandlerCallRef, EventRef) {
    return OSStatus(eventNotHandledErr);
  });
  Probe& middle = install("middle", nullptr);
  Probe* added = nullptr;
  install("newest", [&](EventHandlerCallRef, EventRef) {
    // True only on the first call, so later dispatches neither remove twice nor install another
    // probe.
    if (middle.ref != nullptr) {
      EXPECT_EQ(RemoveEventHandler(middle.ref), noErr);
      middle.ref = nullptr;
      // This grows probes_ while a body stored in it is running, which works because the deque
      // does not move its elements.
      added = &install("added", nullptr);
    }
    return OSStatus(eventNotHandledErr);
  });
  EXPECT_EQ(send(kClass, 1), eventNotHandledErr);
  EXPECT_EQ(log_, (std::vector<std::string>{"newest", "oldest"}));
  log_.clear();
  ASSERT_NE(added, nullptr);
  // The chain is now "added", "newest", "oldest". The null body of "added" answers noErr, so the
  // other two are not reached.
  EXPECT_EQ(send(kClass, 1), noErr);
  EXPECT_EQ(log_, (std::vector<std::string>{"added"}));
  (void)oldest;
}

TEST_F(CarbonEventsTest, WindowsHaveATargetEach) {
  WindowRef other = XKTCreateWindow();
  EXPECT_EQ(HIObjectGetEventTarget(window_), target_);
  EXPECT_NE(target_, nullptr);
  EXPECT_NE(GetWindowEventTarget(other), target_);
  EXPECT_EQ(HIObjectGetEventTarget(nullptr), nullptr);
  EXPECT_EQ(GetWindowEventTarget(nullptr), nullptr);
  // Handlers belong to their target only.
  install("on other", nullptr, {{kClass, 1}}, GetWindowEventTarget(other));
  EXPECT_EQ(send(kClass, 1), eventNotHandledErr);
  Event e(kClass, 1);
  EXPECT_EQ(SendEventToEventTarget(e.ref, GetWindowEventTarget(other)), noErr);
  EXPECT_EQ(log_, std::vector<std::string>{"on other"});
  probes_.back().ref = nullptr;  // goes with the window
  CFRelease(other);
}

TEST_F(CarbonEventsTest, ClosingAWindowRemovesItsHandlers) {
  WindowRef w = XKTCreateWindow();
  EventTargetRef t = GetWindowEventTarget(w);
  CFRetain(t);  // kept, as a picker keeps its delegate
  Probe& p = install("h", nullptr, {{kClass, 1}}, t);
  // The window goes while its target is still held, so the checks below can query the target on
  // its own.
  CFRelease(w);
  EXPECT_EQ(XKTGetEventHandlerCount(t), 0U);
  EXPECT_EQ(RemoveEventHandler(p.ref), eventHandlerNotInstalledErr);
  p.ref = nullptr;
  Event e(kClass, 1);
  // A target without its window still takes a send and finds no handler; paramErr is kept for a
  // null target.
  EXPECT_EQ(SendEventToEventTarget(e.ref, t), eventNotHandledErr);
  EXPECT_TRUE(log_.empty());
  CFRelease(t);
}

// A new window starts hidden, with a title that is empty but not null. Each copied title is owned
// by the test and released before t is used again.
TEST_F(CarbonEventsTest, WindowTitleAndVisibility) {
  CFStringRef t = XKTCopyWindowTitle(window_);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(CFStringGetLength(t), 0);
  CFRelease(t);
  XKTSetWindowTitle(window_, CFSTR("People"));
  t = XKTCopyWindowTitle(window_);
  EXPECT_TRUE(CFEqual(t, CFSTR("People")));
  CFRelease(t);
  EXPECT_FALSE(IsWindowVisible(window_));
  ShowWindow(window_);
  EXPECT_TRUE(IsWindowVisible(window_));
  HideWindow(window_);
  EXPECT_FALSE(IsWindowVisible(window_));
}

TEST_F(CarbonEventsTest, RegistrationIsThreadSafe) {
  // Threads install and remove handlers on one target while another thread
  // sends to it; every send sees a consistent chain.
  std::atomic<bool> stop{false};
  // Its final value is not compared, since how many sends meet an installed handler depends on
  // timing.
  std::atomic<int> calls{0};
  auto proc = [](EventHandlerCallRef c, EventRef e, void* user) -> OSStatus {
    static_cast<std::atomic<int>*>(user)->fetch_add(1);
    // Passing on each time lets the sender expect eventNotHandledErr however many handlers it
    // meets.
    return CallNextEventHandler(c, e);
  };
  std::thread sender([&] {
    while (!stop.load()) {
      Event e(kClass, 1);
      EXPECT_EQ(SendEventToEventTarget(e.ref, target_), eventNotHandledErr);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      EventTypeSpec type{kClass, 1};
      // Four workers make 500 rounds each, 2000 pairs in all. A worker removes its handler before
      // installing another, so at most four are installed at once.
      for (int i = 0; i < 500; ++i) {
        EventHandlerRef ref = nullptr;
        EXPECT_EQ(InstallEventHandler(target_, proc, 1, &type, &calls, &ref), noErr);
        EXPECT_EQ(RemoveEventHandler(ref), noErr);
      }
    });
  }
  // The workers are joined first, so the sender keeps dispatching until their last change is done.
  for (auto& w : workers) w.join();
  stop.store(true);
  sender.join();
  EXPECT_EQ(XKTGetEventHandlerCount(target_), 0U);
}

}  // namespace
