// Records in a book: validation, copies, order, membership, settings and
// caching.
#include "fixture.h"

#include <cctype>
#include <random>
#include <set>

using namespace ab;
using abtest::TempDir;

namespace {

// Builds a multi-value whose entries differ only in their value: each gets the same label and an
// empty identifier, which setValue fills in when it stores the entry. The type is taken as given
// and not compared with the values, so a case can ask for a mismatch, such as the dictionary type
// around a plain string.
MultiValuePtr multiOf(int32_t type, std::vector<Value> values) {
  auto m = std::make_shared<MultiValue>();
  m->type = type;
  for (auto& v : values) m->entries.push_back({"", "_$!<Home>!$_", v});
  return m;
}

// One row of the table below. The code is the exact status that setValue must return when the
// value is set on a new record of the given kind; kOK also means that the property reads back as
// something.
struct ValidationCase {
  const char* name;
  RecordKind kind;
  std::string property;
  Value value;
  int code;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ValidationCase. Without it a failing case would be printed as the raw bytes of the struct
// instead of its name.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

// Empty because the cases share no state: TEST_P only needs a class of this name that supplies
// GetParam(), and each case opens a book of its own in a fresh directory.
class Validation : public ::testing::TestWithParam<ValidationCase> {};

// Sets the same value on a record that only borrows the book's schema and on one that was added to
// the book. Both must return the same code, so a check made on only one of the two paths shows up
// here.
TEST_P(Validation, DetachedAndInBookAlike) {
  const auto& c = GetParam();
  TempDir dir;
  auto book = abtest::openBook(dir.file("AddressBook.sqlite"), abtest::noWatch());
  auto detached = Record::create(c.kind, book);
  auto attached = Record::create(c.kind, book);
  ASSERT_TRUE(book->add(attached).isOk());
  for (const auto& r : {detached, attached}) {
    Status st = r->setValue(c.property, c.value);
    EXPECT_EQ(st.code, c.code) << st.message;
    if (c.code == kOK) {
      EXPECT_FALSE(r->value(c.property).isNull());
    } else if (c.code != kPropertyReadOnlyError) {
      // Both records start without the property, so a refused value must leave nothing behind.
      // Read-only properties are left out of this check because the store itself gives a record
      // its UID and dates, and those are not null.
      EXPECT_TRUE(r->value(c.property).isNull());
    }
  }
}

// The lambda at the end turns the name into part of the test's name, so names must be unique and
// hold only letters, digits and underscores. Several rows are pairs around one rule: a multi-value
// typed kErrorInProperty is accepted for Email when its entries are strings, but one typed as
// dictionaries is refused even though its entry is a string. Likewise 29 February with 0 as its
// first component passes, while month 13 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validation,
    ::testing::Values(
        ValidationCase{"String", RecordKind::Person, "First", Value("Ada"), kOK},
        ValidationCase{"StringGivenInteger", RecordKind::Person, "First", Value(int64_t{1}), kPropertyValueValidationError},
        ValidationCase{"NoValue", RecordKind::Person, "First", Value(), kPropertyValueValidationError},
        ValidationCase{"UidReadOnly", RecordKind::Person, "UID", Value("x"), kPropertyReadOnlyError},
        ValidationCase{"CreationReadOnly", RecordKind::Person, "Creation", Value(Date{1}), kPropertyReadOnlyError},
        ValidationCase{"ModificationReadOnly", RecordKind::Group, "Modification", Value(Date{1}), kPropertyReadOnlyError},
        ValidationCase{"UnknownProperty", RecordKind::Person, "NoSuchThing", Value("x"), kPropertyUnsupportedBySourceError},
        ValidationCase{"PersonPropertyOnGroup", RecordKind::Group, "First", Value("x"), kPropertyUnsupportedBySourceError},
        ValidationCase{"GroupName", RecordKind::Group, "GroupName", Value("Team"), kOK},
        ValidationCase{"Date", RecordKind::Person, "Birthday", Value(Date{100}), kOK},
        ValidationCase{"DateGivenString", RecordKind::Person, "Birthday", Value("1980-01-01"), kPropertyValueValidationError},
        ValidationCase{"Components", RecordKind::Person, "BirthdayComponents", Value(DateComponents{0, 2, 29}), kOK},
        ValidationCase{"ComponentsBadMonth", RecordKind::Person, "BirthdayComponents", Value(DateComponents{1990, 13, 1}), kPropertyValueValidationError},
        ValidationCase{"Integer", RecordKind::Person, "ABPersonFlags", Value(int64_t{1}), kOK},
        ValidationCase{"IntegerGivenReal", RecordKind::Person, "ABPersonFlags", Value(1.0), kPropertyValueValidationError},
        ValidationCase{"MultiString", RecordKind::Person, "Email", Value(multiOf(kMultiStringProperty, {Value("a@b.c")})), kOK},
        ValidationCase{"MultiUntyped", RecordKind::Person, "Email", Value(multiOf(kErrorInProperty, {Value("a@b.c")})), kOK},
        ValidationCase{"MultiWrongEntry", RecordKind::Person, "Email", Value(multiOf(kMultiStringProperty, {Value("a"), Value(int64_t{2})})), kPropertyValueValidationError},
        ValidationCase{"MultiWrongType", RecordKind::Person, "Email", Value(multiOf(kMultiDictionaryProperty, {Value("a")})), kPropertyValueValidationError},
        ValidationCase{"SingleForMulti", RecordKind::Person, "Email", Value("a@b.c"), kPropertyValueValidationError},
        ValidationCase{"MultiDictionary", RecordKind::Person, "Address", Value(multiOf(kMultiDictionaryProperty, {Value(Dictionary{{"City", Value("Rome")}})})), kOK},
        ValidationCase{"MultiDictionaryGivenStrings", RecordKind::Person, "Address", Value(multiOf(kMultiStringProperty, {Value("Rome")})), kPropertyValueValidationError},
        ValidationCase{"MultiForSingle", RecordKind::Person, "Note", Value(multiOf(kMultiStringProperty, {Value("x")})), kPropertyValueValidationError}),
    [](const auto& info) { return std::string(info.param.name); });

// A MultiValue travels by shared pointer, so a record that merely kept or handed out the pointer
// would let callers change stored data without setValue, and so without validation. The test tries
// this in both directions.
TEST(Records, ValuesAreCopies) {
  TempDir dir;
  auto book = abtest::openBook(dir.file("AddressBook.sqlite"), abtest::noWatch());
  auto p = abtest::person(book, "Ada", "L");
  book->add(p);
  auto m = multiOf(kMultiStringProperty, {Value("one@x"), Value("two@x")});
  ASSERT_TRUE(p->setValue(prop::Email, Value(m)).isOk());
  // m still points to the object that was given to setValue, so this write would reach the record
  // if the pointer had been kept.
  m->entries[0].value = Value("changed@x");  // after set
  Value read = p->value(prop::Email);
  EXPECT_EQ(abtest::str(read.as<MultiValuePtr>()->entries[0].value), "one@x");
  read.as<MultiValuePtr>()->entries.clear();  // the copy read back
  // Each call to value() answers with a new copy: emptying the previous one leaves two entries
  // here, and the type is kept as well.
  EXPECT_EQ(p->value(prop::Email).as<MultiValuePtr>()->entries.size(), 2u);
  EXPECT_EQ(p->value(prop::Email).as<MultiValuePtr>()->type, kMultiStringProperty);
}

// Uses a record without any book, so the identifiers must be put in order by setValue itself and
// not by adding or saving.
TEST(Records, MultiValueIdentifiers) {
  auto p = Record::create(RecordKind::Person);
  auto m = std::make_shared<MultiValue>();
  m->type = kMultiStringProperty;
  // One entry without an identifier and two that share one. The first holder of ID-1 keeps it, and
  // the other two entries get new identifiers, which makes the three distinct ones expected below.
  m->entries = {{"", "l", Value("a")}, {"ID-1", "l", Value("b")}, {"ID-1", "l", Value("c")}};
  // Names no entry of the list. The set still succeeds, but the primary identifier is stored
  // empty, so a stored one does not point at nothing.
  m->primaryIdentifier = "missing";
  ASSERT_TRUE(p->setValue(prop::Phone, Value(m)).isOk());
  auto stored = p->value(prop::Phone).as<MultiValuePtr>();
  std::set<std::string> ids;
  for (const auto& e : stored->entries) {
    EXPECT_FALSE(e.identifier.empty());
    ids.insert(e.identifier);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(stored->entries[1].identifier, "ID-1");
  EXPECT_TRUE(stored->primaryIdentifier.empty());
}

// The vCard reader's provisional identifiers become UUIDs in the store,
// and the primary entry stays the primary one.
TEST(Records, ProvisionalIdentifiersBecomeUUIDs) {
  // Checks the form only: 36 characters, dashes at positions 8, 13, 18 and 23, hex digits of
  // either case elsewhere. Version and variant digits are not looked at.
  auto isUUID = [](const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // The cast matters because isxdigit has undefined behaviour for negative values, which a
      // plain char can hold.
      if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  };
  auto p = Record::create(RecordKind::Person);
  auto m = std::make_shared<MultiValue>();
  m->type = kMultiStringProperty;
  m->entries = {{makeProvisionalIdentifier(0), "l", Value("a")},
                {makeProvisionalIdentifier(1), "l", Value("b")},
                {"ID-9", "l", Value("c")}};
  // The primary is named by its provisional identifier, so replacing the entry's identifier must
  // replace this one in the same step. Otherwise it would match no entry any more and be dropped,
  // as in MultiValueIdentifiers.
  m->primaryIdentifier = makeProvisionalIdentifier(1);
  ASSERT_TRUE(p->setValue(prop::Email, Value(m)).isOk());
  auto stored = p->value(prop::Email).as<MultiValuePtr>();
  ASSERT_EQ(stored->entries.size(), 3u);
  EXPECT_TRUE(isUUID(stored->entries[0].identifier)) << stored->entries[0].identifier;
  EXPECT_TRUE(isUUID(stored->entries[1].identifier)) << stored->entries[1].identifier;
  EXPECT_NE(stored->entries[0].identifier, stored->entries[1].identifier);
  // An identifier that is not provisional is kept, even though it is no UUID.
  EXPECT_EQ(stored->entries[2].identifier, "ID-9");
  EXPECT_EQ(stored->primaryIdentifier, stored->entries[1].identifier);
}

// Follows one record through being detached, added, saved, removed and added back, and checks at
// each stage which calls are refused. A record belongs to at most one book at a time, and only
// that book can remove it.
TEST(Records, AddAndRemoveErrors) {
  TempDir dir;
  auto book = abtest::openBook(dir.file("a.sqlite"), abtest::noWatch());
  auto other = abtest::openBook(dir.file("b.sqlite"), abtest::noWatch());
  auto p = abtest::person(book, "A", "B");
  EXPECT_EQ(book->remove(p).code, kRemoveRecordsError);  // not added yet
  ASSERT_TRUE(book->add(p).isOk());
  EXPECT_EQ(book->add(p).code, kAddRecordsError);
  EXPECT_EQ(other->add(p).code, kAddRecordsError);
  EXPECT_EQ(other->remove(p).code, kRemoveRecordsError);
  EXPECT_EQ(book->add(nullptr).code, kAddRecordsError);
  ASSERT_TRUE(book->save().status.isOk());
  // A second handle of the same saved record cannot be added again.
  EXPECT_EQ(book->add(book->record(abtest::id(p))).code, kAddRecordsError);

  // The removal shows at once in this book, although the file still holds the record until the
  // next save: it can't be looked up by its identifier, and a second removal is refused.
  ASSERT_TRUE(book->remove(p).isOk());
  EXPECT_EQ(book->remove(p).code, kRemoveRecordsError);
  EXPECT_EQ(book->record(abtest::id(p)), nullptr);
  EXPECT_EQ(abtest::str(p->value(prop::First)), "A");  // detached with its values
  EXPECT_FALSE(p->isInBook());
  // Removed and added back before saving: still the same saved record.
  ASSERT_TRUE(book->add(p).isOk());
  auto r = book->save();
  ASSERT_TRUE(r.status.isOk());
  // The earlier save had already put the record in the file, so removing and adding it back cancel
  // out. The save reports an update, not a deletion with an insertion.
  EXPECT_EQ(r.changes.updated, std::vector<std::string>{abtest::id(p)});
  EXPECT_EQ(book->peopleCount(), 1u);
}

// p and q are two handles on one record: a change made through either is seen through the other,
// and removing the record detaches both.
TEST(Records, HandlesShareTheRecord) {
  TempDir dir;
  auto book = abtest::openBook(dir.file("a.sqlite"), abtest::noWatch());
  auto p = abtest::person(book, "A", "B");
  book->add(p);
  auto q = book->record(abtest::id(p));
  ASSERT_TRUE(q);
  q->setValue(prop::Last, "Changed");
  EXPECT_EQ(abtest::str(p->value(prop::Last)), "Changed");
  book->remove(q);
  EXPECT_FALSE(p->isInBook());
  // Only q was passed to remove(). In AddAndRemoveErrors the handle passed in keeps the values;
  // here the other handle, p, is left without them, and it refuses changes from then on.
  EXPECT_TRUE(p->value(prop::Last).isNull());
  EXPECT_EQ(p->setValue(prop::Last, "x").code, kInvalidOperation);
}

TEST(Records, DatesKeptByTheStore) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  // Declared outside the block so that it outlives the book whose clock captures it by reference.
  // Assigning to it moves the time that the book sees next.
  double clock = 1000;
  std::string uid;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    book->setClockForTesting([&] { return clock; });
    auto p = Record::create(RecordKind::Person, book);
    uid = abtest::id(p);
    // The creation date is set by Record::create and not by add() or save(): the record has joined
    // no book yet.
    EXPECT_EQ(p->value(prop::Creation), Value(Date{1000}));
    clock = 2000;
    p->setValue(prop::First, "A");
    EXPECT_EQ(p->value(prop::Modification), Value(Date{2000}));
    EXPECT_EQ(p->value(prop::UID), Value(uid));
    book->add(p);
    book->save();
    clock = 3000;
    p->setValue(prop::First, "A");  // same value: no change
    // The flag has to be checked here, because the modification date alone would prove nothing:
    // the real change that follows is made at the same clock value of 3000.
    EXPECT_FALSE(book->hasUnsavedChanges());
    p->setValue(prop::First, "B");
    book->save();
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  auto p = book->record(uid);
  EXPECT_EQ(p->creationDate(), Date{1000});
  EXPECT_EQ(p->modificationDate(), Date{3000});
  // Imported dates are accepted only while a record is detached. This one is in a book and is
  // refused; the one below sets its dates before add().
  EXPECT_EQ(p->setImportedDates(Date{1}, Date{2}).code, kInvalidOperation);

  // A record read from elsewhere keeps its dates until it changes.
  auto imported = Record::create(RecordKind::Person, book);
  ASSERT_TRUE(imported->setImportedDates(Date{10}, Date{20}).isOk());
  book->add(imported);
  book->save();
  EXPECT_EQ(abtest::openBook(path, abtest::noWatch())->record(abtest::id(imported))->value(prop::Creation),
            Value(Date{10}));
  // This book runs on the real clock, so still reading 20 means that neither add() nor save()
  // counted as a modification.
  EXPECT_EQ(imported->modificationDate(), Date{20});
}

TEST(Records, OrderIsInsertionOrderAcrossSaves) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  std::vector<std::string> expect;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    for (int i = 0; i < 5; ++i) {
      auto p = abtest::person(book, "P" + std::to_string(i), "L");
      book->add(p);
      expect.push_back(abtest::id(p));
      // Saving after the third record leaves P0 to P2 in the file and P3 and P4 only in memory, so
      // people() has to join saved and unsaved records in the right order.
      if (i == 2) book->save();
    }
    std::vector<std::string> got;
    for (const auto& p : book->people()) got.push_back(abtest::id(p));
    EXPECT_EQ(got, expect);
    book->remove(book->record(expect[1]));
    // What remains is P0, P2, P3, P4. The record added next must come after P4 and not take the
    // place that P1 left, both before the save and after reopening.
    expect.erase(expect.begin() + 1);
    book->save();
    auto late = abtest::person(book, "Late", "L");
    book->add(late);
    expect.push_back(abtest::id(late));
    got.clear();
    for (const auto& p : book->people()) got.push_back(abtest::id(p));
    EXPECT_EQ(got, expect);
    book->save();
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  std::vector<std::string> got;
  for (const auto& p : book->people()) got.push_back(abtest::id(p));
  EXPECT_EQ(got, expect);
  EXPECT_EQ(book->peopleCount(), expect.size());
  EXPECT_EQ(book->recordKind(expect[0]), RecordKind::Person);
  EXPECT_EQ(book->recordKind("nothing"), RecordKind::Unknown);
}

// Members are persons and subgroups are groups, and both sides must be in the book already.
// Subgroup links may not form a cycle of any length, and that has to hold for links read from the
// file as well as for new ones.
TEST(Records, MembershipAndTheNoCycleRule) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  std::string g1Uid, annUid, bobUid;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    auto ann = abtest::person(book, "Ann", "A");
    auto bob = abtest::person(book, "Bob", "B");
    auto g1 = Record::create(RecordKind::Group, book);
    auto g2 = Record::create(RecordKind::Group, book);
    auto g3 = Record::create(RecordKind::Group, book);
    EXPECT_EQ(g1->addMember(ann).code, kInvalidOperation);  // not in a book yet
    for (const auto& r : {ann, bob, g1, g2, g3}) ASSERT_TRUE(book->add(r).isOk());
    auto stranger = abtest::person(book, "Stranger", "S");
    EXPECT_EQ(g1->addMember(stranger).code, kInvalidOperation);
    EXPECT_EQ(g1->addMember(g2).code, kInvalidOperation);  // a group is not a person
    EXPECT_EQ(ann->addMember(bob).code, kInvalidOperation);
    // Bob joins before Ann although Ann was added to the book first. The order expected from
    // members() therefore proves that it follows joining and not the order of the book.
    ASSERT_TRUE(g1->addMember(bob).isOk());
    ASSERT_TRUE(g1->addMember(ann).isOk());
    EXPECT_EQ(g1->addMember(ann).code, kInvalidOperation);
    ASSERT_TRUE(g1->addSubgroup(g2).isOk());
    ASSERT_TRUE(g2->addSubgroup(g3).isOk());
    // The three refusals cover cycles of growing length: a group in itself, then g1 under g3, two
    // links down, then g1 under its direct subgroup g2. A check of direct subgroups alone would
    // let the middle one through.
    EXPECT_EQ(g1->addSubgroup(g1).code, kInvalidOperation);
    EXPECT_EQ(g3->addSubgroup(g1).code, kInvalidOperation);  // g1 > g2 > g3 > g1
    EXPECT_EQ(g2->addSubgroup(g1).code, kInvalidOperation);
    ASSERT_TRUE(g3->addMember(ann).isOk());

    auto uids = [](const std::vector<RecordPtr>& v) {
      std::vector<std::string> out;
      for (const auto& r : v) out.push_back(abtest::id(r));
      return out;
    };
    EXPECT_EQ(uids(g1->members()), (std::vector<std::string>{abtest::id(bob), abtest::id(ann)}));
    EXPECT_EQ(uids(g1->subgroups()), std::vector<std::string>{abtest::id(g2)});
    EXPECT_EQ(uids(ann->parentGroups()), (std::vector<std::string>{abtest::id(g1), abtest::id(g3)}));
    // Parents are the direct ones only: g3 lies below g1 as well, through g2, but names just g2.
    EXPECT_EQ(uids(g3->parentGroups()), std::vector<std::string>{abtest::id(g2)});
    ASSERT_TRUE(book->save().status.isOk());
    g1Uid = abtest::id(g1);
    annUid = abtest::id(ann);
    bobUid = abtest::id(bob);
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  auto g1 = book->record(g1Uid);
  ASSERT_EQ(g1->members().size(), 2u);
  EXPECT_EQ(abtest::id(g1->members()[0]), bobUid);
  auto g3 = g1->subgroups()[0]->subgroups()[0];
  EXPECT_EQ(g3->addSubgroup(g1).code, kInvalidOperation);  // also after reopening
  ASSERT_TRUE(g1->removeMember(book->record(bobUid)).isOk());
  EXPECT_EQ(g1->removeMember(book->record(bobUid)).code, kInvalidOperation);
  // Removing a person takes it out of its groups.
  auto r = book->remove(book->record(annUid));
  ASSERT_TRUE(r.isOk());
  EXPECT_TRUE(g1->members().empty());
  EXPECT_TRUE(g3->members().empty());
  auto saved = book->save();
  ASSERT_TRUE(saved.status.isOk());
  EXPECT_EQ(saved.changes.deleted, std::vector<std::string>{annUid});
  // Removing Ann changes the two groups that held her, and each is reported once, although g1 lost
  // Bob as well. g2 had neither as a member and is not written.
  EXPECT_EQ(saved.changes.updated.size(), 2u);  // g1 and g3
  book.reset();
  auto again = abtest::openBook(path, abtest::noWatch());
  EXPECT_TRUE(again->record(g1Uid)->members().empty());
  EXPECT_EQ(again->record(g1Uid)->subgroups().size(), 1u);
}

// A group can choose, for each member, which entry of a multi-value property it uses. The choice
// is stored by entry identifier, belongs to the group and survives saving.
TEST(Records, DistributionIdentifiers) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  std::string gUid, pUid, secondId;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    auto p = abtest::person(book, "Ann", "A");
    auto g = Record::create(RecordKind::Group, book);
    book->add(p);
    book->add(g);
    // Without any e-mail entry there is nothing to fall back on, so the answer is empty and not an
    // error.
    EXPECT_EQ(g->distributionIdentifier(prop::Email, p), std::nullopt);  // no e-mail
    p->setValue(prop::Email, Value(multiOf(kMultiStringProperty, {Value("a@x"), Value("b@x")})));
    // Read back instead of reusing the value passed in, because multiOf leaves identifiers empty
    // and the record assigns them when the value is set.
    auto emails = p->value(prop::Email).as<MultiValuePtr>();
    secondId = emails->entries[1].identifier;
    EXPECT_EQ(g->setDistributionIdentifier(prop::Email, p, secondId).code, kInvalidOperation);  // not a member
    g->addMember(p);
    // With no choice made, the first entry answers.
    EXPECT_EQ(g->distributionIdentifier(prop::Email, p), emails->entries[0].identifier);
    // The identifier must belong to an entry that the member has, and the property must be a
    // multi-value: First is refused even with an identifier that is valid for Email.
    EXPECT_EQ(g->setDistributionIdentifier(prop::Email, p, "nope").code, kInvalidOperation);
    EXPECT_EQ(g->setDistributionIdentifier(prop::First, p, secondId).code, kInvalidOperation);
    ASSERT_TRUE(g->setDistributionIdentifier(prop::Email, p, secondId).isOk());
    EXPECT_EQ(g->distributionIdentifier(prop::Email, p), secondId);
    book->save();
    gUid = abtest::id(g);
    pUid = abtest::id(p);
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  auto g = book->record(gUid);
  auto p = book->record(pUid);
  EXPECT_EQ(g->distributionIdentifier(prop::Email, p), secondId);
  // Passing nullopt withdraws the choice, so the answer falls back to an entry other than the
  // second.
  ASSERT_TRUE(g->setDistributionIdentifier(prop::Email, p, std::nullopt).isOk());
  EXPECT_NE(g->distributionIdentifier(prop::Email, p), secondId);
}

TEST(Records, MeAndNameOrdering) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  std::string uid;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    EXPECT_EQ(book->defaultNameOrdering(), kFirstNameFirst);
    EXPECT_EQ(book->setDefaultNameOrdering(3).code, kInvalidArgument);
    EXPECT_EQ(book->me(), nullptr);
    auto p = abtest::person(book, "Me", "Myself");
    auto g = Record::create(RecordKind::Group, book);
    EXPECT_EQ(book->setMe(p).code, kInvalidOperation);  // not in the book
    book->add(p);
    book->add(g);
    // Being in the book is not enough, since only a person can be the me record.
    EXPECT_EQ(book->setMe(g).code, kInvalidOperation);
    ASSERT_TRUE(book->setMe(p).isOk());
    ASSERT_TRUE(book->setDefaultNameOrdering(kLastNameFirst).isOk());
    book->save();
    uid = abtest::id(p);
  }
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    ASSERT_TRUE(book->me());
    EXPECT_EQ(abtest::id(book->me()), uid);
    EXPECT_EQ(book->defaultNameOrdering(), kLastNameFirst);
    // Removing the record clears the setting along with it, at once and then in the file, so a
    // reopened book does not refer to a record that is gone.
    book->remove(book->me());
    EXPECT_EQ(book->me(), nullptr);
    book->save();
  }
  EXPECT_EQ(abtest::openBook(path, abtest::noWatch())->me(), nullptr);
}

TEST(Records, ImagesAreStoredAndReadLazily) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  std::string uid;
  Data picture(5000);
  // The cast keeps the low eight bits, so byte 37 is 259 - 256 = 3. Neighbouring bytes differ,
  // which makes a shifted or cut picture compare unequal.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    auto p = abtest::person(book, "Pic", "Ture");
    EXPECT_EQ(p->imageData(), std::nullopt);
    p->setImageData(picture);
    book->add(p);
    auto g = Record::create(RecordKind::Group, book);
    EXPECT_EQ(g->setImageData(Data{1}).code, kInvalidOperation);
    book->save();
    uid = abtest::id(p);
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  // Opening the book has loaded no record; the picture is read only when asked for below.
  EXPECT_EQ(book->stats().cachedRecords, 0u);
  auto p = book->record(uid);
  EXPECT_EQ(p->imageData(), picture);
  p->setImageData(std::nullopt);
  book->save();
  EXPECT_EQ(abtest::openBook(path, abtest::noWatch())->record(uid)->imageData(), std::nullopt);
}

// The cache's budget is in bytes: small records share it, a record larger
// than the budget stays only while it is the most recent, and changed
// records are pinned outside it.
TEST(Records, CacheIsBoundedByBytes) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  // 204,800 bytes, more than either budget tried below, so the record holding it can be cached
  // only as the single most recent one.
  Data picture(200 * 1024, 7);
  std::string bigUid;
  // More small records than the smaller budget holds, however compactly.
  constexpr size_t kPeople = 400;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    for (size_t i = 0; i < kPeople; ++i) book->add(abtest::person(book, "P" + std::to_string(i), "L"));
    auto big = abtest::person(book, "Big", "Picture");
    big->setImageData(picture);
    book->add(big);
    bigUid = abtest::id(big);
    book->save();
  }
  // With a budget of 0 just the record last read stays. With 16,384 bytes several small ones fit,
  // but not all 400.
  for (size_t budget : {size_t{0}, size_t{16} << 10}) {
    SCOPED_TRACE(budget);
    ab::OpenOptions o = abtest::noWatch();
    o.cacheBytes = budget;
    auto book = abtest::openBook(path, o);
    auto people = book->people();
    // The second round asks again for records that the first one pushed out, so they have to be
    // read from the file a second time and still match.
    for (int round = 0; round < 2; ++round)
      for (size_t i = 0; i < kPeople; ++i) {
        EXPECT_EQ(abtest::str(people[i]->value(prop::First)), "P" + std::to_string(i));
        auto s = book->stats();
        // Checked after each read and not just at the end, so going over the budget for a moment
        // fails too. The one exception is a single record larger than the whole budget.
        EXPECT_TRUE(s.cachedBytes <= budget || s.cachedRecords == 1) << s.cachedBytes;
      }
    if (budget == 0) EXPECT_EQ(book->stats().cachedRecords, 1u);
    else EXPECT_GT(book->stats().cachedRecords, 1u);  // small records share the budget
    EXPECT_LT(book->stats().cachedRecords, kPeople);
    auto big = book->record(bigUid);
    EXPECT_EQ(big->imageData(), picture);
    EXPECT_GT(book->stats().cachedBytes, picture.size());  // the picture read is counted
    people[0]->value(prop::First);
    EXPECT_LT(book->stats().cachedBytes, picture.size());  // so the big record left first
    EXPECT_EQ(big->imageData(), picture);          // and is read again
    // These changes are not saved, so memory holds the only copy. Had the pass over all people
    // dropped them, the reads at the end would find "L" from the file.
    for (size_t i = 0; i < 10; ++i) people[i]->setValue(prop::Last, "Changed" + std::to_string(i));
    for (const auto& p : people) p->value(prop::First);  // churn the cache
    EXPECT_EQ(book->stats().pinnedRecords, 10u);
    for (size_t i = 0; i < 10; ++i)
      EXPECT_EQ(abtest::str(people[i]->value(prop::Last)), "Changed" + std::to_string(i));
  }
}

// The same promises as for the byte budget, but with the limit given as a number of records.
TEST(Records, CacheIsBoundedAndChangesArePinned) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  ab::OpenOptions small = abtest::noWatch();
  small.cacheCapacity = 8;
  {
    auto book = abtest::openBook(path, small);
    // All 60 new records are unsaved and must stay in memory, well over the limit of 8. Only the
    // save allows them to be dropped, and the count is down to the limit right after it.
    for (int i = 0; i < 60; ++i) book->add(abtest::person(book, "P" + std::to_string(i), "L"));
    book->save();
    EXPECT_LE(book->stats().cachedRecords, 8u);
  }
  auto book = abtest::openBook(path, small);
  auto people = book->people();
  // people() hands out handles without loading any record's values.
  EXPECT_EQ(book->stats().cachedRecords, 0u);
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < people.size(); ++i)
      EXPECT_EQ(abtest::str(people[i]->value(prop::First)), "P" + std::to_string(i));
  EXPECT_LE(book->stats().cachedRecords, 8u);
  // More changes than the cache has places: 20 pinned records against a capacity of 8. None may be
  // dropped to meet the limit.
  for (size_t i = 0; i < 20; ++i) people[i]->setValue(prop::Last, "Changed" + std::to_string(i));
  for (const auto& p : people) p->value(prop::First);  // churn the cache
  EXPECT_EQ(book->stats().pinnedRecords, 20u);
  for (size_t i = 0; i < 20; ++i)
    EXPECT_EQ(abtest::str(people[i]->value(prop::Last)), "Changed" + std::to_string(i));
  auto r = book->save();
  EXPECT_EQ(r.changes.updated.size(), 20u);
  EXPECT_EQ(book->stats().pinnedRecords, 0u);
  EXPECT_LE(book->stats().cachedRecords, 8u);
  book.reset();
  auto again = abtest::openBook(path, small);
  auto ps = again->people();
  // The boundary of the changes: person 19 is the last one changed, and person 20 still has the
  // name from the first save.
  EXPECT_EQ(abtest::str(ps[19]->value(prop::Last)), "Changed19");
  EXPECT_EQ(abtest::str(ps[20]->value(prop::Last)), "L");
}

// Reading saved records one property at a time, in book order and in the
// order of search hits (records read in runs) and out of order, with the
// cache smaller and larger than the book: every property answers what was saved, whatever was read before;
// a removed custom property answers nothing; changes go on top.
TEST(Records, ReadingPropertiesInAndOutOfBookOrder) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  const int n = 400;
  // Builds a new list from the index on each call, so the same function supplies what is stored
  // and what is expected back.
  auto emails = [](int i) {
    auto m = std::make_shared<MultiValue>();
    m->type = kMultiStringProperty;
    m->entries.push_back({"", std::string(label::Home), Value("p" + std::to_string(i) + "@home.example")});
    m->entries.push_back({"", std::string(label::Work), Value("p" + std::to_string(i) + "@work.example")});
    return m;
  };
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    book->addProperties(RecordKind::Person, {{"Extra", kStringProperty}});
    for (int i = 0; i < n; ++i) {
      auto p = abtest::person(book, "F" + std::to_string(i), "L" + std::to_string(i));
      p->setValue(prop::Email, Value(emails(i)));
      p->setValue(prop::Birthday, Value(Date{1000.0 * i}));
      p->setValue("Extra", Value("x" + std::to_string(i)));
      book->add(p);
    }
    ASSERT_TRUE(book->save().status.isOk());
  }
  // Compares labels and values in order. Identifiers are assigned by the store and can't be
  // predicted, so they only have to be present.
  auto sameEmails = [&](const Value& v, int i) {
    if (!v.is<MultiValuePtr>()) return false;
    const auto& got = v.as<MultiValuePtr>()->entries;
    // Kept in a variable because want refers into it. Taking the entries straight from emails(i)
    // would leave a dangling reference once the temporary pointer was destroyed.
    MultiValuePtr expected = emails(i);
    const auto& want = expected->entries;
    if (got.size() != want.size()) return false;
    for (size_t k = 0; k < got.size(); ++k)
      if (got[k].label != want[k].label || !(got[k].value == want[k].value) || got[k].identifier.empty())
        return false;
    return true;
  };
  for (size_t capacity : {size_t{8}, size_t{4096}}) {
    ab::OpenOptions o = abtest::noWatch();
    o.cacheCapacity = capacity;
    auto book = abtest::openBook(path, o);
    auto people = book->people();
    ASSERT_EQ(people.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(abtest::str(people[i]->value(prop::Last)), "L" + std::to_string(i));
      // Asking for a second property of some records in the middle of the ordered pass checks that
      // it does not disturb the reads of the following ones.
      if (i % 3 == 0) {
        EXPECT_TRUE(sameEmails(people[i]->value(prop::Email), i)) << i;
      }
    }
    // A fixed seed, set anew for each capacity, so both cache sizes see the same sequence of
    // records and a failure can be repeated.
    std::mt19937 rng(4);
    for (int k = 0; k < 200; ++k) {
      int i = static_cast<int>(rng() % n);
      EXPECT_EQ(abtest::str(people[i]->value(prop::First)), "F" + std::to_string(i));
      EXPECT_EQ(people[i]->value(prop::Birthday), Value(Date{1000.0 * i}));
      EXPECT_EQ(abtest::str(people[i]->value("Extra")), "x" + std::to_string(i));
      EXPECT_EQ(people[i]->values().count(std::string(prop::Email)), 1u);
    }
    // The hits of a search, read in their order (in runs) and again.
    auto hits = book->recordsMatching(
        *SearchElement::forProperty(RecordKind::Person, "Last", {}, {}, Value("L1"), kPrefixMatch));
    EXPECT_EQ(hits.size(), 111u);  // L1, L10..L19, L100..L199
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& h : hits) {
        std::string last = abtest::str(h->value(prop::Last));
        ASSERT_EQ(last.substr(0, 2), "L1");
        // All values of a person carry the same number, so the last name tells the rest: L137 must
        // come with F137 and x137. A value taken from a neighbouring record would not match.
        EXPECT_EQ(abtest::str(h->value(prop::First)), "F" + last.substr(1));
        EXPECT_EQ(abtest::str(h->value("Extra")), "x" + last.substr(1));
      }
    // Neither this change nor the removal of Extra below is saved, so the second capacity opens
    // the file in its first state.
    people[5]->setValue(prop::Last, "Changed");
    for (const auto& p : people) p->value(prop::First);
    EXPECT_EQ(abtest::str(people[5]->value(prop::Last)), "Changed");
    EXPECT_TRUE(sameEmails(people[5]->value(prop::Email), 5));
    book->removeProperties(RecordKind::Person, {"Extra"});
    for (int i = 0; i < n; i += 7) EXPECT_TRUE(people[i]->value("Extra").isNull()) << i;
  }
}

// A save reports the records whose content differs from the last save, and not those on which a
// setter was merely called.
TEST(Records, SaveWritesExactlyTheChangedRecords) {
  TempDir dir;
  auto book = abtest::openBook(dir.file("a.sqlite"), abtest::noWatch());
  auto a = abtest::person(book, "A", "1");
  auto b = abtest::person(book, "B", "2");
  auto c = abtest::person(book, "C", "3");
  for (const auto& r : {a, b, c}) book->add(r);
  EXPECT_TRUE(book->hasUnsavedChanges());
  auto first = book->save();
  // Listed in the order in which the records were added.
  EXPECT_EQ(first.changes.inserted, (std::vector<std::string>{abtest::id(a), abtest::id(b), abtest::id(c)}));
  EXPECT_FALSE(book->hasUnsavedChanges());
  auto none = book->save();
  EXPECT_TRUE(none.status.isOk());
  EXPECT_TRUE(none.changes.empty());

  b->setValue(prop::First, "B");  // unchanged
  EXPECT_FALSE(book->hasUnsavedChanges());
  c->setValue(prop::Note, "n");
  // Of the three calls since the last save only the note on c changes anything: b gets the value
  // it already had, and a loses one it never had.
  a->removeValue(prop::Note);  // had none
  auto second = book->save();
  EXPECT_EQ(second.changes.updated, std::vector<std::string>{abtest::id(c)});
  EXPECT_TRUE(second.changes.inserted.empty());
  EXPECT_EQ(a->removeValue(prop::UID).code, kPropertyReadOnlyError);
}

// A property resolved for a call is used as found while the schema stands;
// once the schema changed (the property removed, or removed and added again
// with another type, or the record moved into a book) the store looks it up
// again, so a stale result never stores a value of the wrong type.
TEST(Records, AResolvedPropertyOutlivedByItsSchemaIsLookedUpAgain) {
  TempDir dir;
  auto book = abtest::openBook(dir.file("AddressBook.sqlite"), abtest::noWatch());
  ASSERT_EQ(book->addProperties(RecordKind::Person, {{"Shoe", kStringProperty}}), 1u);
  auto p = abtest::person(book, "Ada", "Lovelace");
  ASSERT_TRUE(book->add(p).isOk());

  // Holds what the lookup found at this moment. It is deliberately reused below, after the schema
  // has changed.
  Record::ResolvedProperty shoe = p->resolve("Shoe");
  EXPECT_EQ(shoe.type, kStringProperty);
  EXPECT_TRUE(p->setValue(shoe, "Shoe", Value("42")).isOk());
  int32_t type = 0;
  EXPECT_EQ(abtest::str(p->value("Shoe", type)), "42");
  EXPECT_EQ(type, kStringProperty);
  EXPECT_EQ(p->resolve("Nope").type, kErrorInProperty);
  // A failed lookup may be passed on without checking it first: the store refuses it with the code
  // for an unsupported property.
  EXPECT_EQ(p->setValue(p->resolve("Nope"), "Nope", Value("x")).code, kPropertyUnsupportedBySourceError);
  EXPECT_EQ(p->removeValue(p->resolve("Nope"), "Nope").code, kPropertyUnsupportedBySourceError);
  EXPECT_EQ(p->removeValue(p->resolve(prop::UID), prop::UID).code, kPropertyReadOnlyError);

  // Removed and added again as an integer: the old result says string.
  ASSERT_EQ(book->removeProperties(RecordKind::Person, {"Shoe"}), 1u);
  // The old result and the value agree on a string, so only a look at the current schema can
  // refuse this.
  EXPECT_EQ(p->setValue(shoe, "Shoe", Value("43")).code, kPropertyUnsupportedBySourceError);
  ASSERT_EQ(book->addProperties(RecordKind::Person, {{"Shoe", kIntegerProperty}}), 1u);
  // The type now in the schema decides: the string is refused although the old result would admit
  // it, and the integer that follows is accepted through that same old result.
  EXPECT_EQ(p->setValue(shoe, "Shoe", Value("43")).code, kPropertyValueValidationError);
  EXPECT_TRUE(p->setValue(shoe, "Shoe", Value(int64_t{43})).isOk());
  EXPECT_TRUE(p->value("Shoe", type) == Value(int64_t{43}));
  EXPECT_EQ(type, kIntegerProperty);

  // Resolved on a detached record (its schema book's schema), stored after
  // the record joined another book, whose schema lacks the property.
  TempDir other;
  auto second = abtest::openBook(other.file("AddressBook.sqlite"), abtest::noWatch());
  auto q = Record::create(RecordKind::Person, book);
  Record::ResolvedProperty onDetached = q->resolve("Shoe");
  EXPECT_EQ(onDetached.type, kIntegerProperty);
  ASSERT_TRUE(second->add(q).isOk());
  // q was created with the first book's schema and then joined the second, which never got Shoe.
  // The result resolved before the move no longer counts, while a property resolved afterwards
  // works.
  EXPECT_EQ(q->setValue(onDetached, "Shoe", Value(int64_t{1})).code, kPropertyUnsupportedBySourceError);
  EXPECT_TRUE(q->setValue(q->resolve(prop::First), prop::First, Value("Grace")).isOk());
  EXPECT_EQ(abtest::str(q->value(prop::First)), "Grace");
}
