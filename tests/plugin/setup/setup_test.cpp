// The family's set-up, the entry and the host binding, each case in a fresh
// child process: which plug-in of the family comes first decides who
// publishes the registry and installs the handler and the pool, and the
// entry slots are bound once per process.
#include "fixtures.h"

#include <Carbon/Carbon.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSError.h>
#include <Foundation/NSExceptionHandling.h>

#include <gtest/gtest.h>

#include <thread>

using namespace xkt::test;
using xkt::host::Array;
using xkt::host::ElementType;
using xkt::host::Object;
using xkt::host::Runtime;
using xkt::host::String;
using xkt::host::Value;

namespace {

// Answers 0 when the selector is not registered, so 0 means that no plug-in has published yet.
// Otherwise the value is the registry's address as a long, which the tests compare with instances.
long PublishedRegistry() {
  long value = 0;
  if (Gestalt(kInstancesGestaltSelector, &value) != noErr) return 0;
  return value;
}

// Runs fn on a new thread (which has no autorelease pool) and waits for it.
void OnFreshThread(const std::function<void()>& fn) {
  // CHILD_CHECK reports by throwing, and an exception leaving a thread's function would terminate
  // the process. It is stored here and rethrown in the caller once join has made the variable safe
  // to read.
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Holds the exception's name and its formatted reason, so the tests that look for it must raise
// NSRangeException with exactly "index 5 beyond bounds".
const char* const kLongMessage =
    "A Cocoa NSRangeException was not handled: index 5 beyond bounds. Please report to the "
    "application developer. The application will quit now. (use NSExceptionXKT class to catch "
    "this exception)";

}  // namespace

// ---- Cocoa set-up ----------------------------------------------------------

TEST(CocoaSetUp, FirstPluginPublishesTheRegistryAndInstallsHandlerAndPool) {
  ExpectInChild([] {
    // Entering alone must neither create the registry nor a pool; the checks before CocoaInit pin
    // that down.
    EnterProbe();
    CHILD_CHECK(instances == nullptr);  // absent until the set-up
    CHILD_CHECK(!NSAutoreleasePool::autoreleasePoolExists());
    CocoaInit();
    CHILD_CHECK(Inited && FirstInstancesPlugin);
    CHILD_CHECK(instances != nullptr);
    CHILD_CHECK(PublishedRegistry() == reinterpret_cast<long>(instances));
    CHILD_CHECK(NSGetUncaughtExceptionHandler() == &MyNSUncaughtExceptionHandler);
    CHILD_CHECK(pool != nullptr && NSAutoreleasePool::autoreleasePoolExists());
    CHILD_CHECK(CFDictionaryGetCount(instances) == 0);

    // A second call changes nothing.
    CFMutableDictionaryRef first = instances;
    NSAutoreleasePool* firstPool = pool;
    // Cleared so that a second installation would show: if CocoaInit ran its set-up again, the
    // handler would be back afterwards.
    NSSetUncaughtExceptionHandler(nullptr);
    CocoaInit();
    CHILD_CHECK(instances == first && pool == firstPool);
    CHILD_CHECK(NSGetUncaughtExceptionHandler() == nullptr);
  });
}

TEST(CocoaSetUp, FirstPluginWithAPoolInPlaceCreatesNone) {
  ExpectInChild([] {
    EnterProbe();
    // Made before CocoaInit, which then finds a pool on this thread and leaves its own pool
    // variable null. The test therefore drains this one itself.
    NSAutoreleasePool* own = NSAutoreleasePool::alloc()->init();
    CocoaInit();
    CHILD_CHECK(FirstInstancesPlugin);
    CHILD_CHECK(pool == nullptr);
    own->drain();
  });
}

TEST(CocoaSetUp, AdoptsTheRegistryOfTheSiblingLoadedFirst) {
  ExpectInChild([] {
    auto& rt = Runtime::shared();
    rt.loadPlugin(kFoundationPlugin);
    // The sibling's first wrapper runs its set-up: it is the first plug-in.
    rt.newInstance("NSErrorXKT");
    long published = PublishedRegistry();
    CHILD_CHECK(published != 0);
    CHILD_CHECK(NSGetUncaughtExceptionHandler() != nullptr);
    CHILD_CHECK(NSAutoreleasePool::autoreleasePoolExists());
    // Taken away after the sibling's set-up, so a handler seen at the end of the test could only
    // come from a later plug-in.
    NSSetUncaughtExceptionHandler(nullptr);

    // The contacts plug-in, set up on a thread without a pool, adopts.
    rt.loadPlugin(kAddressBookPlugin);
    // The main thread already has a pool from the sibling's set-up, which would hide one created
    // wrongly by a later plug-in. A new thread starts without one.
    OnFreshThread([&] {
      Object record = Runtime::shared().newInstance("ABRecordXKT");
      CHILD_CHECK(!NSAutoreleasePool::autoreleasePoolExists());
    });
    // So does the probe, on another such thread.
    OnFreshThread([&] {
      EnterProbe();
      CocoaInit();
      CHILD_CHECK(!FirstInstancesPlugin);
      CHILD_CHECK(reinterpret_cast<long>(instances) == published);
      CHILD_CHECK(pool == nullptr && !NSAutoreleasePool::autoreleasePoolExists());
    });
    CHILD_CHECK(NSGetUncaughtExceptionHandler() == nullptr);
    CHILD_CHECK(PublishedRegistry() == published);

    // One registry: the sibling's wrapper, made by the probe, is found by
    // the probe and leaves the registry in the sibling's destructor.
    NSAutoreleasePool* p = NSAutoreleasePool::alloc()->init();
    NSError* error = NSError::errorWithDomainCodeUserInfo(NS("Probe"), 7, nil);
    REALobjectStruct* wrapper = NewNSErrorXKT(error);
    CHILD_CHECK(wrapper != nullptr);
    // Looked up twice, through the probe's own function and directly in the dictionary at the
    // published address, to show that both reach the same registry.
    CHILD_CHECK(FindInstance(error) == wrapper);
    CHILD_CHECK(CFDictionaryGetValue(reinterpret_cast<CFDictionaryRef>(published), error) ==
                wrapper);
    // Gives up the reference returned by NewNSErrorXKT. The wrapper is destroyed here, which is
    // why the next lookup expects nothing.
    REALUnlockObject(wrapper);
    CHILD_CHECK(FindInstance(error) == nullptr);
    p->drain();
  });
}

TEST(CocoaSetUp, TheContactsPluginFirstInstallsTheHandler) {
  ExpectInChild([] {
    auto& rt = Runtime::shared();
    rt.loadPlugin(kAddressBookPlugin);
    rt.newInstance("ABSearchElementXKT");
    CHILD_CHECK(PublishedRegistry() != 0);
    CHILD_CHECK(NSGetUncaughtExceptionHandler() != nullptr);
    CHILD_CHECK(NSAutoreleasePool::autoreleasePoolExists());
  });
}

// ---- Ending the application ------------------------------------------------

TEST(UncaughtException, WithoutTheSiblingTheLongMessageIsShownAndTheApplicationEnds) {
  // Uses runInChildProcess directly because the child is meant to end early and its error output
  // has to be examined, which ExpectInChild does not allow.
  auto result = Runtime::runInChildProcess([] {
    EnterProbe();
    std::vector<Value> args = {Value::string("NSRangeException"),
                               Value::string("index 5 beyond bounds")};
    // RaiseCocoa has a default of -1 for its guard. Had the guard returned it, the call would come
    // back and the line below would be printed, so the missing text proves that the application
    // ended inside the call.
    Runtime::shared().callShared("FrameProbe", "RaiseCocoa", args);
    std::fprintf(stderr, "still running\n");
  });
  EXPECT_EQ(result.exitCode, 0);
  // Once from the standard error line, once from the message box.
  EXPECT_EQ(Occurrences(result.standardError, kLongMessage), 2u) << result.standardError;
  EXPECT_EQ(result.standardError.find("still running"), std::string::npos);
}

TEST(UncaughtException, TheHandlerEndsTheApplicationWithoutAMessageForNil) {
  auto result = Runtime::runInChildProcess([] {
    EnterProbe();
    // Called directly with no exception object: the process must still end with code 0, but
    // without any text starting "A Cocoa".
    MyNSUncaughtExceptionHandler(nullptr);
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardError.find("A Cocoa"), std::string::npos) << result.standardError;
}

TEST(UncaughtException, AnExceptionOutsideAnyGuardReachesTheInstalledHandler) {
  auto result = Runtime::runInChildProcess([] {
    EnterProbe();
    CocoaInit();
    // With message boxes captured, the text is expected once in the error output, not twice as in
    // the guarded case above.
    Runtime::shared().captureMessageBoxes(true);
    // Nothing on that thread catches it.
    std::thread([] { NSException::raise(NSRangeException, NSSTR("index %d beyond bounds"), 5); })
        .join();
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Occurrences(result.standardError, kLongMessage), 1u) << result.standardError;
}

// ---- Entry -----------------------------------------------------------------

TEST(Entry, StoresTheHostVersion) {
  // With hidden set, the version entry is removed before the plug-in asks for it, so the 2019.0
  // host is stored as 0.0.
  struct Case {
    double hostVersion;
    bool hidden;
    double expected;
  } cases[] = {{2012.5, false, 2012.5}, {2011.0, false, 2011.0}, {2019.0, true, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostVersion);
    ExpectInChild([&] {
      auto& rt = Runtime::shared();
      // Has to come before EnterProbe, which runs the plug-in's entry only once per process; a
      // version set later would not be picked up there.
      rt.setHostVersion(c.hostVersion);
      if (c.hidden) rt.hideEntry("REALGetRBVersion");
      EnterProbe();
      CHILD_CHECK(rbversion_rbversion == c.expected);
      CHILD_CHECK(gResolver == Runtime::resolver());
    });
  }
}

TEST(Entry, HostVersionChoosesTheStringPath) {
  // From 2012.0 on the copying entry is asked first, then the older one;
  // without either the record itself is read.
  struct Case {
    // Both steps ask for the same name, REALGetStringCFString, so one counter covers them. Over
    // the two calls below, 2012.0 expects 2 * 2 = 4 lookups and 2011.9 expects 2 * 1 = 2.
    double hostVersion;
    size_t lookupsPerCall;
  } cases[] = {{2012.0, 2}, {2012.5, 2}, {2011.9, 1}, {0.0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostVersion);
    ExpectInChild([&] {
      auto& rt = Runtime::shared();
      rt.setHostVersion(c.hostVersion);
      EnterProbe();
      rt.hideEntry("REALGetStringCFString");
      // Discards lookups made while entering, leaving only those of the conversions.
      rt.resetLookupCounts();
      String s = String::fromUtf8("Zoë");
      // A missing entry is not remembered, so the second conversion asks again. The text must come
      // out right both times, read from the record itself.
      for (int i = 0; i < 2; ++i) {
        CFStringRef native = RBString2CFString(s.get());
        CHILD_CHECK(native != nullptr);
        CHILD_CHECK(static_cast<const NSString*>(native)->stdString() == "Zoë");
        // Each conversion hands back a reference that the caller has to release.
        CFRelease(native);
      }
      CHILD_CHECK(rt.lookupCount("REALGetStringCFString") == 2 * c.lookupsPerCall);
    });
  }
}

TEST(Entry, BindingAsksOnceForAKnownNameAndAgainForAMissingOne) {
  ExpectInChild([] {
    auto& rt = Runtime::shared();
    EnterProbe();
    rt.hideEntry("REALYieldToRB");
    rt.resetLookupCounts();
    for (int i = 0; i < 3; ++i) REALYieldToRB();
    // Three calls without the entry make three lookups, because a failed lookup leaves the slot
    // unbound.
    CHILD_CHECK(rt.lookupCount("REALYieldToRB") == 3);
    rt.unhideEntry("REALYieldToRB");
    for (int i = 0; i < 3; ++i) REALYieldToRB();
    // Three lookups from before plus one: the first call after unhiding binds the slot and the
    // other two use it.
    CHILD_CHECK(rt.lookupCount("REALYieldToRB") == 4);

    // Missing entries answer zero and do nothing else.
    rt.hideEntry("REALinRuntime");
    CHILD_CHECK(!REALinRuntime());
    rt.unhideEntry("REALinRuntime");
    CHILD_CHECK(REALinRuntime());
    rt.hideEntry("PluginNewInstance");
    // The slot behind REALnewInstance is looked up under the name PluginNewInstance, so that is
    // the name to hide.
    CHILD_CHECK(REALnewInstance("Dictionary") == nullptr);
  });
}

// ---- Variant readers without the host's entries ---------------------------

TEST(VariantReaders, FallBackWhenTheHostLacksTheEntries) {
  // The variant's own properties: "Type", "LongValue", "IntegerValue",
  // "StringValue"; 0 for the single and double readers.
  ExpectInChild([] {
    auto& rt = Runtime::shared();
    EnterProbe();
    // Hidden before any reader is called, since a slot that was already bound would not be looked
    // up again.
    for (const char* entry : {"REALLoadGlobalMethod", "VariantToSingle", "VariantToDouble",
                              "VariantToInt64", "VariantToInt32", "VariantToString"})
      rt.hideEntry(entry);
    // 1 << 40 has its low 32 bits all zero, so a reader that cut the value to 32 bits would return
    // 0 and fail the check.
    Object l = rt.box(Value::int64(1LL << 40));
    Object i = rt.box(Value::int32(-7));
    Object s = rt.box(Value::string("text"));
    CHILD_CHECK(GetVariantType(l.get()) == 3);  // the variant's "Type"
    CHILD_CHECK(GetVariantLong(l.get()) == (1LL << 40));  // its "LongValue"
    CHILD_CHECK(GetVariantInteger(i.get()) == -7);  // its "IntegerValue"
    CHILD_CHECK(GetVariantSingle(l.get()) == 0.0f);
    CHILD_CHECK(GetVariantDouble(l.get()) == 0.0);
    // GetVariantString returns a reference that the caller owns; adopt takes it over without
    // adding another.
    String text = String::adopt(GetVariantString(s.get()));
    CHILD_CHECK(text.utf8() == "text");  // its "StringValue"
  });
}

// ---- Reading array elements without the host's direct reader ---------------

TEST(ArrayRead, OwnReadersReadTheElementStorage) {
  ExpectInChild([] {
    auto& rt = Runtime::shared();
    EnterProbe();
    // Must precede the first read, because the choice of reader is kept after that.
    rt.hideEntry("RuntimeArrayDirectGetGetProc");
    rt.resetLookupCounts();

    Array int32s = Array::create(ElementType::Int32);
    for (int v : {7, 8, 9}) int32s.append(Value::int32(v));
    auto* raw = reinterpret_cast<REALarrayStruct*>(int32s.get());
    // Starts at a value that is not in the array, so a read that stores nothing is noticed.
    long value = -1;
    REALGetArrayValue(raw, 2, &value);
    CHILD_CHECK(value == 9);
    REALGetArrayValue(raw, 0, &value);
    CHILD_CHECK(value == 7);
    // A null destination has no result to check; the child only has to survive the call. It also
    // counts as the third read served by the single lookup checked below.
    REALGetArrayValue(raw, 1, static_cast<long*>(nullptr));
    // Asked once for this form; the plug-in's own reader serves from then on.
    CHILD_CHECK(rt.lookupCount("RuntimeArrayDirectGetGetProc") == 1);

    // The type of the destination pointer selects the form of the reader, here the one for long
    // long. The value needs more than 32 bits, so a half-width read would show.
    Array int64s = Array::create(ElementType::Int64);
    int64s.append(Value::int64(1LL << 40));
    long long big = 0;
    REALGetArrayValue(reinterpret_cast<REALarrayStruct*>(int64s.get()), 0, &big);
    CHILD_CHECK(big == (1LL << 40));

    // Index 1 makes the element size matter, as a wrong stride would miss the second value. Both
    // numbers are exact in binary, so == is a fair comparison.
    Array singles = Array::create(ElementType::Single);
    singles.append(Value::single(1.5f));
    singles.append(Value::single(-2.25f));
    float f = 0;
    REALGetArrayValue(reinterpret_cast<REALarrayStruct*>(singles.get()), 1, &f);
    CHILD_CHECK(f == -2.25f);

    Array doubles = Array::create(ElementType::Double);
    doubles.append(Value::real(0.1));
    // Far beyond the range of float, so a read that passed through single precision could not
    // return it.
    doubles.append(Value::real(1e300));
    double d = 0;
    REALGetArrayValue(reinterpret_cast<REALarrayStruct*>(doubles.get()), 1, &d);
    CHILD_CHECK(d == 1e300);

    Array booleans = Array::create(ElementType::Boolean);
    booleans.append(Value::boolean(false));
    booleans.append(Value::boolean(true));
    // Neither 0 nor 1, so an untouched destination fails; reading the neighbouring element would
    // give 0.
    unsigned char b = 7;
    REALGetArrayValue(reinterpret_cast<REALarrayStruct*>(booleans.get()), 1, &b);
    CHILD_CHECK(b == 1);

    Array strings = Array::create(ElementType::String);
    strings.append(Value::string("first"));
    strings.append(Value::string("second"));
    String second = strings.at(1).stringHandle();
    // Taken while second already holds its own reference, so the only change the later check can
    // see is the one made by the read.
    intptr_t before = second.refCount();
    REALstringStruct* s = nullptr;
    REALGetArrayValue(reinterpret_cast<REALarrayStruct*>(strings.get()), 1, &s);
    // The very same string record is expected, not a copy with equal text.
    CHILD_CHECK(s == second.get());
    CHILD_CHECK(second.refCount() == before + 1);
    // The read added a reference for the caller, and this gives it back.
    REALUnlockString(s);

    Array objects = Array::create(ElementType::Object);
    Object date = rt.newDate(2020, 1, 2, 3, 4, 5);
    objects.append(Value(date));
    // Counted after the append, so whatever the array holds is already included and the read must
    // account for exactly one more.
    intptr_t objectRefs = date.refCount();
    REALobjectStruct* o = nullptr;
    REALGetArrayValue(reinterpret_cast<REALarrayStruct*>(objects.get()), 0, &o);
    CHILD_CHECK(o == date.get());
    CHILD_CHECK(date.refCount() == objectRefs + 1);
    REALUnlockObject(o);
  });
}
