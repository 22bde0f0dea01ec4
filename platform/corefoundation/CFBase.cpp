// The functions that work on any CF object, and the object callbacks.
#include "foundation/foundation_private.h"

#include <cstdio>

using xkt::fnd::obj;

namespace {
// Values start at 1, which leaves 0 free for CFGetTypeID to return for a null reference.
enum : CFTypeID {
  kObjectTypeID = 1,
  kStringTypeID = 7,
  kDictionaryTypeID = 18,
  kArrayTypeID = 19,
  kDataTypeID = 20,
  kBooleanTypeID = 21,
  kNumberTypeID = 22,
};
}  // namespace

// Null passes through untouched and cf is returned, so the call can be used inside an expression.
// The retain callback below relies on both.
CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf != nullptr) obj(cf)->retain();
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf != nullptr) obj(cf)->release();
}

CFTypeRef CFAutorelease(CFTypeRef cf) {
  if (cf != nullptr) obj(cf)->autorelease();
  return cf;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (cf == nullptr) return 0;
  NSUInteger n = obj(cf)->retainCount();
  // A count above LONG_MAX would turn negative as a CFIndex, so it is capped.
  return n > static_cast<NSUInteger>(LONG_MAX) ? LONG_MAX : static_cast<CFIndex>(n);
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  // Identity settles the case of two nulls, so after the next line both references can be used. A
  // null equals only another null.
  if (a == b) return 1;
  if (a == nullptr || b == nullptr) return 0;
  return obj(a)->isEqual(obj(b)) ? 1 : 0;
}

CFHashCode CFHash(CFTypeRef cf) { return cf != nullptr ? obj(cf)->hash() : 0; }

CFStringRef CFCopyDescription(CFTypeRef cf) {
  if (cf == nullptr) return nullptr;
  NSString* d = obj(cf)->description();
  if (d == nil) return nullptr;
  // The copy gives the caller a reference of its own to release, as the Copy in the function's
  // name promises.
  return d->copy();
}

void CFShow(CFTypeRef cf) {
  if (cf == nullptr) {
    std::fprintf(stderr, "(null)\n");
    return;
  }
  NSString* d = obj(cf)->description();
  std::fprintf(stderr, "%s\n", d != nil ? d->UTF8String() : "(null)");
}

// Finds the type by trying the classes in turn, so mutable subclasses report the same ID as their
// immutable base. An object of none of these classes gets kObjectTypeID.
CFTypeID CFGetTypeID(CFTypeRef cf) {
  const NSObject* o = obj(cf);
  if (o == nullptr) return 0;
  if (dynamic_cast<const NSString*>(o) != nullptr) return kStringTypeID;
  // Booleans are NSNumber objects as well, so the class alone cannot tell them apart and the
  // object is asked.
  if (const NSNumber* n = dynamic_cast<const NSNumber*>(o))
    return n->isBoolean_() ? kBooleanTypeID : kNumberTypeID;
  if (dynamic_cast<const NSData*>(o) != nullptr) return kDataTypeID;
  if (dynamic_cast<const NSArray*>(o) != nullptr) return kArrayTypeID;
  if (dynamic_cast<const NSDictionary*>(o) != nullptr) return kDictionaryTypeID;
  return kObjectTypeID;
}

CFTypeID CFStringGetTypeID(void) { return kStringTypeID; }
CFTypeID CFNumberGetTypeID(void) { return kNumberTypeID; }
CFTypeID CFBooleanGetTypeID(void) { return kBooleanTypeID; }
CFTypeID CFDataGetTypeID(void) { return kDataTypeID; }
CFTypeID CFArrayGetTypeID(void) { return kArrayTypeID; }
CFTypeID CFDictionaryGetTypeID(void) { return kDictionaryTypeID; }
CFTypeID CFObjectGetTypeID(void) { return kObjectTypeID; }

namespace xkt::fnd {

// These adapters give the CF functions the signatures that the callback tables need. Null values
// are accepted because the functions they call accept null.
const void* cfRetainCallBack(CFAllocatorRef, const void* value) { return CFRetain(value); }
void cfReleaseCallBack(CFAllocatorRef, const void* value) { CFRelease(value); }
CFStringRef cfCopyDescriptionCallBack(const void* value) { return CFCopyDescription(value); }
Boolean cfEqualCallBack(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode cfHashCallBack(const void* value) { return CFHash(value); }

namespace {
// Used in place of a retain for keys: the dictionary holds its own copy, so a mutable string
// changed later by the caller cannot alter a stored key and its hash. The copy is owned, which the
// release callback balances.
const void* cfCopyCallBack(CFAllocatorRef, const void* value) {
  if (value == nullptr) return nullptr;
  return obj(value)->copy();
}
}  // namespace

}  // namespace xkt::fnd

// The leading 0 is the structure's version; the functions follow in the order of its fields.
const CFArrayCallBacks kCFTypeArrayCallBacks = {
    0, &xkt::fnd::cfRetainCallBack, &xkt::fnd::cfReleaseCallBack, &xkt::fnd::cfCopyDescriptionCallBack,
    &xkt::fnd::cfEqualCallBack};

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0,
    &xkt::fnd::cfRetainCallBack,
    &xkt::fnd::cfReleaseCallBack,
    &xkt::fnd::cfCopyDescriptionCallBack,
    &xkt::fnd::cfEqualCallBack,
    &xkt::fnd::cfHashCallBack};

// Differs from the table above only in the retain slot, where the key is copied.
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0,
    &xkt::fnd::cfCopyCallBack,
    &xkt::fnd::cfReleaseCallBack,
    &xkt::fnd::cfCopyDescriptionCallBack,
    &xkt::fnd::cfEqualCallBack,
    &xkt::fnd::cfHashCallBack};

const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, &xkt::fnd::cfRetainCallBack, &xkt::fnd::cfReleaseCallBack, &xkt::fnd::cfCopyDescriptionCallBack,
    &xkt::fnd::cfEqualCallBack};
