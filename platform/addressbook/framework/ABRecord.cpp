// ABRecord: property access, shared by persons and groups.
#include "internal.h"

#include "../core/constants.h"

#include <Foundation/NSString.h>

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

// The property's type in the schema that applies to the record: its book's,
// or the shared book's for a record in no book.
int32_t typeFor(const ABRecordImpl* r, const std::string& name) {
  if (!r->rec) return 0;
  if (ab::BookPtr b = r->rec->book()) return b->typeOfProperty(r->kind, name);
  return schemaType(r->kind, name);
}

bool readOnly(const std::string& name) {
  return name == ab::prop::UID || name == ab::prop::Creation || name == ab::prop::Modification;
}

ab::Status setValueImpl(ABRecordImpl* r, id value, NSString* property) {
  if (property == nullptr)
    return {ab::kPropertyUnsupportedBySourceError, "No property name was given."};
  std::string name = property->stdString();
  int32_t type = typeFor(r, name);
  if (type == 0) return {ab::kPropertyUnsupportedBySourceError, "The property " + name + " is not in the schema."};
  if (readOnly(name)) return {ab::kPropertyReadOnlyError, "The property " + name + " is read-only."};
  // No value (what a caller's conversion gives for a value it could not
  // convert) changes nothing: removal is removeValueForProperty:.
  if (value == nullptr)
    return {ab::kPropertyValueValidationError, "No value was given for the property " + name +
                                                   " (to remove a value, use removeValueForProperty)."};
  ab::Value v;
  if (!valueFromObject(value, type, v))
    return {ab::kPropertyValueValidationError, "The value is not valid for the property " + name + "."};
  return r->rec->setValue(name, v);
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
  std::string name = property->stdString();
  int32_t type = typeFor(impl_ptr_, name);
  if (type == 0) return nullptr;
  ab::Value v = impl_ptr_->rec->value(name);
  if (v.isNull()) return nullptr;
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
  std::string name = property->stdString();
  if (typeFor(impl_ptr_, name) == 0) return NO;
  return impl_ptr_->rec->removeValue(name).isOk() ? YES : NO;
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
