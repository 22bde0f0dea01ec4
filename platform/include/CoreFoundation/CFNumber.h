// CFNumber / CFBoolean: the C interface to NSNumber (Foundation/NSValue.h).
// kCFBooleanTrue and kCFBooleanFalse are the immortal NSNumber booleans.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <Foundation/NSValue.h>

typedef enum : CFIndex {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
  kCFNumberNSIntegerType = 15,
  kCFNumberCGFloatType = 16,
  kCFNumberMaxType = 16
} CFNumberType;

XKT_EXPORT extern const CFBooleanRef kCFBooleanTrue;
XKT_EXPORT extern const CFBooleanRef kCFBooleanFalse;

extern "C" {

XKT_EXPORT Boolean CFBooleanGetValue(CFBooleanRef boolean);
// The value is read as the given type; NULL for an unknown type.
XKT_EXPORT CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType,
                                      const void* valuePtr);
// The number stored as a CF type of the same C type (for unsigned types the
// next larger signed one, as the original: UInt32 -> kCFNumberSInt64Type).
XKT_EXPORT CFNumberType CFNumberGetType(CFNumberRef number);
XKT_EXPORT CFIndex CFNumberGetByteSize(CFNumberRef number);
XKT_EXPORT Boolean CFNumberIsFloatType(CFNumberRef number);
// Converts to theType; false when the value was not exactly representable
// (the converted value is still stored).
XKT_EXPORT Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);
XKT_EXPORT CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber,
                                              void* context);

}  // extern "C"
