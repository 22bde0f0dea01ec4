// The address book class: lists, look-ups, adding, removing and saving with
// and without an error variable, the user's card and defaults, and a book
// the platform could not open.
#include "classes_support.h"

#include <AddressBook/AddressBook.h>

#include <cstring>
#include <fstream>

using namespace xkt::test;

namespace {

class AddressBookTest : public ClassesTest {
 protected:
  // A person with the given e-mail addresses (label, address).
  Object PersonWithEmails(const std::string& first,
                          const std::vector<std::pair<std::string, std::string>>& emails) {
    // The person is not added to a book here; the caller does that. Entries keep the order of the
    // list, so the first pair is found at index 0.
    Object person = NewPerson(first);
    Object multi = rt().newInstance("ABMutableMultiValueXKT");
    // addValue takes the value first and the label second, the reverse of the pair's order.
    for (const auto& [label, address] : emails) multi.call("addValue", {S(address), S(label)});
    // EXPECT marks the test as failed but goes on, so the person is returned even when the
    // property could not be set.
    EXPECT_TRUE(person.call("setValue", {Value(multi), K("kABEmailProperty")}).toBoolean());
    return person;
  }
};

TEST_F(AddressBookTest, TypicalRequestReadsTheEmailAddressesOfTheFirstPerson) {
  Object book = NewBook();
  Object ada = PersonWithEmails("Ada", {{Text(K("kABEmailHomeLabel")), "ada@home.example"},
                                       {Text(K("kABEmailWorkLabel")), "ada@work.example"}});
  ASSERT_TRUE(book.call("addRecord", {Value(ada)}).toBoolean());
  ASSERT_TRUE(book.call("save").toBoolean());

  std::vector<Value> people = Elements(book.call("people"));
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].object(), ada) << "the same native person comes back as the same wrapper";
  Value emails = people[0].object().call("valueForProperty", {K("kABEmailProperty")});
  ASSERT_TRUE(emails.isObject());
  Object multi = emails.object();
  // The property was set from an ABMutableMultiValueXKT, but reading it back gives the class
  // without the mutating side.
  EXPECT_EQ(multi.className(), "ABMultiValueXKT");
  ASSERT_EQ(multi.call("count").toInteger(), 2);
  // Home was listed before work in the helper call, so it has index 0 and work has index 1.
  EXPECT_EQ(Text(multi.call("labelAtIndex", {Value::uint32(0)})), Text(K("kABEmailHomeLabel")));
  EXPECT_EQ(Text(multi.call("valueAtIndex", {Value::uint32(0)})), "ada@home.example");
  EXPECT_EQ(Text(multi.call("valueAtIndex", {Value::uint32(1)})), "ada@work.example");
}

TEST_F(AddressBookTest, InstancesShareTheOneNativeBook) {
  Object a = NewBook();
  Object b = NewBook();
  // Checking for zero first matters: two books without a native object would also have equal
  // handles.
  EXPECT_NE(a.get("Handle").toInteger(), 0);
  EXPECT_EQ(a.get("Handle").toInteger(), b.get("Handle").toInteger());
}

TEST_F(AddressBookTest, RecordsByUniqueIdByKind) {
  Object book = NewBook();
  // AddPerson saves the book, while the group below is added and left unsaved. The look-ups must
  // find both, so they do not depend on a save.
  Object person = AddPerson(book, "Ada", "Lovelace");
  Object group = NewGroup("Friends");
  ASSERT_TRUE(book.call("addRecord", {Value(group)}).toBoolean());
  const Value personId = person.call("uniqueId");
  const Value groupId = group.call("uniqueId");

  EXPECT_EQ(book.call("recordForUniqueId", {personId}).object(), person);
  EXPECT_EQ(book.call("recordForUniqueId", {groupId}).object(), group);
  EXPECT_EQ(book.call("recordForUniqueId", {groupId}).object().className(), "ABGroupXKT");
  EXPECT_EQ(book.call("personForUniqueId", {personId}).object(), person);
  // The identifier exists but belongs to a group. The look-ups by kind answer nil then, and do not
  // return a wrapper of the wrong class.
  EXPECT_TRUE(book.call("personForUniqueId", {groupId}).isNil());
  EXPECT_EQ(book.call("groupForUniqueId", {groupId}).object(), group);
  EXPECT_TRUE(book.call("groupForUniqueId", {personId}).isNil());
  EXPECT_TRUE(book.call("recordForUniqueId", {S("no such id")}).isNil());
  EXPECT_TRUE(book.call("recordForUniqueId", {S("")}).isNil());

  EXPECT_EQ(Text(book.call("recordClassFromUniqueId", {personId})), "ABPerson");
  EXPECT_EQ(Text(book.call("recordClassFromUniqueId", {groupId})), "ABGroup");
  // Text reads a nil result as "", so this accepts an absent string as the answer for an unknown
  // identifier.
  EXPECT_EQ(Text(book.call("recordClassFromUniqueId", {S("none")})), "");
}

TEST_F(AddressBookTest, GroupForNameMatchesExactlyAndTakesTheFirst) {
  Object book = NewBook();
  Object first = NewGroup("Team");
  Object second = NewGroup("Team");
  Object other = NewGroup("Caf\xC3\xA9");  // "Café", composed
  // A group without a name is in the book so that the "absent name" case below has something it
  // could wrongly match.
  Object unnamed = NewGroup();
  for (const Object& g : {first, second, other, unnamed})
    ASSERT_TRUE(book.call("addRecord", {Value(g)}).toBoolean());
  ASSERT_TRUE(book.call("save").toBoolean());

  struct Case {
    const char* label;
    std::string name;
    Object expected;
  } cases[] = {
      {"exact, the first of two", "Team", first},
      {"other letter case", "team", Object()},
      {"trailing space", "Team ", Object()},
      {"composed accent", "Caf\xC3\xA9", other},
      {"decomposed accent is other code units", "Cafe\xCC\x81", Object()},
      {"absent name", "", Object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Value found = book.call("groupForName", {S(c.name)});
    // Where the expected object is empty, the look-up has to come back without an object. "Team"
    // has two candidates, and the one added first must win.
    EXPECT_EQ(found.object(), c.expected);
  }
}

TEST_F(AddressBookTest, PeopleForEmailListsEachMatchingPersonOnceInOrder) {
  Object book = NewBook();
  const std::string home = Text(K("kABEmailHomeLabel"));
  const std::string work = Text(K("kABEmailWorkLabel"));
  Object a = PersonWithEmails("A", {{home, "shared@example.org"}});
  // The match is on the second entry and in other letter case, so the look-up has to go through
  // the whole list of addresses and ignore case.
  Object b = PersonWithEmails("B", {{home, "other@example.org"}, {work, "SHARED@example.org"}});
  // Two entries with the address: still listed once.
  Object c = PersonWithEmails("C", {{home, "shared@example.org"}, {work, "Shared@Example.org"}});
  Object d = PersonWithEmails("D", {{home, "nobody@example.org"}});
  for (const Object& p : {a, b, c, d}) ASSERT_TRUE(book.call("addRecord", {Value(p)}).toBoolean());
  ASSERT_TRUE(book.call("save").toBoolean());

  Array found = book.call("peopleForEmail", {S("shared@example.org")}).array();
  // ubound is the last index: 2 means three people, and -1 below means an empty array. Person c
  // matches through both entries but adds one element only.
  ASSERT_EQ(found.ubound(), 2);
  EXPECT_EQ(found.at(0).object(), a);
  EXPECT_EQ(found.at(1).object(), b);
  EXPECT_EQ(found.at(2).object(), c);
  EXPECT_EQ(book.call("peopleForEmail", {S("missing@example.org")}).array().ubound(), -1);
}

TEST_F(AddressBookTest, AddingRemovingAndSaving) {
  Object book = NewBook();
  Object person = NewPerson("Grace", "Hopper");
  // A fresh database must start without changes, or the true answer after the add would prove
  // nothing.
  EXPECT_FALSE(book.call("hasUnsavedChanges").toBoolean());
  EXPECT_TRUE(book.call("addRecord", {Value(person)}).toBoolean());
  // The second add of the same person is refused and answers false; the first one stays in effect,
  // as the later removal shows.
  EXPECT_FALSE(book.call("addRecord", {Value(person)}).toBoolean()) << "already in the book";
  EXPECT_TRUE(book.call("hasUnsavedChanges").toBoolean());
  EXPECT_TRUE(book.call("save").toBoolean());
  // A successful save clears the flag that the add had set.
  EXPECT_FALSE(book.call("hasUnsavedChanges").toBoolean());
  EXPECT_TRUE(book.call("removeRecord", {Value(person)}).toBoolean());
  // The person left the book with the call before, so there is nothing to remove and the answer is
  // false, even though that removal is not saved yet.
  EXPECT_FALSE(book.call("removeRecord", {Value(person)}).toBoolean());
  EXPECT_TRUE(book.call("save").toBoolean());
  EXPECT_EQ(book.call("people").array().ubound(), -1);

  // Records without a native object, and nil: false without a platform call.
  Object bare = rt().newInstance("ABRecordXKT");
  for (const char* method : {"addRecord", "removeRecord"}) {
    SCOPED_TRACE(method);
    EXPECT_FALSE(book.call(method, {Value(bare)}).toBoolean());
    // Value() is the script's nil, passed where a record is expected.
    EXPECT_FALSE(book.call(method, {Value()}).toBoolean());
  }
}

TEST_F(AddressBookTest, ErrorVariableIsClearedOnEveryCallAndFilledByThePlatform) {
  Object book = NewBook();
  Object person = NewPerson("Ada");
  ASSERT_TRUE(book.call("addRecord", {Value(person)}).toBoolean());

  // A failing add fills the variable.
  Args failing{Value(person), Value()};
  // The add fails because the person is already in the book. The error variable is the second
  // argument, and the call writes to failing.values[1], which is why the Args object is kept in a
  // named variable.
  EXPECT_FALSE(book.call("addRecord", failing).toBoolean());
  ASSERT_TRUE(failing.values[1].isObject());
  Object error = failing.values[1].object();
  EXPECT_EQ(error.className(), "NSErrorXKT");
  EXPECT_EQ(error.call("code").toInteger(), IntK("ABAddRecordsError"));
  EXPECT_EQ(Text(error.call("domain")), Text(K("ABAddressBookErrorDomain")));
  // The argument slot gives up its reference before the count is taken, so held is the count
  // without a variable pointing at the error.
  failing.values[1] = Value();
  const intptr_t held = error.refCount();

  // Each form unlocks what the variable held and leaves it nil, also when
  // it returns false at once.
  struct Case {
    const char* method;
    Value record;
    bool result;
  } cases[] = {
      {"addRecord", Value(), false},
      {"removeRecord", Value(), false},
      {"removeRecord", Value(person), true},
      {"addRecord", Value(person), true},
  };
  // The order of the cases matters: the person is in the book at this point, so it must be removed
  // before the last case can add it with success. The first two pass nil as the record and fail at
  // once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The slot starts out holding the error, which raises its count by one. After the call the
    // slot must be nil and the count back at held while args is still alive, so the call itself
    // gave the reference back.
    Args args{c.record, Value(error)};
    EXPECT_EQ(book.call(c.method, args).toBoolean(), c.result);
    EXPECT_TRUE(args.values[1].isNil());
    EXPECT_EQ(error.refCount(), held) << "the variable's reference was given back";
  }
  // save takes no record, so its error variable is the first argument and not the second.
  Args save{Value(error)};
  EXPECT_TRUE(book.call("save", save).toBoolean());
  EXPECT_TRUE(save.values[0].isNil());
  EXPECT_EQ(error.refCount(), held);
}

TEST_F(AddressBookTest, FailedSaveReportsThroughTheErrorVariable) {
  Object book = NewBook();
  ASSERT_TRUE(book.call("addRecord", {Value(NewPerson("Ada"))}).toBoolean());
  // From here saves of the shared book fail, until the call with nullptr below ends it.
  ABTestFailSharedBookSaves("commit");
  Args save{Value()};
  EXPECT_FALSE(book.call("save", save).toBoolean());
  ASSERT_TRUE(save.values[0].isObject());
  EXPECT_EQ(save.values[0].object().className(), "NSErrorXKT");
  // The form without an error variable meets the same failure and answers false too.
  EXPECT_FALSE(book.call("save").toBoolean());
  // A failed save must leave the changes pending; that is what lets the save at the end, with the
  // failure lifted, still succeed.
  EXPECT_TRUE(book.call("hasUnsavedChanges").toBoolean());
  ABTestFailSharedBookSaves(nullptr);
  EXPECT_TRUE(book.call("save").toBoolean());
}

TEST_F(AddressBookTest, OlderPlatformsUseThePlainCallsAndDefaults) {
  Object book = NewBook();
  Object person = NewPerson("Ada");
  for (const char* selector : {"addRecord:error:", "removeRecord:error:", "saveAndReturnError:",
                               "recordClassFromUniqueId:", "defaultCountryCode",
                               "defaultNameOrdering"}) {
    // The selectors vanish from the native class, so the plug-in has to take its way for platforms
    // that lack them. TearDown restores them, which keeps later tests unaffected.
    objc_withdrawSelector("ABAddressBook", selector);
  }
  Args add{Value(person), Value()};
  EXPECT_TRUE(book.call("addRecord", add).toBoolean());
  // The call without an error parameter has nothing to report, so the variable is nil.
  EXPECT_TRUE(add.values[1].isNil());
  ABTestFailSharedBookSaves("commit");
  Args save{Value()};
  EXPECT_FALSE(book.call("save", save).toBoolean()) << "the plain save is sent";
  // Here the save did fail, and still the variable stays nil: on these platforms a script learns
  // of the failure from the result alone.
  EXPECT_TRUE(save.values[0].isNil());
  ABTestFailSharedBookSaves(nullptr);
  Args saved{Value()};
  EXPECT_TRUE(book.call("save", saved).toBoolean());
  Args remove{Value(person), Value()};
  EXPECT_TRUE(book.call("removeRecord", remove).toBoolean());
  EXPECT_TRUE(remove.values[1].isNil());

  // With their selectors gone, the class look-up and the country code read as empty text, and the
  // name ordering is 0.
  EXPECT_EQ(Text(book.call("recordClassFromUniqueId", {person.call("uniqueId")})), "");
  EXPECT_EQ(Text(book.call("defaultCountryCode")), "");
  EXPECT_EQ(book.call("defaultNameOrdering").toInteger(), 0);
}

TEST_F(AddressBookTest, TheUsersOwnCardAndDefaults) {
  Object book = NewBook();
  EXPECT_TRUE(book.call("owner").isNil());
  Object me = AddPerson(book, "Me");
  book.call("setMe", {Value(me)});
  EXPECT_EQ(book.call("owner").object(), me);
  // Passing nil takes the user's card away again, and owner goes back to nil.
  book.call("setMe", {Value()});
  EXPECT_TRUE(book.call("owner").isNil());

  EXPECT_EQ(Text(book.call("defaultCountryCode")),
            ABAddressBook::sharedAddressBook()->defaultCountryCode()->UTF8String());
  EXPECT_EQ(book.call("defaultNameOrdering").toInteger(), IntK("kABFirstNameFirst"));
  // The ordering is changed on the native book directly, behind the wrapper's back. The wrapper
  // must read the new value, so it may not keep the earlier answer.
  ABAddressBook::sharedAddressBook()->setDefaultNameOrdering(kABLastNameFirst);
  EXPECT_EQ(book.call("defaultNameOrdering").toInteger(), IntK("kABLastNameFirst"));
}

TEST_F(AddressBookTest, LocalizedNamesAndFormattedAddresses) {
  Object book = NewBook();
  // Text without a translation comes back unchanged.
  EXPECT_EQ(Text(book.call("LocalizedPropertyOrLabel", {S("not a label")})), "not a label");
  EXPECT_FALSE(Text(book.call("LocalizedPropertyOrLabel", {K("kABEmailProperty")})).empty());

  Object address = rt().newDictionary();
  // This is the script's dictionary.Value(key) = text: the key goes in as the argument of the
  // assignment, the text as the assigned value.
  address.assign("Value", Args{K("kABAddressStreetKey")}, S("1 Main Street"));
  address.assign("Value", Args{K("kABAddressCityKey")}, S("Springfield"));
  address.assign("Value", Args{K("kABAddressCountryCodeKey")}, S("us"));
  Value formatted = book.call("formattedAddressFromDictionary", {Value(address)});
  ASSERT_TRUE(formatted.isObject());
  EXPECT_EQ(formatted.object().className(), "NSAttributedStringXKT");
  const std::string text = Text(formatted.object().call("string"));
  // Only the presence of the parts is checked, since the order and line breaks of an address
  // depend on the country's format.
  EXPECT_NE(text.find("1 Main Street"), std::string::npos) << text;
  EXPECT_NE(text.find("Springfield"), std::string::npos) << text;
  EXPECT_TRUE(book.call("formattedAddressFromDictionary", {Value()}).isNil());
}

TEST_F(AddressBookTest, PersonFromVCardIsNotInTheBookUntilAdded) {
  Object book = NewBook();
  // In a vCard the N field puts the family name before the given name, so the first name expected
  // further down is Marie. The lines end in CR LF, as the format asks.
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Curie;Marie;;;\r\nFN:Marie Curie\r\n"
                           "EMAIL;TYPE=HOME:marie@example.org\r\nEND:VCARD\r\n";
  Object data = rt().newMemoryBlock(card.size());
  // The block has exactly the size of the text, with no terminating zero at the end.
  std::memcpy(rt().memoryBlockBytes(data).data(), card.data(), card.size());

  EXPECT_TRUE(book.call("NewPersonWithVCardRepresentation", {Value()}).isNil());
  Object garbage = rt().newMemoryBlock(4);
  // Bytes that form no vCard give nil, like a missing block, and do not raise an error in the
  // script.
  EXPECT_TRUE(book.call("NewPersonWithVCardRepresentation", {Value(garbage)}).isNil());

  Object person = book.call("NewPersonWithVCardRepresentation", {Value(data)}).object();
  ASSERT_TRUE(person);
  EXPECT_EQ(person.className(), "ABPersonXKT");
  EXPECT_EQ(Text(person.call("valueForProperty", {K("kABFirstNameProperty")})), "Marie");
  // The new person already answers a uniqueId, but the book does not know it before addRecord.
  EXPECT_TRUE(book.call("recordForUniqueId", {person.call("uniqueId")}).isNil());
  ASSERT_TRUE(book.call("addRecord", {Value(person)}).toBoolean());
  ASSERT_TRUE(book.call("save").toBoolean());
  // The look-up returns the very wrapper that the vCard call made, not a second one for the same
  // person.
  EXPECT_EQ(book.call("recordForUniqueId", {person.call("uniqueId")}).object(), person);
}

TEST_F(AddressBookTest, SearchesAndListsInThePlatformsOrder) {
  Object book = NewBook();
  Object a = AddPerson(book, "Ann", "Lee");
  Object b = AddPerson(book, "Bob", "Lee");
  Object g = NewGroup("Lee family");
  ASSERT_TRUE(book.call("addRecord", {Value(g)}).toBoolean());
  ASSERT_TRUE(book.call("save").toBoolean());

  std::vector<Value> people = Elements(book.call("people"));
  ASSERT_EQ(people.size(), 2u);
  // The lists follow the order in which the records were added: Ann, then Bob.
  EXPECT_EQ(people[0].object(), a);
  EXPECT_EQ(people[1].object(), b);
  std::vector<Value> groups = Elements(book.call("groups"));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].object(), g);

  // The arguments are property, label, key, value and comparison. The label and key are absent
  // strings, so just the last name is compared.
  Object search = rt().callShared("ABPersonXKT", "searchElementForProperty",
                                  Args{K("kABLastNameProperty"), S(""), S(""), S("Lee"),
                                       Value::integer(IntK("kABEqual"))})
                      .object();
  std::vector<Value> found = Elements(book.call("recordsMatchingSearchElement", {Value(search)}));
  // Both people named Lee match. The group "Lee family" is also in the book but must not appear
  // among the results.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].object(), a);
  EXPECT_EQ(found[1].object(), b);

  // A search element without a native element, and nil: an empty result.
  Object bare = rt().newInstance("ABSearchElementXKT");
  EXPECT_EQ(book.call("recordsMatchingSearchElement", {Value(bare)}).array().ubound(), -1);
  EXPECT_EQ(book.call("recordsMatchingSearchElement", {Value()}).array().ubound(), -1);
}

TEST_F(AddressBookTest, WithoutANativeBookEveryMethodAnswersItsDefault) {
  {
    // The inner block ends the stream's life, so the text is on disk before the book is opened on
    // that file. SetUp had already opened a book on this path, hence the reset that follows.
    std::ofstream garbage(databasePath(), std::ios::binary);
    garbage << "this is no database of the address book";
  }
  ABTestResetSharedAddressBook(databasePath().c_str());
  Object book = NewBook();
  EXPECT_EQ(book.get("Handle").toInteger(), 0);
  // The method answers true although Handle is 0, so its result does not tell whether there is a
  // native book.
  EXPECT_TRUE(rt().callShared("ABAddressBookXKT", "GotSharedAddressbook").toBoolean());

  // A person needs no book, so this is a wrapper with a native person, and the false answers below
  // come from the missing book and not from the argument.
  Object person = NewPerson("Ada");
  for (const char* method : {"recordForUniqueId", "personForUniqueId", "groupForUniqueId",
                             "groupForName"}) {
    SCOPED_TRACE(method);
    EXPECT_TRUE(book.call(method, {S("x")}).isNil());
  }
  EXPECT_TRUE(book.call("owner").isNil());
  EXPECT_FALSE(book.call("addRecord", {Value(person)}).toBoolean());
  EXPECT_FALSE(book.call("removeRecord", {Value(person)}).toBoolean());
  EXPECT_FALSE(book.call("save").toBoolean());
  Args save{Value()};
  // The form with an error variable takes another path through the plug-in and must give the same
  // answer without a book.
  EXPECT_FALSE(book.call("save", save).toBoolean());
  EXPECT_FALSE(book.call("hasUnsavedChanges").toBoolean());
  EXPECT_EQ(book.call("defaultNameOrdering").toInteger(), 0);
  EXPECT_EQ(Text(book.call("defaultCountryCode")), "");
  EXPECT_EQ(Text(book.call("recordClassFromUniqueId", {S("x")})), "");
  for (const char* method : {"groups", "people"}) {
    SCOPED_TRACE(method);
    // The lists are empty arrays and not nil, so a script can loop over them without a check.
    EXPECT_EQ(book.call(method).array().ubound(), -1);
  }
  EXPECT_EQ(book.call("peopleForEmail", {S("a@b.c")}).array().ubound(), -1);
  // setMe has no result to check; the call just has to return without an exception.
  book.call("setMe", {Value(person)});
  EXPECT_TRUE(book.call("formattedAddressFromDictionary", {Value(rt().newDictionary())}).isNil());
  // What needs no book works as usual.
  EXPECT_EQ(Text(book.call("LocalizedPropertyOrLabel", {S("plain")})), "plain");
}

}  // namespace
