// ABGroup: a group record. A group holds persons (members) and other
// groups (subgroups); a group may not contain itself, directly or through
// its subgroups. Membership changes are held in memory like property changes
// and written by save.
#pragma once

#include <AddressBook/ABRecord.h>

class ABPerson;
class ABSearchElement;
class NSArray;
class NSDictionary;

class XKT_EXPORT ABGroup : public ABRecord {
  XKT_OBJC_CLASS(ABGroup)
 public:
  // ---- The group schema (class methods; as for ABPerson)
  static NSArray* properties();
  static ABPropertyType typeOfProperty(NSString* property);
  static NSInteger addPropertiesAndTypes(NSDictionary* properties);
  static NSInteger removeProperties(NSArray* properties);
  static ABSearchElement* searchElementForPropertyLabelKeyValueComparison(
      NSString* property, NSString* label, NSString* key, id value,
      ABSearchComparison comparison);

  // ---- Making groups (send to alloc())
  ABGroup* init();
  ABGroup* initWithAddressBook(ABAddressBook* addressBook);

  // Members in the order they were added. Autoreleased NSArray of ABPerson.
  NSArray* members() const;
  // NO for nil, a person already a member, or when the group and the person
  // are not both in the same book (add them to the book first).
  BOOL addMember(ABPerson* person);
  // NO when the person is not a member.
  BOOL removeMember(ABPerson* person);
  // Subgroups in the order they were added. Autoreleased NSArray of ABGroup.
  NSArray* subgroups() const;
  // NO for nil, the group itself, a group already held, a group of another
  // book, or a group that contains the receiver (directly or deeper): a
  // group never contains itself.
  BOOL addSubgroup(ABGroup* group);
  BOOL removeSubgroup(ABGroup* group);
  // The groups that hold this group directly. Autoreleased NSArray of ABGroup.
  NSArray* parentGroups() const;

  // The identifier of the entry of a multi-value property of a member that
  // the group uses for that person (for example which e-mail address to send
  // to): the one set, else the primary identifier of the person's value; nil
  // when the person has no such value. Autoreleased.
  NSString* distributionIdentifierForPropertyPerson(NSString* property, ABPerson* person) const;
  // Sets it. NO when the person is not a direct member, the property is not
  // a multi-value person property, or the person's value has no entry with
  // that identifier; a nil identifier removes the choice.
  BOOL setDistributionIdentifierForPropertyPerson(NSString* identifier, NSString* property,
                                                  ABPerson* person);

 protected:
  ABGroup() = default;
  ~ABGroup() override;
};
