// NSError and the error key and domain constants.
#include "foundation/foundation_private.h"

// An error is a domain, a code and an optional dictionary of details, fixed by its initializer.
// The two localized getters look up their text in that dictionary under the keys defined here, and
// the description is built on top of them. An absent dictionary and an empty one are both held as
// null, which the getters, comparison and printing rely on.
NSString* const NSLocalizedDescriptionKey = NSString::constantString_("NSLocalizedDescription", 22);
NSString* const NSLocalizedFailureReasonErrorKey =
    NSString::constantString_("NSLocalizedFailureReason", 24);
NSString* const NSUnderlyingErrorKey = NSString::constantString_("NSUnderlyingError", 17);
// The number is the length of the literal, 10 characters here, and must change with it.
NSString* const NSFilePathErrorKey = NSString::constantString_("NSFilePath", 10);
NSString* const NSCocoaErrorDomain = NSString::constantString_("NSCocoaErrorDomain", 18);
NSString* const NSPOSIXErrorDomain = NSString::constantString_("NSPOSIXErrorDomain", 18);
NSString* const NSOSStatusErrorDomain = NSString::constantString_("NSOSStatusErrorDomain", 21);

XKT_OBJC_CLASS_IMPL(NSError, NSObject,
                    {"initWithDomain:code:userInfo:", objc::imp<&NSError::initWithDomainCodeUserInfo>()},
                    {"domain", objc::imp<&NSError::domain>()},
                    {"code", objc::imp<&NSError::code>()},
                    {"userInfo", objc::imp<&NSError::userInfo>()},
                    {"localizedDescription", objc::imp<&NSError::localizedDescription>()},
                    {"localizedFailureReason", objc::imp<&NSError::localizedFailureReason>()},
                    {"description", objc::imp<&NSError::description>()},
                    {"isEqual:", objc::imp<&NSError::isEqual>()},
                    {"hash", objc::imp<&NSError::hash>()},
                    {"copy", objc::imp<&NSError::copy>()})

NSError::~NSError() {
  // On the nil-domain path the object can be destroyed before either field is assigned.
  if (domain_ != nullptr) domain_->release();
  if (userInfo_ != nullptr) userInfo_->release();
}

NSError* NSError::errorWithDomainCodeUserInfo(NSString* domain, NSInteger code, NSDictionary* userInfo) {
  return alloc()->initWithDomainCodeUserInfo(domain, code, userInfo)->autorelease();
}

NSError* NSError::initWithDomainCodeUserInfo(NSString* domain, NSInteger code, NSDictionary* userInfo) {
  if (domain == nil) {
    // The caller never receives the object once raise is called, so its reference is given up
    // here.
    release();
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[NSError initWithDomain:code:userInfo:]: nil domain");
  }
  domain_ = domain->copy();
  code_ = code;
  // Storing null for an empty dictionary lets isEqual treat "none" and "empty" as the same.
  userInfo_ = (userInfo != nil && userInfo->count() != 0) ? userInfo->copy() : nullptr;
  return this;
}

NSDictionary* NSError::userInfo() const {
  // Callers get an empty dictionary rather than nil.
  return userInfo_ != nullptr ? userInfo_ : NSDictionary::dictionary();
}

NSString* NSError::localizedDescription() const {
  if (userInfo_ != nullptr) {
    // The cast turns a missing entry or a non-string value into null, and the generic sentence is
    // used instead, such as one ending in "(NSPOSIXErrorDomain error 2.)".
    NSString* d = dynamic_cast<NSString*>(userInfo_->objectForKey(NSLocalizedDescriptionKey));
    if (d != nil) return d;
  }
  return NSString::stringWithFormat(NSSTR("The operation couldn’t be completed. (%@ error %ld.)"),
                                    domain_, static_cast<long>(code_));
}

NSString* NSError::localizedFailureReason() const {
  if (userInfo_ == nullptr) return nil;
  return dynamic_cast<NSString*>(userInfo_->objectForKey(NSLocalizedFailureReasonErrorKey));
}

NSString* NSError::description() const {
  NSMutableString* s = NSMutableString::stringWithFormat(NSSTR("Error Domain=%@ Code=%ld \"%@\""),
                                                         domain_, static_cast<long>(code_),
                                                         localizedDescription());
  if (userInfo_ != nullptr) {
    s->appendString(NSSTR(" UserInfo={"));
    bool first = true;
    // The flag puts the separator before every pair but the first, giving "UserInfo={a=1, b=2}".
    userInfo_->forEach([&](id k, id v) {
      if (!first) s->appendString(NSSTR(", "));
      first = false;
      s->appendFormat(NSSTR("%@=%@"), k, v);
    });
    s->appendString(NSSTR("}"));
  }
  return s;
}

BOOL NSError::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  const NSError* e = dynamic_cast<const NSError*>(other);
  if (e == nullptr || e->code_ != code_ || !domain_->isEqualToString(e->domain_)) return NO;
  // If either side has no details, the two are equal just when both have none.
  if (userInfo_ == nullptr || e->userInfo_ == nullptr) return userInfo_ == e->userInfo_ ? YES : NO;
  return userInfo_->isEqualToDictionary(e->userInfo_);
}

// Leaving out the details is consistent with isEqual, since equal errors share domain and code.
NSUInteger NSError::hash() const { return domain_->hash() ^ static_cast<NSUInteger>(code_); }

// Hands back the same object with one more reference, which the caller must release.
NSError* NSError::copy() const { return const_cast<NSError*>(this)->retain(); }
