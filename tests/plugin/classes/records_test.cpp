// Records, persons and groups: property access by the schema's type, the
// error forms, vCards, images, opening in the address book application,
// the schema shared methods, membership and distribution identifiers.
#include "classes_support.h"

#include <AppKit/NSWorkspace.h>
#include <CoreFoundation/CFURL.h>

#include <cstring>

using namespace xkt::test;

namespace {

// Calls the script-visible record, person and group classes by name through the host runtime and
// checks what comes back. A wrapper may hold a native object or none, and both states are tested:
// the first must reach the platform, the second must answer fixed defaults. Arguments travel in an
// Args list that a call may write to, so an error result is read from the list's third value
// afterwards. Block and Bytes carry raw data into and out of memory blocks for the vCard and image
// tests, and Shared reaches the class-level schema methods.
class RecordsTest : public ClassesTest {
 protected:
  // The length comes from size(), not from a terminator, so binary data with zero bytes, such as
  // the bitmap below, is copied whole.
  Object Block(const std::string& bytes) {
    Object block = rt().newMemoryBlock(bytes.size());
    std::memcpy(rt().memoryBlockBytes(block).data(), bytes.data(), bytes.size());
    return block;
  }
  // Nil and an empty block both give "", so a test that must tell them apart checks isNil()
  // itself.
  std::string Bytes(const Value& block) {
    if (block.isNil()) return "";
    auto bytes = rt().memoryBlockBytes(block.object());
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The arguments are copied into a local vector, so whatever a method writes back to them is
  // lost. Calls with an error variable need an Args of their own.
  Value Shared(const char* cls, const char* method, std::initializer_list<Value> args = {}) {
    std::vector<Value> a(args);
    return rt().callShared(cls, method, a);
  }
};

// A 2x1 24-bit BMP: one red and one blue pixel.
std::string TinyBmp() {
  // The sizes must agree: 14 bytes of file header and 40 of info header put the pixels at offset
  // 54. Two pixels of 3 bytes make 6, padded to 8 because a BMP row is a multiple of 4, which
  // gives 62 in total.
  const unsigned char bmp[] = {
      'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                 // file header
      40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,  // info header
      8, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 255, 255, 0, 0, 0, 0,  // BGR red, BGR blue, padding to 8 bytes
  };
  // The explicit size is needed because the fourth byte is already zero; building the string from
  // a plain C pointer would keep only three characters.
  return std::string(reinterpret_cast<const char*>(bmp), sizeof bmp);
}

TEST_F(RecordsTest, ARecordWithoutNativeObjectAnswersItsDefaults) {
  // Without arguments this class gets no native object, so Handle is 0. ABGroupXKT differs:
  // MembershipOfGroups expects a handle from the same kind of call.
  Object record = rt().newInstance("ABRecordXKT");
  EXPECT_EQ(record.get("Handle").toInteger(), 0);
  EXPECT_TRUE(record.call("valueForProperty", {K("kABFirstNameProperty")}).isNil());
  EXPECT_FALSE(record.call("setValue", {S("x"), K("kABFirstNameProperty")}).toBoolean());
  EXPECT_FALSE(record.call("removeValueForProperty", {K("kABFirstNameProperty")}).toBoolean());
  EXPECT_FALSE(record.call("isReadOnly").toBoolean());
  for (const char* method : {"uniqueId", "DisplayName", "Description"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Text(record.call(method)), "");
  }
  // The error variable is cleared even so.
  Object earlier = rt().newInstance("NSErrorXKT");
  // Counted before Args takes its own reference. The call must release exactly that one when it
  // clears the variable: a higher count at the end means a leak, a lower one an extra release.
  const intptr_t refs = earlier.refCount();
  Args args{S("x"), K("kABFirstNameProperty"), Value(earlier)};
  EXPECT_FALSE(record.call("setValue", args).toBoolean());
  EXPECT_TRUE(args.values[2].isNil());
  EXPECT_EQ(earlier.refCount(), refs);
}

TEST_F(RecordsTest, ValuesComeBackByThePropertyTypeOfTheSchema) {
  Object person = NewPerson("Ada", "Lovelace");
  EXPECT_EQ(person.call("valueForProperty", {K("kABFirstNameProperty")}), S("Ada"));
  EXPECT_TRUE(person.call("valueForProperty", {K("kABNicknameProperty")}).isNil());

  // A real-valued property gives doubles, also for an integer that was set.
  ASSERT_EQ(Shared("ABPersonXKT", "addProperty", {S("xktRating"), Value::integer(3)}).toInteger(), 1);
  EXPECT_TRUE(person.call("setValue", {Value::int32(4), S("xktRating")}).toBoolean());
  Value rating = person.call("valueForProperty", {S("xktRating")});
  // The kind is checked apart from the number. The value went in as the integer 4, and the
  // schema's type, not the type that was set, decides that 4.0 comes out.
  EXPECT_EQ(rating.kind(), Value::Kind::Double) << rating.describe();
  EXPECT_EQ(rating.toDouble(), 4.0);
  // An integer property gives integers.
  person.call("setValue", {Value::int32(17), K("kABPersonFlags")});
  EXPECT_EQ(person.call("valueForProperty", {K("kABPersonFlags")}).toInteger(), 17);

  // A group's type comes from the group schema.
  Object group = NewGroup("Friends");
  EXPECT_EQ(group.call("valueForProperty", {K("kABGroupNameProperty")}), S("Friends"));

  // An absent name: false without a platform call for setValue.
  EXPECT_FALSE(person.call("setValue", {S("x"), S("")}).toBoolean());
  EXPECT_TRUE(person.call("valueForProperty", {S("")}).isNil());
  EXPECT_FALSE(person.call("removeValueForProperty", {S("")}).toBoolean());

  EXPECT_TRUE(person.call("removeValueForProperty", {K("kABFirstNameProperty")}).toBoolean());
  EXPECT_TRUE(person.call("valueForProperty", {K("kABFirstNameProperty")}).isNil());
}

TEST_F(RecordsTest, SetValueWithErrorVariable) {
  Object person = NewPerson("Ada");
  // A read-only property: the platform reports the error.
  Args failing{S("x"), K("kABUIDProperty"), Value()};
  EXPECT_FALSE(person.call("setValue", failing).toBoolean());
  ASSERT_TRUE(failing.values[2].isObject());
  Object error = failing.values[2].object();
  // Emptying the slot drops the reference held by the list, so the count taken below no longer
  // includes it.
  failing.values[2] = Value();
  EXPECT_EQ(error.call("code").toInteger(), IntK("ABPropertyReadOnlyError"));
  const intptr_t refs = error.refCount();

  // The earlier error is given back and the variable is nil after success.
  Args ok{S("Grace"), K("kABFirstNameProperty"), Value(error)};
  EXPECT_TRUE(person.call("setValue", ok).toBoolean());
  EXPECT_TRUE(ok.values[2].isNil());
  EXPECT_EQ(error.refCount(), refs);

  // A value of the wrong kind reaches the platform as it is.
  Args wrongKind{Value::int32(5), K("kABFirstNameProperty"), Value()};
  EXPECT_FALSE(person.call("setValue", wrongKind).toBoolean());
  ASSERT_TRUE(wrongKind.values[2].isObject());
  EXPECT_EQ(wrongKind.values[2].object().call("code").toInteger(),
            IntK("ABPropertyValueValidationError"));
}

// A value with no native form reaches the platform as nil, which changes
// nothing: setValue answers false (the error form with the validation
// error) and the stored value stays.
TEST_F(RecordsTest, UnconvertibleValuesLeaveTheRecordUnchanged) {
  Object person = NewPerson("Ada");
  Object group = NewGroup("Engineers");
  // 0xC3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to 0xBF. 0x28 is
  // outside that range, so the string cannot be decoded.
  const char invalid[] = {'A', char(0xC3), char(0x28), 'b'};  // not UTF-8
  // Each case names the property it is tried on, because a value is unconvertible for different
  // reasons: bad bytes, an object of an unsuitable class, or an empty string that counts as
  // absent.
  struct Case {
    const char* what;
    Value value;
    const char* property;
  } cases[] = {
      {"a String that is not UTF-8", Value(String::fromBytes(invalid, sizeof invalid, 0x08000100)), "kABFirstNameProperty"},
      {"a group as the e-mail", Value(group), "kABEmailProperty"},
      {"an empty String", S(""), "kABFirstNameProperty"},
  };
  // The person needs a stored e-mail first; otherwise the check after the loop could not show that
  // the rejected group left it in place.
  Object multi = rt().newInstance("ABMutableMultiValueXKT");
  multi.call("addValue", {S("ada@example.org"), K("kABEmailHomeLabel")});
  ASSERT_TRUE(person.call("setValue", {Value(multi), K("kABEmailProperty")}).toBoolean());
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(person.call("setValue", {c.value, K(c.property)}).toBoolean());
    // The same value is tried again with an error variable, since the two forms are separate
    // paths: one answers only false, the other must also deliver the validation error.
    Args withError{c.value, K(c.property), Value()};
    EXPECT_FALSE(person.call("setValue", withError).toBoolean());
    ASSERT_TRUE(withError.values[2].isObject());
    EXPECT_EQ(withError.values[2].object().call("code").toInteger(), IntK("ABPropertyValueValidationError"));
  }
  // Six rejected calls have run by now, three cases in two forms. The first name and the e-mail
  // must both have survived them.
  EXPECT_EQ(Text(person.call("valueForProperty", {K("kABFirstNameProperty")})), "Ada");
  EXPECT_FALSE(person.call("valueForProperty", {K("kABEmailProperty")}).isNil());
  // Removal is removeValueForProperty.
  EXPECT_TRUE(person.call("removeValueForProperty", {K("kABFirstNameProperty")}).toBoolean());
  EXPECT_TRUE(person.call("valueForProperty", {K("kABFirstNameProperty")}).isNil());
}

TEST_F(RecordsTest, OlderPlatformsWithoutTheErrorFormOrIsReadOnly) {
  Object person = NewPerson("Ada");
  // Withdrawn after the person exists, so only the calls below meet a class without these
  // selectors. setValue must then fall back to the form without an error, and isReadOnly to its
  // default.
  objc_withdrawSelector("ABRecord", "setValue:forProperty:error:");
  objc_withdrawSelector("ABRecord", "isReadOnly");
  Args failing{S("x"), K("kABUIDProperty"), Value()};
  EXPECT_FALSE(person.call("setValue", failing).toBoolean());
  // The fallback has no error to hand over, so a failure shows only in the false result and the
  // variable stays nil.
  EXPECT_TRUE(failing.values[2].isNil());
  Args ok{S("Grace"), K("kABFirstNameProperty"), Value()};
  EXPECT_TRUE(person.call("setValue", ok).toBoolean());
  EXPECT_EQ(person.call("valueForProperty", {K("kABFirstNameProperty")}), S("Grace"));
  EXPECT_FALSE(person.call("isReadOnly").toBoolean());
}

TEST_F(RecordsTest, IdentityAndDescription) {
  Object person = NewPerson("Ada", "Lovelace");
  const std::string uid = Text(person.call("uniqueId"));
  // Only the part naming the record type is looked for, because the rest of the identifier differs
  // from record to record.
  EXPECT_NE(uid.find(":ABPerson"), std::string::npos) << uid;
  EXPECT_NE(Text(person.call("Description")).find("Ada"), std::string::npos);
  EXPECT_FALSE(person.call("isReadOnly").toBoolean());
  EXPECT_NE(Text(NewGroup("G").call("uniqueId")).find(":ABGroup"), std::string::npos);
}

TEST_F(RecordsTest, PersonConstructors) {
  Object book = NewBook();
  // The class of the single argument selects the constructor: an address book creates the person
  // inside it, while a memory block is read as a vCard.
  Object inBook = rt().newInstance("ABPersonXKT", Args{Value(book)});
  EXPECT_NE(inBook.get("Handle").toInteger(), 0);
  EXPECT_TRUE(book.call("hasUnsavedChanges").toBoolean()) << "added to the given book";

  Object fromCard = rt().newInstance(
      "ABPersonXKT", Args{Value(Block("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann;;;\r\nFN:Ann Lee\r\n"
                                       "END:VCARD\r\n"))});
  EXPECT_EQ(Text(fromCard.call("DisplayName")), "Ann Lee");

  // No person from the platform: every method answers its default.
  Object noCard = rt().newInstance("ABPersonXKT", Args{Value(Block("no vcard"))});
  // An unreadable vCard does not raise an exception. It leaves a wrapper with Handle 0, and the
  // calls below show what each method answers in that state.
  EXPECT_EQ(noCard.get("Handle").toInteger(), 0);
  EXPECT_TRUE(noCard.call("vCardRepresentation").isNil());
  EXPECT_TRUE(noCard.call("imageData").isNil());
  EXPECT_TRUE(noCard.call("image").isNil());
  EXPECT_FALSE(noCard.call("setImageData", {Value(Block("x"))}).toBoolean());
  EXPECT_FALSE(noCard.call("ShowInAddressbook").toBoolean());
  EXPECT_FALSE(noCard.call("EditInAddressbook").toBoolean());
  // An upper bound of -1 is an array without elements. The list methods answer that rather than
  // nil, so a caller can loop over the result without a check.
  EXPECT_EQ(noCard.call("parentGroups").array().ubound(), -1);
  EXPECT_EQ(noCard.call("linkedPeople").array().ubound(), -1);
}

TEST_F(RecordsTest, VCardRoundTrip) {
  Object book = NewBook();
  Object person = NewPerson("Ada", "Lovelace");
  Value card = person.call("vCardRepresentation");
  ASSERT_TRUE(card.isObject());
  // rfind with start position 0 can match only at the very beginning, so this is a test for the
  // prefix.
  EXPECT_EQ(Bytes(card).rfind("BEGIN:VCARD", 0), 0u);
  Object back = book.call("NewPersonWithVCardRepresentation", {card}).object();
  EXPECT_EQ(Text(back.call("DisplayName")), "Ada Lovelace");
  // Reading the card creates a second person with an identifier of its own; the name is carried
  // over, the identity is not.
  EXPECT_NE(Text(back.call("uniqueId")), Text(person.call("uniqueId")));
}

TEST_F(RecordsTest, ImagesAreStoredAsTiffWhateverTheirFormat) {
  Object person = NewPerson("Ada");
  EXPECT_TRUE(person.call("image").isNil()) << "no image, no image object";
  EXPECT_TRUE(person.call("imageData").isNil());

  // Data in any format is kept as it is.
  const std::string bmp = TinyBmp();
  EXPECT_TRUE(person.call("setImageData", {Value(Block(bmp))}).toBoolean());
  // The comparison covers all 62 bytes, so setImageData may not convert anything. Only assigning
  // to "image", further down, changes the format.
  EXPECT_EQ(Bytes(person.call("imageData")), bmp);
  Value image = person.call("image");
  ASSERT_TRUE(image.isObject());
  EXPECT_EQ(image.object().className(), "NSImageXKT");
  EXPECT_EQ(image.object().call("width").toDouble(), 2.0);

  // Assigning an image stores its TIFF representation.
  Object loaded = rt().newInstance("NSImageXKT", Args{Value(Block(bmp))});
  person.assign("image", {}, Value(loaded));
  const std::string stored = Bytes(person.call("imageData"));
  ASSERT_GE(stored.size(), 4u);
  // TIFF data starts with II*\0 in little-endian and MM\0* in big-endian order, and either is
  // accepted. The length 4 is passed because the marks contain a zero byte.
  EXPECT_TRUE(stored.compare(0, 4, "II*\0", 4) == 0 || stored.compare(0, 4, "MM\0*", 4) == 0);
  EXPECT_EQ(person.call("image").object().call("height").toDouble(), 1.0);

  // Undecodable data: no image object.
  person.assign("imageData", {}, Value(Block("not an image")));
  // The bytes are stored without being decoded, so the failure appears only when "image" tries to
  // build an object from them.
  EXPECT_EQ(Bytes(person.call("imageData")), "not an image");
  EXPECT_TRUE(person.call("image").isNil());

  // Assigning nil removes the image.
  person.assign("image", {}, Value());
  EXPECT_TRUE(person.call("imageData").isNil());
}

// Stands in for the address book application: it keeps each URL it is given and replies with the
// answer set by the test. Handle is static because the registration takes a plain function, so the
// object itself arrives through the context pointer. It must therefore outlive the registration.
struct OpenedUrls {
  std::vector<std::string> urls;
  BOOL answer = YES;
  static BOOL Handle(CFURLRef url, void* context) {
    auto* self = static_cast<OpenedUrls*>(context);
    char buffer[512] = {};
    CFStringGetCString(CFURLGetString(url), buffer, sizeof buffer, kCFStringEncodingUTF8);
    self->urls.push_back(buffer);
    return self->answer;
  }
};

TEST_F(RecordsTest, ShowAndEditOpenTheAddressbookUrl) {
  Object person = NewPerson("Ada");
  const std::string uid = Text(person.call("uniqueId"));
  // Checked before the handler is registered, because afterwards the scheme has a taker and this
  // case can no longer occur.
  EXPECT_FALSE(person.call("ShowInAddressbook").toBoolean()) << "nothing handles the scheme";

  OpenedUrls opened;
  const NSUInteger token = NSWorkspaceRegisterURLHandler("addressbook", &OpenedUrls::Handle, &opened);
  EXPECT_TRUE(person.call("ShowInAddressbook").toBoolean());
  EXPECT_TRUE(person.call("EditInAddressbook").toBoolean());
  // The handler now refuses. The method must pass that refusal on as false, though the URL is
  // still recorded.
  opened.answer = NO;
  EXPECT_FALSE(person.call("ShowInAddressbook").toBoolean());
  // This comes before the assertion below, which leaves the test when it fails and would otherwise
  // keep a handler registered that points to a destroyed local object.
  NSWorkspaceUnregisterURLHandler(token);
  // The three are show, edit and the refused show.
  ASSERT_EQ(opened.urls.size(), 3u);
  EXPECT_EQ(opened.urls[0], "addressbook://" + uid);
  EXPECT_EQ(opened.urls[1], "addressbook://" + uid + "?edit") << "the identifier unescaped";
}

TEST_F(RecordsTest, GroupsOfAPersonAndLinkedPeople) {
  Object book = NewBook();
  Object person = AddPerson(book, "Ada");
  Object group = NewGroup("Friends");
  ASSERT_TRUE(book.call("addRecord", {Value(group)}).toBoolean());
  ASSERT_TRUE(group.call("addMember", {Value(person)}).toBoolean());
  std::vector<Value> groups = Elements(person.call("parentGroups"));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].object(), group);
  std::vector<Value> linked = Elements(person.call("linkedPeople"));
  // A person linked to nobody else still yields one element, namely itself.
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].object(), person);

  // Sent without asking the platform: where it lacks the method, a host
  // exception and the empty array.
  objc_withdrawSelector("ABPerson", "linkedPeople");
  try {
    person.call("linkedPeople");
    ADD_FAILURE() << "no exception";
  } catch (const ScriptException& e) {
    EXPECT_EQ(e.className(), "NSExceptionXKT");
    // Only the host's own prefix is compared, since the text after it comes from the platform.
    EXPECT_EQ(e.message().rfind("A Cocoa NSInvalidArgumentException was not handled: ", 0), 0u)
        << e.message();
  }
}

TEST_F(RecordsTest, SchemaSharedMethodsOfPersonsAndGroups) {
  for (const char* cls : {"ABPersonXKT", "ABGroupXKT"}) {
    SCOPED_TRACE(cls);
    // The class name is part of the property name, so the two passes of the loop use different
    // names.
    const std::string custom = std::string("xkt") + cls + "Extra";
    std::vector<Value> names = Elements(Shared(cls, "properties"));
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(Shared(cls, "typeOfProperty", {S(custom)}).toInteger(), 0);
    // The result is the number of properties added: 1 here, and 0 for the repeated call below,
    // which also leaves the original type in place.
    EXPECT_EQ(Shared(cls, "addProperty", {S(custom), Value::integer(IntK("kABMultiRealProperty"))})
                  .toInteger(),
              1);
    EXPECT_EQ(Shared(cls, "addProperty", {S(custom), Value::integer(1)}).toInteger(), 0)
        << "already in the schema";
    // A multi-value type is the single type plus 256. Real is 3, as used for xktRating, so this
    // gives 259; the string type 1 gives the 257 expected for e-mail below.
    EXPECT_EQ(Shared(cls, "typeOfProperty", {S(custom)}).toInteger(), 259);
    EXPECT_EQ(Elements(Shared(cls, "properties")).back(), S(custom));
    EXPECT_EQ(Shared(cls, "removeProperty", {S(custom)}).toInteger(), 1);
    EXPECT_EQ(Shared(cls, "typeOfProperty", {S(custom)}).toInteger(), 0);

    // Absent names: 0.
    EXPECT_EQ(Shared(cls, "typeOfProperty", {S("")}).toInteger(), 0);
    EXPECT_EQ(Shared(cls, "addProperty", {S(""), Value::integer(1)}).toInteger(), 0);
    EXPECT_EQ(Shared(cls, "removeProperty", {S("")}).toInteger(), 0);

    // A list: absent strings are skipped; an empty list removes nothing.
    Shared(cls, "addProperty", {S(custom + "1"), Value::integer(1)});
    Shared(cls, "addProperty", {S(custom + "2"), Value::integer(1)});
    Array list = Array::create(xkt::host::ElementType::String);
    list.append(S(custom + "1"));
    list.append(S(""));
    list.append(S(custom + "2"));
    // Three names go in and two are counted: the empty one is passed over without ending the
    // removal, so the name after it is still handled.
    EXPECT_EQ(Shared(cls, "removeProperties", {Value(list)}).toInteger(), 2);
    EXPECT_EQ(Shared(cls, "removeProperties", {Value(Array::create(xkt::host::ElementType::String))})
                  .toInteger(),
              0);
  }
  EXPECT_EQ(Shared("ABPersonXKT", "typeOfProperty", {K("kABEmailProperty")}).toInteger(), 257);
  EXPECT_EQ(Shared("ABGroupXKT", "typeOfProperty", {K("kABGroupNameProperty")}).toInteger(), 1);
}

TEST_F(RecordsTest, MembershipOfGroups) {
  Object book = NewBook();
  Object person = AddPerson(book, "Ada");
  Object group = NewGroup("Team");
  Object inner = NewGroup("Core");
  ASSERT_TRUE(book.call("addRecord", {Value(group)}).toBoolean());
  ASSERT_TRUE(book.call("addRecord", {Value(inner)}).toBoolean());
  EXPECT_EQ(group.call("members").array().ubound(), -1) << "an empty array, not nil";

  // "none" is no vCard, so this person has no native object. addMember must refuse it just as it
  // refuses nil, and the member list must stay empty.
  Object bare = rt().newInstance("ABPersonXKT", Args{Value(Block("none"))});
  EXPECT_FALSE(group.call("addMember", {Value(bare)}).toBoolean());
  EXPECT_FALSE(group.call("addMember", {Value()}).toBoolean());
  EXPECT_EQ(group.call("members").array().ubound(), -1);

  EXPECT_TRUE(group.call("addMember", {Value(person)}).toBoolean());
  // Adding a member twice answers false, so true means that the membership really changed.
  // removeMember follows the same rule below.
  EXPECT_FALSE(group.call("addMember", {Value(person)}).toBoolean());
  EXPECT_EQ(Elements(group.call("members")).at(0).object(), person);
  EXPECT_TRUE(group.call("addSubgroup", {Value(inner)}).toBoolean());
  // The inner group already belongs to the outer one, so accepting the reverse would make each
  // contain the other.
  EXPECT_FALSE(inner.call("addSubgroup", {Value(group)}).toBoolean()) << "no cycles";
  EXPECT_EQ(Elements(group.call("subgroups")).at(0).object(), inner);
  EXPECT_EQ(Elements(inner.call("parentGroups")).at(0).object(), group);
  EXPECT_TRUE(group.call("removeSubgroup", {Value(inner)}).toBoolean());
  EXPECT_TRUE(group.call("removeMember", {Value(person)}).toBoolean());
  EXPECT_FALSE(group.call("removeMember", {Value(person)}).toBoolean());

  Object loose = rt().newInstance("ABGroupXKT");
  EXPECT_NE(loose.get("Handle").toInteger(), 0);
  Object fresh = rt().newInstance("ABGroupXKT", Args{Value(book)});
  // An upper bound of 2 means three groups: Team, Core and the new one. The loose group was
  // created without a book and is not among them.
  EXPECT_EQ(book.call("groups").array().ubound(), 2) << "the new group is in the book";
}

TEST_F(RecordsTest, DistributionIdentifiers) {
  Object book = NewBook();
  Object person = NewPerson("Ada");
  Object multi = rt().newInstance("ABMutableMultiValueXKT");
  multi.call("addValue", {S("a@one.example"), K("kABEmailHomeLabel")});
  // addValue returns the identifier of the new entry. It is kept because a distribution identifier
  // names one entry of the multi-value, here the work address.
  const Value second = multi.call("addValue", {S("a@two.example"), K("kABEmailWorkLabel")});
  person.call("setValue", {Value(multi), K("kABEmailProperty")});
  Object group = NewGroup("List");
  ASSERT_TRUE(book.call("addRecord", {Value(person)}).toBoolean());
  ASSERT_TRUE(book.call("addRecord", {Value(group)}).toBoolean());
  ASSERT_TRUE(group.call("addMember", {Value(person)}).toBoolean());

  // Property and person together act as the index of the distribution identifier, so the same pair
  // serves for reading and for assigning.
  Args args{K("kABEmailProperty"), Value(person)};
  // Nothing has been assigned yet, but the group already answers with an identifier, so the check
  // after the assignment compares with the exact value.
  EXPECT_FALSE(Text(group.call("distributionIdentifierForProperty", args)).empty());
  group.assign("distributionIdentifierForProperty", args, second);
  EXPECT_EQ(group.call("distributionIdentifierForProperty", args), second);
  // A string that converts to nil changes nothing.
  group.assign("distributionIdentifierForProperty", args, S(""));
  EXPECT_EQ(group.call("distributionIdentifierForProperty", args), second);

  // Missing parts give nil.
  EXPECT_EQ(Text(group.call("distributionIdentifierForProperty", {S(""), Value(person)})), "");
  EXPECT_EQ(Text(group.call("distributionIdentifierForProperty", {K("kABEmailProperty"), Value()})),
            "");
}

}  // namespace
