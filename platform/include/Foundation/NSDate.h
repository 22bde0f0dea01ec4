// NSDate: an immutable instant, stored as seconds since the reference date
// 2001-01-01 00:00:00 UTC (NSTimeInterval, a double). Toll-free bridged with
// CFDate (CFDateRef points at an NSDate).
//
// Name mapping (ObjC selector -> C++ member): colons are dropped and the
// keywords joined in camel case, e.g.
//   +dateWithTimeIntervalSinceReferenceDate:  -> static dateWithTimeIntervalSinceReferenceDate(t)
//   -timeIntervalSinceDate:                   -> timeIntervalSinceDate(other)
//   -dateByAddingTimeInterval:                -> dateByAddingTimeInterval(t)
// Class methods are static members. Factories answer autoreleased objects;
// alloc/init..., copy belong to the caller.
#pragma once

#include <CoreFoundation/CFDate.h>
#include <Foundation/NSObject.h>

typedef double NSTimeInterval;

// Seconds from 1970-01-01 00:00:00 UTC to the reference date.
#define NSTimeIntervalSince1970 978307200.0

class XKT_EXPORT NSDate : public __CFDate {
  XKT_OBJC_CLASS(NSDate)
 public:
  // The current instant.
  static NSDate* date();
  static NSDate* dateWithTimeIntervalSinceNow(NSTimeInterval seconds);
  static NSDate* dateWithTimeIntervalSinceReferenceDate(NSTimeInterval seconds);
  static NSDate* dateWithTimeIntervalSince1970(NSTimeInterval seconds);
  // Far in the past / future (about 4000 years either side), shared.
  static NSDate* distantPast();
  static NSDate* distantFuture();
  // Seconds from the reference date to now.
  static NSTimeInterval timeIntervalSinceReferenceDateNow();

  // -init gives the current instant.
  NSDate* init();
  NSDate* initWithTimeIntervalSinceReferenceDate(NSTimeInterval seconds);
  NSDate* initWithTimeIntervalSince1970(NSTimeInterval seconds);
  NSDate* initWithTimeIntervalSinceNow(NSTimeInterval seconds);
  NSDate* initWithTimeIntervalSinceDate(NSTimeInterval seconds, const NSDate* date);

  NSTimeInterval timeIntervalSinceReferenceDate() const { return seconds_; }
  NSTimeInterval timeIntervalSince1970() const;
  // self minus other, in seconds.
  NSTimeInterval timeIntervalSinceDate(const NSDate* other) const;
  NSTimeInterval timeIntervalSinceNow() const;
  // A new date (an NSDate, also for subclasses), autoreleased.
  NSDate* dateByAddingTimeInterval(NSTimeInterval seconds) const;

  NSComparisonResult compare(const NSDate* other) const;
  BOOL isEqualToDate(const NSDate* other) const;
  // Answers self or other, whichever is earlier / later (self when equal).
  NSDate* earlierDate(NSDate* other);
  NSDate* laterDate(NSDate* other);

  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  // "2001-01-01 00:00:00 +0000" (always UTC for a plain NSDate).
  NSString* description() const override;
  // Dates are immutable: copy answers self retained.
  NSObject* copy() const override;

 protected:
  NSDate() = default;
  ~NSDate() override = default;
  NSTimeInterval seconds_ = 0;
};
