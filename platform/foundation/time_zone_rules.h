// Time zone rules behind NSTimeZone: a TZif transition table (RFC 8536,
// versions 1-4) with its POSIX rule for later instants, a POSIX rule alone
// (TZ="EST5EDT,M3.2.0,M11.1.0"), or a fixed offset. Immutable once built,
// so shared freely between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xkt {

struct LocalTimeType {
  int32_t offset = 0;  // seconds east of UTC
  bool dst = false;
  std::string abbreviation;
};

// "std offset [dst [offset] [,start[/time],end[/time]]]"
struct PosixTimeZoneRule {
  struct When {
    enum Kind { kJulianNoLeap, kJulianZero, kMonthWeekDay } kind = kMonthWeekDay;
    int day = 0, week = 0, month = 0;  // Jn / n use day; Mm.w.d uses month, week, day
    int32_t time = 7200;               // seconds after local midnight
  };
  LocalTimeType standard;
  std::optional<LocalTimeType> daylight;
  When start, end;

  // nullopt for text that is no rule.
  static std::optional<PosixTimeZoneRule> parse(std::string_view text);
  const LocalTimeType& typeAt(int64_t unixSeconds) const;
};

struct TimeZoneRules {
  std::string name;
  std::vector<int64_t> transitions;      // UTC seconds since 1970, ascending
  std::vector<uint8_t> transitionTypes;  // index into types, per transition
  std::vector<LocalTimeType> types;      // at least one
  std::optional<PosixTimeZoneRule> rule; // for instants after the last transition

  const LocalTimeType& typeAt(int64_t unixSeconds) const;
  // Seconds east of UTC at an instant given as seconds since 1970.
  int32_t offsetAt(int64_t unixSeconds) const { return typeAt(unixSeconds).offset; }
  // The UTC instant whose wall clock reads localSeconds (see NSTimeZone.h).
  int64_t utcForLocal(int64_t localSeconds) const;

  // nullptr when the bytes are no TZif data.
  static std::shared_ptr<TimeZoneRules> fromTZif(std::string name, std::string_view bytes);
  static std::shared_ptr<TimeZoneRules> fromPosix(std::string name, std::string_view rule);
  static std::shared_ptr<TimeZoneRules> fixed(std::string name, int32_t offset,
                                              std::string abbreviation);
};

// The folder of the time zone database: $TZDIR, else /usr/share/zoneinfo.
std::string timeZoneDatabaseFolder();
// Rules of a zone of the database by name; nullptr for unknown or unsafe
// names ("..", absolute paths).
std::shared_ptr<TimeZoneRules> loadNamedTimeZone(const std::string& name);
// The rules of the process's setting (TZ, /etc/localtime), never nullptr.
std::shared_ptr<TimeZoneRules> loadSystemTimeZone();
// Database zone names, sorted.
std::vector<std::string> listTimeZoneNames();

}  // namespace xkt
