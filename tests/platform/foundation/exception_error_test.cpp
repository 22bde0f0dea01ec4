// NSException (raising, catching, lifetime of raised exceptions) and NSError.
#include "foundation_test.h"

#include <thread>

namespace {

// Exceptions are thrown and caught as pointers, so many of these tests are about who keeps the
// object alive until the handler has read it.
class ExceptionTest : public FoundationTest {};

TEST_F(ExceptionTest, RaiseWithFormat) {
  try {
    NSException::raise(NSGenericException, NSSTR("bad %@ #%d"), NSSTR("thing"), 7);
    // Reached only if raise returns; without it the test would pass when nothing is thrown.
    FAIL() << "did not raise";
  } catch (NSException* e) {
    // Compares pointers: the name must be the constant itself. The reason is built from the
    // format, so it is compared as text.
    EXPECT_EQ(NSGenericException, e->name());
    EXPECT_EQ("bad thing #7", U(e->reason()));
    EXPECT_EQ("bad thing #7", U(e->description()));
    EXPECT_EQ(nil, e->userInfo());
    EXPECT_TRUE(e->isKindOfClass(NSException::class_()));
  }
}

TEST_F(ExceptionTest, RaiseAnExceptionObject) {
  NSDictionary* info = NSDictionary::dictionaryWithObjectForKey(NSSTR("v"), NSSTR("k"));
  NSException* made = NSException::exceptionWithNameReasonUserInfo(NSRangeException, NSSTR("r"), info);
  try {
    made->raise();
  } catch (NSException* e) {
    EXPECT_EQ(made, e);
    EXPECT_TRUE(e->userInfo()->isEqualToDictionary(info));
  }
}

TEST_F(ExceptionTest, OwnedExceptionIsReleasedByTheCatcher) {
  // No pool holds this exception. The reference from alloc travels with it to the handler, which
  // reads the name first and releases afterwards.
  NSException* owned = NSException::alloc()->initWithNameReasonUserInfo(NSSTR("Mine"), NSSTR("why"), nil);
  try {
    owned->raise();
  } catch (NSException* e) {
    EXPECT_EQ("Mine", U(e->name()));
    e->release();  // the catcher's own reference; the raising thread keeps one until later
  }
}

TEST_F(ExceptionTest, SurvivesPoolsDrainedWhileUnwinding) {
  try {
    NSAutoreleasePool* inner = NSAutoreleasePool::alloc()->init();
    // The destructor runs while the stack unwinds, before the handler is entered. By then the pool
    // that was innermost when the exception was made is already drained, so the exception needs
    // another reference to survive.
    struct Drain {
      NSAutoreleasePool* p;
      ~Drain() { p->drain(); }
    } drain{inner};
    NSException::exceptionWithNameReasonUserInfo(NSGenericException, NSSTR("in a pool"), nil)->raise();
  } catch (NSException* e) {
    EXPECT_EQ("in a pool", U(e->reason()));
  }
}

TEST_F(ExceptionTest, NestedRaiseKeepsTheOuterException) {
  try {
    NSException::raise(NSGenericException, NSSTR("outer"));
  } catch (NSException* outer) {
    // Keeping only the latest raised exception alive would not do: the outer one is read again
    // after three inner raises.
    for (int i = 0; i < 3; ++i) {
      try {
        NSException::raise(NSRangeException, NSSTR("inner %d"), i);
      } catch (NSException* inner) {
        EXPECT_EQ(NSRangeException, inner->name());
      }
    }
    EXPECT_EQ("outer", U(outer->reason()));
  }
}

TEST_F(ExceptionTest, RaisedOnOtherThreads) {
  std::string seen;
  // The handler has to be inside the thread, since an exception that leaves a thread function ends
  // the process. It copies the reason into a std::string, and join makes that safe to read
  // afterwards.
  std::thread t([&] {
    try {
      NSException::raise(NSInternalInconsistencyException, NSSTR("on a thread"));
    } catch (NSException* e) {
      seen = U(e->reason());
    }
  });
  t.join();
  EXPECT_EQ("on a thread", seen);
}

TEST_F(ExceptionTest, RuntimeRaisesForUnknownSelectors) {
  // The selector is only text, so a wrong one shows up at run time and not when compiling.
  auto [name, reason] = raised([] { objc::send<id>(NSSTR("x"), "noSuchSelector"); });
  EXPECT_EQ("NSInvalidArgumentException", name);
  EXPECT_NE(std::string::npos, reason.find("unrecognized selector"));
}

TEST_F(ExceptionTest, Errors) {
  // Without user info the description is composed from domain and code, and userInfo answers an
  // empty dictionary instead of nil.
  NSError* plain = NSError::errorWithDomainCodeUserInfo(NSCocoaErrorDomain, 4, nil);
  EXPECT_EQ("The operation couldn’t be completed. (NSCocoaErrorDomain error 4.)",
            U(plain->localizedDescription()));
  EXPECT_EQ(0u, plain->userInfo()->count());
  EXPECT_EQ(nil, plain->localizedFailureReason());
  EXPECT_EQ("Error Domain=NSCocoaErrorDomain Code=4 \"The operation couldn’t be completed. "
            "(NSCocoaErrorDomain error 4.)\"",
            U(plain->description()));

  NSError* underlying = NSError::errorWithDomainCodeUserInfo(NSPOSIXErrorDomain, 2, nil);
  // Values come before their keys, and the closing nil ends the list.
  NSDictionary* info = NSDictionary::dictionaryWithObjectsAndKeys(
      NSSTR("Could not open it."), NSLocalizedDescriptionKey, NSSTR("It is gone."),
      NSLocalizedFailureReasonErrorKey, underlying, NSUnderlyingErrorKey, nil);
  NSError* rich = NSError::errorWithDomainCodeUserInfo(NSSTR("com.example"), -3, info);
  EXPECT_EQ("Could not open it.", U(rich->localizedDescription()));
  EXPECT_EQ("It is gone.", U(rich->localizedFailureReason()));
  EXPECT_EQ(underlying, rich->userInfo()->objectForKey(NSUnderlyingErrorKey));
  EXPECT_EQ(-3, rich->code());
  EXPECT_EQ("com.example", U(rich->domain()));
  // A find result of 0 fixes only the start of the text; the entries after the first are left
  // open.
  EXPECT_EQ(0u, U(rich->description()).find("Error Domain=com.example Code=-3 \"Could not open it.\" "
                                            "UserInfo={NSLocalizedDescription=Could not open it."));
  // Equality goes by domain, code and user info, not by object.
  EXPECT_TRUE(rich->isEqual(NSError::errorWithDomainCodeUserInfo(NSSTR("com.example"), -3, info)));
  EXPECT_FALSE(rich->isEqual(plain));
  EXPECT_EQ("NSInvalidArgumentException", raised([] { NSError::errorWithDomainCodeUserInfo(nil, 1, nil); }).first);
}

}  // namespace
