/*
 * Converts between Foundation objects and the store's ab::Value, in both directions. Towards
 * objects, objectFromValue goes by what the value holds and uses the type only to refine the
 * result. Towards values, valueFromObject checks the object against a property type, while
 * untypedValueFromObject goes by the object's class; the two call each other for nested
 * containers, and multiFromObject handles multi-values for both. A failed conversion to a value
 * returns false and leaves the output value as it was, so a caller can try another conversion with
 * it.
 */
#include "convert.h"

#include <AddressBook/ABMultiValue.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSCalendarDate.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDate.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSString.h>
#include <Foundation/NSValue.h>

#include <cmath>
#include <vector>

namespace abfw {

NSString* str(std::string_view utf8) { return NSString::stringWithStdString(utf8); }

// Null becomes an empty string, which is how a multi-value entry without a label is stored;
// multiValueFromValue turns it back into no label.
std::string utf8(const NSString* s) { return s != nullptr ? s->stdString() : std::string(); }

namespace {

// The index is also the position in the parts array of componentsFromObject: 0 year, 1 month, 2
// day.
NSString* componentKey(int which) {
  switch (which) {
    case 0: return NSSTR("year");
    case 1: return NSSTR("month");
    default: return NSSTR("day");
  }
}

// Year 0 means a day without a year, so the key is left out; componentsFromObject reads a
// dictionary without it back as year 0.
id componentsObject(const ab::DateComponents& c) {
  std::vector<id> keys, values;
  if (c.year != 0) {
    keys.push_back(componentKey(0));
    values.push_back(NSNumber::numberWithLongLong(c.year));
  }
  keys.push_back(componentKey(1));
  values.push_back(NSNumber::numberWithLongLong(c.month));
  keys.push_back(componentKey(2));
  values.push_back(NSNumber::numberWithLongLong(c.day));
  return NSDictionary::dictionaryWithObjectsForKeysCount(values.data(), keys.data(), keys.size());
}

// 2000 and 2024 are leap years, 1900 and 2023 are not.
bool isLeap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be in 1 to 12, since it indexes the table. Without a year (0), February
// has 29 days, so that a 29 February birthday can be stored.
int32_t daysInMonth(int32_t year, int32_t month) {
  static const int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) return year == 0 || isLeap(year) ? 29 : 28;
  return days[month - 1];
}

// Gives the number as an int64_t only if no value is lost: 3.0 gives 3, while 3.5 is refused.
bool integralNumber(NSNumber* n, int64_t& out) {
  if (n->isFloatType_()) {
    double d = n->doubleValue();
    // The bounds lie just inside the int64_t range (about 9.22e18), because casting a double
    // beyond that range is undefined. NaN and infinities are refused first.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9.2e18 || d > 9.2e18) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  if (n->isUnsignedType_()) {
    unsigned long long u = n->unsignedLongLongValue();
    // Larger unsigned values would come out negative as int64_t.
    if (u > static_cast<unsigned long long>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  out = n->longLongValue();
  return true;
}

// Accepts a date, read as its calendar day, or a dictionary with number values under year, month
// and day and no other keys. Month and day are required; the year may be absent.
bool componentsFromObject(id object, ab::DateComponents& out) {
  if (object->isKindOfClass(NSDate::class_())) {
    auto* cd = NSCalendarDate::dateWithTimeIntervalSinceReferenceDate(
        static_cast<NSDate*>(object)->timeIntervalSinceReferenceDate());
    out.year = static_cast<int32_t>(cd->yearOfCommonEra());
    out.month = static_cast<int32_t>(cd->monthOfYear());
    out.day = static_cast<int32_t>(cd->dayOfMonth());
    // Year 0 is taken to mean no year, so a date cannot supply it.
    return out.year != 0;
  }
  if (!object->isKindOfClass(NSDictionary::class_())) return false;
  auto* d = static_cast<NSDictionary*>(object);
  // Missing keys stay 0: the range checks below refuse that for month and day, and accept it as no
  // year.
  int64_t parts[3] = {0, 0, 0};
  bool ok = true;
  NSUInteger known = 0;
  // The callback cannot end the walk, so a bad entry clears ok and the result is judged
  // afterwards.
  d->forEach([&](id key, id value) {
    if (key == nullptr || !key->isKindOfClass(NSString::class_())) {
      ok = false;
      return;
    }
    int which = -1;
    for (int i = 0; i < 3; ++i)
      if (static_cast<NSString*>(key)->isEqualToString(componentKey(i))) which = i;
    if (which < 0) {
      ok = false;
      return;
    }
    ++known;
    if (value == nullptr || !value->isKindOfClass(NSNumber::class_()) ||
        !integralNumber(static_cast<NSNumber*>(value), parts[which]))
      ok = false;
  });
  if (!ok || known != d->count()) return false;
  // The month is checked here, before daysInMonth uses it as an index. Limiting the year to 99999
  // also keeps the narrowing to int32_t exact.
  if (parts[1] < 1 || parts[1] > 12 || parts[0] < 0 || parts[0] > 99999) return false;
  out.year = static_cast<int32_t>(parts[0]);
  out.month = static_cast<int32_t>(parts[1]);
  // Month 2 with day 29 passes without a year or with 2024, but not with 2023, where the limit is
  // 28.
  if (parts[2] < 1 || parts[2] > daysInMonth(out.year, out.month)) return false;
  out.day = static_cast<int32_t>(parts[2]);
  return true;
}

// With kErrorInProperty as the type, the result takes the type reported by the object itself. One
// entry that does not convert fails the whole multi-value.
bool multiFromObject(id object, int32_t type, ab::Value& out) {
  if (!object->isKindOfClass(ABMultiValue::class_())) return false;
  auto* mv = static_cast<ABMultiValue*>(object);
  auto result = std::make_shared<ab::MultiValue>();
  result->type = type != ab::kErrorInProperty ? type
                                              : static_cast<int32_t>(mv->propertyType());
  int32_t base = ab::baseType(type);
  for (const auto& e : mv->entries_()) {
    ab::MultiEntry entry;
    entry.identifier = utf8(e.identifier.get());
    entry.label = utf8(e.label.get());
    if (!valueFromObject(e.value.get(), base, entry.value)) return false;
    result->entries.push_back(std::move(entry));
  }
  // Only a primary entry that was set explicitly is stored; otherwise primaryIdentifier stays
  // empty, and multiValueFromValue passes null for it on the way back.
  if (mv->explicitPrimary_() != nullptr) result->primaryIdentifier = utf8(mv->explicitPrimary_());
  out = ab::Value(std::move(result));
  return true;
}

}  // namespace

// The caller's type takes precedence over the stored one unless it is kErrorInProperty. The
// entries hold their own references to the new strings and objects, and the result is
// autoreleased.
ABMultiValue* multiValueFromValue(const ab::MultiValue& mv, int32_t type) {
  std::vector<ABMultiValue::Entry> entries;
  entries.reserve(mv.entries.size());
  int32_t base = ab::baseType(type != ab::kErrorInProperty ? type : mv.type);
  for (const auto& e : mv.entries) {
    ABMultiValue::Entry entry;
    entry.identifier = Ref<NSString>::retain(str(e.identifier));
    if (!e.label.empty()) entry.label = Ref<NSString>::retain(str(e.label));
    entry.value = Ref<NSObject>::retain(objectFromValue(e.value, base));
    entries.push_back(std::move(entry));
  }
  ABMultiValue* result = ABMultiValue::alloc()->init();
  result->setContents_(std::move(entries),
                       mv.primaryIdentifier.empty() ? nullptr : str(mv.primaryIdentifier),
                       type != ab::kErrorInProperty ? type : mv.type);
  return result->autorelease();
}

// The alternative held by the value picks the class of the object. An empty value, or a null
// multi-value pointer, gives null.
id objectFromValue(const ab::Value& value, int32_t type) {
  if (auto* s = value.get<std::string>()) return str(*s);
  if (auto* i = value.get<int64_t>()) {
    // An integer held under a real property is given as a double, so 5 comes back as 5.0.
    if (ab::baseType(type) == ab::kRealProperty)
      return NSNumber::numberWithDouble(static_cast<double>(*i));
    return NSNumber::numberWithLongLong(*i);
  }
  if (auto* d = value.get<double>()) return NSNumber::numberWithDouble(*d);
  if (auto* t = value.get<ab::Date>()) return NSDate::dateWithTimeIntervalSinceReferenceDate(t->seconds);
  if (auto* b = value.get<ab::Data>()) return NSData::dataWithBytesLength(b->data(), b->size());
  if (auto* a = value.get<ab::Array>()) {
    std::vector<id> items;
    items.reserve(a->size());
    // Elements that have no object form are skipped, since an NSArray cannot hold nil; the array
    // may be shorter than the stored one.
    for (const auto& e : *a)
      if (id o = objectFromValue(e, ab::kErrorInProperty)) items.push_back(o);
    return NSArray::arrayWithVector(items);
  }
  if (auto* d = value.get<ab::Dictionary>()) {
    // Key and value are pushed together or not at all, because the dictionary is built by pairing
    // the two lists by index.
    std::vector<id> keys, values;
    for (const auto& [k, v] : *d)
      if (id o = objectFromValue(v, ab::kErrorInProperty)) {
        keys.push_back(str(k));
        values.push_back(o);
      }
    return NSDictionary::dictionaryWithObjectsForKeysCount(values.data(), keys.data(), keys.size());
  }
  if (auto* c = value.get<ab::DateComponents>()) return componentsObject(*c);
  if (auto* m = value.get<ab::MultiValuePtr>()) {
    if (!*m) return nullptr;
    // A type that is not a multi-value type, such as the kErrorInProperty passed for nested
    // values, gives way to the type stored in the multi-value.
    return multiValueFromValue(**m, ab::isMulti(type) ? type : (*m)->type);
  }
  return nullptr;
}

// Dictionaries become general dictionaries here, even with year, month and day keys; date
// components need their type named in valueFromObject.
bool untypedValueFromObject(id object, ab::Value& out) {
  if (object == nullptr) return false;
  if (object->isKindOfClass(NSString::class_())) {
    out = ab::Value(static_cast<NSString*>(object)->stdString());
    return true;
  }
  if (object->isKindOfClass(NSNumber::class_())) {
    auto* n = static_cast<NSNumber*>(object);
    int64_t i = 0;
    // Floating numbers stay doubles even when whole, so 3.0 is not turned into 3. An unsigned
    // number above INT64_MAX also becomes a double, at the cost of exactness.
    if (!n->isFloatType_() && integralNumber(n, i)) out = ab::Value(i);
    else out = ab::Value(n->doubleValue());
    return true;
  }
  if (object->isKindOfClass(NSDate::class_())) {
    out = ab::Value(ab::Date{static_cast<NSDate*>(object)->timeIntervalSinceReferenceDate()});
    return true;
  }
  if (object->isKindOfClass(NSData::class_())) {
    out = ab::Value(static_cast<NSData*>(object)->byteVector());
    return true;
  }
  if (object->isKindOfClass(NSArray::class_())) return valueFromObject(object, ab::kArrayProperty, out);
  if (object->isKindOfClass(NSDictionary::class_()))
    return valueFromObject(object, ab::kDictionaryProperty, out);
  if (object->isKindOfClass(ABMultiValue::class_()))
    return multiFromObject(object, ab::kErrorInProperty, out);
  return false;
}

// Except for kErrorInProperty, the object must be of the class the type calls for; nothing is
// parsed from strings.
bool valueFromObject(id object, int32_t type, ab::Value& out) {
  if (object == nullptr) return false;
  if (type == ab::kErrorInProperty) return untypedValueFromObject(object, out);
  if (ab::isMulti(type)) return multiFromObject(object, type, out);
  switch (type) {
    case ab::kStringProperty:
      if (!object->isKindOfClass(NSString::class_())) return false;
      out = ab::Value(static_cast<NSString*>(object)->stdString());
      return true;
    case ab::kIntegerProperty: {
      if (!object->isKindOfClass(NSNumber::class_())) return false;
      int64_t i = 0;
      // A whole floating number such as 2.0 is accepted as 2, but 2.5 is refused rather than
      // rounded.
      if (!integralNumber(static_cast<NSNumber*>(object), i)) return false;
      out = ab::Value(i);
      return true;
    }
    case ab::kRealProperty:
      if (!object->isKindOfClass(NSNumber::class_())) return false;
      out = ab::Value(static_cast<NSNumber*>(object)->doubleValue());
      return true;
    case ab::kDateProperty:
      if (!object->isKindOfClass(NSDate::class_())) return false;
      out = ab::Value(ab::Date{static_cast<NSDate*>(object)->timeIntervalSinceReferenceDate()});
      return true;
    case ab::kDataProperty:
      if (!object->isKindOfClass(NSData::class_())) return false;
      out = ab::Value(static_cast<NSData*>(object)->byteVector());
      return true;
    case ab::kArrayProperty: {
      if (!object->isKindOfClass(NSArray::class_())) return false;
      // Built aside, so that an element that fails to convert leaves the output unchanged.
      ab::Array items;
      for (id e : *static_cast<NSArray*>(object)) {
        ab::Value v;
        if (!untypedValueFromObject(e, v)) return false;
        items.push_back(std::move(v));
      }
      out = ab::Value(std::move(items));
      return true;
    }
    case ab::kDictionaryProperty: {
      if (!object->isKindOfClass(NSDictionary::class_())) return false;
      ab::Dictionary entries;
      bool ok = true;
      static_cast<NSDictionary*>(object)->forEach([&](id key, id value) {
        ab::Value v;
        // Testing ok first skips the conversion of the remaining entries once one has failed.
        if (!ok || key == nullptr || !key->isKindOfClass(NSString::class_()) ||
            !untypedValueFromObject(value, v)) {
          ok = false;
          return;
        }
        entries.emplace_back(static_cast<NSString*>(key)->stdString(), std::move(v));
      });
      if (!ok) return false;
      out = ab::Value(std::move(entries));
      return true;
    }
    case ab::kDateComponentsProperty: {
      ab::DateComponents c;
      if (!componentsFromObject(object, c)) return false;
      out = ab::Value(c);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace abfw
