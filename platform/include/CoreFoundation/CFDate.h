// CoreFoundation dates: absolute time and CFDate.
//
// CFAbsoluteTime counts seconds since the reference date 2001-01-01 00:00:00
// UTC on the wall clock. CFDate is toll-free bridged with NSDate: a CFDateRef
// points at an NSDate (Foundation/NSDate.h).
//
// Name mapping: the C functions keep the platform's names and C linkage.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;

// Seconds from 1970-01-01 00:00:00 UTC to the reference date.
static constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;
static constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1904 = 3061152000.0;

class XKT_EXPORT __CFDate : public NSObject {
 protected:
  __CFDate() = default;
  ~__CFDate() override = default;
};
typedef const __CFDate* CFDateRef;

extern "C" {

// The current wall-clock time as seconds since the reference date.
XKT_EXPORT CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

// Owned by the caller.
XKT_EXPORT CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
XKT_EXPORT CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
XKT_EXPORT CFTimeInterval CFDateGetTimeIntervalSinceDate(CFDateRef date, CFDateRef other);
XKT_EXPORT CFComparisonResult CFDateCompare(CFDateRef date, CFDateRef other, void* context);

}  // extern "C"
