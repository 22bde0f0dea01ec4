// The person and group schemas, as the shared book's store keeps them
// (custom properties included), and the registry of open books.
#include "internal.h"

#include <Foundation/NSArray.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSError.h>
#include <Foundation/NSString.h>
#include <Foundation/NSValue.h>

#include <vector>

namespace abfw {

// Recursive, so that a thread already holding the lock can call another function that takes it.
std::recursive_mutex& frameworkLock() {
  // Never deleted, so code that runs during static destruction at exit can still lock it.
  static std::recursive_mutex* m = new std::recursive_mutex();  // lives for the process
  return *m;
}

// Without an open store the answer comes from the built-in schemas, which are built once and know
// no custom properties.
int32_t schemaType(ab::RecordKind kind, std::string_view property) {
  if (kind == ab::RecordKind::Unknown) return 0;
  if (ab::BookPtr b = schemaBook()) return b->typeOfProperty(kind, property);
  static const ab::Schema persons(ab::RecordKind::Person), groups(ab::RecordKind::Group);
  return (kind == ab::RecordKind::Group ? groups : persons).typeOf(property);
}

// Subclasses count as their base kind. The record is dereferenced at once, so it must not be null.
ab::RecordKind kindOfClass(const NSObject* record) {
  if (record->isKindOfClass(ABGroup::class_())) return ab::RecordKind::Group;
  if (record->isKindOfClass(ABPerson::class_())) return ab::RecordKind::Person;
  return ab::RecordKind::Unknown;
}

NSError* makeError(NSInteger code, NSString* description) {
  // A null description gives an error with no user info at all, instead of a dictionary entry
  // without a value.
  NSDictionary* info =
      description != nullptr
          ? NSDictionary::dictionaryWithObjectForKey(description, NSLocalizedDescriptionKey)
          : nullptr;
  return NSError::errorWithDomainCodeUserInfo(ABAddressBookErrorDomain, code, info);
}

NSArray* schemaPropertyNames(ab::RecordKind kind) {
  std::vector<id> names;
  if (ab::BookPtr b = schemaBook()) {
    for (const auto& p : b->properties(kind)) names.push_back(str(p.name));
  } else {
    const ab::Schema schema(kind);
    for (const auto& p : schema.properties()) names.push_back(str(p.name));
  }
  return NSArray::arrayWithVector(names);
}

// Answers 0 when there is no dictionary or no open store.
NSInteger addSchemaProperties(ab::RecordKind kind, NSDictionary* properties) {
  ab::BookPtr b = schemaBook();
  if (properties == nullptr || !b) return 0;
  std::vector<std::pair<std::string, int32_t>> props;
  properties->forEach([&](id key, id value) {
    // This return leaves only the lambda: a pair that is not a string with a number is skipped and
    // the rest are still collected.
    if (key == nullptr || !key->isKindOfClass(NSString::class_()) || value == nullptr ||
        !value->isKindOfClass(NSNumber::class_()))
      return;
    long long type = static_cast<NSNumber*>(value)->longLongValue();
    // Checked before narrowing, since 4294967297 would otherwise be cut to 1 and pass as a
    // different type.
    if (type < INT32_MIN || type > INT32_MAX) return;
    props.emplace_back(static_cast<NSString*>(key)->stdString(), static_cast<int32_t>(type));
  });
  return static_cast<NSInteger>(b->addProperties(kind, props));
}

NSInteger removeSchemaProperties(ab::RecordKind kind, NSArray* properties) {
  ab::BookPtr b = schemaBook();
  if (properties == nullptr || !b) return 0;
  std::vector<std::string> names;
  // Items that are not strings are passed over; the names left go to the store in a single call.
  for (id item : *properties)
    if (item != nullptr && item->isKindOfClass(NSString::class_()))
      names.push_back(static_cast<NSString*>(item)->stdString());
  return static_cast<NSInteger>(b->removeProperties(kind, names));
}

}  // namespace abfw
