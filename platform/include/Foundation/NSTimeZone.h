// NSTimeZone: rules mapping instants to offsets from GMT and abbreviations.
//
// Named zones come from the system time zone database (TZif files below
// $TZDIR, by default /usr/share/zoneinfo), read by our own parser: the
// transition table, then the file's POSIX rule for instants after its last
// transition. Zones made from a fixed offset never change.
//
// - systemTimeZone: the process's setting, read once (until
//   resetSystemTimeZone): the TZ environment variable (a zone name, ":name",
//   a TZif file path or a POSIX rule such as "EST5EDT,M3.2.0,M11.1.0"), else
//   /etc/localtime (named after its link target or /etc/timezone), else GMT.
// - defaultTimeZone: the zone set with setDefaultTimeZone, else the system
//   zone.
// - localTimeZone: an object that forwards every question to the default
//   time zone of the moment it is asked.
//
// Name mapping: selectors lose their colons and join keywords in camel case
// (+timeZoneForSecondsFromGMT: -> static timeZoneForSecondsFromGMT(s),
// -secondsFromGMTForDate: -> secondsFromGMTForDate(date)). Factories answer
// autoreleased (or shared) objects. Every method is thread-safe.
#pragma once

#include <Foundation/NSDate.h>

#include <memory>

class NSString;
class NSArray;

namespace xkt {
struct TimeZoneRules;
}

class XKT_EXPORT NSTimeZone : public NSObject {
  XKT_OBJC_CLASS(NSTimeZone)
 public:
  static NSTimeZone* localTimeZone();
  static NSTimeZone* defaultTimeZone();
  static NSTimeZone* systemTimeZone();
  // nil restores the system zone as the default.
  static void setDefaultTimeZone(NSTimeZone* zone);
  // Forgets the cached system zone; the next question reads TZ again.
  static void resetSystemTimeZone();
  // A zone of the database ("Europe/Paris", "UTC", ...); nil for unknown
  // names. The same name answers the same shared object.
  static NSTimeZone* timeZoneWithName(NSString* name);
  // Fixed offset east of GMT, named "GMT+0900" / "GMT-0530" ("GMT" for 0);
  // nil beyond +-18 hours.
  static NSTimeZone* timeZoneForSecondsFromGMT(NSInteger seconds);
  // Names of the zones in the database, sorted (an array of NSString).
  static NSArray* knownTimeZoneNames();

  // Owned by the caller; nil (self released) for unknown names.
  NSTimeZone* initWithName(NSString* name);

  NSString* name() const;
  NSInteger secondsFromGMT() const;
  NSInteger secondsFromGMTForDate(const NSDate* date) const;
  NSString* abbreviation() const;
  NSString* abbreviationForDate(const NSDate* date) const;
  BOOL isDaylightSavingTime() const;
  BOOL isDaylightSavingTimeForDate(const NSDate* date) const;
  BOOL isEqualToTimeZone(const NSTimeZone* other) const;

  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  // "Asia/Tokyo (JST) offset 32400"
  NSString* description() const override;
  // Zones are immutable: copy answers self retained.
  NSObject* copy() const override;

  // C++ interface used by NSCalendarDate and friends: seconds since the
  // reference date in, offset/abbreviation/DST out.
  NSInteger secondsFromGMTForInterval(NSTimeInterval sinceReferenceDate) const;
  BOOL isDaylightSavingTimeForInterval(NSTimeInterval sinceReferenceDate) const;
  NSString* abbreviationForInterval(NSTimeInterval sinceReferenceDate) const;
  // The instant at which this zone's wall clock shows `localSeconds` (seconds
  // since 2001-01-01 00:00:00 on the wall clock). A time repeated when the
  // clock goes back answers its first occurrence; a time skipped when the
  // clock goes forward is moved forward by the gap.
  NSTimeInterval intervalForLocalTime(NSTimeInterval localSeconds) const;

 protected:
  NSTimeZone() = default;
  ~NSTimeZone() override;

 private:
  friend struct NSTimeZoneAccess;
  const NSTimeZone* target_() const;
  std::shared_ptr<const xkt::TimeZoneRules> rules_;
  bool forwardsToDefault_ = false;
};
