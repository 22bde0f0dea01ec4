// The display name of a record: a category of the framework's person and
// group classes that adds `displayNameXKT`, registered when the plug-in is
// loaded. A group shows its name; a company (resource, room) its
// organization; a person the name parts in the order its flags or the
// user's default ask for.
#include "../addressbook/addressbook.h"

#include <AddressBook/ABAddressBook.h>
#include <AddressBook/ABGroup.h>
#include <AddressBook/ABPerson.h>
#include <Foundation/NSString.h>

namespace {

constexpr int kShowAsMask = 7;
constexpr int kNameOrderingMask = 56;
constexpr long kLastNameFirst = 16;

NSString* groupDisplayName(id self, SEL) {
  return static_cast<NSString*>(
      static_cast<ABGroup*>(self)->valueForProperty(XKT_LINKED(kABGroupNameProperty)));
}

NSString* personDisplayName(id self, SEL) {
  auto* person = static_cast<ABPerson*>(self);
  auto value = [&](NSString* property) { return person->valueForProperty(property); };

  const int flags = objc::send<int>(value(XKT_LINKED(kABPersonFlags)), "intValue");
  if ((flags & kShowAsMask) != 0) {
    return static_cast<NSString*>(value(XKT_LINKED(kABOrganizationProperty)));
  }
  id title = value(XKT_LINKED(kABTitleProperty));
  id lastName = value(XKT_LINKED(kABLastNameProperty));
  id firstName = value(XKT_LINKED(kABFirstNameProperty));
  id middleName = value(XKT_LINKED(kABMiddleNameProperty));
  id suffix = value(XKT_LINKED(kABSuffixProperty));

  long ordering = flags & kNameOrderingMask;
  if (ordering == 0) {
    ordering = objc::send<NSInteger>(xkt::plugin::SharedBook(), "defaultNameOrdering");
  }

  NSMutableString* name = NSMutableString::string();
  auto append = [&](id part) {
    if (part != nil) name->appendFormat(NSSTR("%@ "), part);
  };
  append(title);
  if (ordering == kLastNameFirst) append(lastName);
  append(firstName);
  append(middleName);
  if (ordering != kLastNameFirst) append(lastName);
  append(suffix);
  if (name->length() != 0) {
    name->deleteCharactersInRange(NSMakeRange(name->length() - 1, 1));
    return name;
  }
  return NSSTR("?");
}

bool addDisplayNameCategory() {
  SEL selector = sel_registerName("displayNameXKT");
  class_addMethod(ABPerson::class_(), selector, reinterpret_cast<IMP>(&personDisplayName), "@@:");
  class_addMethod(ABGroup::class_(), selector, reinterpret_cast<IMP>(&groupDisplayName), "@@:");
  return true;
}

const bool gDisplayNameCategory [[maybe_unused]] = addDisplayNameCategory();

}  // namespace
