// NSException: the platform's exceptions. Raising throws a C++ exception
// whose static type is NSException*; catch it with `catch (NSException* e)`.
//
// Selector to C++ name: exceptionWithName:reason:userInfo: ->
// exceptionWithNameReasonUserInfo, +raise:format: -> static raise(name,
// format, ...), -raise -> raise(), initWithName:reason:userInfo: ->
// initWithNameReasonUserInfo.
//
// Lifetime of a raised exception: raise() takes a reference of its own,
// held by the raising thread, so the exception outlives the unwinding (even
// through frames that drain autorelease pools). That reference is given back
// when the thread next raises outside of any catch handler, or when the
// thread ends. A handler may therefore use the caught exception freely
// until it returns; to keep it longer, retain it. References the catcher owns
// (an exception it made with alloc/init) are released by the catcher as
// usual. exceptionWithNameReasonUserInfo answers an autoreleased exception;
// the static raise(name, format, ...) makes one that only the thread's
// reference keeps.
#pragma once

#include <Foundation/NSObject.h>

class NSDictionary;
class NSString;

// Exception names (immortal strings, set when the library loads).
XKT_EXPORT extern NSString* const NSGenericException;
XKT_EXPORT extern NSString* const NSRangeException;
XKT_EXPORT extern NSString* const NSInvalidArgumentException;
XKT_EXPORT extern NSString* const NSInternalInconsistencyException;
XKT_EXPORT extern NSString* const NSMallocException;

class XKT_EXPORT NSException : public NSObject {
  XKT_OBJC_CLASS(NSException)
 public:
  static NSException* exceptionWithNameReasonUserInfo(NSString* name, NSString* reason,
                                                      NSDictionary* userInfo);
  // Raises a new exception whose reason is the formatted text (NSString formats).
  [[noreturn]] static void raise(NSString* name, NSString* format, ...);
  NSException* initWithNameReasonUserInfo(NSString* name, NSString* reason,
                                          NSDictionary* userInfo);

  // Throws this exception (see the lifetime notes above).
  [[noreturn]] void raise();

  NSString* name() const noexcept { return name_; }
  NSString* reason() const noexcept { return reason_; }
  NSDictionary* userInfo() const noexcept { return userInfo_; }

  NSString* description() const override;  // the reason
  NSException* copy() const override;       // the receiver, retained

 protected:
  NSException() = default;
  ~NSException() override;

 private:
  NSString* name_ = nullptr;  // owned (copied)
  NSString* reason_ = nullptr;
  NSDictionary* userInfo_ = nullptr;
};
