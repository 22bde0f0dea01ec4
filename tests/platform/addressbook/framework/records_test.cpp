// Records, values, errors and persistence through the framework classes.
#include "support.h"

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace abtest;

namespace {

// Year 0 leaves the key out, which makes a yearless date: components(0, 12, 24) holds just month
// 12 and day 24. The numbers are not checked here, so that ValidationErrors can build impossible
// dates.
NSDictionary* components(long year, long month, long day) {
  NSMutableDictionary* d = NSMutableDictionary::dictionary();
  if (year != 0) d->setObjectForKey(NSNumber::numberWithLong(year), S("year"));
  d->setObjectForKey(NSNumber::numberWithLong(month), S("month"));
  d->setObjectForKey(NSNumber::numberWithLong(day), S("day"));
  return d;
}

// Entries keep the order of the list; GroupsMembersAndSubgroups relies on that when it takes index
// 1 as the work address. The result is autoreleased, so a caller that wants to keep it must retain
// it.
ABMultiValue* emails(std::initializer_list<std::pair<const char*, NSString*>> entries) {
  ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init()->autorelease();
  for (const auto& [value, label] : entries) mv->addValueWithLabel(S(value), label);
  return mv;
}

class Records : public BookTest {};

TEST_F(Records, NothingReachesTheFileBeforeSave) {
  ABAddressBook* b = book();
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->hasUnsavedChanges());
  ABPerson* p = newPerson("Ann", "Lee");
  ASSERT_TRUE(b->addRecord(p));
  EXPECT_TRUE(b->hasUnsavedChanges());
  // The book's own lists include unsaved records at once; only other views of the file have to
  // wait for the save.
  EXPECT_EQ(b->people()->count(), 1u);
  EXPECT_FALSE(fileExists(path_)) << "the file is made by the first save";

  // A second view of the same file sees nothing yet.
  std::string why;
  Ref<ABAddressBook> other = Ref<ABAddressBook>::adopt(ABAddressBook::openBook_(path_.c_str(), &why));
  ASSERT_TRUE(other) << why;
  EXPECT_EQ(other->people()->count(), 0u);

  ASSERT_TRUE(b->save());
  EXPECT_FALSE(b->hasUnsavedChanges());
  // Opened afresh after the save, so what it shows must have been read from the file and not from
  // the objects of b.
  Ref<ABAddressBook> after = Ref<ABAddressBook>::adopt(ABAddressBook::openBook_(path_.c_str(), &why));
  ASSERT_TRUE(after) << why;
  ASSERT_EQ(after->people()->count(), 1u);
  auto* stored = static_cast<ABPerson*>(after->people()->objectAtIndex(0));
  EXPECT_EQ(text(stored->valueForProperty(kABFirstNameProperty)), "Ann");
  EXPECT_TRUE(stored->uniqueId()->isEqualToString(p->uniqueId()));
}

// One person is saved first, then an addition and an edit are left pending. Saving is made to fail
// at each of three stages in turn, and each time both the book's memory and the file are checked.
TEST_F(Records, AFailedSaveKeepsEveryChange) {
  ABAddressBook* b = book();
  ABPerson* kept = newPerson("Kept", nullptr);
  ASSERT_TRUE(b->addRecord(kept));
  ASSERT_TRUE(b->save());
  ABPerson* added = newPerson("Added", nullptr);
  ASSERT_TRUE(b->addRecord(added));
  ASSERT_TRUE(kept->setValueForProperty(S("Changed"), kABLastNameProperty));
  for (const char* stage : {"begin", "records", "commit"}) {
    // The forced failure must last for more than one save, because each pass saves twice: once
    // with an error pointer and once without.
    ABTestFailSharedBookSaves(stage);
    NSError* error = nullptr;
    EXPECT_FALSE(b->saveAndReturnError(&error)) << stage;
    ASSERT_NE(error, nullptr) << stage;
    EXPECT_TRUE(error->domain()->isEqualToString(ABAddressBookErrorDomain));
    EXPECT_GT(error->localizedDescription()->length(), 0u);
    EXPECT_FALSE(b->save()) << stage;
    EXPECT_TRUE(b->hasUnsavedChanges()) << stage;
    std::string why;
    Ref<ABAddressBook> other = Ref<ABAddressBook>::adopt(ABAddressBook::openBook_(path_.c_str(), &why));
    ASSERT_TRUE(other) << why;
    // The file must still be as the first save left it: one person, without a last name. A
    // half-written save would show the second person or the name "Changed".
    EXPECT_EQ(other->people()->count(), 1u) << stage;
    EXPECT_EQ(other->recordForUniqueId(kept->uniqueId())->valueForProperty(kABLastNameProperty), nullptr)
        << stage;
  }
  // Null ends the forced failures, so the save further down can succeed.
  ABTestFailSharedBookSaves(nullptr);
  EXPECT_EQ(b->people()->count(), 2u);
  EXPECT_EQ(text(kept->valueForProperty(kABLastNameProperty)), "Changed");
  // Nothing is set again before this save. The changes that reach the file are the ones that
  // outlived six failed attempts, two at each of the three stages.
  ASSERT_TRUE(b->save());
  ABAddressBook* again = reopen();
  EXPECT_EQ(again->people()->count(), 2u);
  EXPECT_EQ(text(again->recordForUniqueId(kept->uniqueId())->valueForProperty(kABLastNameProperty)), "Changed");
}

TEST_F(Records, RecordsMadeWithInitAreInNoBookUntilAdded) {
  ABAddressBook* b = book();
  ABPerson* p = newPerson("Ann", nullptr);
  // A person made with plain init already has a unique id, but the book can't find it by that id
  // yet.
  EXPECT_EQ(b->recordForUniqueId(p->uniqueId()), nullptr);
  EXPECT_EQ(p->parentGroups()->count(), 0u);
  // With initWithAddressBook the person is in the book straight away, without addRecord, and that
  // alone counts as an unsaved change.
  ABPerson* q = ABPerson::alloc()->initWithAddressBook(b)->autorelease();
  EXPECT_EQ(b->recordForUniqueId(q->uniqueId()), q);
  EXPECT_TRUE(b->hasUnsavedChanges());
}

TEST_F(Records, UniqueIdsTellPersonsFromGroups) {
  ABAddressBook* b = book();
  ABPerson* p = newPerson("Ann", nullptr);
  ABGroup* g = newGroup("Friends");
  ASSERT_TRUE(b->addRecord(p));
  ASSERT_TRUE(b->addRecord(g));
  EXPECT_TRUE(p->uniqueId()->hasSuffix(S(":ABPerson")));
  EXPECT_TRUE(g->uniqueId()->hasSuffix(S(":ABGroup")));
  // Ids are given out when a record is made, so two persons that are in no book already differ.
  EXPECT_FALSE(p->uniqueId()->isEqualToString(newPerson("x", nullptr)->uniqueId()));
  EXPECT_TRUE(b->recordClassFromUniqueId(p->uniqueId())->isEqualToString(S("ABPerson")));
  EXPECT_TRUE(b->recordClassFromUniqueId(g->uniqueId())->isEqualToString(S("ABGroup")));
  // An id that carries no known class gives null and not a guess.
  EXPECT_EQ(b->recordClassFromUniqueId(S("nothing")), nullptr);
  ASSERT_TRUE(b->save());
  ABAddressBook* again = reopen();
  // Looked up by id alone after reopening; the object must come back as a group, which shows that
  // the kind of record is stored too.
  ABRecord* r = again->recordForUniqueId(g->uniqueId());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->isKindOfClass(ABGroup::class_()));
  EXPECT_EQ(again->recordForUniqueId(g->uniqueId()), r) << "one object per record";
  EXPECT_TRUE(again->recordClassFromUniqueId(p->uniqueId())->isEqualToString(S("ABPerson")));
}

// Each schema type: a value is set, read back equal, and survives a save and
// a new run.
TEST_F(Records, ValuesOfEveryTypeRoundTrip) {
  // The custom properties must exist before the values are set, since setting an unknown property
  // is refused. They cover types that the other rows of the table do not.
  ABPerson::addPropertiesAndTypes(NSDictionary::dictionaryWithObjectsAndKeys(
      NSNumber::numberWithInt(kABRealProperty), S("test.real"),
      NSNumber::numberWithInt(kABDataProperty), S("test.data"),
      NSNumber::numberWithInt(kABArrayProperty), S("test.array"),
      NSNumber::numberWithInt(kABDictionaryProperty), S("test.dict"),
      NSNumber::numberWithInt(kABMultiIntegerProperty), S("test.multiint"), nullptr));
  NSMutableDictionary* address = NSMutableDictionary::dictionary();
  address->setObjectForKey(S("1 Main St"), kABAddressStreetKey);
  address->setObjectForKey(S("Springfield"), kABAddressCityKey);
  ABMutableMultiValue* addresses = ABMutableMultiValue::alloc()->init()->autorelease();
  addresses->addValueWithLabel(address, kABAddressHomeLabel);
  ABMutableMultiValue* ints = ABMutableMultiValue::alloc()->init()->autorelease();
  // 1LL << 40 does not fit in 32 bits, so a narrowing on the way to the file or back would change
  // the value.
  ints->addValueWithLabel(NSNumber::numberWithLongLong(1LL << 40), kABOtherLabel);
  // The leading 0 would cut the data short if it were handled as a C string, and 255 would show a
  // mix-up of signed and unsigned bytes.
  const unsigned char bytes[] = {0, 1, 2, 255};

  // Among the values are a non-ASCII name, a birthday before the reference date (a negative
  // interval) and 29 February 1980, which exists because 1980 is a leap year.
  struct Case {
    NSString* property;
    id value;
  } cases[] = {
      {kABFirstNameProperty, S("Zoë")},
      {kABPersonFlags, NSNumber::numberWithLongLong(kABShowAsCompany | kABLastNameFirst)},
      {kABBirthdayProperty, NSDate::dateWithTimeIntervalSinceReferenceDate(-1e8 + 43200)},
      {kABBirthdayComponentsProperty, components(1980, 2, 29)},
      {kABOtherDateComponentsProperty, nullptr},
      {kABEmailProperty, emails({{"a@example.com", kABEmailWorkLabel}, {"b@example.com", kABEmailHomeLabel}})},
      {kABAddressProperty, addresses},
      {S("test.real"), NSNumber::numberWithDouble(2.5)},
      {S("test.data"), NSData::dataWithBytesLength(bytes, sizeof bytes)},
      {S("test.array"), NSArray::arrayWithObjects(S("x"), NSNumber::numberWithInt(3), nullptr)},
      {S("test.dict"), NSDictionary::dictionaryWithObjectForKey(S("v"), S("k"))},
      {S("test.multiint"), ints},
  };
  // A yearless date-components value in a multi-value.
  ABMutableMultiValue* dates = ABMutableMultiValue::alloc()->init()->autorelease();
  // Year 0 makes this 24 December without a year.
  dates->addValueWithLabel(components(0, 12, 24), kABAnniversaryLabel);
  // Index 4 is the kABOtherDateComponentsProperty row, left null in the table. A row inserted
  // above it would shift the index and put this value on the wrong property.
  cases[4].value = dates;

  ABAddressBook* b = book();
  ABPerson* p = newPerson(nullptr, nullptr);
  for (const auto& c : cases)
    ASSERT_TRUE(p->setValueForProperty(c.value, c.property)) << c.property->stdString();
  ASSERT_TRUE(b->addRecord(p));
  ASSERT_TRUE(b->save());

  ABAddressBook* again = reopen();
  auto* stored = static_cast<ABPerson*>(again->recordForUniqueId(p->uniqueId()));
  ASSERT_NE(stored, nullptr);
  // Checks both the object the values were set on and the one read from the file. A value changed
  // by the setter fails for p already; one damaged by storage fails only for stored.
  for (ABPerson* who : {p, stored})
    for (const auto& c : cases) {
      id v = who->valueForProperty(c.property);
      // Checked first and fatally, because the comparison below calls a method on v.
      ASSERT_NE(v, nullptr) << c.property->stdString();
      EXPECT_TRUE(v->isEqual(c.value)) << c.property->stdString() << ": "
                                       << v->description()->stdString() << " vs "
                                       << c.value->description()->stdString();
    }
  // The type belongs to the multi-value itself, so it has to come back along with the entries.
  auto* mv = static_cast<ABMultiValue*>(stored->valueForProperty(kABEmailProperty));
  EXPECT_EQ(mv->propertyType(), kABMultiStringProperty);
  EXPECT_EQ(ABPerson::typeOfProperty(S("test.real")), kABRealProperty)
      << "custom properties come back in a new run";
}

TEST_F(Records, NumbersAndDatesComeBackInTheDocumentedForms) {
  ABPerson* p = newPerson(nullptr, nullptr);
  // A double of integral value fits an integer property; a boolean too.
  ASSERT_TRUE(p->setValueForProperty(NSNumber::numberWithDouble(16.0), kABPersonFlags));
  auto* flags = static_cast<NSNumber*>(p->valueForProperty(kABPersonFlags));
  // "q" is the Objective-C type code for long long. The number was set as a double and is still
  // read back as a 64-bit integer.
  EXPECT_STREQ(flags->objCType(), "q");
  EXPECT_EQ(flags->longValue(), 16);
  EXPECT_TRUE(p->setValueForProperty(NSNumber::numberWithBool(YES), kABPersonFlags));
  // 1.5 has a fraction and can't become an integer without loss, so it is refused and not rounded.
  EXPECT_FALSE(p->setValueForProperty(NSNumber::numberWithDouble(1.5), kABPersonFlags));
  // An NSDate for a date-components property is taken as its calendar day.
  NSDate* day = NSCalendarDate::dateWithYearMonthDayHourMinuteSecondTimeZone(
      1999, 7, 4, 10, 0, 0, NSTimeZone::defaultTimeZone());
  // Ten in the morning in the default time zone; the hour is dropped and only year, month and day
  // remain.
  ASSERT_TRUE(p->setValueForProperty(day, kABBirthdayComponentsProperty));
  EXPECT_TRUE(p->valueForProperty(kABBirthdayComponentsProperty)->isEqual(components(1999, 7, 4)));
  // The creation date is there although the person was never added to a book.
  EXPECT_TRUE(p->valueForProperty(kABCreationDateProperty)->isKindOfClass(NSDate::class_()));
}

// Each row is a set that must be refused with the given code. For 31 February both numbers are in
// range by themselves, so the row passes only if day and month are checked together.
TEST_F(Records, ValidationErrors) {
  ABPerson* p = newPerson("Ann", nullptr);
  ABMutableMultiValue* numbers = ABMutableMultiValue::alloc()->init()->autorelease();
  // The number itself is acceptable; it is the mismatch with a property that holds strings which
  // makes the row fail.
  numbers->addValueWithLabel(NSNumber::numberWithInt(5), kABHomeLabel);
  struct Case {
    const char* what;
    id value;
    NSString* property;
    NSInteger code;
  } cases[] = {
      {"number for a string", NSNumber::numberWithInt(3), kABFirstNameProperty, ABPropertyValueValidationError},
      {"string for an integer", S("3"), kABPersonFlags, ABPropertyValueValidationError},
      {"string for a multi-value", S("a@b"), kABEmailProperty, ABPropertyValueValidationError},
      {"numbers in a string multi-value", numbers, kABPhoneProperty, ABPropertyValueValidationError},
      {"bad month", components(2000, 13, 1), kABBirthdayComponentsProperty, ABPropertyValueValidationError},
      {"31 February", components(2000, 2, 31), kABBirthdayComponentsProperty, ABPropertyValueValidationError},
      {"unknown property", S("x"), S("NoSuchProperty"), ABPropertyUnsupportedBySourceError},
      {"unique id", S("x"), kABUIDProperty, ABPropertyReadOnlyError},
      {"creation date", NSDate::date(), kABCreationDateProperty, ABPropertyReadOnlyError},
      {"modification date", NSDate::date(), kABModificationDateProperty, ABPropertyReadOnlyError},
      {"no value for a value the record has", nullptr, kABFirstNameProperty, ABPropertyValueValidationError},
      {"a group as the e-mail", ABGroup::alloc()->init()->autorelease(), kABEmailProperty,
       ABPropertyValueValidationError},
  };
  for (const auto& c : cases) {
    // Both setters are tried with each row: this one reports only failure, the next one must also
    // fill in the error.
    EXPECT_FALSE(p->setValueForProperty(c.value, c.property)) << c.what;
    // Declared inside the loop, so every row starts from null and can't pass on the error of the
    // row before.
    NSError* error = nullptr;
    EXPECT_FALSE(p->setValueForPropertyError(c.value, c.property, &error)) << c.what;
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_TRUE(error->domain()->isEqualToString(ABAddressBookErrorDomain)) << c.what;
    EXPECT_EQ(error->code(), c.code) << c.what;
  }
  // Without a property name there is nothing to set, and the call must return false and not crash.
  EXPECT_FALSE(p->setValueForProperty(S("x"), nullptr));
  EXPECT_EQ(text(p->valueForProperty(kABFirstNameProperty)), "Ann") << "failed sets change nothing";
  // A deliberately invalid pointer that must never be dereferenced. It shows that a successful set
  // writes null to the error; starting from null would prove nothing.
  NSError* error = reinterpret_cast<NSError*>(0x1);
  EXPECT_TRUE(p->setValueForPropertyError(S("Bo"), kABFirstNameProperty, &error));
  EXPECT_EQ(error, nullptr);
}

// Copying is checked in both directions: changing an object after it was set, and changing one
// that was read back, must leave the record as it was.
TEST_F(Records, ValuesReadBackAreCopies) {
  ABPerson* p = newPerson(nullptr, nullptr);
  NSMutableString* name = NSMutableString::stringWithString(S("Ann"));
  ASSERT_TRUE(p->setValueForProperty(name, kABFirstNameProperty));
  // Changes the string after the set. If the record had kept the same object, it would now read
  // "Annette".
  name->appendString(S("ette"));
  EXPECT_EQ(text(p->valueForProperty(kABFirstNameProperty)), "Ann");

  ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init()->autorelease();
  mv->addValueWithLabel(S("a@example.com"), kABHomeLabel);
  ASSERT_TRUE(p->setValueForProperty(mv, kABEmailProperty));
  // The same check for a multi-value: the second entry is added too late, so the record still has
  // one.
  mv->addValueWithLabel(S("b@example.com"), kABWorkLabel);
  auto* read = static_cast<ABMultiValue*>(p->valueForProperty(kABEmailProperty));
  EXPECT_EQ(read->count(), 1u);
  // Readers get an immutable value, which can't be used to edit the record behind its back.
  EXPECT_FALSE(read->isKindOfClass(ABMutableMultiValue::class_()));
  // mutableCopy hands ownership to the caller, hence the release at the end. Removing the only
  // entry empties this copy but not the record's value.
  auto* edit = static_cast<ABMutableMultiValue*>(read->mutableCopy());
  edit->removeValueAndLabelAtIndex(0);
  EXPECT_EQ(static_cast<ABMultiValue*>(p->valueForProperty(kABEmailProperty))->count(), 1u);
  edit->release();
}

TEST_F(Records, DatesKeptByTheStore) {
  ABPerson* p = newPerson(nullptr, nullptr);
  // Both dates are set when the person is made, before any property is set and without a book.
  auto* created = static_cast<NSDate*>(p->valueForProperty(kABCreationDateProperty));
  auto* modified = static_cast<NSDate*>(p->valueForProperty(kABModificationDateProperty));
  ASSERT_NE(created, nullptr);
  ASSERT_NE(modified, nullptr);
  // The allowance of 60 s keeps a slow machine from failing the test while still catching a wrong
  // epoch or unit.
  EXPECT_LT(std::abs(created->timeIntervalSinceNow()), 60.0);
  ::usleep(20000);
  ASSERT_TRUE(p->setValueForProperty(S("Ann"), kABFirstNameProperty));
  // The short sleep before the set gives the two time stamps room to differ, as the comparison
  // below is strict.
  auto* later = static_cast<NSDate*>(p->valueForProperty(kABModificationDateProperty));
  EXPECT_GT(later->timeIntervalSinceDate(modified), 0.0);
  // The edit moves the modification date only.
  EXPECT_TRUE(p->valueForProperty(kABCreationDateProperty)->isEqual(created));
}

// Saved first, so that the removal has to delete a value that is already in the file and not
// merely drop a pending one.
TEST_F(Records, RemovingValues) {
  ABAddressBook* b = book();
  ABPerson* p = newPerson("Ann", "Lee");
  ASSERT_TRUE(b->addRecord(p));
  ASSERT_TRUE(b->save());
  EXPECT_TRUE(p->removeValueForProperty(kABLastNameProperty));
  // For a known property the wanted state counts, so removing an absent value succeeds. The two
  // calls below fail for another reason: one property is read-only, the other is not in the
  // schema.
  EXPECT_TRUE(p->removeValueForProperty(kABLastNameProperty)) << "already gone";
  EXPECT_FALSE(p->removeValueForProperty(kABUIDProperty));
  EXPECT_FALSE(p->removeValueForProperty(S("NoSuchProperty")));
  EXPECT_TRUE(b->hasUnsavedChanges());
  ASSERT_TRUE(b->save());
  auto* stored = static_cast<ABPerson*>(reopen()->recordForUniqueId(p->uniqueId()));
  ASSERT_NE(stored, nullptr);
  // Only the removed value may be missing; the first name next to it has to survive the same save.
  EXPECT_EQ(stored->valueForProperty(kABLastNameProperty), nullptr);
  EXPECT_EQ(text(stored->valueForProperty(kABFirstNameProperty)), "Ann");
}

TEST_F(Records, AddAndRemoveErrors) {
  ABAddressBook* b = book();
  ABPerson* p = newPerson("Ann", nullptr);
  NSError* error = nullptr;
  ASSERT_TRUE(b->addRecordError(p, &error));
  EXPECT_EQ(error, nullptr);
  // The second add fails, and the person stays in the book from the first one, as the removal
  // further down shows.
  EXPECT_FALSE(b->addRecordError(p, &error)) << "adding twice";
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->domain()->isEqualToString(ABAddressBookErrorDomain));
  EXPECT_EQ(error->code(), ABAddRecordsError);
  EXPECT_FALSE(b->addRecord(nullptr));

  ABPerson* stranger = newPerson("Bo", nullptr);
  // Set back to null so that the check after the call proves that this call, not the failed add,
  // supplied the error.
  error = nullptr;
  EXPECT_FALSE(b->removeRecordError(stranger, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), ABRemoveRecordsError);
  EXPECT_FALSE(b->removeRecord(nullptr));

  error = nullptr;
  EXPECT_TRUE(b->removeRecordError(p, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(b->people()->count(), 0u);
  // The add and the remove cancel out, so the book is back to having nothing to write.
  EXPECT_FALSE(b->hasUnsavedChanges()) << "added and removed before any save";
}

// Order is compared by unique id at three points: after an add that follows a save, after a
// removal, and after reopening the file.
TEST_F(Records, ListsKeepTheBooksOrderAcrossSaves) {
  ABAddressBook* b = book();
  std::vector<std::string> ids;
  // The names are not in alphabetical order, so a list sorted by name would give Al, Bo, Cy and
  // fail.
  for (const char* name : {"Cy", "Al", "Bo"}) {
    ABPerson* p = newPerson(name, nullptr);
    ASSERT_TRUE(b->addRecord(p));
    ids.push_back(p->uniqueId()->stdString());
  }
  ASSERT_TRUE(b->save());
  ABPerson* d = newPerson("Di", nullptr);
  ASSERT_TRUE(b->addRecord(d));
  ids.push_back(d->uniqueId()->stdString());
  // Turns a list of records into their ids, so that lists from different book objects can be
  // compared although their record objects differ.
  auto order = [](NSArray* list) {
    std::vector<std::string> out;
    for (id r : *list) out.push_back(static_cast<ABRecord*>(r)->uniqueId()->stdString());
    return out;
  };
  EXPECT_EQ(order(b->people()), ids);
  // Index 1 is Al. Without it the order is Cy, Bo, Di: the others close up and do not move.
  ASSERT_TRUE(b->removeRecord(b->recordForUniqueId(S(ids[1].c_str()))));
  ids.erase(ids.begin() + 1);
  EXPECT_EQ(order(b->people()), ids);
  ASSERT_TRUE(b->save());
  EXPECT_EQ(order(reopen()->people()), ids);
}

TEST_F(Records, GroupsMembersAndSubgroups) {
  ABAddressBook* b = book();
  ABPerson* ann = newPerson("Ann", nullptr);
  ABPerson* bo = newPerson("Bo", nullptr);
  ABGroup* family = newGroup("Family");
  ABGroup* kids = newGroup("Kids");
  ABGroup* toddlers = newGroup("Toddlers");
  EXPECT_FALSE(family->addMember(ann)) << "records must be in the book";
  // The element type is spelled out because the list mixes persons and groups, from which no
  // common type would be deduced.
  for (ABRecord* r : std::initializer_list<ABRecord*>{ann, bo, family, kids, toddlers})
    ASSERT_TRUE(b->addRecord(r));

  EXPECT_TRUE(family->addMember(ann));
  EXPECT_FALSE(family->addMember(ann)) << "already a member";
  EXPECT_TRUE(kids->addMember(bo));
  EXPECT_TRUE(family->addSubgroup(kids));
  EXPECT_TRUE(kids->addSubgroup(toddlers));
  // The tree is Family > Kids > Toddlers. Each of the three refused calls would close a loop, at a
  // distance of none, one and two levels, so the check has to follow the parents all the way up.
  EXPECT_FALSE(family->addSubgroup(family)) << "itself";
  EXPECT_FALSE(kids->addSubgroup(family)) << "its parent";
  EXPECT_FALSE(toddlers->addSubgroup(family)) << "its grandparent";
  EXPECT_FALSE(family->addSubgroup(nullptr));
  EXPECT_FALSE(family->addMember(nullptr));

  // Distribution: which of Ann's addresses the group uses.
  ABMultiValue* mails = emails({{"a@home", kABHomeLabel}, {"a@work", kABWorkLabel}});
  ASSERT_TRUE(ann->setValueForProperty(mails, kABEmailProperty));
  auto* stored = static_cast<ABMultiValue*>(ann->valueForProperty(kABEmailProperty));
  // The identifier is taken from the value read back from the person, since that is what the group
  // is asked to match. Index 1 is the entry a@work.
  NSString* workId = stored->identifierAtIndex(1);
  EXPECT_TRUE(family->distributionIdentifierForPropertyPerson(kABEmailProperty, ann)
                  ->isEqualToString(stored->primaryIdentifier()))
      << "the primary entry until one is chosen";
  // Ann has no phone numbers, so there is no primary entry to fall back on and the answer is null.
  EXPECT_EQ(family->distributionIdentifierForPropertyPerson(kABPhoneProperty, ann), nullptr);
  // The refusals each break one condition: the identifier must exist in the person's value, the
  // person must be a member, and the property must be one with several entries.
  EXPECT_FALSE(family->setDistributionIdentifierForPropertyPerson(S("nope"), kABEmailProperty, ann));
  EXPECT_FALSE(family->setDistributionIdentifierForPropertyPerson(workId, kABEmailProperty, bo))
      << "not a member";
  EXPECT_FALSE(family->setDistributionIdentifierForPropertyPerson(workId, kABFirstNameProperty, ann));
  EXPECT_TRUE(family->setDistributionIdentifierForPropertyPerson(workId, kABEmailProperty, ann));
  ASSERT_TRUE(b->save());

  ABAddressBook* again = reopen();
  auto* fam = static_cast<ABGroup*>(again->recordForUniqueId(family->uniqueId()));
  auto* k = static_cast<ABGroup*>(again->recordForUniqueId(kids->uniqueId()));
  auto* a = static_cast<ABPerson*>(again->recordForUniqueId(ann->uniqueId()));
  ASSERT_NE(fam, nullptr);
  ASSERT_EQ(fam->members()->count(), 1u);
  // Compared as pointers: the member list and the lookup by id must give the same object, not two
  // copies of one record.
  EXPECT_EQ(fam->members()->objectAtIndex(0), a);
  ASSERT_EQ(fam->subgroups()->count(), 1u);
  EXPECT_EQ(fam->subgroups()->objectAtIndex(0), k);
  ASSERT_EQ(k->parentGroups()->count(), 1u);
  // Only the subgroup link was set, from the parent's side; the child's view of its parent must
  // follow from it.
  EXPECT_EQ(k->parentGroups()->objectAtIndex(0), fam);
  ASSERT_EQ(a->parentGroups()->count(), 1u);
  // This time the answer is the chosen work address and not the primary entry, so the choice was
  // stored with the group.
  EXPECT_TRUE(fam->distributionIdentifierForPropertyPerson(kABEmailProperty, a)->isEqualToString(workId));

  // Removing a person takes it out of its groups.
  ASSERT_TRUE(again->removeRecord(a));
  // Seen at once in the group's object, before anything is saved.
  EXPECT_EQ(fam->members()->count(), 0u);
  EXPECT_TRUE(k->removeSubgroup(static_cast<ABGroup*>(again->recordForUniqueId(toddlers->uniqueId()))));
  // fam is the parent of k and not its subgroup; the link counts in one direction only.
  EXPECT_FALSE(k->removeSubgroup(fam));
  ASSERT_TRUE(again->save());
  ABAddressBook* third = reopen();
  // The third opening shows that the membership and the subgroup link removed above are gone from
  // the file as well, so no group is left pointing at a deleted person.
  EXPECT_EQ(static_cast<ABGroup*>(third->recordForUniqueId(family->uniqueId()))->members()->count(), 0u);
  EXPECT_EQ(static_cast<ABGroup*>(third->recordForUniqueId(kids->uniqueId()))->subgroups()->count(), 0u);
  EXPECT_EQ(third->recordForUniqueId(ann->uniqueId()), nullptr);
}

TEST_F(Records, MeAndNameOrderingAreKeptInTheDatabase) {
  ABAddressBook* b = book();
  EXPECT_EQ(b->me(), nullptr);
  // A new book has no "me" and starts with the first name first, so the values tested below can't
  // be mistaken for the defaults.
  EXPECT_EQ(b->defaultNameOrdering(), kABFirstNameFirst);
  ABPerson* p = newPerson("Ann", nullptr);
  b->setMe(p);
  EXPECT_EQ(b->me(), nullptr) << "a person not in the book is ignored";
  ASSERT_TRUE(b->addRecord(p));
  b->setMe(p);
  EXPECT_EQ(b->me(), p);
  b->setDefaultNameOrdering(kABLastNameFirst);
  EXPECT_EQ(b->defaultNameOrdering(), kABLastNameFirst);
  ASSERT_TRUE(b->save());
  ABAddressBook* again = reopen();
  ASSERT_NE(again->me(), nullptr);
  // Compared by id, because the reopened book has its own object for the person.
  EXPECT_TRUE(again->me()->uniqueId()->isEqualToString(p->uniqueId()));
  EXPECT_EQ(again->defaultNameOrdering(), kABLastNameFirst);
  // Null clears the entry. It has to be saved like any other change, as the last reopening checks.
  again->setMe(nullptr);
  ASSERT_TRUE(again->save());
  EXPECT_EQ(reopen()->me(), nullptr);
}

TEST_F(Records, SchemaWithCustomProperties) {
  book();
  // Taken before the additions; the count below is compared with this list, so it must not grow
  // along with the schema.
  NSArray* before = ABPerson::properties();
  EXPECT_TRUE(before->containsObject(kABEmailProperty));
  EXPECT_TRUE(before->containsObject(kABSocialProfileProperty));
  EXPECT_EQ(ABPerson::typeOfProperty(kABEmailProperty), kABMultiStringProperty);
  EXPECT_EQ(ABPerson::typeOfProperty(kABAddressProperty), kABMultiDictionaryProperty);
  EXPECT_EQ(ABPerson::typeOfProperty(kABBirthdayComponentsProperty), kABDateComponentsProperty);
  EXPECT_EQ(ABPerson::typeOfProperty(kABPersonFlags), kABIntegerProperty);
  EXPECT_EQ(ABPerson::typeOfProperty(S("Unknown")), kABErrorInProperty);
  // Null is treated like an unknown name: the answer is the error type.
  EXPECT_EQ(ABPerson::typeOfProperty(nullptr), kABErrorInProperty);
  EXPECT_EQ(ABGroup::typeOfProperty(kABGroupNameProperty), kABStringProperty);
  // Persons and groups have separate schemas, so a property of one is unknown to the other.
  EXPECT_EQ(ABGroup::typeOfProperty(kABEmailProperty), kABErrorInProperty);

  // Of the four entries two can be added. kABFirstNameProperty is already defined and 999 is no
  // property type; these two are skipped without spoiling the rest.
  NSDictionary* add = NSDictionary::dictionaryWithObjectsAndKeys(
      NSNumber::numberWithUnsignedInt(kABStringProperty), S("com.example.nick"),
      NSNumber::numberWithUnsignedInt(kABMultiDateProperty), S("com.example.dates"),
      NSNumber::numberWithUnsignedInt(kABStringProperty), kABFirstNameProperty,
      NSNumber::numberWithUnsignedInt(999), S("com.example.bad"), nullptr);
  EXPECT_EQ(ABPerson::addPropertiesAndTypes(add), 2) << "existing names and bad types skipped";
  // The same dictionary again adds nothing, since the two good names exist by now.
  EXPECT_EQ(ABPerson::addPropertiesAndTypes(add), 0);
  EXPECT_EQ(ABPerson::properties()->count(), before->count() + 2);
  EXPECT_EQ(ABGroup::addPropertiesAndTypes(NSDictionary::dictionaryWithObjectForKey(
                NSNumber::numberWithUnsignedInt(kABIntegerProperty), S("com.example.rank"))),
            1);
  // The schema changes are stored by the save, although no record was touched.
  ASSERT_TRUE(book()->save());

  reopen();
  EXPECT_EQ(ABPerson::typeOfProperty(S("com.example.dates")), kABMultiDateProperty);
  EXPECT_EQ(ABGroup::typeOfProperty(S("com.example.rank")), kABIntegerProperty);
  // The property was added to groups only and must not turn up among the persons' properties after
  // reopening.
  EXPECT_EQ(ABPerson::typeOfProperty(S("com.example.rank")), kABErrorInProperty);
  // Of the three names only com.example.nick counts: the first name is built in and "nothing" does
  // not exist.
  EXPECT_EQ(ABPerson::removeProperties(NSArray::arrayWithObjects(
                S("com.example.nick"), kABFirstNameProperty, S("nothing"), nullptr)),
            1)
      << "only custom properties are removed";
  EXPECT_EQ(ABPerson::removeProperties(nullptr), 0);
  EXPECT_EQ(ABPerson::typeOfProperty(kABFirstNameProperty), kABStringProperty);
  // A removal reaches the file in the same way as an addition, through the save. com.example.dates
  // was not named and must still be there afterwards.
  ASSERT_TRUE(book()->save());
  reopen();
  EXPECT_EQ(ABPerson::typeOfProperty(S("com.example.nick")), kABErrorInProperty);
  EXPECT_EQ(ABPerson::typeOfProperty(S("com.example.dates")), kABMultiDateProperty);
}

TEST_F(Records, AFileThatIsNotABookIsLeftAlone) {
  const std::string junk = "this is not a database, just some text\n";
  {
    // The inner block closes the stream, so all the text is in the file before the book is opened.
    std::ofstream f(path_, std::ios::binary);
    // 100 lines of 39 characters make 3900 bytes.
    for (int i = 0; i < 100; ++i) f << junk;
  }
  ::testing::internal::CaptureStderr();
  ABAddressBook* b = ABAddressBook::sharedAddressBook();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(b, nullptr);
  // The message has to name the file, and the next check allows exactly one line of it.
  EXPECT_NE(err.find(path_), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  std::ifstream f(path_, std::ios::binary);
  std::stringstream content;
  content << f.rdbuf();
  // Size and first line together show that the file was neither emptied, extended nor given a new
  // header.
  EXPECT_EQ(content.str().size(), junk.size() * 100);
  EXPECT_EQ(content.str().substr(0, junk.size()), junk);
}

TEST_F(Records, DescriptionAndLinkedPeople) {
  ABPerson* p = newPerson("Ann", "Lee");
  std::string d = p->description()->stdString();
  EXPECT_NE(d.find(p->uniqueId()->stdString()), std::string::npos) << d;
  EXPECT_NE(d.find("Ann Lee"), std::string::npos) << d;
  EXPECT_FALSE(p->isReadOnly());
  // A person linked to nobody else still lists itself, so the list is not empty here.
  ASSERT_EQ(p->linkedPeople()->count(), 1u);
  EXPECT_EQ(p->linkedPeople()->objectAtIndex(0), p);
}

TEST_F(Records, ImagesAreStored) {
  ABAddressBook* b = book();
  ABPerson* p = newPerson("Ann", nullptr);
  EXPECT_EQ(p->imageData(), nullptr);
  // Twelve bytes that are no complete image, so the test also expects the data to be taken as it
  // is. The zeros at the end would be lost if the length were not kept.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 0};
  ASSERT_TRUE(p->setImageData(NSData::dataWithBytesLength(png, sizeof png)));
  ASSERT_TRUE(b->addRecord(p));
  ASSERT_TRUE(b->save());
  auto* stored = static_cast<ABPerson*>(reopen()->recordForUniqueId(p->uniqueId()));
  ASSERT_NE(stored, nullptr);
  ASSERT_NE(stored->imageData(), nullptr);
  EXPECT_TRUE(stored->imageData()->isEqualToData(NSData::dataWithBytesLength(png, sizeof png)));
  // Null removes the image. The change is on the reopened book's object, which is why the save
  // below goes through book() and not through b.
  ASSERT_TRUE(stored->setImageData(nullptr));
  ASSERT_TRUE(book()->save());
  EXPECT_EQ(static_cast<ABPerson*>(reopen()->recordForUniqueId(p->uniqueId()))->imageData(), nullptr);
}

}  // namespace
