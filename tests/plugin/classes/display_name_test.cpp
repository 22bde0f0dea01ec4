// The display name of persons and groups.
#include "classes_support.h"

#include <AddressBook/AddressBook.h>

using namespace xkt::test;

namespace {

using DisplayNameTest = ClassesTest;

TEST_F(DisplayNameTest, PersonsByFlagsAndNameOrdering) {
  struct Case {
    const char* label;
    // A map runs through its keys in sorted order, so the title is set after the names however a
    // case lists it. Its place at the front of the result therefore does not come from the order
    // of setting.
    std::map<std::string, std::string> parts;  // property constant -> value
    // The low three bits choose person, company, resource or room (0 to 3); the bits of &h38
    // choose the name order: 16 last name first, 32 first name first, 0 the book's default. So 3 |
    // 16 = 19 is still a room. 48 equals neither order value and gives first name first.
    long flags;                                // -1: no flags value
    long userDefault;                          // the book's default ordering
    const char* expected;
  } cases[] = {
      {"default ordering, first name first",
       {{"kABTitleProperty", "Dr"}, {"kABFirstNameProperty", "Ann"}, {"kABLastNameProperty", "Lee"}},
       0, kABFirstNameFirst, "Dr Ann Lee"},
      {"default ordering, last name first",
       {{"kABTitleProperty", "Dr"}, {"kABFirstNameProperty", "Ann"}, {"kABLastNameProperty", "Lee"}},
       0, kABLastNameFirst, "Dr Lee Ann"},
      {"no flags value uses the default",
       {{"kABFirstNameProperty", "Ann"}, {"kABLastNameProperty", "Lee"}},
       -1, kABLastNameFirst, "Lee Ann"},
      {"flags 16 whatever the default",
       {{"kABTitleProperty", "Dr"}, {"kABFirstNameProperty", "Ann"}, {"kABLastNameProperty", "Lee"}},
       16, kABFirstNameFirst, "Dr Lee Ann"},
      {"flags 32 whatever the default",
       {{"kABFirstNameProperty", "Ann"}, {"kABLastNameProperty", "Lee"}},
       32, kABLastNameFirst, "Ann Lee"},
      {"flags 48 is not last name first",
       {{"kABFirstNameProperty", "Ann"}, {"kABLastNameProperty", "Lee"}},
       48, kABLastNameFirst, "Ann Lee"},
      {"no last name, first ordering",
       {{"kABFirstNameProperty", "Ann"}, {"kABMiddleNameProperty", "B"}, {"kABSuffixProperty", "Jr"}},
       0, kABFirstNameFirst, "Ann B Jr"},
      {"no last name, last ordering",
       {{"kABFirstNameProperty", "Ann"}, {"kABMiddleNameProperty", "B"}, {"kABSuffixProperty", "Jr"}},
       16, kABFirstNameFirst, "Ann B Jr"},
      {"all five parts",
       {{"kABTitleProperty", "Dr"}, {"kABFirstNameProperty", "Ann"},
        {"kABMiddleNameProperty", "B"}, {"kABLastNameProperty", "Lee"},
        {"kABSuffixProperty", "Jr"}},
       16, kABFirstNameFirst, "Dr Lee Ann B Jr"},
      {"no name parts", {}, 0, kABFirstNameFirst, "?"},
      {"company with names shows the organization",
       {{"kABFirstNameProperty", "Ann"}, {"kABLastNameProperty", "Lee"},
        {"kABOrganizationProperty", "Acme"}},
       1, kABFirstNameFirst, "Acme"},
      {"company without organization: nil, not ?",
       {{"kABFirstNameProperty", "Ann"}}, 1, kABFirstNameFirst, ""},
      {"resource", {{"kABOrganizationProperty", "Room Booking"}}, 2, kABFirstNameFirst,
       "Room Booking"},
      {"room with last name first bits", {{"kABOrganizationProperty", "Hall"}}, 3 | 16,
       kABFirstNameFirst, "Hall"},
  };
  ABAddressBook* native = ABAddressBook::sharedAddressBook();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The shared book keeps this setting from case to case, so it is set again before the name is
    // read.
    native->setDefaultNameOrdering(c.userDefault);
    Object person = NewPerson("");
    for (const auto& [property, value] : c.parts) {
      ASSERT_TRUE(person.call("setValue", {S(value), K(property.c_str())}).toBoolean());
    }
    // With -1 the property stays unset, which is not the same as a stored 0, although both lead to
    // the default order.
    if (c.flags >= 0) {
      ASSERT_TRUE(person.call("setValue", {Value::int32(static_cast<int32_t>(c.flags)),
                                           K("kABPersonFlags")})
                      .toBoolean());
    }
    EXPECT_EQ(Text(person.call("DisplayName")), c.expected);
  }
}

TEST_F(DisplayNameTest, AnEmptyNamePartCountsAsPresent) {
  Object person = NewPerson("");
  // Handle is the address of the native record. The plug-in object refers to the same record, so
  // DisplayName sees what is set here directly.
  auto* native = reinterpret_cast<ABPerson*>(person.get("Handle").toInteger());
  ASSERT_TRUE(native->setValueForProperty(NSString::string(), kABFirstNameProperty));
  // One blank was appended and taken off again: an empty name, not "?".
  Value name = person.call("DisplayName");
  EXPECT_EQ(Text(name), "");
  ASSERT_TRUE(native->setValueForProperty(NSSTR("Lee"), kABLastNameProperty));
  // The empty first name and "Lee" each bring a blank behind them. Only the last blank is taken
  // off, so the one after the empty part stays in front.
  EXPECT_EQ(Text(person.call("DisplayName")), " Lee");
}

// A group created without a name answers an empty text, where a person without name parts answers
// "?".
TEST_F(DisplayNameTest, GroupsShowTheirName) {
  EXPECT_EQ(Text(NewGroup("Friends").call("DisplayName")), "Friends");
  EXPECT_EQ(Text(NewGroup().call("DisplayName")), "");
}

}  // namespace
