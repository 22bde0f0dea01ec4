// ABMultiValue / ABMutableMultiValue.
#include "support.h"

#include <set>

using namespace abtest;

namespace {

// The tests build a list of values with labels, edit it and read it back, holding on to entries by
// identifier because insertion and removal shift the indexes. The primary entry is likewise
// followed by its identifier. Copies are checked by editing one list and reading the others, and
// storage by saving a book and reading the list from a reopened one. Some calls are repeated as
// sends by selector name, which must act like the direct calls.
class MultiValues : public BookTest {};

TEST_F(MultiValues, IdentifiersArePerEntryAndUnique) {
  ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init()->autorelease();
  EXPECT_EQ(mv->count(), 0u);
  EXPECT_EQ(mv->primaryIdentifier(), nullptr);
  // An empty list has no value to take a type from, so it reports the error type.
  EXPECT_EQ(mv->propertyType(), kABErrorInProperty);
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // All entries share one label, so the label cannot be what makes the identifiers differ. Each
    // new entry goes to the end, at index i.
    NSString* ident = mv->addValueWithLabel(NSString::stringWithFormat(S("v%d"), i), kABHomeLabel);
    ASSERT_NE(ident, nullptr);
    EXPECT_TRUE(mv->identifierAtIndex(static_cast<NSUInteger>(i))->isEqualToString(ident));
    EXPECT_EQ(mv->indexForIdentifier(ident), static_cast<NSUInteger>(i));
    ids.insert(ident->stdString());
  }
  // The set drops duplicates, so a size of 50 means that no identifier was given out twice.
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_EQ(mv->propertyType(), kABMultiStringProperty);
  EXPECT_EQ(mv->indexForIdentifier(S("unknown")), NSNotFound);
  EXPECT_EQ(mv->indexForIdentifier(nullptr), NSNotFound);
  // Pins the constant to 2147483647, the largest signed 32-bit value, whatever the width of
  // NSUInteger.
  EXPECT_EQ(NSNotFound, 0x7fffffffUL);
  // A null value is refused without raising: no identifier comes back and the count stays at 50.
  EXPECT_EQ(mv->addValueWithLabel(nullptr, kABHomeLabel), nullptr);
  EXPECT_EQ(mv->count(), 50u);
}

TEST_F(MultiValues, PrimaryIsTheFirstEntryUntilSet) {
  ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init()->autorelease();
  NSString* a = mv->addValueWithLabel(S("a"), kABHomeLabel);
  NSString* b = mv->addValueWithLabel(S("b"), kABWorkLabel);
  EXPECT_TRUE(mv->primaryIdentifier()->isEqualToString(a));
  // A refused identifier must leave the current choice alone.
  EXPECT_FALSE(mv->setPrimaryIdentifier(S("unknown")));
  EXPECT_FALSE(mv->setPrimaryIdentifier(nullptr));
  EXPECT_TRUE(mv->setPrimaryIdentifier(b));
  EXPECT_TRUE(mv->primaryIdentifier()->isEqualToString(b));
  // The order is now c, a, b, so the primary entry has moved from index 1 to index 2.
  NSString* c = mv->insertValueWithLabelAtIndex(S("c"), kABOtherLabel, 0);
  EXPECT_TRUE(mv->labelAtIndex(0)->isEqualToString(kABOtherLabel));
  EXPECT_TRUE(mv->primaryIdentifier()->isEqualToString(b)) << "kept across insertion";
  // The index is looked up afresh because the insertion shifted it. Removing the primary entry
  // leaves c, a and drops the explicit choice.
  ASSERT_TRUE(mv->removeValueAndLabelAtIndex(mv->indexForIdentifier(b)));
  EXPECT_TRUE(mv->primaryIdentifier()->isEqualToString(c)) << "back to the first entry";

  // The primary identifier survives storing in a record.
  ASSERT_TRUE(mv->setPrimaryIdentifier(a));
  ABPerson* p = newPerson("Ann", nullptr);
  ASSERT_TRUE(p->setValueForProperty(mv, kABPhoneProperty));
  ASSERT_TRUE(book()->addRecord(p));
  ASSERT_TRUE(book()->save());
  // The record is fetched by its unique id from the reopened book, so the list comes from what was
  // saved and not from the objects above.
  auto* stored = static_cast<ABMultiValue*>(
      reopen()->recordForUniqueId(p->uniqueId())->valueForProperty(kABPhoneProperty));
  ASSERT_NE(stored, nullptr);
  // The stored order is c, a, so a is at index 1. Had the choice been lost in saving, the first
  // entry c would be reported here.
  EXPECT_TRUE(stored->primaryIdentifier()->isEqualToString(a));
  EXPECT_TRUE(stored->identifierAtIndex(0)->isEqualToString(c));
  EXPECT_EQ(stored->propertyType(), kABMultiStringProperty);
}

TEST_F(MultiValues, IndexesOutOfRangeRaise) {
  ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init()->autorelease();
  mv->addValueWithLabel(S("a"), kABHomeLabel);
  // True only for a range exception; another NSException, or none at all, counts as false.
  auto raisesRange = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (NSException* e) {
      return e->name()->isEqualToString(NSRangeException) == YES;
    }
    return false;
  };
  EXPECT_TRUE(raisesRange([&] { mv->valueAtIndex(1); }));
  EXPECT_TRUE(raisesRange([&] { mv->labelAtIndex(5); }));
  // NSNotFound is what indexForIdentifier returns on a miss, so using that result unchecked as an
  // index raises too.
  EXPECT_TRUE(raisesRange([&] { mv->identifierAtIndex(NSNotFound); }));
  EXPECT_TRUE(raisesRange([&] { mv->replaceValueAtIndexWithValue(1, S("x")); }));
  EXPECT_TRUE(raisesRange([&] { mv->replaceLabelAtIndexWithLabel(1, kABHomeLabel); }));
  EXPECT_TRUE(raisesRange([&] { mv->removeValueAndLabelAtIndex(1); }));
  // Insertion accepts an index equal to the count, which means appending. With one entry, 2 raises
  // and 1 is allowed. The successful insertion comes after the other checks on index 1, since it
  // makes that index valid.
  EXPECT_TRUE(raisesRange([&] { mv->insertValueWithLabelAtIndex(S("x"), kABHomeLabel, 2); }));
  EXPECT_FALSE(raisesRange([&] { mv->insertValueWithLabelAtIndex(S("x"), kABHomeLabel, 1); }));
  // Through a dynamic send, as the plug-in does.
  EXPECT_TRUE(raisesRange([&] { objc::send<id, NSUInteger>(mv, "valueAtIndex:", 7); }));
}

TEST_F(MultiValues, CopiesAreIndependent) {
  ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init()->autorelease();
  NSString* a = mv->addValueWithLabel(S("a"), kABHomeLabel);
  // copy and mutableCopy return references the caller owns, and adopt takes them over without a
  // further retain.
  Ref<ABMultiValue> frozen = Ref<ABMultiValue>::adopt(mv->copy());
  Ref<ABMutableMultiValue> edit =
      Ref<ABMutableMultiValue>::adopt(static_cast<ABMutableMultiValue*>(frozen->mutableCopy()));
  EXPECT_FALSE(frozen->isKindOfClass(ABMutableMultiValue::class_()));
  EXPECT_TRUE(edit->isKindOfClass(ABMutableMultiValue::class_()));
  EXPECT_NE(frozen.get(), static_cast<ABMultiValue*>(mv));
  // Equality goes by content: a different object of a different class still compares equal.
  EXPECT_TRUE(frozen->isEqual(mv));

  // From here the original and the mutable copy are edited in different ways, and the frozen copy
  // must show none of the changes.
  mv->replaceValueAtIndexWithValue(0, S("changed"));
  mv->addValueWithLabel(S("b"), kABWorkLabel);
  edit->replaceLabelAtIndexWithLabel(0, kABOtherLabel);
  EXPECT_EQ(frozen->count(), 1u);
  EXPECT_EQ(text(frozen->valueAtIndex(0)), "a");
  EXPECT_TRUE(frozen->labelAtIndex(0)->isEqualToString(kABHomeLabel));
  EXPECT_EQ(edit->count(), 1u);
  EXPECT_EQ(text(edit->valueAtIndex(0)), "a");
  EXPECT_TRUE(edit->identifierAtIndex(0)->isEqualToString(a)) << "copies keep identifiers";
  EXPECT_TRUE(mv->labelAtIndex(0)->isEqualToString(kABHomeLabel));

  // A mutable value added is frozen.
  NSMutableString* m = NSMutableString::stringWithString(S("x"));
  // The text is fixed when it is added: m becomes "xy" afterwards, but the list still holds "x".
  edit->addValueWithLabel(m, kABHomeLabel);
  m->appendString(S("y"));
  EXPECT_EQ(text(edit->valueAtIndex(1)), "x");
}

TEST_F(MultiValues, DynamicSendsReachEverySelector) {
  Class cls = objc_getClass("ABMutableMultiValue");
  ASSERT_NE(cls, nullptr);
  id mv = objc::send<id>(objc::sendClass<id>(cls, sel_registerName("alloc")), "init");
  // The argument types are spelled out because the value can be any object while the label is a
  // string.
  NSString* ident = objc::send<NSString*, id, NSString*>(mv, "addValue:withLabel:", S("v"), kABHomeLabel);
  ASSERT_NE(ident, nullptr);
  EXPECT_EQ(objc::send<NSUInteger>(mv, "count"), 1u);
  EXPECT_EQ((objc::send<NSUInteger, NSString*>(mv, "indexForIdentifier:", ident)), 0u);
  EXPECT_EQ(objc::send<ABPropertyType>(mv, "propertyType"), kABMultiStringProperty);
  EXPECT_TRUE((objc::send<BOOL, NSString*>(mv, "setPrimaryIdentifier:", ident)));
  id copy = objc::send<id>(mv, "copy");
  // This would hold for the mutable subclass as well. That a copy is really immutable is checked
  // in CopiesAreIndependent.
  EXPECT_TRUE(copy->isKindOfClass(objc_getClass("ABMultiValue")));
  copy->release();
  mv->release();
}

TEST_F(MultiValues, TypeFollowsTheValues) {
  ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init()->autorelease();
  mv->addValueWithLabel(NSNumber::numberWithInt(1), kABHomeLabel);
  EXPECT_EQ(mv->propertyType(), kABMultiIntegerProperty);
  mv->addValueWithLabel(NSNumber::numberWithDouble(1.5), kABHomeLabel);
  // The type covers all values together: an integer beside a real number widens the list to real.
  EXPECT_EQ(mv->propertyType(), kABMultiRealProperty);
  mv->addValueWithLabel(S("x"), kABHomeLabel);
  // Numbers and text have no common type, so the list falls back to the error type, although the
  // add itself is not refused.
  EXPECT_EQ(mv->propertyType(), kABErrorInProperty) << "mixed";
}

}  // namespace
