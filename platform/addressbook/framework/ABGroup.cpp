// ABGroup: members, subgroups and distribution identifiers.
#include "internal.h"

#include "../core/constants.h"
#include "search_element.h"

#include <Foundation/NSArray.h>
#include <Foundation/NSString.h>


// Presents a group record to the Objective-C runtime as a thin layer over the core library. The
// macro binds the instance selectors, and an initializer that runs at load time adds the class
// methods. Class methods forward to shared schema helpers with the Group record kind. Instance
// methods fetch the core record through handle(), test it, make one core call and convert the
// answer: record lists become arrays through wrapAll, a core status becomes YES or NO, and an
// empty optional becomes nil.
XKT_OBJC_CLASS_IMPL(ABGroup, ABRecord,
                    {"init", objc::imp<&ABGroup::init>()},
                    {"initWithAddressBook:", objc::imp<&ABGroup::initWithAddressBook>()},
                    {"members", objc::imp<&ABGroup::members>()},
                    {"addMember:", objc::imp<&ABGroup::addMember>()},
                    {"removeMember:", objc::imp<&ABGroup::removeMember>()},
                    {"subgroups", objc::imp<&ABGroup::subgroups>()},
                    {"addSubgroup:", objc::imp<&ABGroup::addSubgroup>()},
                    {"removeSubgroup:", objc::imp<&ABGroup::removeSubgroup>()},
                    {"parentGroups", objc::imp<&ABGroup::parentGroups>()},
                    {"distributionIdentifierForProperty:person:",
                     objc::imp<&ABGroup::distributionIdentifierForPropertyPerson>()},
                    {"setDistributionIdentifier:forProperty:person:",
                     objc::imp<&ABGroup::setDistributionIdentifierForPropertyPerson>()})

namespace {
// The lambda is called on the spot during static initialization, purely for its side effect; the
// bool only gives that call a variable to initialize.
const bool gGroupClassMethods [[maybe_unused]] = [] {
  objc::addClassMethods(
      ABGroup::class_(),
      {
          {"properties", objc::classImp<&ABGroup::properties>()},
          {"typeOfProperty:", objc::classImp<&ABGroup::typeOfProperty>()},
          {"addPropertiesAndTypes:", objc::classImp<&ABGroup::addPropertiesAndTypes>()},
          {"removeProperties:", objc::classImp<&ABGroup::removeProperties>()},
          {"searchElementForProperty:label:key:value:comparison:",
           objc::classImp<&ABGroup::searchElementForPropertyLabelKeyValueComparison>()},
      });
  return true;
}();
}  // namespace

using namespace abfw;

ABGroup::~ABGroup() = default;

NSArray* ABGroup::properties() { return schemaPropertyNames(ab::RecordKind::Group); }

ABPropertyType ABGroup::typeOfProperty(NSString* property) {
  // Tested first because stdString() below is called through this pointer.
  if (property == nullptr) return kABErrorInProperty;
  return schemaType(ab::RecordKind::Group, property->stdString());
}

NSInteger ABGroup::addPropertiesAndTypes(NSDictionary* properties) {
  return addSchemaProperties(ab::RecordKind::Group, properties);
}

NSInteger ABGroup::removeProperties(NSArray* properties) {
  return removeSchemaProperties(ab::RecordKind::Group, properties);
}

ABSearchElement* ABGroup::searchElementForPropertyLabelKeyValueComparison(
    NSString* property, NSString* label, NSString* key, id value, ABSearchComparison comparison) {
  return makePropertyElement(ab::RecordKind::Group, property, label, key, value, comparison);
}

ABGroup* ABGroup::init() {
  ABRecord::init();
  return this;
}

ABGroup* ABGroup::initWithAddressBook(ABAddressBook* addressBook) {
  ABRecord::initWithAddressBook(addressBook);
  return this;
}

namespace {
// Gives back a reference to the pointer held inside the wrapper, so it must not outlive r. The
// pointer may be empty, which is why callers test it, and r itself is dereferenced and must not be
// null.
const ab::RecordPtr& handle(const ABRecord* r) { return r->impl_()->rec; }
}  // namespace

NSArray* ABGroup::members() const {
  const ab::RecordPtr& g = handle(this);
  // A group without a core record answers with an empty array, not nil.
  if (!g) return NSArray::array();
  return wrapAll(g->book(), g->members());
}

BOOL ABGroup::addMember(ABPerson* person) {
  // The null test has to come before handle(person), which dereferences its argument.
  if (person == nullptr || !handle(this) || !handle(person)) return NO;
  // Only success or failure gets through; the reason held in the core status is dropped.
  return handle(this)->addMember(handle(person)).isOk() ? YES : NO;
}

BOOL ABGroup::removeMember(ABPerson* person) {
  if (person == nullptr || !handle(this) || !handle(person)) return NO;
  return handle(this)->removeMember(handle(person)).isOk() ? YES : NO;
}

NSArray* ABGroup::subgroups() const {
  const ab::RecordPtr& g = handle(this);
  if (!g) return NSArray::array();
  return wrapAll(g->book(), g->subgroups());
}

BOOL ABGroup::addSubgroup(ABGroup* group) {
  // Passing this same group gets through these tests, so the core status decides the result.
  if (group == nullptr || !handle(this) || !handle(group)) return NO;
  return handle(this)->addSubgroup(handle(group)).isOk() ? YES : NO;
}

BOOL ABGroup::removeSubgroup(ABGroup* group) {
  if (group == nullptr || !handle(this) || !handle(group)) return NO;
  return handle(this)->removeSubgroup(handle(group)).isOk() ? YES : NO;
}

NSArray* ABGroup::parentGroups() const {
  const ab::RecordPtr& g = handle(this);
  if (!g) return NSArray::array();
  return wrapAll(g->book(), g->parentGroups());
}

NSString* ABGroup::distributionIdentifierForPropertyPerson(NSString* property,
                                                           ABPerson* person) const {
  if (property == nullptr || person == nullptr || !handle(this) || !handle(person)) return nullptr;
  auto ident = handle(this)->distributionIdentifier(property->stdString(), handle(person));
  // nil stands both for unusable arguments and for no identifier being stored, so a caller cannot
  // tell the two apart.
  return ident ? str(*ident) : nullptr;
}

BOOL ABGroup::setDistributionIdentifierForPropertyPerson(NSString* identifier, NSString* property,
                                                         ABPerson* person) {
  if (property == nullptr || person == nullptr || !handle(this) || !handle(person)) return NO;
  std::optional<std::string> ident;
  // A nil identifier leaves the optional empty, which reaches the core as "no identifier"; an
  // empty string is passed on as a real, zero-length value.
  if (identifier != nullptr) ident = identifier->stdString();
  // The argument order changes here: the selector takes the identifier first, the core call takes
  // it last.
  return handle(this)
                 ->setDistributionIdentifier(property->stdString(), handle(person), std::move(ident))
                 .isOk()
             ? YES
             : NO;
}
