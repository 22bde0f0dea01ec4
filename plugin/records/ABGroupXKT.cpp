// ABGroupXKT: a group; uses the record's data block, constructor and
// destructor. Adds the constructor methods, members and subgroups, the
// groups that hold the group, distribution identifiers and the group schema.
#include "../addressbook/addressbook.h"
#include "schema.h"

#include <AddressBook/ABAddressBook.h>
#include <AddressBook/ABGroup.h>
#include <AddressBook/ABPerson.h>
#include <Foundation/NSString.h>

using namespace xkt::plugin;

namespace {

// Lets host code create address-book groups, change and list what they contain, and read or choose
// a person's distribution identifier within a group. Instance methods reach the native group
// through the handle that the two constructor methods store. When there is no native group they
// skip the platform call and answer false, an empty array or a null string. Native work runs
// inside guarded, and the tables at the end bind these functions, along with the schema calls
// shared by the whole class, to their host declarations.
ABGroup* groupOf(REALobjectStruct* instance) { return GetHandle<ABGroup>(instance); }

// Both constructor methods finish here. Without SetHandle, groupOf would find no native group and
// the instance's later calls would fall back to their empty answers.
void adoptGroup(REALobjectStruct* instance, ABGroup* group) {
  SetHandle(instance, group);
  RegisterInstance(instance, group);
}

void ABGroupCreate(REALobjectStruct* instance) {
  guarded(SetUp::none, [&] { adoptGroup(instance, ABGroup::alloc()->init()); });
}

void ABGroupCreate2(REALobjectStruct* instance, REALobjectStruct* addressBook) {
  guarded(SetUp::none, [&] {
    auto* book = GetHandle<ABAddressBook>(addressBook);
    // Ties the new group to the given address book, where the plain constructor leaves that choice
    // to init.
    adoptGroup(instance, ABGroup::alloc()->initWithAddressBook(book));
  });
}

// Membership: false without a platform call when the group or the argument
// has no native record.
template <class Member, BOOL (ABGroup::*Change)(Member*)>
unsigned char changeMembership(REALobjectStruct* instance, REALobjectStruct* argument) {
  // Change is a member pointer fixed at compile time, so one body serves adding and removing for
  // both people and groups. For removeSubgroup, Member is ABGroup and the call below becomes
  // group->removeSubgroup(member).
  return guarded<unsigned char>(0, SetUp::none, [&]() -> unsigned char {
    ABGroup* group = groupOf(instance);
    auto* member = GetHandle<Member>(argument);
    if (group == nil || member == nil) return 0;
    // False can therefore mean that the platform refused the change or that a native record was
    // missing; the caller cannot tell which.
    return Flag((group->*Change)(member));
  });
}

// GetHandle reads the argument's handle as an ABPerson on the strength of this template argument,
// so it must agree with the ABPersonXKT parameter in the method table.
unsigned char addMember(REALobjectStruct* instance, REALobjectStruct* person) {
  return changeMembership<ABPerson, &ABGroup::addMember>(instance, person);
}
unsigned char removeMember(REALobjectStruct* instance, REALobjectStruct* person) {
  return changeMembership<ABPerson, &ABGroup::removeMember>(instance, person);
}
unsigned char addSubgroup(REALobjectStruct* instance, REALobjectStruct* group) {
  return changeMembership<ABGroup, &ABGroup::addSubgroup>(instance, group);
}
unsigned char removeSubgroup(REALobjectStruct* instance, REALobjectStruct* group) {
  return changeMembership<ABGroup, &ABGroup::removeSubgroup>(instance, group);
}

REALarrayStruct* members(REALobjectStruct* instance) {
  // The upper bound of -1 makes an empty array. It is created before the guarded block so that an
  // instance without a native group still returns this array.
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeObject, -1);
  guarded(SetUp::none, [&] {
    if (ABGroup* group = groupOf(instance)) FillABPersonArray(result, group->members());
  });
  return result;
}

REALarrayStruct* subgroups(REALobjectStruct* instance) {
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeObject, -1);
  guarded(SetUp::none, [&] {
    if (ABGroup* group = groupOf(instance)) FillABGroupArray(result, group->subgroups());
  });
  return result;
}

// Looks upward where subgroups looks downward: if group A holds group B, A.subgroups lists B and
// B.parentGroups lists A.
REALarrayStruct* parentGroups(REALobjectStruct* instance) {
  REALarrayStruct* result = REALCreateArray(kREALArrayTypeObject, -1);
  guarded(SetUp::none, [&] {
    if (ABGroup* group = groupOf(instance)) FillABGroupArray(result, group->parentGroups());
  });
  return result;
}

REALstringStruct* distributionIdentifierForProperty(REALobjectStruct* instance,
                                                    REALstringStruct* propertyName,
                                                    REALobjectStruct* person) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    ABGroup* group = groupOf(instance);
    auto* member = GetHandle<ABPerson>(person);
    NSString* name = NewNSString(propertyName);
    // All three inputs are needed for the lookup; if one is missing, the answer is a null string.
    if (group == nil || member == nil || name == nil) return nullptr;
    return NSStringRB(group->distributionIdentifierForPropertyPerson(name, member));
  });
}

// The assignment form: `group.distributionIdentifierForProperty(name, person) = id`.
void setDistributionIdentifier(REALobjectStruct* instance, REALstringStruct* propertyName,
                               REALobjectStruct* person, REALstringStruct* identifier) {
  guarded(SetUp::none, [&] {
    ABGroup* group = groupOf(instance);
    auto* member = GetHandle<ABPerson>(person);
    NSString* native = NewNSString(identifier);
    NSString* name = NewNSString(propertyName);
    // Without an identifier nothing is sent to the platform, so a choice made earlier stays as it
    // was.
    if (group == nil || member == nil || native == nil) return;
    // The native order is identifier, property, person, while the host passes property, person,
    // identifier. The first two are both NSString pointers, so swapping them would still compile.
    group->setDistributionIdentifierForPropertyPerson(native, name, member);
  });
}

using GroupSchema = Schema<ABGroup, SetUp::none, SchemaNilName::answerZero>;

// Each declaration must match its function's parameters and result, because the host calls by the
// text. The two Constructor entries differ only in their parameter, and the last entry carries
// both a reading and an assigning function.
REALmethodDefinition ABGroupMethods[] = {
    Method(&ABGroupCreate, "Constructor"),
    Method(&ABGroupCreate2, "Constructor(addressBook as ABAddressBookXKT)"),
    Method(&members, "members as ABPersonXKT()"),
    Method(&addMember, "addMember(group as ABPersonXKT) as boolean"),
    Method(&removeMember, "removeMember(group as ABPersonXKT) as boolean"),
    Method(&subgroups, "subgroups as ABGroupXKT()"),
    Method(&parentGroups, "parentGroups as ABGroupXKT()"),
    Method(&addSubgroup, "addSubgroup(group as ABGroupXKT) as boolean"),
    Method(&removeSubgroup, "removeSubgroup(group as ABGroupXKT) as boolean"),
    Method(&distributionIdentifierForProperty, &setDistributionIdentifier,
           "distributionIdentifierForProperty(propertyName as string, person as ABPersonXKT) as "
           "String"),
};
XKT_CHECK_TABLE(ABGroupMethods, kABGroupShape, methods);

// These take no group instance, since properties belong to the group type as a whole. The host
// name addProperty is bound to addPropertiesAndTypes.
REALmethodDefinition ABGroupSharedMethods[] = {
    Method(&GroupSearchElementForProperty,
           "searchElementForProperty(PropertyName as string, Label as string, Key as string, "
           "value as variant, comparison as integer) as ABSearchElementXKT"),
    Method(&GroupSchema::removeProperties, "removeProperties(properties() as string) as integer"),
    Method(&GroupSchema::removeProperty, "removeProperty(propertyName as string) as integer"),
    Method(&GroupSchema::typeOfProperty, "typeOfProperty(propertyName as string) as integer"),
    Method(&GroupSchema::addPropertiesAndTypes,
           "addProperty(propertyName as string, type as integer) as integer"),
    Method(&GroupSchema::properties, "properties as string()"),
};
XKT_CHECK_TABLE(ABGroupSharedMethods, kABGroupShape, sharedMethods);

}  // namespace

// The counts come from the arrays themselves, so a method added to a table is counted without a
// second edit here.
REALclassDefinition ABGroupClass = MakeClassRecord(
    kABGroupShape, {.methods = ABGroupMethods,
                    .methodCount = std::size(ABGroupMethods),
                    .sharedMethods = ABGroupSharedMethods,
                    .sharedMethodCount = std::size(ABGroupSharedMethods)});
