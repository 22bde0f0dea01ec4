// Multi-values and mutable multi-values.
#include "classes_support.h"

#include <cctype>

using namespace xkt::test;

namespace {

class MultiValueTest : public ClassesTest {
 protected:
  Value U(uint32_t i) { return Value::uint32(i); }
  // A mutable multi-value with the entries (value, label).
  Object Multi(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Entries are added in the given order to an empty multi-value, so entry i of the list is
    // found at index i.
    Object multi = rt().newInstance("ABMutableMultiValueXKT");
    for (const auto& [value, label] : entries) multi.call("addValue", {S(value), S(label)});
    return multi;
  }
  // The e-mail multi-value of a person, as a record answers it.
  Object StoredEmails(const Object& person, const Object& multi) {
    // EXPECT and not ASSERT, because GoogleTest allows ASSERT only in functions returning void.
    // The result is read back from the record, so it is the read-only class even though a mutable
    // one was stored.
    EXPECT_TRUE(person.call("setValue", {Value(multi), K("kABEmailProperty")}).toBoolean());
    return person.call("valueForProperty", {K("kABEmailProperty")}).object();
  }
};

TEST_F(MultiValueTest, ReadingEntriesByIndexIdentifierAndLabel) {
  const std::string home = Text(K("kABEmailHomeLabel"));
  const std::string work = Text(K("kABEmailWorkLabel"));
  Object person = NewPerson("Ada");
  Object mv = StoredEmails(person, Multi({{"one@home", home}, {"two@work", work}, {"three@home", home}}));
  EXPECT_EQ(mv.className(), "ABMultiValueXKT");
  EXPECT_EQ(mv.call("count").toInteger(), 3);
  EXPECT_EQ(mv.call("propertyType").toInteger(), IntK("kABMultiStringProperty"));
  // The identifier is taken from index 1 and has to lead back to the same entry: index 1, its
  // label and its value.
  const Value id1 = mv.call("identifierAtIndex", {U(1)});
  EXPECT_EQ(mv.call("indexForIdentifier", {id1}).toInteger(), 1);
  EXPECT_EQ(Text(mv.call("labelForIdentifier", {id1})), work);
  EXPECT_EQ(Text(mv.call("valueForIdentifier", {id1})), "two@work");
  EXPECT_EQ(Text(mv.call("labelAtIndex", {U(2)})), home);
  // No primary entry was chosen, so the first one counts as primary.
  EXPECT_EQ(mv.call("primaryIdentifier"), mv.call("identifierAtIndex", {U(0)}));
  EXPECT_NE(Text(mv.call("Description")).find("two@work"), std::string::npos);
  mv.call("_ABMultiValueClass");

  // The last entry with the label wins; labels compare case-sensitively.
  EXPECT_EQ(Text(mv.call("valueForLabel", {S(home)})), "three@home");
  EXPECT_EQ(Text(mv.call("valueForLabel", {S(work)})), "two@work");
  std::string upper = home;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Without this check a label that has no lower-case letters would make the next expectation test
  // the wrong thing.
  ASSERT_NE(upper, home);
  EXPECT_TRUE(mv.call("valueForLabel", {S(upper)}).isNil());
  EXPECT_TRUE(mv.call("valueForLabel", {S("")}).isNil());

  // An identifier that is not present gives the platform's not-found index.
  EXPECT_EQ(mv.call("indexForIdentifier", {S("missing")}).toInteger(), 0x7fffffff);
}

TEST_F(MultiValueTest, ValuesConvertByTheBaseType) {
  // The property has to exist before a value can be stored under its name. The type is the
  // multi-value mask plus the real type, 256 + 3 = 259, which the stored value reports below.
  ASSERT_EQ(rt().callShared("ABPersonXKT", "addProperty",
                            Args{S("xktScores"), Value::integer(IntK("kABMultiRealProperty"))})
                .toInteger(),
            1);
  Object person = NewPerson("Ada");
  Object scores = rt().newInstance("ABMutableMultiValueXKT");
  // Goes in as an integer. The property's base type is real, so it comes back as a Double.
  scores.call("addValue", {Value::int32(3), S("first")});
  ASSERT_TRUE(person.call("setValue", {Value(scores), S("xktScores")}).toBoolean());
  Object stored = person.call("valueForProperty", {S("xktScores")}).object();
  EXPECT_EQ(stored.call("propertyType").toInteger(), 259);
  Value v = stored.call("valueAtIndex", {U(0)});
  EXPECT_EQ(v.kind(), Value::Kind::Double) << v.describe();
  EXPECT_EQ(v.toDouble(), 3.0);
}

TEST_F(MultiValueTest, WithoutNativeMultiValue) {
  // ABMultiValueXKT declares no constructor, so a plain new instance has no native object behind
  // it. Its methods then answer defaults and raise nothing, while a new mutable one is usable at
  // once.
  Object mv = rt().newInstance("ABMultiValueXKT");
  EXPECT_EQ(mv.call("count").toInteger(), 0);
  EXPECT_EQ(mv.call("propertyType").toInteger(), 0);
  // Differs from a real multi-value that lacks the identifier, which answers 0x7fffffff.
  EXPECT_EQ(mv.call("indexForIdentifier", {S("x")}).toInteger(), 0) << "the index of a first entry";
  for (const char* method : {"primaryIdentifier", "Description"}) EXPECT_EQ(Text(mv.call(method)), "");
  EXPECT_EQ(Text(mv.call("identifierAtIndex", {U(0)})), "");
  EXPECT_EQ(Text(mv.call("labelAtIndex", {U(0)})), "");
  EXPECT_TRUE(mv.call("valueAtIndex", {U(0)}).isNil());
  EXPECT_EQ(Text(mv.call("labelForIdentifier", {S("x")})), "");
  EXPECT_TRUE(mv.call("valueForIdentifier", {S("x")}).isNil());
  EXPECT_TRUE(mv.call("valueForLabel", {S("x")}).isNil());
  EXPECT_TRUE(mv.call("edit").isNil());
  EXPECT_TRUE(mv.call("copy").isNil());
}

TEST_F(MultiValueTest, EditAndCopyAreIndependent) {
  Object person = NewPerson("Ada");
  Object mv = StoredEmails(person, Multi({{"a@x", "home"}}));
  Object edit1 = mv.call("edit").object();
  Object edit2 = mv.call("edit").object();
  EXPECT_EQ(edit1.className(), "ABMutableMultiValueXKT");
  EXPECT_FALSE(edit1 == edit2) << "a new editable copy on every call";
  // Changes edit1 only: it has 2 entries now, while mv keeps its 1.
  edit1.call("addValue", {S("b@x"), S("work")});
  EXPECT_EQ(edit1.call("count").toInteger(), 2);
  EXPECT_EQ(mv.call("count").toInteger(), 1) << "the original is unchanged";

  Object copy = mv.call("copy").object();
  EXPECT_EQ(copy.className(), "ABMultiValueXKT");
  // Different handles mean a second native object, not another reference to the first.
  EXPECT_NE(copy.get("Handle").toInteger(), mv.get("Handle").toInteger());
  EXPECT_EQ(Text(copy.call("valueAtIndex", {U(0)})), "a@x");

  // Storing the edited copy changes the record.
  EXPECT_TRUE(person.call("setValue", {Value(edit1), K("kABEmailProperty")}).toBoolean());
  // Read anew from the person, because mv still stands for the value before the change.
  EXPECT_EQ(person.call("valueForProperty", {K("kABEmailProperty")}).object().call("count").toInteger(), 2);
}

TEST_F(MultiValueTest, ChangingAMutableMultiValue) {
  Object mv = rt().newInstance("ABMutableMultiValueXKT");
  mv.call("_ABMutableMultiValueClass");
  EXPECT_EQ(mv.call("count").toInteger(), 0);
  // The result is the identifier of the new entry. It stays with that entry when the index
  // changes, and the test relies on this further down.
  const Value id = mv.call("addValue", {S("first"), S("one")});
  EXPECT_EQ(mv.call("count").toInteger(), 1);
  EXPECT_EQ(mv.call("identifierAtIndex", {U(0)}), id);

  // Values without a native form change nothing.
  Object person = NewPerson("Ada");
  // An empty identifier is the sign that nothing was added; the count stays 1 after the three
  // refused calls.
  EXPECT_EQ(Text(mv.call("addValue", {Value(person), S("two")})), "");
  EXPECT_EQ(Text(mv.call("addValue", {S(""), S("two")})), "");
  EXPECT_EQ(Text(mv.call("addValue", {S("x"), S("")})), "") << "an absent label";
  EXPECT_EQ(mv.call("count").toInteger(), 1);

  // Index 0 puts the new entry in front and moves "first" to index 1. The label "nil" is ordinary
  // text here, not an absent label.
  const Value inserted = mv.call("insertValue", {S("zero"), S("nil"), U(0)});
  EXPECT_FALSE(Text(inserted).empty());
  EXPECT_EQ(Text(mv.call("labelAtIndex", {U(0)})), "nil");
  // A refused replacement leaves the old value in place, so "zero" is still there.
  EXPECT_FALSE(mv.call("replaceValueAtIndex", {U(0), S("")}).toBoolean());
  EXPECT_EQ(Text(mv.call("valueAtIndex", {U(0)})), "zero");
  EXPECT_TRUE(mv.call("replaceValueAtIndex", {U(0), S("nought")}).toBoolean());
  EXPECT_EQ(Text(mv.call("valueAtIndex", {U(0)})), "nought");
  EXPECT_TRUE(mv.call("replaceLabelAtIndex", {U(0), S("zero")}).toBoolean());
  EXPECT_FALSE(mv.call("replaceLabelAtIndex", {U(0), S("")}).toBoolean());
  EXPECT_EQ(Text(mv.call("labelAtIndex", {U(0)})), "zero");

  // The identifier belongs to the entry now at index 1, so the answer below cannot be the default,
  // which is the first entry.
  EXPECT_TRUE(mv.call("setPrimaryIdentifier", {id}).toBoolean());
  EXPECT_EQ(mv.call("primaryIdentifier"), id);
  EXPECT_FALSE(mv.call("setPrimaryIdentifier", {S("")}).toBoolean());

  // Removes the inserted entry and leaves the one added first.
  EXPECT_TRUE(mv.call("removeValueAndLabelAtIndex", {U(0)}).toBoolean());
  EXPECT_EQ(mv.call("count").toInteger(), 1);

  // An index out of range: a host exception and the default result.
  for (const char* method : {"labelAtIndex", "removeValueAndLabelAtIndex"}) {
    SCOPED_TRACE(method);
    try {
      // Only index 0 exists at this point, so 7 is out of range for both methods.
      mv.call(method, {U(7)});
      // Reached only when the call returns normally. It records the failure without ending the
      // loop, so the other method is still tried.
      ADD_FAILURE() << "no exception";
    } catch (const ScriptException& e) {
      EXPECT_EQ(e.className(), "NSExceptionXKT");
      // Compares only the beginning of the message; the text after the prefix comes from the
      // platform and may vary.
      EXPECT_EQ(e.message().rfind("A Cocoa NSRangeException was not handled: ", 0), 0u) << e.message();
    }
  }
  // The failed removal has taken nothing away.
  EXPECT_EQ(mv.call("count").toInteger(), 1);
}

}  // namespace
