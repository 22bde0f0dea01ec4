// NSError: an error domain, a code and a dictionary of details.
//
// Selector to C++ name: errorWithDomain:code:userInfo: ->
// errorWithDomainCodeUserInfo, initWithDomain:code:userInfo: ->
// initWithDomainCodeUserInfo. The factory answers an autoreleased error.
#pragma once

#include <Foundation/NSObject.h>

class NSDictionary;
class NSString;

XKT_EXPORT extern NSString* const NSLocalizedDescriptionKey;
XKT_EXPORT extern NSString* const NSLocalizedFailureReasonErrorKey;
XKT_EXPORT extern NSString* const NSUnderlyingErrorKey;
XKT_EXPORT extern NSString* const NSFilePathErrorKey;
XKT_EXPORT extern NSString* const NSCocoaErrorDomain;
XKT_EXPORT extern NSString* const NSPOSIXErrorDomain;
XKT_EXPORT extern NSString* const NSOSStatusErrorDomain;

// Codes in NSCocoaErrorDomain.
enum : NSInteger {
  NSFileNoSuchFileError = 4,
  NSFileReadUnknownError = 256,
  NSFileReadNoPermissionError = 257,
  NSFileReadNoSuchFileError = 260,
  NSFileReadInapplicableStringEncodingError = 261,
  NSFileWriteUnknownError = 512,
  NSFileWriteNoPermissionError = 513,
  NSFileWriteInapplicableStringEncodingError = 517
};

class XKT_EXPORT NSError : public NSObject {
  XKT_OBJC_CLASS(NSError)
 public:
  static NSError* errorWithDomainCodeUserInfo(NSString* domain, NSInteger code,
                                              NSDictionary* userInfo);
  NSError* initWithDomainCodeUserInfo(NSString* domain, NSInteger code, NSDictionary* userInfo);

  NSString* domain() const noexcept { return domain_; }
  NSInteger code() const noexcept { return code_; }
  // Never nil (an empty dictionary when made without one).
  NSDictionary* userInfo() const;
  // userInfo's NSLocalizedDescriptionKey when present, else
  // "The operation couldn’t be completed. (DOMAIN error CODE.)".
  NSString* localizedDescription() const;
  NSString* localizedFailureReason() const;  // nil when absent

  // "Error Domain=DOMAIN Code=CODE \"DESCRIPTION\"" plus " UserInfo={...}" when there is one.
  NSString* description() const override;
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  NSError* copy() const override;  // the receiver, retained

 protected:
  NSError() = default;
  ~NSError() override;

 private:
  NSString* domain_ = nullptr;  // owned
  NSInteger code_ = 0;
  NSDictionary* userInfo_ = nullptr;  // owned, may be nil
};
