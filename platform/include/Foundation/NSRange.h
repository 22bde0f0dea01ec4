// NSRange: a range of indices with 32-bit fields, as on the original 32-bit
// platform (the plug-in interface passes ranges by value in that layout).
// NSNotFound (objc/objc.h) fits in a field unchanged.
#pragma once

#include <objc/objc.h>

#include <cstdint>

class NSString;

typedef struct _NSRange {
  uint32_t location;
  uint32_t length;
} NSRange;
typedef NSRange* NSRangePointer;
static_assert(sizeof(NSRange) == 8, "NSRange keeps the 32-bit layout");

inline NSRange NSMakeRange(NSUInteger location, NSUInteger length) {
  return NSRange{static_cast<uint32_t>(location), static_cast<uint32_t>(length)};
}
inline NSUInteger NSMaxRange(NSRange r) {
  return static_cast<NSUInteger>(r.location) + r.length;
}
inline BOOL NSLocationInRange(NSUInteger location, NSRange r) {
  return (location >= r.location && location - r.location < r.length) ? YES : NO;
}
inline BOOL NSEqualRanges(NSRange a, NSRange b) {
  return (a.location == b.location && a.length == b.length) ? YES : NO;
}
inline NSRange NSUnionRange(NSRange a, NSRange b) {
  NSUInteger lo = a.location < b.location ? a.location : b.location;
  NSUInteger hi = NSMaxRange(a) > NSMaxRange(b) ? NSMaxRange(a) : NSMaxRange(b);
  return NSMakeRange(lo, hi - lo);
}
inline NSRange NSIntersectionRange(NSRange a, NSRange b) {
  NSUInteger lo = a.location > b.location ? a.location : b.location;
  NSUInteger hi = NSMaxRange(a) < NSMaxRange(b) ? NSMaxRange(a) : NSMaxRange(b);
  return hi <= lo ? NSMakeRange(0, 0) : NSMakeRange(lo, hi - lo);
}

// "{location, length}", autoreleased.
XKT_EXPORT NSString* NSStringFromRange(NSRange range);
