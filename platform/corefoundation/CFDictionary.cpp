// CFDictionary functions over NSDictionary / NSMutableDictionary.
#include "foundation/foundation_private.h"

#include <typeinfo>

namespace {

const NSDictionary* D(CFDictionaryRef d) { return static_cast<const NSDictionary*>(d); }

// Gives the mutable dictionary behind the handle or raises. The exact type is compared first
// because that is cheaper than a dynamic_cast, and this runs on each change to a dictionary.
NSMutableDictionary* M(CFMutableDictionaryRef d, const char* function) {
  NSObject* o = static_cast<NSObject*>(d);
  // A dictionary made mutable is of exactly that class (one comparison of
  // its type); a subclass is found by the cast.
  NSMutableDictionary* m = o != nullptr && typeid(*o) == typeid(NSMutableDictionary)
                               ? static_cast<NSMutableDictionary*>(o)
                               : dynamic_cast<NSMutableDictionary*>(o);
  // A null handle arrives here too: the test above keeps typeid from dereferencing null, which
  // would throw std::bad_typeid, and dynamic_cast of null yields null.
  if (m == nullptr)
    xkt::fnd::raise(NSInternalInconsistencyException,
                    "*** %s: mutating method sent to immutable object", function);
  return m;
}

}  // namespace

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  NSDictionary* d = NSDictionary::alloc()->init();
  // The callbacks must be in place before the first value, because they decide how keys are
  // compared and how keys and values are held.
  d->setCallBacks_(keyCallBacks, valueCallBacks);
  // Reserving avoids repeated growth while the pairs go in. A negative count reserves nothing, and
  // the loop below then does not run, so the result is empty.
  d->reserve_(numValues > 0 ? static_cast<NSUInteger>(numValues) : 0);
  for (CFIndex i = 0; i < numValues; ++i) d->setValue_(keys[i], values[i], NSDictionary::SetMode::set);
  return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef d) { return D(d)->copy(); }

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  NSMutableDictionary* d = NSMutableDictionary::alloc()->init();
  d->setCallBacks_(keyCallBacks, valueCallBacks);
  // The capacity only sizes the storage in advance; the dictionary can grow beyond it.
  if (capacity > 0) d->reserve_(static_cast<NSUInteger>(capacity));
  return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef d) {
  return static_cast<NSMutableDictionary*>(D(d)->mutableCopy());
}

CFIndex CFDictionaryGetCount(CFDictionaryRef d) { return static_cast<CFIndex>(D(d)->count()); }

// A null result can mean a missing key or a stored null. CFDictionaryGetValueIfPresent tells the
// two apart by its return value.
const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key) {
  const void* v = nullptr;
  return D(d)->getValue_(key, &v) ? v : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef d, const void* key, const void** value) {
  return D(d)->getValue_(key, value) ? 1 : 0;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef d, const void* key) {
  // Only presence matters here, so no place for the value is passed.
  return D(d)->getValue_(key, nullptr) ? 1 : 0;
}

Boolean CFDictionaryContainsValue(CFDictionaryRef d, const void* value) {
  return D(d)->containsValue_(value) ? 1 : 0;
}

namespace {
// Carries the output arrays and the next free slot through the void* context of applyFunction_.
struct KeysAndValues {
  const void** keys;
  const void** values;
  CFIndex at;
};
// Called once per pair. The slot moves on even when one of the arrays is null, so keys[i] and
// values[i] always belong to the same pair.
void collect(const void* key, const void* value, void* context) {
  auto* kv = static_cast<KeysAndValues*>(context);
  if (kv->keys != nullptr) kv->keys[kv->at] = key;
  if (kv->values != nullptr) kv->values[kv->at] = value;
  ++kv->at;
}
}  // namespace

// Either array may be null if the caller wants only the other. An array that is given needs room
// for CFDictionaryGetCount entries, as nothing here limits the writes.
void CFDictionaryGetKeysAndValues(CFDictionaryRef d, const void** keys, const void** values) {
  KeysAndValues kv{keys, values, 0};
  D(d)->applyFunction_(&collect, &kv);
}

// The applier is handed straight to the dictionary with no snapshot taken here, unlike in
// CFArrayApplyFunction, so it should not add or remove entries while it runs.
void CFDictionaryApplyFunction(CFDictionaryRef d, CFDictionaryApplierFunction applier, void* context) {
  D(d)->applyFunction_(applier, context);
}

// The three functions from here on differ only in the mode: set stores in either case, add only
// when the key is absent, and replace only when it is present.
void CFDictionarySetValue(CFMutableDictionaryRef d, const void* key, const void* value) {
  M(d, "CFDictionarySetValue")->setValue_(key, value, NSDictionary::SetMode::set);
}

void CFDictionaryAddValue(CFMutableDictionaryRef d, const void* key, const void* value) {
  M(d, "CFDictionaryAddValue")->setValue_(key, value, NSDictionary::SetMode::add);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef d, const void* key, const void* value) {
  M(d, "CFDictionaryReplaceValue")->setValue_(key, value, NSDictionary::SetMode::replace);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef d, const void* key) {
  M(d, "CFDictionaryRemoveValue")->removeValue_(key);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef d) {
  M(d, "CFDictionaryRemoveAllValues")->removeAll_();
}
