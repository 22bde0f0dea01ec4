// CFData: the C interface to NSData / NSMutableData (Foundation/NSData.h).
#pragma once

#include <CoreFoundation/CFBase.h>

// Gives NSData a C-callable face: the functions below take pointers to this base, which the NS
// classes derive from, so references convert without wrapping. The protected constructor and
// destructor leave creation to the Create functions and disposal to CFRelease.
class XKT_EXPORT __CFData : public NSObject {
 protected:
  __CFData() = default;
  ~__CFData() override = default;
};

extern "C" {

// Copies the bytes.
XKT_EXPORT CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
XKT_EXPORT CFDataRef CFDataCreateCopy(CFAllocatorRef allocator, CFDataRef theData);
XKT_EXPORT CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity);
XKT_EXPORT CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                    CFDataRef theData);
XKT_EXPORT CFIndex CFDataGetLength(CFDataRef theData);
// NULL for empty data.
XKT_EXPORT const UInt8* CFDataGetBytePtr(CFDataRef theData);
// Fetch the pointer again after any call that changes the length, since growing may move the
// bytes.
XKT_EXPORT UInt8* CFDataGetMutableBytePtr(CFMutableDataRef theData);
// Out of range raises NSRangeException.
XKT_EXPORT void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer);
XKT_EXPORT void CFDataSetLength(CFMutableDataRef theData, CFIndex length);
XKT_EXPORT void CFDataAppendBytes(CFMutableDataRef theData, const UInt8* bytes, CFIndex length);
// The length changes by newLength - range.length: replacing {2, 3} in 10 bytes with 5 new ones
// gives 12.
XKT_EXPORT void CFDataReplaceBytes(CFMutableDataRef theData, CFRange range, const UInt8* newBytes,
                                   CFIndex newLength);
XKT_EXPORT void CFDataDeleteBytes(CFMutableDataRef theData, CFRange range);

}  // extern "C"
