// CFDictionary: the C interface to NSDictionary / NSMutableDictionary
// (Foundation/NSDictionary.h); one implementation serves both.
//
// A dictionary keeps the callbacks it was made with and calls them exactly:
// key retain when a key goes in, key release when it leaves, key equal and
// hash to find keys, value retain/release likewise, copyDescription for the
// description. A NULL callback means: keep the pointer as it is (retain,
// release), compare by identity (equal), hash the pointer (hash). A NULL
// callbacks structure means all of these. Keys and values are kept in
// insertion order (CFDictionaryGetKeysAndValues, allKeys, description).
#pragma once

#include <CoreFoundation/CFBase.h>

extern "C" {
typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);
typedef void (*CFDictionaryApplierFunction)(const void* key, const void* value, void* context);
}

typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;

typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

class XKT_EXPORT __CFDictionary : public NSObject {
 protected:
  __CFDictionary() = default;
  ~__CFDictionary() override = default;
};

// Objects: CFRetain / CFRelease / CFCopyDescription / CFEqual / CFHash.
XKT_EXPORT extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
// As kCFTypeDictionaryKeyCallBacks, but keys are copied (CFStringCreateCopy
// for strings, copy for other objects) instead of retained.
XKT_EXPORT extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
XKT_EXPORT extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

extern "C" {

XKT_EXPORT CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                              const void** values, CFIndex numValues,
                                              const CFDictionaryKeyCallBacks* keyCallBacks,
                                              const CFDictionaryValueCallBacks* valueCallBacks);
XKT_EXPORT CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef allocator, CFDictionaryRef theDict);
// capacity is a hint.
XKT_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef allocator, CFIndex capacity, const CFDictionaryKeyCallBacks* keyCallBacks,
    const CFDictionaryValueCallBacks* valueCallBacks);
XKT_EXPORT CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator,
                                                                CFIndex capacity,
                                                                CFDictionaryRef theDict);
XKT_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
// NULL when absent (use GetValueIfPresent to tell NULL values apart).
XKT_EXPORT const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
XKT_EXPORT Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key,
                                                 const void** value);
XKT_EXPORT Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key);
XKT_EXPORT Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void* value);
// Either array may be NULL; each must hold CFDictionaryGetCount entries.
XKT_EXPORT void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys,
                                             const void** values);
XKT_EXPORT void CFDictionaryApplyFunction(CFDictionaryRef theDict,
                                          CFDictionaryApplierFunction applier, void* context);

// The mutators raise NSInternalInconsistencyException on an immutable dictionary.
// Set: adds or replaces. Add: only when the key is absent. Replace: only
// when it is present. Replacing keeps the dictionary's original key.
XKT_EXPORT void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key,
                                     const void* value);
XKT_EXPORT void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key,
                                     const void* value);
XKT_EXPORT void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void* key,
                                         const void* value);
XKT_EXPORT void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key);
XKT_EXPORT void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict);

}  // extern "C"
