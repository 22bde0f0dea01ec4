// The contacts store's value model, independent of the object runtime.
//
// The framework classes (ABPerson, ABMultiValue, ...) convert between these
// values and platform objects; the store, the search engine and the vCard
// reader and writer work on these values only. Text is UTF-8 throughout.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ab {

// Property type codes: base type in the low 8 bits, MultiMask added for a
// multi-value property.
enum PropertyType : int32_t {
  kErrorInProperty = 0,
  kStringProperty = 1,
  kIntegerProperty = 2,
  kRealProperty = 3,
  kDateProperty = 4,
  kArrayProperty = 5,
  kDictionaryProperty = 6,
  kDataProperty = 7,
  kDateComponentsProperty = 8,
  kMultiValueMask = 0x100,
  kMultiStringProperty = 0x101,
  kMultiIntegerProperty = 0x102,
  kMultiRealProperty = 0x103,
  kMultiDateProperty = 0x104,
  kMultiArrayProperty = 0x105,
  kMultiDictionaryProperty = 0x106,
  kMultiDataProperty = 0x107,
  kMultiDateComponentsProperty = 0x108,
};

inline constexpr int32_t baseType(int32_t type) { return type & 0xff; }
inline constexpr bool isMulti(int32_t type) { return (type & kMultiValueMask) != 0; }

// An instant: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double seconds = 0;
  bool operator==(const Date&) const = default;
};

// The calendar day a Date stands for. A day without a time is kept as
// noon UTC of that day, which is that day's UTC date in every zone from
// UTC-12 to UTC+14; any other instant stands for its day in the local
// zone. (Defined with the search, which compares days.)
struct CalendarDay {
  int64_t year;
  unsigned month, day;
};
CalendarDay calendarDayOf(const Date& d);

// A calendar date without time or zone. year 0 means "no year".
struct DateComponents {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  bool operator==(const DateComponents&) const = default;
};

struct Value;
struct MultiValue;

using Data = std::vector<uint8_t>;
using Array = std::vector<Value>;
// Keys in insertion order.
using Dictionary = std::vector<std::pair<std::string, Value>>;
using MultiValuePtr = std::shared_ptr<MultiValue>;

struct Value {
  std::variant<std::monostate, std::string, int64_t, double, Date, Data, Array, Dictionary,
               DateComponents, MultiValuePtr>
      v;

  Value() = default;
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(int64_t{i}) {}
  Value(double d) : v(d) {}
  Value(Date d) : v(d) {}
  Value(Data d) : v(std::move(d)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Dictionary d) : v(std::move(d)) {}
  Value(DateComponents c) : v(c) {}
  Value(MultiValuePtr m) : v(std::move(m)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  // Deep equality (multi-values compared by content).
  bool operator==(const Value& o) const;
};

struct MultiEntry {
  std::string identifier;  // unique within its multi-value
  std::string label;
  Value value;
  bool operator==(const MultiEntry&) const = default;
};

struct MultiValue {
  int32_t type = kErrorInProperty;  // a multi type (with kMultiValueMask)
  std::string primaryIdentifier;    // empty: the first entry's
  std::vector<MultiEntry> entries;
  bool operator==(const MultiValue&) const = default;
};

inline bool Value::operator==(const Value& o) const {
  if (v.index() != o.v.index()) return false;
  if (auto* a = get<MultiValuePtr>()) {
    const auto& b = o.as<MultiValuePtr>();
    if (!*a || !b) return *a == b;
    return **a == *b;
  }
  return v == o.v;
}

// A record's property values by property name.
using Properties = std::map<std::string, Value, std::less<>>;

// A property of a vCard that the schema has no place for, kept so that it is
// written back: the content line as read, unfolded, without the group prefix
// when the group held nothing else.
struct ExtraLine {
  std::string line;
  bool operator==(const ExtraLine&) const = default;
};

}  // namespace ab
