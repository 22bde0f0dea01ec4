// NSTimeZone: database zones, fixed offsets, the system / default zones and
// the local proxy.
#include <Foundation/Foundation.h>

#include <base/civil_date.h>
#include "foundation/time_zone_rules.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Gives the free functions and lambdas of this file a way to the private parts of NSTimeZone. A
// zone from make carries the reference of its alloc, so callers adopt it.
struct NSTimeZoneAccess {
  static NSTimeZone* make(std::shared_ptr<const xkt::TimeZoneRules> rules) {
    NSTimeZone* z = NSTimeZone::alloc();
    z->rules_ = std::move(rules);
    return z;
  }
  static void makeProxy(NSTimeZone* z) { z->forwardsToDefault_ = true; }
  static void makeImmortal(NSTimeZone* z) { z->makeImmortal_(); }
  // The rules a zone answers with (the default zone's for the local proxy;
  // GMT for a zone made with a bare alloc/init).
  static const xkt::TimeZoneRules& rules(const NSTimeZone* z) {
    // Resolving the proxy may take the zone state lock, so rules() must not be called while that
    // lock is held. The reference answered belongs to the zone and lives as long as it does.
    const NSTimeZone* t = z->target_();
    if (t->rules_) return *t->rules_;
    static const std::shared_ptr<xkt::TimeZoneRules> gmt = xkt::TimeZoneRules::fixed("GMT", 0, "GMT");
    return *gmt;
  }
};

namespace {

// Process-wide zone state. Zones that stop being the system or default zone
// are kept (in `retired`) so that borrowed pointers handed out stay valid.
struct ZoneState {
  std::mutex lock;
  Ref<NSTimeZone> system;
  // Empty while no default has been set; the system zone then serves as default.
  Ref<NSTimeZone> explicitDefault;
  // Entries of named and fixedOffsets are not erased, so a zone handed out from them stays valid
  // and repeated requests answer the same pointer.
  std::map<std::string, Ref<NSTimeZone>> named;
  std::map<int32_t, Ref<NSTimeZone>> fixedOffsets;
  std::vector<Ref<NSTimeZone>> retired;
};

ZoneState& state() {
  // Allocated and deliberately not freed, so zones remain usable while other statics are being
  // destroyed at exit.
  static ZoneState* s = new ZoneState();
  return *s;
}

// Call with the lock held. The system zone is loaded on first request and again after a reset; the
// loader falls back to GMT, so there is a zone to return in each case.
NSTimeZone* systemLocked(ZoneState& s) {
  if (!s.system) s.system = Ref<NSTimeZone>::adopt(NSTimeZoneAccess::make(xkt::loadSystemTimeZone()));
  return s.system.get();
}

NSTimeZone* defaultLocked(ZoneState& s) {
  return s.explicitDefault ? s.explicitDefault.get() : systemLocked(s);
}

// Converts to whole Unix seconds. NaN becomes the reference date, and the clamp also catches
// infinities: casting a double outside the int64_t range is undefined. Floor, not truncation,
// keeps times before the reference date in the right second: -0.5 gives -1, not 0.
int64_t unixSeconds(NSTimeInterval sinceReference) {
  if (std::isnan(sinceReference)) return xkt::civil::kReferenceDateUnix;
  constexpr double kLimit = 1e15;
  if (sinceReference > kLimit) sinceReference = kLimit;
  if (sinceReference < -kLimit) sinceReference = -kLimit;
  return static_cast<int64_t>(std::floor(sinceReference)) + xkt::civil::kReferenceDateUnix;
}

// A nil date stands for the current time.
NSTimeInterval intervalOf(const NSDate* date) {
  return date ? date->timeIntervalSinceReferenceDate() : NSDate::timeIntervalSinceReferenceDateNow();
}

// "GMT+9", "GMT-5:30", "GMT" for an offset.
std::string gmtAbbreviation(int32_t offset) {
  // 19800 seconds is 5 hours with 1800 left over, so it reads "GMT+5:30"; -12600 reads "GMT-3:30".
  // The sign is split off first so that division and remainder work on a positive number.
  if (offset == 0) return "GMT";
  const int32_t a = offset < 0 ? -offset : offset;
  char buf[32];
  if (a % 3600 == 0)
    std::snprintf(buf, sizeof buf, "GMT%c%d", offset < 0 ? '-' : '+', a / 3600);
  else
    std::snprintf(buf, sizeof buf, "GMT%c%d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return buf;
}

}  // namespace

XKT_OBJC_CLASS_IMPL(NSTimeZone, NSObject,
                    {"initWithName:", objc::imp<&NSTimeZone::initWithName>()},
                    {"name", objc::imp<&NSTimeZone::name>()},
                    {"secondsFromGMT", objc::imp<&NSTimeZone::secondsFromGMT>()},
                    {"secondsFromGMTForDate:", objc::imp<&NSTimeZone::secondsFromGMTForDate>()},
                    {"abbreviation", objc::imp<&NSTimeZone::abbreviation>()},
                    {"abbreviationForDate:", objc::imp<&NSTimeZone::abbreviationForDate>()},
                    {"isDaylightSavingTime", objc::imp<&NSTimeZone::isDaylightSavingTime>()},
                    {"isDaylightSavingTimeForDate:", objc::imp<&NSTimeZone::isDaylightSavingTimeForDate>()},
                    {"isEqualToTimeZone:", objc::imp<&NSTimeZone::isEqualToTimeZone>()},
                    {"isEqual:", objc::imp<&NSTimeZone::isEqual>()},
                    {"hash", objc::imp<&NSTimeZone::hash>()},
                    {"description", objc::imp<&NSTimeZone::description>()},
                    {"copy", objc::imp<&NSTimeZone::copy>()})

NSTimeZone::~NSTimeZone() = default;

// The proxy holds no rules of its own and looks up the default zone on each question, so a pointer
// kept by a caller follows later calls of setDefaultTimeZone.
NSTimeZone* NSTimeZone::localTimeZone() {
  static NSTimeZone* local = [] {
    NSTimeZone* z = alloc();
    NSTimeZoneAccess::makeProxy(z);
    NSTimeZoneAccess::makeImmortal(z);
    return z;
  }();
  return local;
}

NSTimeZone* NSTimeZone::defaultTimeZone() {
  ZoneState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return defaultLocked(s);
}

NSTimeZone* NSTimeZone::systemTimeZone() {
  ZoneState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return systemLocked(s);
}

// A nil zone clears the explicit default, and the system zone takes over again. Passing the local
// proxy changes nothing, which keeps the default from ever being a proxy. Only the flag is read
// here, since target_() would lock the same mutex a second time.
void NSTimeZone::setDefaultTimeZone(NSTimeZone* zone) {
  ZoneState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Setting the local proxy would forward to itself: take its target instead.
  if (zone != nullptr && zone->forwardsToDefault_) return;
  if (s.explicitDefault) s.retired.push_back(s.explicitDefault);
  s.explicitDefault = Ref<NSTimeZone>::retain(zone);
}

// Only drops the cached zone. The environment and the files are read again when the system zone is
// next needed.
void NSTimeZone::resetSystemTimeZone() {
  ZoneState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.system) s.retired.push_back(std::move(s.system));
  s.system = Ref<NSTimeZone>();
}

// Answers a borrowed zone, or nil for a nil name or one that cannot be loaded. Failures are not
// cached, so a zone file added later is found.
NSTimeZone* NSTimeZone::timeZoneWithName(NSString* name) {
  if (name == nullptr) return nullptr;
  const std::string n = name->stdString();
  ZoneState& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.named.find(n);
    if (it != s.named.end()) return it->second.get();
  }
  // Loaded without the lock so that file reading does not hold up other zone calls. Two threads
  // may load the same name; the second check below keeps the first zone stored and drops the
  // other's rules.
  auto rules = xkt::loadNamedTimeZone(n);
  if (!rules) return nullptr;
  std::lock_guard<std::mutex> g(s.lock);
  auto& slot = s.named[n];
  if (!slot) slot = Ref<NSTimeZone>::adopt(NSTimeZoneAccess::make(std::move(rules)));
  return slot.get();
}

NSTimeZone* NSTimeZone::timeZoneForSecondsFromGMT(NSInteger seconds) {
  // The limit is 64800 seconds either way, which also makes the narrowing to int32_t lossless.
  if (seconds > 18 * 3600 || seconds < -18 * 3600) return nullptr;
  const int32_t off = static_cast<int32_t>(seconds);
  ZoneState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto& slot = s.fixedOffsets[off];
  if (!slot) {
    std::string name = "GMT";
    if (off != 0) {
      const int32_t a = off < 0 ? -off : off;
      char buf[32];
      // The name has padded digits, unlike the abbreviation: 19800 is named "GMT+0530" and
      // abbreviated "GMT+5:30".
      std::snprintf(buf, sizeof buf, "GMT%c%02d%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
      name = buf;
    }
    slot = Ref<NSTimeZone>::adopt(
        NSTimeZoneAccess::make(xkt::TimeZoneRules::fixed(name, off, gmtAbbreviation(off))));
  }
  return slot.get();
}

// Walks the database folder on each call; nothing is cached.
NSArray* NSTimeZone::knownTimeZoneNames() {
  std::vector<id> names;
  for (const auto& n : xkt::listTimeZoneNames()) names.push_back(NSString::stringWithStdString(n));
  return NSArray::arrayWithVector(names);
}

// Swaps the freshly allocated receiver for the shared cached zone. release() may destroy this
// object, so nothing after it touches a member. The caller owns the extra reference on the result,
// as after any init.
NSTimeZone* NSTimeZone::initWithName(NSString* name) {
  NSTimeZone* z = timeZoneWithName(name);
  release();
  return z ? z->retain() : nullptr;
}

// One step is enough, as the default zone is not a proxy. Takes the zone state lock for the proxy,
// so do not call it with that lock held.
const NSTimeZone* NSTimeZone::target_() const {
  return forwardsToDefault_ ? NSTimeZone::defaultTimeZone() : this;
}

NSString* NSTimeZone::name() const { return NSString::stringWithStdString(NSTimeZoneAccess::rules(this).name); }

NSInteger NSTimeZone::secondsFromGMT() const {
  return secondsFromGMTForInterval(NSDate::timeIntervalSinceReferenceDateNow());
}
NSInteger NSTimeZone::secondsFromGMTForDate(const NSDate* date) const {
  return secondsFromGMTForInterval(intervalOf(date));
}
NSString* NSTimeZone::abbreviation() const {
  return abbreviationForInterval(NSDate::timeIntervalSinceReferenceDateNow());
}
NSString* NSTimeZone::abbreviationForDate(const NSDate* date) const {
  return abbreviationForInterval(intervalOf(date));
}
BOOL NSTimeZone::isDaylightSavingTime() const {
  return isDaylightSavingTimeForInterval(NSDate::timeIntervalSinceReferenceDateNow());
}
BOOL NSTimeZone::isDaylightSavingTimeForDate(const NSDate* date) const {
  return isDaylightSavingTimeForInterval(intervalOf(date));
}

// The questions about an offset, by date or for now, end up here; the two methods below do the
// same for daylight saving and abbreviation.
NSInteger NSTimeZone::secondsFromGMTForInterval(NSTimeInterval t) const {
  return NSTimeZoneAccess::rules(this).offsetAt(unixSeconds(t));
}
BOOL NSTimeZone::isDaylightSavingTimeForInterval(NSTimeInterval t) const {
  return NSTimeZoneAccess::rules(this).typeAt(unixSeconds(t)).dst ? YES : NO;
}
NSString* NSTimeZone::abbreviationForInterval(NSTimeInterval t) const {
  // "+09" with offset 32400 becomes "GMT+9". The text is rebuilt from the offset, not parsed from
  // the abbreviation.
  const xkt::LocalTimeType& type = NSTimeZoneAccess::rules(this).typeAt(unixSeconds(t));
  // Numeric abbreviations ("+09", "-0330") read as the platform writes them.
  if (type.abbreviation.empty() || type.abbreviation[0] == '+' || type.abbreviation[0] == '-')
    return NSString::stringWithStdString(gmtAbbreviation(type.offset));
  return NSString::stringWithStdString(type.abbreviation);
}

// Takes a wall-clock reading counted in seconds as if it were GMT and finds the real instant. At
// one hour east, 7200.5 splits into 7200 and 0.5, resolves to 3600 and returns 3600.5. Repeated
// and skipped wall times are settled by utcForLocal.
NSTimeInterval NSTimeZone::intervalForLocalTime(NSTimeInterval localSeconds) const {
  const double whole = std::floor(localSeconds);
  const double fraction = localSeconds - whole;
  const int64_t local = unixSeconds(whole);
  const int64_t utc = NSTimeZoneAccess::rules(this).utcForLocal(local);
  return static_cast<double>(utc - xkt::civil::kReferenceDateUnix) + fraction;
}

// Zones are equal when their names are, after proxies are resolved; two names with identical rules
// still differ. hash() uses the same name, so equal zones hash alike; change both together.
BOOL NSTimeZone::isEqualToTimeZone(const NSTimeZone* other) const {
  if (other == nullptr) return NO;
  const NSTimeZone* a = target_();
  const NSTimeZone* b = other->target_();
  return a == b || NSTimeZoneAccess::rules(a).name == NSTimeZoneAccess::rules(b).name ? YES : NO;
}
BOOL NSTimeZone::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  // The class check has to come before the static_cast below, which verifies nothing itself.
  if (other == nullptr || !other->isKindOfClass(NSTimeZone::class_())) return NO;
  return isEqualToTimeZone(static_cast<const NSTimeZone*>(other));
}
NSUInteger NSTimeZone::hash() const { return std::hash<std::string>()(NSTimeZoneAccess::rules(this).name); }

NSString* NSTimeZone::description() const {
  // Read once, so that offset, abbreviation and daylight flag describe the same instant. A result
  // looks like "Europe/Paris (CEST) offset 7200 (Daylight)".
  const NSTimeInterval now = NSDate::timeIntervalSinceReferenceDateNow();
  char buf[64];
  std::snprintf(buf, sizeof buf, " offset %ld", static_cast<long>(secondsFromGMTForInterval(now)));
  std::string d = NSTimeZoneAccess::rules(this).name + " (" + abbreviationForInterval(now)->stdString() + ")" + buf;
  if (isDaylightSavingTimeForInterval(now)) d += " (Daylight)";
  return NSString::stringWithStdString(d);
}

// Shares the zone instead of duplicating it; the caller owns the added reference.
NSObject* NSTimeZone::copy() const { return const_cast<NSTimeZone*>(this)->retain(); }
