// NSNotificationCenter: matching, order, removal (also during delivery),
// threads, and the block form.
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// An observer recording what it receives (into a shared log).
class Recorder : public NSObject {
  // Pairs with XKT_OBJC_CLASS_IMPL below, whose table ties selector strings to these methods; the
  // center reaches them by selector.
  XKT_OBJC_CLASS(Recorder)
 public:
  // Logs and stores before calling onNote_, so the entry is already in place when the callback
  // changes registrations. The name X seen by a recorder labelled any is logged as any:X.
  void noted(NSNotification* note) {
    log_->push_back(label_ + ":" + note->name()->stdString());
    lastObject_ = note->object();
    lastInfo_ = note->userInfo();
    if (onNote_) onNote_(note);
  }
  // A second target with its own marker, so the log shows which selector was called. It leaves
  // lastObject_ and lastInfo_ alone.
  void other(NSNotification* note) { log_->push_back(label_ + " other:" + note->name()->stdString()); }

  // Dereferenced without a check, so it must be set before the first notification arrives;
  // recorder() does that.
  std::vector<std::string>* log_ = nullptr;
  std::string label_;
  // This and lastInfo_ are plain pointers that hold no reference: compare them for identity while
  // the test still keeps the objects alive.
  id lastObject_ = nullptr;
  NSDictionary* lastInfo_ = nullptr;
  // Optional hook that runs in the middle of a delivery, which is how tests add or remove
  // observers at that moment.
  std::function<void(NSNotification*)> onNote_;

 protected:
  // Protected construction and destruction keep instances off the stack; tests obtain them from
  // alloc() and hold them in a Ref.
  Recorder() = default;
  ~Recorder() override = default;
};

}  // namespace

// The strings, colon included, must equal those given to sel_registerName in the tests.
XKT_OBJC_CLASS_IMPL(Recorder, NSObject, {"noted:", objc::imp<&Recorder::noted>()},
                    {"other:", objc::imp<&Recorder::other>()})

namespace {

// Each test gets its own center, so registrations do not leak between tests, and all its recorders
// write to one log_, which makes the order of calls across observers visible.
class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NSAutoreleasePool::alloc()->init();
    // adopt takes over the reference that alloc returned instead of adding another.
    center_ = Ref<NSNotificationCenter>::adopt(NSNotificationCenter::alloc());
  }
  // The order matters. The center holds no reference to its observers, so they are unregistered
  // before recorders_ lets go of them; the pool drains last, after everything that may have used
  // autoreleased objects.
  void TearDown() override {
    for (auto& r : recorders_) center_->removeObserver(r.get());
    recorders_.clear();
    center_.reset();
    pool_->drain();
  }
  // recorders_ owns the new object; the returned pointer is borrowed and stays good until
  // TearDown.
  Recorder* recorder(const char* label) {
    Recorder* r = Recorder::alloc();
    r->log_ = &log_;
    r->label_ = label;
    recorders_.push_back(Ref<Recorder>::adopt(r));
    return r;
  }
  static SEL noted() { return sel_registerName("noted:"); }

  NSAutoreleasePool* pool_ = nullptr;
  Ref<NSNotificationCenter> center_;
  std::vector<Ref<Recorder>> recorders_;
  std::vector<std::string> log_;
};

TEST_F(NotificationTest, NameAndSenderFilters) {
  Ref<NSObject> senderA = Ref<NSObject>::adopt(NSObject::alloc());
  Ref<NSObject> senderB = Ref<NSObject>::adopt(NSObject::alloc());
  // A null name or sender in a registration matches anything. The order of these four lines is
  // also the order of the labels in the expected lists.
  center_->addObserverSelectorNameObject(recorder("any"), noted(), nullptr, nullptr);
  center_->addObserverSelectorNameObject(recorder("X"), noted(), NSSTR("X"), nullptr);
  center_->addObserverSelectorNameObject(recorder("XfromA"), noted(), NSSTR("X"), senderA.get());
  center_->addObserverSelectorNameObject(recorder("fromB"), noted(), nullptr, senderB.get());

  // Traced for X from senderB: any and X match, XfromA fails on the sender, fromB matches, giving
  // three entries. A post without a sender reaches only the registrations that named none.
  struct Case {
    const char* name;
    NSObject* sender;
    std::vector<std::string> expected;
  } cases[] = {
      {"X", nullptr, {"any:X", "X:X"}},
      {"X", senderA.get(), {"any:X", "X:X", "XfromA:X"}},
      {"X", senderB.get(), {"any:X", "X:X", "fromB:X"}},
      {"Y", senderA.get(), {"any:Y"}},
      {"Y", senderB.get(), {"any:Y", "fromB:Y"}},
  };
  for (const auto& c : cases) {
    // The log is shared by all rows, so it is emptied before each post.
    log_.clear();
    // A name made at run time matches by value, not identity.
    center_->postNotificationNameObject(NSString::stringWithStdString(c.name), c.sender);
    EXPECT_EQ(log_, c.expected) << c.name;
  }
}

TEST_F(NotificationTest, DeliversTheNotificationItself) {
  Recorder* r = recorder("r");
  Ref<NSObject> sender = Ref<NSObject>::adopt(NSObject::alloc());
  center_->addObserverSelectorNameObject(r, noted(), NSSTR("Info"), nullptr);
  NSDictionary* info = NSDictionary::dictionaryWithObjectForKey(NSSTR("value"), NSSTR("key"));
  center_->postNotificationNameObjectUserInfo(NSSTR("Info"), sender.get(), info);
  // Pointer comparison: the observer gets the very sender and dictionary that were posted, not
  // copies.
  EXPECT_EQ(r->lastObject_, sender.get());
  EXPECT_EQ(r->lastInfo_, info);
  // The null object and user info must overwrite what the first post stored, which shows that
  // nothing is carried over between notifications.
  NSNotification* n = NSNotification::notificationWithNameObjectUserInfo(NSSTR("Info"), nullptr, nullptr);
  center_->postNotification(n);
  EXPECT_EQ(r->lastObject_, nullptr);
  EXPECT_EQ(r->lastInfo_, nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"r:Info", "r:Info"}));
  EXPECT_EQ(n->name()->stdString(), "Info");
}

TEST_F(NotificationTest, RegistrationOrderAndDuplicates) {
  Recorder* a = recorder("a");
  Recorder* b = recorder("b");
  // b is registered first although a was created first, so the expected order can only come from
  // registration. Registering a twice for the same name yields two calls, at positions two and
  // four.
  center_->addObserverSelectorNameObject(b, noted(), NSSTR("N"), nullptr);
  center_->addObserverSelectorNameObject(a, noted(), NSSTR("N"), nullptr);
  center_->addObserverSelectorNameObject(b, sel_registerName("other:"), NSSTR("N"), nullptr);
  center_->addObserverSelectorNameObject(a, noted(), NSSTR("N"), nullptr);
  center_->postNotificationNameObject(NSSTR("N"), nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"b:N", "a:N", "b other:N", "a:N"}));
}

TEST_F(NotificationTest, Removal) {
  Ref<NSObject> sender = Ref<NSObject>::adopt(NSObject::alloc());
  Recorder* a = recorder("a");
  center_->addObserverSelectorNameObject(a, noted(), NSSTR("N"), nullptr);
  center_->addObserverSelectorNameObject(a, noted(), NSSTR("M"), nullptr);
  center_->addObserverSelectorNameObject(a, noted(), NSSTR("M"), sender.get());
  Recorder* b = recorder("b");
  center_->addObserverSelectorNameObject(b, noted(), nullptr, nullptr);

  // Drops only the entry with exactly this sender. The entry for M from anyone stays, so the next
  // post logs a:M once; with both entries it would be twice.
  center_->removeObserverNameObject(a, NSSTR("M"), sender.get());
  center_->postNotificationNameObject(NSSTR("M"), sender.get());
  EXPECT_EQ(log_, (std::vector<std::string>{"a:M", "b:M"}));
  log_.clear();
  center_->removeObserverNameObject(a, NSSTR("M"), nullptr);  // nil object: any
  center_->postNotificationNameObject(NSSTR("M"), nullptr);
  center_->postNotificationNameObject(NSSTR("N"), nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"b:M", "a:N", "b:N"}));
  log_.clear();
  // Two ways to remove everything: by observer alone, and with null for both name and sender.
  // After both, a post reaches nobody.
  center_->removeObserver(a);
  center_->removeObserverNameObject(b, nullptr, nullptr);
  center_->postNotificationNameObject(NSSTR("N"), nullptr);
  EXPECT_TRUE(log_.empty());
}

TEST_F(NotificationTest, ObserversRemovedDuringDeliveryAreNotCalled) {
  Recorder* first = recorder("first");
  Recorder* second = recorder("second");
  Recorder* third = recorder("third");
  // Runs while N is being delivered. second was registered when the post began, yet it is skipped
  // because removal takes effect at once; third still gets its call although the entries before it
  // have gone.
  first->onNote_ = [&](NSNotification*) {
    center_->removeObserver(second);
    center_->removeObserver(first);  // itself
  };
  center_->addObserverSelectorNameObject(first, noted(), NSSTR("N"), nullptr);
  center_->addObserverSelectorNameObject(second, noted(), NSSTR("N"), nullptr);
  center_->addObserverSelectorNameObject(third, noted(), NSSTR("N"), nullptr);
  center_->postNotificationNameObject(NSSTR("N"), nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"first:N", "third:N"}));
  // An observer added during delivery gets the next notification only.
  log_.clear();
  Recorder* late = recorder("late");
  bool added = false;
  // third runs for both posts, so the flag keeps late to a single registration. The hook refers to
  // locals of this test, so third must get no notification after the body ends.
  third->onNote_ = [&](NSNotification*) {
    if (added) return;
    added = true;
    center_->addObserverSelectorNameObject(late, noted(), NSSTR("N"), nullptr);
  };
  center_->postNotificationNameObject(NSSTR("N"), nullptr);
  center_->postNotificationNameObject(NSSTR("N"), nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"third:N", "third:N", "late:N"}));
}

TEST_F(NotificationTest, ObserversAreNotRetained) {
  Recorder* r = recorder("r");
  // Compared with a count taken beforehand, since only the change matters. It follows that an
  // observer must be removed before it is destroyed.
  const NSUInteger before = r->retainCount();
  center_->addObserverSelectorNameObject(r, noted(), NSSTR("N"), nullptr);
  EXPECT_EQ(r->retainCount(), before);
}

TEST_F(NotificationTest, BlockObservers) {
  std::vector<std::string> seen;
  // No observer object is passed in the block form, so the returned token is the only handle for
  // removal. Of the three posts one matches: the second has another name, the third comes after
  // removal.
  id token = center_->addObserverForNameObjectUsingBlock(
      NSSTR("B"), nullptr, [&](NSNotification* n) { seen.push_back(n->name()->stdString()); });
  ASSERT_NE(token, nullptr);
  center_->postNotificationNameObject(NSSTR("B"), nullptr);
  center_->postNotificationNameObject(NSSTR("other"), nullptr);
  center_->removeObserver(token);
  center_->postNotificationNameObject(NSSTR("B"), nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"B"});
  // A block may remove its own registration while it runs.
  int calls = 0;
  // Declared before the block and captured by reference, because the token exists only once the
  // registration call has returned. A capture by value would hold null.
  id self = nullptr;
  self = center_->addObserverForNameObjectUsingBlock(nullptr, nullptr, [&](NSNotification*) {
    ++calls;
    center_->removeObserver(self);
  });
  center_->postNotificationNameObject(NSSTR("x"), nullptr);
  center_->postNotificationNameObject(NSSTR("x"), nullptr);
  EXPECT_EQ(calls, 1);
}

TEST_F(NotificationTest, NilNamesRaise) {
  // A null name and a null notification both raise, and the exception is caught as a pointer,
  // NSException*.
  EXPECT_THROW(center_->postNotificationNameObject(nullptr, nullptr), NSException*);
  EXPECT_THROW(center_->postNotification(nullptr), NSException*);
}

TEST_F(NotificationTest, DefaultCenterIsProcessWide) {
  NSNotificationCenter* c = NSNotificationCenter::defaultCenter();
  EXPECT_EQ(c, NSNotificationCenter::defaultCenter());
  NSNotificationCenter* fromThread = nullptr;
  // join() finishes the thread before fromThread is read, so the plain pointer needs no lock.
  std::thread([&] { fromThread = NSNotificationCenter::defaultCenter(); }).join();
  EXPECT_EQ(fromThread, c);
  // This recorder goes into the process-wide center, which TearDown does not touch, so the test
  // must remove it itself; otherwise the center would keep a dangling entry for later tests.
  Recorder* r = recorder("r");
  c->addObserverSelectorNameObject(r, noted(), NSSTR("XKTDefaultCenterTest"), nullptr);
  c->postNotificationNameObject(NSSTR("XKTDefaultCenterTest"), nullptr);
  c->removeObserver(r);
  c->postNotificationNameObject(NSSTR("XKTDefaultCenterTest"), nullptr);
  EXPECT_EQ(log_, std::vector<std::string>{"r:XKTDefaultCenterTest"});
}

TEST_F(NotificationTest, ConcurrentRegistrationAndPosting) {
  // Atomic because a post on one thread can also reach blocks registered by the others, so several
  // threads may count at once.
  std::atomic<int> delivered{0};
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Autorelease pools belong to a thread, so each worker makes and drains its own.
      NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
      for (int i = 0; i < kRounds; ++i) {
        id token = center_->addObserverForNameObjectUsingBlock(NSSTR("C"), nullptr,
                                                               [&](NSNotification*) { ++delivered; });
        center_->postNotificationNameObject(NSSTR("C"), nullptr);
        center_->removeObserver(token);
      }
      pool->drain();
    });
  }
  for (auto& t : threads) t.join();
  // Each post reaches at least the poster's own observer.
  EXPECT_GE(delivered.load(), kThreads * kRounds);
  log_.clear();
  Recorder* r = recorder("after");
  center_->addObserverSelectorNameObject(r, noted(), NSSTR("C"), nullptr);
  center_->postNotificationNameObject(NSSTR("C"), nullptr);
  EXPECT_EQ(log_, std::vector<std::string>{"after:C"});  // every token is gone
}

}  // namespace
