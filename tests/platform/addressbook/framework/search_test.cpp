// Search elements: the factories, conjunctions, matchesRecord and
// recordsMatchingSearchElement in memory and in the database.
#include "support.h"

#include <set>

#include <sqlite3.h>

using namespace abtest;

namespace {

// Test fixture that fills a book with four persons and one group and reduces search results to
// plain names. found() names the records a database search returns and byMatches() names those
// that matchesRecord() accepts one at a time, so both paths can be held against a single expected
// list.
class Search : public BookTest {
 protected:
  struct Row {
    const char* first;
    const char* last;
    const char* email;  // work address
    long flags;
  };
  // Adds the records but does not save them, so a test that calls this starts with changes still
  // pending in the book. The order of the rows matters: the expected lists follow it, and a test
  // below picks records by index.
  void fill() {
    const Row rows[] = {
        {"Ann", "Lee", "ann@example.com", 0},
        {"Bob", "Leeds", "BOB@Example.org", kABShowAsCompany},
        {"Çelik", "Straße", "c@example.net", kABLastNameFirst | kABShowAsCompany},
        {"Dan", "Oleander", nullptr, kABLastNameFirst},
    };
    for (const auto& r : rows) {
      ABPerson* p = newPerson(r.first, r.last);
      // Dan gets no e-mail property at all, not an empty list. The "not equal" case relies on that
      // difference.
      if (r.email != nullptr) {
        ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init()->autorelease();
        mv->addValueWithLabel(S(r.email), kABEmailWorkLabel);
        // Ann, Bob and Çelik share this home address, so a search under the home label finds all
        // three, while their work addresses tell them apart.
        mv->addValueWithLabel(S("shared@home.example"), kABEmailHomeLabel);
        p->setValueForProperty(mv, kABEmailProperty);
      }
      // The flags are set even when they are zero, so Ann holds an explicit 0 that an equality
      // search for 0 can find.
      p->setValueForProperty(NSNumber::numberWithLong(r.flags), kABPersonFlags);
      ASSERT_TRUE(book()->addRecord(p));
      names_.push_back(r.first);
    }
    ABGroup* g = newGroup("Leeds Club");
    ASSERT_TRUE(book()->addRecord(g));
  }
  static ABSearchElement* person(NSString* prop, NSString* label, NSString* key, id value, long cmp) {
    return ABPerson::searchElementForPropertyLabelKeyValueComparison(prop, label, key, value, cmp);
  }
  // First names (or group names) of the records found, in order.
  std::vector<std::string> found(NSArray* records) {
    std::vector<std::string> out;
    for (id r : *records) {
      auto* rec = static_cast<ABRecord*>(r);
      // The kind of the record decides which property holds its name, because a result list may
      // mix persons and groups, as in the "persons or groups" case.
      id name = rec->isKindOfClass(ABGroup::class_()) ? rec->valueForProperty(kABGroupNameProperty)
                                                      : rec->valueForProperty(kABFirstNameProperty);
      out.push_back(text(name));
    }
    return out;
  }
  // Walks persons first and then groups. The lists are compared with their order, so
  // recordsMatchingSearchElement() has to return records in this same order.
  std::vector<std::string> byMatches(ABSearchElement* e) {
    std::vector<std::string> out;
    for (NSArray* list : {book()->people(), book()->groups()})
      for (id r : *list)
        if (e->matchesRecord(static_cast<ABRecord*>(r))) out.push_back(found(NSArray::arrayWithObject(r))[0]);
    return out;
  }
  std::vector<std::string> names_;
};

TEST_F(Search, AnswersAgreeInMemoryAndInTheDatabase) {
  fill();
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    ABSearchElement* element;
    V expected;
  };
  // Matches Lee and Leeds. Oleander contains "lea" but does not begin with "lee", so Dan stays
  // out.
  ABSearchElement* leePrefix = person(kABLastNameProperty, nullptr, nullptr, S("lee"), kABPrefixMatchCaseInsensitive);
  // Case-sensitive, so "an" is found in Dan but not in Ann, whose name begins with a capital "An".
  ABSearchElement* firstA = person(kABFirstNameProperty, nullptr, nullptr, S("an"), kABContainsSubString);
  // Some expected results are easy to misread. "STRASSE" finds Straße because ß folds to ss, which
  // lower-casing alone would not give. "Not equal" rejects a record as soon as one entry equals
  // the value, so Ann is out although her work address differs. In "number order" Bob's company
  // flag is not above 1. "Nested" narrows Ann, Bob and Dan to the one with flags 0. An empty OR
  // matches nothing, and an empty AND matches persons and groups alike.
  std::vector<Case> cases = {
      {"equal", person(kABFirstNameProperty, nullptr, nullptr, S("Ann"), kABEqual), {"Ann"}},
      {"equal is case-sensitive", person(kABFirstNameProperty, nullptr, nullptr, S("ann"), kABEqual), {}},
      {"equal case-insensitive e-mail", person(kABEmailProperty, nullptr, nullptr, S("bob@example.ORG"), kABEqualCaseInsensitive), {"Bob"}},
      {"case folding", person(kABLastNameProperty, nullptr, nullptr, S("STRASSE"), kABEqualCaseInsensitive), {"Çelik"}},
      {"prefix", leePrefix, {"Ann", "Bob"}},
      {"suffix", person(kABLastNameProperty, nullptr, nullptr, S("der"), kABSuffixMatch), {"Dan"}},
      {"substring", firstA, {"Dan"}},
      {"substring in e-mail", person(kABEmailProperty, nullptr, nullptr, S("example"), kABContainsSubStringCaseInsensitive), {"Ann", "Bob", "Çelik"}},
      {"label restricts entries", person(kABEmailProperty, kABEmailHomeLabel, nullptr, S("ann@"), kABPrefixMatch), {}},
      {"label matches", person(kABEmailProperty, kABEmailHomeLabel, nullptr, S("shared@"), kABPrefixMatch), {"Ann", "Bob", "Çelik"}},
      {"not equal includes records without the property", person(kABEmailProperty, nullptr, nullptr, S("shared@home.example"), kABNotEqual), {"Dan"}},
      {"bits", person(kABPersonFlags, nullptr, nullptr, NSNumber::numberWithInt(kABShowAsCompany), kABBitsInBitFieldMatch), {"Bob", "Çelik"}},
      {"number order", person(kABPersonFlags, nullptr, nullptr, NSNumber::numberWithInt(1), kABGreaterThan), {"Çelik", "Dan"}},
      {"OR", ABSearchElement::searchElementForConjunctionChildren(kABSearchOr, NSArray::arrayWithObjects(leePrefix, firstA, nullptr)), {"Ann", "Bob", "Dan"}},
      {"AND", ABSearchElement::searchElementForConjunctionChildren(kABSearchAnd, NSArray::arrayWithObjects(leePrefix, person(kABFirstNameProperty, nullptr, nullptr, S("B"), kABPrefixMatch), nullptr)), {"Bob"}},
      {"nested", ABSearchElement::searchElementForConjunctionChildren(kABSearchAnd, NSArray::arrayWithObjects(
           ABSearchElement::searchElementForConjunctionChildren(kABSearchOr, NSArray::arrayWithObjects(leePrefix, firstA, nullptr)),
           person(kABPersonFlags, nullptr, nullptr, NSNumber::numberWithInt(0), kABEqual), nullptr)), {"Ann"}},
      {"group element", ABGroup::searchElementForPropertyLabelKeyValueComparison(kABGroupNameProperty, nullptr, nullptr, S("leeds"), kABContainsSubStringCaseInsensitive), {"Leeds Club"}},
      {"persons or groups", ABSearchElement::searchElementForConjunctionChildren(kABSearchOr, NSArray::arrayWithObjects(
           person(kABFirstNameProperty, nullptr, nullptr, S("Ann"), kABEqual),
           ABGroup::searchElementForPropertyLabelKeyValueComparison(kABGroupNameProperty, nullptr, nullptr, S("Leeds Club"), kABEqual), nullptr)), {"Ann", "Leeds Club"}},
      {"empty OR", ABSearchElement::searchElementForConjunctionChildren(kABSearchOr, NSArray::array()), {}},
      {"empty AND", ABSearchElement::searchElementForConjunctionChildren(kABSearchAnd, NSArray::array()), {"Ann", "Bob", "Çelik", "Dan", "Leeds Club"}},
  };
  for (const auto& c : cases) {
    // The checks below dereference the element, so a missing one has to end the test here.
    ASSERT_NE(c.element, nullptr) << c.what;
    EXPECT_EQ(byMatches(c.element), c.expected) << c.what;
    // Nothing has been saved yet, so the search must take pending records into account and still
    // agree with matchesRecord().
    EXPECT_EQ(found(book()->recordsMatchingSearchElement(c.element)), c.expected) << c.what << " (unsaved)";
  }
  // The same elements are run again after saving and once more after reopening. The answers may
  // not depend on where the records are held, nor on which book was open when an element was
  // built.
  ASSERT_TRUE(book()->save());
  for (const auto& c : cases)
    EXPECT_EQ(found(book()->recordsMatchingSearchElement(c.element)), c.expected) << c.what << " (saved)";
  reopen();
  for (const auto& c : cases)
    EXPECT_EQ(found(book()->recordsMatchingSearchElement(c.element)), c.expected) << c.what << " (new run)";

  // Local changes on top of the stored state.
  auto* ann = static_cast<ABPerson*>(book()->people()->objectAtIndex(0));
  // Index 0 is Ann. Her new last name still begins with "lee" and her first name becomes Zed, so
  // finding "Zed" shows that the search reads the changed values and not the stored ones.
  ASSERT_TRUE(ann->setValueForProperty(S("Leeway"), kABLastNameProperty));
  ASSERT_TRUE(ann->setValueForProperty(S("Zed"), kABFirstNameProperty));
  // Leer matches the prefix too, but this person exists only as an unsaved addition.
  ABPerson* eve = newPerson("Eve", "Leer");
  ASSERT_TRUE(book()->addRecord(eve));
  // Index 1 is Bob Leeds, who is still in the file and matches the prefix there. The search must
  // leave him out because his removal is pending.
  ASSERT_TRUE(book()->removeRecord(static_cast<ABRecord*>(book()->people()->objectAtIndex(1))));
  EXPECT_EQ(found(book()->recordsMatchingSearchElement(leePrefix)), (V{"Zed", "Eve"}));
}

TEST_F(Search, BadCodesRaise) {
  // Returns true only for an NSException named NSInvalidArgumentException. A call that raises
  // nothing, or raises under another name, gives false, so the same helper serves the accepted
  // code at the end of the series.
  auto raisesInvalid = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (NSException* e) {
      return e->name()->isEqualToString(NSInvalidArgumentException) == YES;
    }
    return false;
  };
  EXPECT_TRUE(raisesInvalid([] { person(kABFirstNameProperty, nullptr, nullptr, S("x"), 99); }));
  EXPECT_TRUE(raisesInvalid([] { person(kABFirstNameProperty, nullptr, nullptr, S("x"), -1); }));
  // 25 is refused while 24 is accepted below, which pins the upper edge of the comparison codes.
  EXPECT_TRUE(raisesInvalid([] { person(kABFirstNameProperty, nullptr, nullptr, S("x"), 25); }));
  EXPECT_TRUE(raisesInvalid([] {
    ABGroup::searchElementForPropertyLabelKeyValueComparison(kABGroupNameProperty, nullptr, nullptr, S("x"), 99);
  }));
  // The conjunction code is checked even when there are no children to combine.
  EXPECT_TRUE(raisesInvalid([] { ABSearchElement::searchElementForConjunctionChildren(2, NSArray::array()); }));
  // A child that is not a search element, here a string, is refused when the conjunction is built
  // and not later during a search.
  EXPECT_TRUE(raisesInvalid([] {
    ABSearchElement::searchElementForConjunctionChildren(kABSearchAnd, NSArray::arrayWithObject(S("x")));
  }));
  EXPECT_FALSE(raisesInvalid([] { person(kABFirstNameProperty, nullptr, nullptr, S("x"), 24); }));
  // Through a dynamic class send, as the plug-in does.
  EXPECT_TRUE(raisesInvalid([] {
    // Calls the method by its selector name through the runtime, so the exception has to pass
    // through the dynamic send as well. The template types must match the arguments in order:
    // property, label, key, value, comparison.
    objc::sendClass<id, NSString*, NSString*, NSString*, id, long>(
        objc_getClass("ABPerson"), sel_registerName("searchElementForProperty:label:key:value:comparison:"),
        kABFirstNameProperty, nullptr, nullptr, S("x"), 99);
  }));
}

TEST_F(Search, MatchesRecordOfEitherKind) {
  ABPerson* p = newPerson("Ann", "Lee");
  // The group carries the name the element looks for, so the mismatch below comes from the kind of
  // record and not from the text.
  ABGroup* g = newGroup("Ann");
  ABSearchElement* e = person(kABFirstNameProperty, nullptr, nullptr, S("Ann"), kABEqual);
  EXPECT_TRUE(e->matchesRecord(p)) << "records in no book can be tested";
  EXPECT_FALSE(e->matchesRecord(g));
  EXPECT_FALSE(e->matchesRecord(nullptr));
  EXPECT_NE(e->description()->stdString().find("First"), std::string::npos);
  // A null element gives an empty array, not null, so a caller can count the result directly.
  EXPECT_EQ(book()->recordsMatchingSearchElement(nullptr)->count(), 0u);
}

}  // namespace

// A search that meets a storage error raises rather than answering part of
// the results (or none, as if nothing matched).
TEST_F(Search, StorageErrorsRaise) {
  // Saved and reopened first, so that the records come from the file and are no longer pending
  // additions. The book pointer is fetched again because reopen() drops the shared book it
  // referred to.
  ABAddressBook* b = book();
  for (const char* first : {"Ann", "Bob", "Cy"}) ASSERT_TRUE(b->addRecord(newPerson(first, "Lee")));
  ASSERT_TRUE(b->save());
  reopen();
  b = book();
  // Another program breaks the file under the open book (the values and
  // the searchable text kept beside them).
  sqlite3* db = nullptr;
  // A second connection to the same file. Dropping tables needs SQLite's write lock, so this
  // succeeds only if the open book is not in the middle of a write.
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE contents; DROP TABLE search_columns", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  // Stays empty if nothing is raised, so the two checks after the try block fail in that case
  // without a separate flag.
  std::string reason;
  try {
    b->recordsMatchingSearchElement(person(kABLastNameProperty, nullptr, nullptr, S("Lee"), kABEqual));
  } catch (NSException* e) {
    EXPECT_TRUE(e->name()->isEqualToString(NSGenericException));
    reason = e->reason()->stdString();
  }
  // The message must say that the search failed and name the database file, so that a user can
  // tell which file is damaged.
  EXPECT_NE(reason.find("search failed"), std::string::npos) << reason;
  EXPECT_NE(reason.find(path_), std::string::npos) << reason;
}
