// ABRecord: property access, shared by persons and groups.
#include "internal.h"

#include "../core/constants.h"

#include <Foundation/NSString.h>

#include <chrono>
#include <cmath>
#include <ctime>

XKT_OBJC_CLASS_IMPL(ABRecord, NSObject,
                    {"init", objc::imp<&ABRecord::init>()},
                    {"initWithAddressBook:", objc::imp<&ABRecord::initWithAddressBook>()},
                    {"valueForProperty:", objc::imp<&ABRecord::valueForProperty>()},
                    {"setValue:forProperty:", objc::imp<&ABRecord::setValueForProperty>()},
                    {"setValue:forProperty:error:", objc::imp<&ABRecord::setValueForPropertyError>()},
                    {"removeValueForProperty:", objc::imp<&ABRecord::removeValueForProperty>()},
                    {"uniqueId", objc::imp<&ABRecord::uniqueId>()},
                    {"isReadOnly", objc::imp<&ABRecord::isReadOnly>()},
                    {"description", objc::imp<&ABRecord::description>()})

using namespace abfw;

namespace {

// Days. Birthday and the entries of date multi-values (ABDate) hold days
// without a time as noon UTC of the day (as vCards are read): the same day
// in every zone from UTC-12 to UTC+14. Programs get such a value as noon
// of that day in their local zone, so that their calendar shows that day;
// a value they set at local midnight or local noon (a local date) is
// stored as noon UTC of its local day. Any other instant is kept as it is.
bool isDayProperty(std::string_view name, int32_t type) {
  return name == ab::prop::Birthday || type == ab::kMultiDateProperty;
}

constexpr double kUnixToReference = 978307200.0;

bool usableDate(const ab::Date& d) {
  return std::isfinite(d.seconds) && std::fabs(d.seconds) < 1e12 && d.seconds == std::floor(d.seconds);
}

double noonUtc(int64_t year, unsigned month, unsigned day) {
  std::chrono::sys_days days{std::chrono::year(int(year)) / std::chrono::month(month) /
                             std::chrono::day(day)};
  return double(days.time_since_epoch().count()) * 86400.0 + 43200.0 - kUnixToReference;
}

ab::Date storedDay(const ab::Date& d) {
  if (!usableDate(d)) return d;
  time_t t = time_t(d.seconds + kUnixToReference);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return d;
  if ((tm.tm_hour != 0 && tm.tm_hour != 12) || tm.tm_min != 0 || tm.tm_sec != 0) return d;
  return {noonUtc(tm.tm_year + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday))};
}

ab::Date shownDay(const ab::Date& d) {
  if (!usableDate(d)) return d;
  int64_t t = int64_t(d.seconds + kUnixToReference);
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  if (t - days * 86400 != 43200) return d;
  ab::CalendarDay c = ab::calendarDayOf(d);
  struct tm tm {};
  tm.tm_year = int(c.year) - 1900;
  tm.tm_mon = int(c.month) - 1;
  tm.tm_mday = int(c.day);
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  time_t local = mktime(&tm);
  if (local == time_t(-1)) return d;
  return {double(local) - kUnixToReference};
}

// The value with each Date (alone or in a multi-value) mapped by `f`.
template <typename F>
ab::Value mapDays(const ab::Value& v, F f) {
  if (auto* d = v.get<ab::Date>()) return ab::Value(f(*d));
  if (auto* m = v.get<ab::MultiValuePtr>(); m && *m) {
    auto copy = std::make_shared<ab::MultiValue>(**m);
    for (auto& e : copy->entries)
      if (auto* d = e.value.get<ab::Date>()) e.value = ab::Value(f(*d));
    return ab::Value(ab::MultiValuePtr(std::move(copy)));
  }
  return v;
}

ab::Status setValueImpl(ABRecordImpl* r, id value, NSString* property) {
  if (property == nullptr)
    return {ab::kPropertyUnsupportedBySourceError, "No property name was given."};
  // The string keeps its UTF-8 form: a property name converts once.
  const char* utf8 = property->UTF8String();
  const std::string_view name(utf8 != nullptr ? utf8 : "");
  // The property is looked up once, here; the store takes the result.
  const ab::Record::ResolvedProperty resolved = r->rec->resolve(name);
  const int32_t type = resolved.type;
  if (type == 0)
    return {ab::kPropertyUnsupportedBySourceError, "The property " + std::string(name) + " is not in the schema."};
  if (resolved.readOnly) return {ab::kPropertyReadOnlyError, "The property " + std::string(name) + " is read-only."};
  // No value (what a caller's conversion gives for a value it could not
  // convert) changes nothing: removal is removeValueForProperty:.
  if (value == nullptr)
    return {ab::kPropertyValueValidationError, "No value was given for the property " + std::string(name) +
                                                   " (to remove a value, use removeValueForProperty)."};
  ab::Value v;
  if (!valueFromObject(value, type, v))
    return {ab::kPropertyValueValidationError,
            "The value is not valid for the property " + std::string(name) + "."};
  if (isDayProperty(name, type)) v = mapDays(v, storedDay);
  return r->rec->setValue(resolved, name, v);
}

}  // namespace

ABRecord::ABRecord() : impl_ptr_(new ABRecordImpl()) {}

ABRecord::~ABRecord() { delete impl_ptr_; }

ABRecord* ABRecord::init() {
  ABRecordImpl* r = impl_ptr_;
  r->kind = kindOfClass(this);
  if (r->kind != ab::RecordKind::Unknown) {
    r->rec = ab::Record::create(r->kind, schemaBook());
    r->uidString = Ref<NSString>::retain(str(r->rec->uniqueId()));
  }
  return this;
}

ABRecord* ABRecord::initWithAddressBook(ABAddressBook* addressBook) {
  init();
  if (addressBook != nullptr) addressBook->addRecord(this);
  return this;
}

id ABRecord::valueForProperty(NSString* property) const {
  if (property == nullptr || !impl_ptr_->rec) return nullptr;
  // The string keeps its UTF-8 form: a property name converts once.
  const char* utf8 = property->UTF8String();
  if (utf8 == nullptr) return nullptr;
  const std::string_view name(utf8);
  // The value and its type from one look-up of the property.
  int32_t type = 0;
  ab::Value v = impl_ptr_->rec->value(name, type);
  if (type == 0 || v.isNull()) return nullptr;
  if (isDayProperty(name, type)) return objectFromValue(mapDays(v, shownDay), type);
  return objectFromValue(v, type);
}

BOOL ABRecord::setValueForProperty(id value, NSString* property) {
  if (!impl_ptr_->rec) return NO;
  return setValueImpl(impl_ptr_, value, property).isOk() ? YES : NO;
}

BOOL ABRecord::setValueForPropertyError(id value, NSString* property, NSError** error) {
  objc::checkAvailable(this, "setValue:forProperty:error:");
  ab::Status st = impl_ptr_->rec ? setValueImpl(impl_ptr_, value, property)
                                 : ab::Status(ab::kPropertyUnsupportedBySourceError, "The record has no kind.");
  if (st.isOk()) {
    if (error != nullptr) *error = nullptr;
    return YES;
  }
  setError(error, st);
  return NO;
}

BOOL ABRecord::removeValueForProperty(NSString* property) {
  if (property == nullptr || !impl_ptr_->rec) return NO;
  const char* utf8 = property->UTF8String();
  if (utf8 == nullptr) return NO;
  const std::string_view name(utf8);
  // Not in the schema: NO (the store's error for the same look-up).
  return impl_ptr_->rec->removeValue(impl_ptr_->rec->resolve(name), name).isOk() ? YES : NO;
}

NSString* ABRecord::uniqueId() const { return impl_ptr_->uidString.get(); }

BOOL ABRecord::isReadOnly() const {
  objc::checkAvailable(this, "isReadOnly");
  return NO;
}

NSString* ABRecord::description() const {
  std::string name;
  if (impl_ptr_->rec) {
    auto text = [&](std::string_view prop) -> std::string {
      ab::Value v = impl_ptr_->rec->value(prop);
      if (auto* s = v.get<std::string>()) return *s;
      return {};
    };
    if (impl_ptr_->kind == ab::RecordKind::Group) {
      name = text(ab::prop::GroupName);
    } else {
      for (auto part : {text(ab::prop::First), text(ab::prop::Last)})
        if (!part.empty()) name += (name.empty() ? "" : " ") + part;
      if (name.empty()) name = text(ab::prop::Organization);
    }
  }
  return NSString::stringWithFormat(NSSTR("<%s %p> %@ (%s)"), class_getName(getClass()),
                                    static_cast<const void*>(this), impl_ptr_->uidString.get(),
                                    name.c_str());
}
