// Search elements: the property factories on every class that declares
// them, the conjunction factory, matchesRecord and Description.
#include "classes_support.h"

using namespace xkt::test;

namespace {

// Builds search elements through the shared factories and proves them by use, either by searching
// an address book or by asking an element about a single record. Element passes the five factory
// arguments in their fixed order, and PersonElement narrows that to the person class without a
// key. Conjunction joins finished elements into a compound one, and Matches runs an element and
// unwraps the records found. A factory answers nil when an argument has no native form, so tests
// check for an object before they call methods on the result.
class SearchTest : public ClassesTest {
 protected:
  Value Element(const char* cls, const char* factory, Value property, Value label, Value key,
                Value value, int64_t comparison) {
    return rt().callShared(cls, factory,
                           Args{std::move(property), std::move(label), std::move(key),
                                std::move(value), Value::integer(comparison)});
  }
  // The key is left empty, and so is the label unless one is given. Empty strings count as absent
  // here, so a default call searches the values under every label.
  Value PersonElement(Value property, Value value, int64_t comparison, Value label = S("")) {
    return Element("ABPersonXKT", "searchElementForProperty", std::move(property),
                   std::move(label), S(""), std::move(value), comparison);
  }
  // The results keep the order in which the book returns them, and callers compare whole vectors,
  // so an extra, missing or reordered record fails the test.
  std::vector<Object> Matches(const Object& book, const Value& element) {
    std::vector<Object> out;
    for (const Value& v : Elements(book.call("recordsMatchingSearchElement", {element})))
      out.push_back(v.object());
    return out;
  }
  Value Conjunction(int64_t conjunction, const std::vector<Value>& children) {
    // The list is declared for search element objects and starts empty, with upper bound -1. It
    // can still take nil and wrappers without a native element, which the conjunction test relies
    // on.
    Array list = Array::create(xkt::host::ElementType::Object, -1, "ABSearchElementXKT");
    for (const Value& c : children) list.append(c);
    return rt().callShared("ABSearchElementXKT", "searchElementForConjunction",
                           Args{Value::integer(conjunction), Value(list)});
  }
};

TEST_F(SearchTest, PropertyFactoriesOnEveryDeclaringClassAreEquivalent) {
  Object book = NewBook();
  Object ann = AddPerson(book, "Ann", "Lee");
  // Bob is there to be left out: without a second person, an element that matches everything would
  // pass too.
  AddPerson(book, "Bob", "Ray");
  Object team = NewGroup("Team");
  ASSERT_TRUE(book.call("addRecord", {Value(team)}).toBoolean());
  NewGroup("Other");
  // The comparison ignores case, so the lower-case "lee" and "team" below have to find "Lee" and
  // "Team".
  const int64_t equal = IntK("kABEqualCaseInsensitive");

  for (auto [cls, factory] : {std::pair{"ABPersonXKT", "searchElementForProperty"},
                              std::pair{"ABAddressBookXKT", "searchElementForPersonProperty"}}) {
    SCOPED_TRACE(factory);
    Value e = Element(cls, factory, K("kABLastNameProperty"), S(""), S(""), S("lee"), equal);
    ASSERT_TRUE(e.isObject());
    EXPECT_EQ(e.object().className(), "ABSearchElementXKT");
    EXPECT_EQ(Matches(book, e), std::vector<Object>{ann});
    EXPECT_TRUE(e.object().call("matchesRecord", {Value(ann)}).toBoolean());
  }
  for (auto [cls, factory] : {std::pair{"ABGroupXKT", "searchElementForProperty"},
                              std::pair{"ABAddressBookXKT", "searchElementForGroupProperty"}}) {
    SCOPED_TRACE(factory);
    Value e = Element(cls, factory, K("kABGroupNameProperty"), S(""), S(""), S("team"), equal);
    ASSERT_TRUE(e.isObject());
    EXPECT_EQ(Matches(book, e), std::vector<Object>{team});
    // A group element answers false for a person instead of failing, although the person has no
    // such property.
    EXPECT_FALSE(e.object().call("matchesRecord", {Value(ann)}).toBoolean());
  }
}

TEST_F(SearchTest, LabelsRestrictAndAnEmptyLabelDoesNot) {
  Object book = NewBook();
  Object person = NewPerson("Ada");
  Object mv = rt().newInstance("ABMutableMultiValueXKT");
  mv.call("addValue", {S("ada@work.example"), K("kABEmailWorkLabel")});
  person.call("setValue", {Value(mv), K("kABEmailProperty")});
  ASSERT_TRUE(book.call("addRecord", {Value(person)}).toBoolean());
  const int64_t equal = IntK("kABEqual");
  EXPECT_EQ(Matches(book, PersonElement(K("kABEmailProperty"), S("ada@work.example"), equal)).size(),
            1u);
  // The address is stored under the work label only. The same value and comparison therefore find
  // one record with no label or the work label, and none with the home label.
  EXPECT_EQ(Matches(book, PersonElement(K("kABEmailProperty"), S("ada@work.example"), equal,
                                        K("kABEmailWorkLabel")))
                .size(),
            1u);
  EXPECT_EQ(Matches(book, PersonElement(K("kABEmailProperty"), S("ada@work.example"), equal,
                                        K("kABEmailHomeLabel")))
                .size(),
            0u);
}

TEST_F(SearchTest, ArgumentsWithoutNativeFormGiveNoElement) {
  const int64_t equal = IntK("kABEqual");
  // The factory reports an unusable argument by returning nil, not by an exception. An exception
  // comes only from the platform, as the next test shows.
  EXPECT_TRUE(PersonElement(S(""), S("x"), equal).isNil()) << "absent property name";
  EXPECT_TRUE(PersonElement(K("kABFirstNameProperty"), S(""), equal).isNil()) << "empty string";
  Array array = Array::create(xkt::host::ElementType::String);
  array.append(S("x"));
  EXPECT_TRUE(PersonElement(K("kABFirstNameProperty"), Value(array), equal).isNil()) << "array";
  EXPECT_TRUE(PersonElement(K("kABFirstNameProperty"), Value(NewPerson("x")), equal).isNil());
  // Numbers and other kinds convert whatever the property.
  EXPECT_TRUE(PersonElement(K("kABFirstNameProperty"), Value::int32(3), equal).isObject());
}

TEST_F(SearchTest, ComparisonCodesArePassedUnchanged) {
  // 99 is outside the published range: the platform refuses it.
  try {
    Value e = PersonElement(K("kABFirstNameProperty"), S("x"), 99);
    EXPECT_TRUE(e.isNil());
    // Reached only if the factory returns normally. The wrapper must not filter the code itself,
    // because the platform's own exception is what the handler below expects.
    ADD_FAILURE() << "no exception";
  } catch (const ScriptException& e) {
    EXPECT_EQ(e.className(), "NSExceptionXKT");
    EXPECT_EQ(e.message().rfind("A Cocoa NSInvalidArgumentException was not handled: ", 0), 0u)
        << e.message();
  }
  EXPECT_TRUE(PersonElement(K("kABFirstNameProperty"), S("x"), 24).isObject());
}

TEST_F(SearchTest, ConjunctionsOfTheChildrenThatHaveNativeElements) {
  Object book = NewBook();
  Object ann = AddPerson(book, "Ann", "Lee");
  Object bob = AddPerson(book, "Bob", "Lee");
  const int64_t equal = IntK("kABEqual");
  Value lee = PersonElement(K("kABLastNameProperty"), S("Lee"), equal);
  Value annFirst = PersonElement(K("kABFirstNameProperty"), S("Ann"), equal);
  Object bare = rt().newInstance("ABSearchElementXKT");

  // Four children go in and two count: the bare wrapper and nil are skipped. Both people are
  // called Lee, so the first-name condition leaves Ann alone.
  Value both = Conjunction(IntK("kABSearchAnd"), {lee, Value(bare), annFirst, Value()});
  ASSERT_TRUE(both.isObject());
  EXPECT_EQ(Matches(book, both), std::vector<Object>{ann});
  // With the bare child skipped, OR has a single condition left. If the bare child counted as a
  // match, Bob would be found as well.
  Value either = Conjunction(IntK("kABSearchOr"), {annFirst, Value(bare)});
  EXPECT_EQ(Matches(book, either), std::vector<Object>{ann});

  // An empty list reaches the platform: AND of nothing matches everything.
  Value none = Conjunction(IntK("kABSearchAnd"), {});
  ASSERT_TRUE(none.isObject());
  EXPECT_EQ(Matches(book, none), (std::vector<Object>{ann, bob}));
  // A nil list is not the same as an empty one: it gives no element at all, whereas the empty list
  // above gives one that matches both people.
  EXPECT_TRUE(rt().callShared("ABSearchElementXKT", "searchElementForConjunction",
                              Args{Value::integer(0), Value()})
                  .isNil());
  // The same factory on the address book class.
  Array list = Array::create(xkt::host::ElementType::Object, -1, "ABSearchElementXKT");
  list.append(lee);
  EXPECT_TRUE(rt().callShared("ABAddressBookXKT", "searchElementForConjunction",
                              Args{Value::integer(1), Value(list)})
                  .isObject());

  // Children and compound are independent wrappers.
  lee = Value();
  annFirst = Value();
  EXPECT_EQ(Matches(book, both), std::vector<Object>{ann});
}

TEST_F(SearchTest, MatchesRecordAndDescription) {
  Object person = NewPerson("Ann", "Lee");
  Value e = PersonElement(K("kABFirstNameProperty"), S("Ann"), IntK("kABEqual"));
  EXPECT_TRUE(e.object().call("matchesRecord", {Value(person)}).toBoolean());
  EXPECT_FALSE(e.object().call("matchesRecord", {Value(NewPerson("Bob"))}).toBoolean());
  EXPECT_FALSE(e.object().call("matchesRecord", {Value()}).toBoolean());
  // A plain record has no native object and is treated like nil: no match and no exception.
  EXPECT_FALSE(e.object().call("matchesRecord", {Value(rt().newInstance("ABRecordXKT"))}).toBoolean());
  EXPECT_NE(Text(e.object().call("Description")).find("Ann"), std::string::npos);

  // The reverse case: here the element has no native object, so even a real person does not match
  // and the description is empty.
  Object bare = rt().newInstance("ABSearchElementXKT");
  EXPECT_FALSE(bare.call("matchesRecord", {Value(person)}).toBoolean());
  EXPECT_EQ(Text(bare.call("Description")), "");
  EXPECT_EQ(rt().constant("ABSearchElementXKT", "kABSearchOr").toInteger(), 1);
}

}  // namespace
