// CFArray: the C interface to NSArray / NSMutableArray (Foundation/NSArray.h).
// An array keeps the callbacks it was made with and calls them exactly:
// retain when a value goes in, release when it leaves, equal when values are
// searched, copyDescription for the description. NULL callbacks (or a NULL
// callbacks structure) mean pointers kept as they are, compared by identity.
// The NS arrays use kCFTypeArrayCallBacks (retain/release/isEqual:).
#pragma once

#include <CoreFoundation/CFBase.h>

extern "C" {
typedef const void* (*CFArrayRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFArrayReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFArrayCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFArrayEqualCallBack)(const void* value1, const void* value2);
typedef void (*CFArrayApplierFunction)(const void* value, void* context);
}

typedef struct {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
} CFArrayCallBacks;

class XKT_EXPORT __CFArray : public NSObject {
 protected:
  __CFArray() = default;
  ~__CFArray() override = default;
};

XKT_EXPORT extern const CFArrayCallBacks kCFTypeArrayCallBacks;

extern "C" {

XKT_EXPORT CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values,
                                    CFIndex numValues, const CFArrayCallBacks* callBacks);
XKT_EXPORT CFArrayRef CFArrayCreateCopy(CFAllocatorRef allocator, CFArrayRef theArray);
XKT_EXPORT CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                  const CFArrayCallBacks* callBacks);
XKT_EXPORT CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                      CFArrayRef theArray);
XKT_EXPORT CFIndex CFArrayGetCount(CFArrayRef theArray);
// Out of range raises NSRangeException.
XKT_EXPORT const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);
XKT_EXPORT void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void** values);
XKT_EXPORT Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void* value);
// kCFNotFound when absent.
XKT_EXPORT CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range,
                                               const void* value);
XKT_EXPORT CFIndex CFArrayGetCountOfValue(CFArrayRef theArray, CFRange range, const void* value);
XKT_EXPORT void CFArrayApplyFunction(CFArrayRef theArray, CFRange range,
                                     CFArrayApplierFunction applier, void* context);

// The mutators raise NSInternalInconsistencyException on an immutable array.
XKT_EXPORT void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value);
XKT_EXPORT void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx,
                                          const void* value);
XKT_EXPORT void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value);
XKT_EXPORT void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx);
XKT_EXPORT void CFArrayRemoveAllValues(CFMutableArrayRef theArray);
XKT_EXPORT void CFArrayAppendArray(CFMutableArrayRef theArray, CFArrayRef otherArray,
                                   CFRange otherRange);
XKT_EXPORT void CFArrayExchangeValuesAtIndices(CFMutableArrayRef theArray, CFIndex idx1,
                                               CFIndex idx2);
// Stable sort of the range.
XKT_EXPORT void CFArraySortValues(CFMutableArrayRef theArray, CFRange range,
                                  CFComparatorFunction comparator, void* context);

}  // extern "C"
