// The object runtime: classes, selectors, run-time classes and categories,
// the platform profile, exceptions, reference counting and pools.
#include <Foundation/Foundation.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSExceptionHandling.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// A small C++ class tree defined the way framework classes are (outside the
// anonymous namespace: the class macros define functions tests do not call).
class RtAnimal : public NSObject {
  XKT_OBJC_CLASS(RtAnimal)
 public:
  NSInteger legs() const { return 4; }
  virtual NSString* sound() const { return NSSTR("..."); }
};
class RtDog : public RtAnimal {
  XKT_OBJC_CLASS(RtDog)
 public:
  NSString* sound() const override { return NSSTR("woof"); }
  NSInteger fetch(NSInteger n) { return n * 2; }
};

XKT_OBJC_CLASS_IMPL(RtAnimal, NSObject, {"legs", objc::imp<&RtAnimal::legs>()},
                    {"sound", objc::imp<&RtAnimal::sound>()})
XKT_OBJC_CLASS_IMPL(RtDog, RtAnimal, {"fetch:", objc::imp<&RtDog::fetch>()})

namespace {

struct Pool {
  NSAutoreleasePool* p = NSAutoreleasePool::alloc()->init();
  ~Pool() { p->drain(); }
};

int childExitStatus(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(Classes, FoundByNameWithSuperclassChain) {
  Class dog = objc_getClass("RtDog");
  ASSERT_NE(dog, nullptr);
  EXPECT_EQ(dog, RtDog::class_());
  EXPECT_STREQ(class_getName(dog), "RtDog");
  EXPECT_EQ(class_getSuperclass(dog), RtAnimal::class_());
  EXPECT_EQ(class_getSuperclass(RtAnimal::class_()), NSObject::class_());
  EXPECT_EQ(class_getSuperclass(NSObject::class_()), nullptr);
  EXPECT_EQ(objc_getClass("NoSuchClassAnywhere"), nullptr);
}

TEST(Classes, KindMemberAndResponds) {
  Pool pool;
  RtDog* d = RtDog::alloc();
  EXPECT_TRUE(d->isKindOfClass(RtAnimal::class_()));
  EXPECT_TRUE(d->isKindOfClass(NSObject::class_()));
  EXPECT_FALSE(d->isMemberOfClass(RtAnimal::class_()));
  EXPECT_TRUE(d->isMemberOfClass(RtDog::class_()));
  EXPECT_TRUE(d->respondsToSelector("fetch:"));
  EXPECT_TRUE(d->respondsToSelector("legs"));         // inherited
  EXPECT_TRUE(d->respondsToSelector("description"));  // from the root
  EXPECT_FALSE(d->respondsToSelector("fly"));
  EXPECT_STREQ(object_getClassName(d), "RtDog");
  EXPECT_STREQ(object_getClassName(reinterpret_cast<id>(RtDog::class_())), "RtDog");
  d->release();
}

TEST(Selectors, AreInterned) {
  SEL a = sel_registerName("valueForProperty:");
  std::string copy = "valueForProperty:";
  EXPECT_EQ(a, sel_registerName(copy.c_str()));
  EXPECT_STREQ(sel_getName(a), "valueForProperty:");
  EXPECT_NE(a, sel_registerName("valueForProperty"));
}

TEST(Dispatch, DynamicSendReachesVirtualOverride) {
  Pool pool;
  RtAnimal* a = RtDog::alloc();
  EXPECT_EQ(objc::send<NSInteger>(a, "legs"), 4);
  EXPECT_EQ((objc::send<NSInteger, NSInteger>(a, "fetch:", 21)), 42);
  NSString* s = objc::send<NSString*>(a, "sound");
  EXPECT_TRUE(s->isEqualToString(NSSTR("woof")));
  a->release();
}

TEST(Dispatch, UnknownSelectorRaisesWithPlatformReason) {
  Pool pool;
  RtDog* d = RtDog::alloc();
  try {
    objc::send<void>(d, "fly");
    FAIL() << "no exception";
  } catch (NSException* e) {
    EXPECT_TRUE(e->name()->isEqualToString(NSInvalidArgumentException));
    char expected[128];
    snprintf(expected, sizeof expected, "-[RtDog fly]: unrecognized selector sent to instance %p",
             static_cast<void*>(d));
    EXPECT_STREQ(e->reason()->UTF8String(), expected);
  }
  d->release();
}

namespace {
std::atomic<int> gObserved{0};
void observerNote(id self, SEL, id arg) {
  void* target = nullptr;
  object_getInstanceVariable(self, "target", &target);
  gObserved += static_cast<int>(reinterpret_cast<intptr_t>(target)) + (arg != nullptr ? 100 : 0);
}
NSString* shout(id, SEL) { return NSSTR("SHOUT"); }
}  // namespace

TEST(RuntimeClasses, DefinedAtRunTimeWithIvarAndMethods) {
  Pool pool;
  Class cls = objc_allocateClassPair(NSObject::class_(), "RtObserver", 0);
  ASSERT_NE(cls, nullptr);
  ASSERT_TRUE(class_addIvar(cls, "target", sizeof(void*), 3, "^v"));
  ASSERT_TRUE(class_addMethod(cls, sel_registerName("note:"), reinterpret_cast<IMP>(&observerNote),
                              "v@:@"));
  EXPECT_EQ(objc_getClass("RtObserver"), nullptr);  // not yet registered
  objc_registerClassPair(cls);
  EXPECT_EQ(objc_getClass("RtObserver"), cls);
  EXPECT_EQ(objc_allocateClassPair(NSObject::class_(), "RtObserver", 0), nullptr);

  id obj = objc::send<id>(objc::sendClass<id>(cls, sel_registerName("alloc")), "init");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->getClass(), cls);
  EXPECT_TRUE(obj->isKindOfClass(NSObject::class_()));
  EXPECT_TRUE(obj->respondsToSelector("note:"));
  object_setInstanceVariable(obj, "target", reinterpret_cast<void*>(7));
  gObserved = 0;
  obj->performSelector(sel_registerName("note:"), obj);
  EXPECT_EQ(gObserved.load(), 107);
  obj->release();
}

TEST(RuntimeClasses, CategoryAddsMethodToExistingClass) {
  Pool pool;
  ASSERT_TRUE(
      class_addMethod(RtAnimal::class_(), sel_registerName("shoutXKT"), reinterpret_cast<IMP>(&shout), "@@:"));
  EXPECT_FALSE(
      class_addMethod(RtAnimal::class_(), sel_registerName("shoutXKT"), reinterpret_cast<IMP>(&shout), "@@:"));
  RtDog* d = RtDog::alloc();
  EXPECT_TRUE(d->respondsToSelector("shoutXKT"));
  EXPECT_TRUE(objc::send<NSString*>(d, "shoutXKT")->isEqualToString(NSSTR("SHOUT")));
  d->release();
}

TEST(Profile, WithdrawnSelectorLooksLikeAnOlderSystem) {
  Pool pool;
  RtDog* d = RtDog::alloc();
  objc_withdrawSelector("RtAnimal", "legs");
  EXPECT_FALSE(d->respondsToSelector("legs"));  // withdrawn from the superclass
  EXPECT_TRUE(objc_isSelectorWithdrawn(RtDog::class_(), sel_registerName("legs")));
  EXPECT_THROW(objc::send<NSInteger>(d, "legs"), NSException*);
  EXPECT_THROW(objc::checkAvailable(d, "legs"), NSException*);
  objc_restoreSelector("RtAnimal", "legs");
  EXPECT_TRUE(d->respondsToSelector("legs"));
  EXPECT_NO_THROW(objc::checkAvailable(d, "legs"));
  d->release();
}

// Runs in a child started with XKT_PLATFORM_PROFILE set (see below).
TEST(Profile, ChildSeesSettingFromEnvironment) {
  if (getenv("XKT_PLATFORM_PROFILE") == nullptr) GTEST_SKIP() << "runs only as a child";
  Pool pool;
  RtDog* d = RtDog::alloc();
  EXPECT_FALSE(d->respondsToSelector("fetch:"));
  EXPECT_FALSE(d->respondsToSelector("legs"));
  EXPECT_TRUE(d->respondsToSelector("sound"));
  d->release();
}

TEST(Profile, SettingIsReadAtStart) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("XKT_PLATFORM_PROFILE", "RtDog:fetch:,RtAnimal:legs,,bad", 1);
    execl("/proc/self/exe", "runtime_test", "--gtest_filter=Profile.ChildSeesSettingFromEnvironment",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class RtSpecialException : public NSException {
  XKT_OBJC_CLASS(RtSpecialException)
};
XKT_OBJC_CLASS_IMPL(RtSpecialException, NSException)

TEST(Exceptions, HandlerForBaseCatchesSubclassAndOthersPassBy) {
  Pool pool;
  bool caught = false;
  try {
    NSException* e = RtSpecialException::alloc();
    e->autorelease();
    e->raise();
  } catch (NSException* e) {
    caught = e->isKindOfClass(RtSpecialException::class_());
  }
  EXPECT_TRUE(caught);

  bool passedBy = false;
  try {
    try {
      throw 42;
    } catch (NSException*) {
      FAIL() << "an int is no platform exception";
    }
  } catch (int) {
    passedBy = true;
  }
  EXPECT_TRUE(passedBy);
}

namespace {
void uncaughtHandler(NSException* e) {
  std::fprintf(stderr, "handler saw %s\n", e->reason()->UTF8String());
  _exit(33);
}
}  // namespace

TEST(Exceptions, UncaughtReachesInstalledHandlerBeforeTheEnd) {
  int status = childExitStatus([] {
    NSSetUncaughtExceptionHandler(&uncaughtHandler);
    if (NSGetUncaughtExceptionHandler() != &uncaughtHandler) _exit(1);
    // Raised on a thread of its own, outside the test framework's handlers.
    std::thread([] { NSException::raise(NSGenericException, NSSTR("boom %d"), 1); }).join();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 33);
}

TEST(Exceptions, UncaughtWithoutHandlerAborts) {
  int status = childExitStatus([] {
    NSSetUncaughtExceptionHandler(nullptr);
    std::thread([] { NSException::raise(NSGenericException, NSSTR("boom")); }).join();
  });
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(RefCounting, RetainReleaseAcrossThreads) {
  Pool pool;
  RtDog* d = RtDog::alloc();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([d] {
      for (int i = 0; i < 10000; ++i) d->retain();
      for (int i = 0; i < 10000; ++i) d->release();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(d->retainCount(), 1u);
  d->release();
}

TEST(Pools, ExistPerThreadAndReleaseOnDrain) {
  EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
  RtDog* d = RtDog::alloc();
  {
    Pool outer;
    EXPECT_TRUE(NSAutoreleasePool::autoreleasePoolExists());
    d->retain()->autorelease();
    EXPECT_EQ(d->retainCount(), 2u);
    std::thread other([] { EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists()); });
    other.join();
    {
      Pool inner;
      d->retain()->autorelease();
      EXPECT_EQ(d->retainCount(), 3u);
    }
    EXPECT_EQ(d->retainCount(), 2u);  // the inner pool released its one
  }
  EXPECT_EQ(d->retainCount(), 1u);
  EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
  d->release();
}

// Emptying a pool releases what waits in it and in pools pushed above it,
// and keeps it in place: later objects wait in it until it drains; the pool
// below is untouched.
TEST(Pools, EmptyingKeepsThePoolInPlace) {
  RtDog* d = RtDog::alloc();
  {
    Pool below;
    d->retain()->autorelease();
    NSAutoreleasePool* p = NSAutoreleasePool::alloc()->init();
    d->retain()->autorelease();
    NSAutoreleasePool::alloc()->init();  // pushed above, never drained on its own
    d->retain()->autorelease();
    EXPECT_EQ(d->retainCount(), 4u);
    p->empty_();
    EXPECT_EQ(d->retainCount(), 2u);  // this pool's and the one above's released
    EXPECT_EQ(NSAutoreleasePool::pendingCount(), 1u);
    d->retain()->autorelease();
    EXPECT_EQ(NSAutoreleasePool::pendingCount(), 2u);
    p->drain();
    EXPECT_EQ(d->retainCount(), 2u);  // the later one went with the pool
    EXPECT_TRUE(NSAutoreleasePool::autoreleasePoolExists());
  }
  EXPECT_EQ(d->retainCount(), 1u);
  d->release();
}

TEST(Pools, DrainingOuterPoolDrainsInnerOnes) {
  RtDog* d = RtDog::alloc();
  NSAutoreleasePool* outer = NSAutoreleasePool::alloc()->init();
  NSAutoreleasePool::alloc()->init();  // inner, never drained on its own
  d->retain()->autorelease();
  outer->drain();
  EXPECT_EQ(d->retainCount(), 1u);
  EXPECT_FALSE(NSAutoreleasePool::autoreleasePoolExists());
  d->release();
}

TEST(Pools, NoPoolIsReportedOnceAndLeaks) {
  int status = childExitStatus([] {
    RtDog* d = RtDog::alloc();
    d->autorelease();
    d->retain()->autorelease();
    _exit(d->retainCount() == 2 ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Pools, ObjectsOnWorkerThreadsUseTheirOwnPool) {
  RtDog* d = RtDog::alloc();
  std::thread worker([d] {
    NSAutoreleasePool* p = NSAutoreleasePool::alloc()->init();
    d->retain()->autorelease();
    EXPECT_EQ(NSAutoreleasePool::pendingCount(), 1u);
    p->release();
  });
  worker.join();
  EXPECT_EQ(d->retainCount(), 1u);
  d->release();
}

// The table of live objects answers for any number without reading through
// it: objects while they exist (C++ classes, run-time classes, made on other
// threads), never after, never for nil or made-up addresses.
TEST(LiveObjects, KnownWhileTheyExist) {
  RtDog* dog = RtDog::alloc();
  NSObject* plain = NSObject::alloc()->init();
  id made = class_createInstance(RtAnimal::class_(), 0);
  EXPECT_TRUE(objc_isLiveObject(dog));
  EXPECT_TRUE(objc_isLiveObject(plain));
  EXPECT_TRUE(objc_isLiveObject(made));
  EXPECT_FALSE(objc_isLiveObject(nullptr));
  EXPECT_FALSE(objc_isLiveObject(reinterpret_cast<const void*>(12345)));
  EXPECT_FALSE(objc_isLiveObject(reinterpret_cast<const char*>(dog) + 8));  // inside, not the object
  NSObject* fromThread = nullptr;
  std::thread([&] { fromThread = NSObject::alloc()->init(); }).join();
  EXPECT_TRUE(objc_isLiveObject(fromThread));
  const void* gone = dog;
  dog->release();
  EXPECT_FALSE(objc_isLiveObject(gone));
  // Asked about again and again (the answer kept by this thread), then
  // ended: here, and on another thread.
  EXPECT_TRUE(objc_isLiveObject(made));
  EXPECT_TRUE(objc_isLiveObject(made));
  const void* madeGone = made;
  made->release();
  EXPECT_FALSE(objc_isLiveObject(madeGone));
  EXPECT_TRUE(objc_isLiveObject(plain));
  EXPECT_TRUE(objc_isLiveObject(plain));
  const void* plainGone = plain;
  std::thread([plain] { plain->release(); }).join();
  EXPECT_FALSE(objc_isLiveObject(plainGone));
  fromThread->release();
}
