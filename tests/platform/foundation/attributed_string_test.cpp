// NSAttributedString / NSMutableAttributedString: runs, effective ranges,
// edits, errors.
#include "foundation_test.h"

namespace {

// These tests check how an attributed string divides its text into runs of equal attributes and
// keeps them right through edits. Each edit is followed by a look at the text and at the runs,
// written out as a string by a helper, so a run that is split, shifted or joined wrongly shows at
// once. The edits build on one another, so every expected value follows from all the calls before
// it. The last test covers indexes and ranges that pass the end, and a nil value.
class AttributedStringTest : public FoundationTest {};

// Writes each run as [location,length key=value ...], with the keys in the order allKeys gives
// them. A run without attributes shows only its range, such as [0,5].
std::string runsOf(const NSAttributedString* s) {
  std::string out;
  for (const NSAttributedString::Run& r : s->runs()) {
    out += "[" + std::to_string(r.range.location) + "," + std::to_string(r.range.length);
    NSArray* keys = r.attributes->allKeys();
    for (id k : *keys)
      out += " " + U(static_cast<NSString*>(k)) + "=" + U(r.attributes->objectForKey(k)->description());
    out += "]";
  }
  return out;
}

TEST_F(AttributedStringTest, RunsAndEffectiveRanges) {
  NSDictionary* bold = NSDictionary::dictionaryWithObjectForKey(NSNumber::numberWithInt(1), NSSTR("bold"));
  NSMutableAttributedString* s =
      NSMutableAttributedString::alloc()->initWithStringAttributes(NSSTR("Hello world"), bold);
  EXPECT_EQ("[0,11 bold=1]", runsOf(s));
  // The range covers "world", so the single run is split at 6, and the new attribute is added to
  // the second part without replacing bold.
  s->addAttributeValueRange(NSSTR("color"), NSSTR("red"), NSMakeRange(6, 5));
  EXPECT_EQ("[0,6 bold=1][6,5 bold=1 color=red]", runsOf(s));
  NSRange eff;
  // Index 8 lies inside the second run, and the effective range reports that whole run, not just
  // the part from 8 on.
  NSDictionary* at8 = s->attributesAtIndexEffectiveRange(8, &eff);
  EXPECT_EQ(NSSTR("red"), at8->objectForKey(NSSTR("color")));
  EXPECT_TRUE(NSEqualRanges(NSMakeRange(6, 5), eff));
  // The attribute alone spans both runs.
  EXPECT_EQ(NSNumber::numberWithInt(1)->intValue(),
            static_cast<NSNumber*>(s->attributeAtIndexEffectiveRange(NSSTR("bold"), 2, &eff))->intValue());
  EXPECT_TRUE(NSEqualRanges(NSMakeRange(0, 11), eff));
  // A missing attribute has an effective range as well: the stretch around index 2 where color is
  // absent, which ends where "world" begins.
  EXPECT_EQ(nil, s->attributeAtIndexEffectiveRange(NSSTR("color"), 2, &eff));
  EXPECT_TRUE(NSEqualRanges(NSMakeRange(0, 6), eff));

  // The range also covers text that never had the attribute, which is no error. Both runs end up
  // with equal attributes and must become one.
  s->removeAttributeRange(NSSTR("color"), NSMakeRange(0, 11));
  EXPECT_EQ("[0,11 bold=1]", runsOf(s));  // joined again
  // A nil dictionary clears the attributes of "Hello". The bare text still forms a run, so the
  // runs go on covering the whole string.
  s->setAttributesRange(nil, NSMakeRange(0, 5));
  EXPECT_EQ("[0,5][5,6 bold=1]", runsOf(s));
  s->release();
}

TEST_F(AttributedStringTest, Edits) {
  NSDictionary* a = NSDictionary::dictionaryWithObjectForKey(NSSTR("a"), NSSTR("k"));
  NSDictionary* b = NSDictionary::dictionaryWithObjectForKey(NSSTR("b"), NSSTR("k"));
  NSMutableAttributedString* s = NSMutableAttributedString::alloc()->initWithStringAttributes(NSSTR("abc"), a);
  NSAttributedString* tail = NSAttributedString::alloc()->initWithStringAttributes(NSSTR("XYZ"), b);
  s->appendAttributedString(tail);
  EXPECT_EQ("abcXYZ", U(s->string()));
  EXPECT_EQ("[0,3 k=a][3,3 k=b]", runsOf(s));
  s->replaceCharactersInRangeWithString(NSMakeRange(3, 1), NSSTR("--"));  // takes the replaced attributes
  EXPECT_EQ("abc--YZ", U(s->string()));
  EXPECT_EQ("[0,3 k=a][3,4 k=b]", runsOf(s));
  // Position 3 is the border between the two runs. The inserted "+" joins the run on its left,
  // which grows to 4, and the other run moves to start at 4.
  s->replaceCharactersInRangeWithString(NSMakeRange(3, 0), NSSTR("+"));  // takes the ones before
  EXPECT_EQ("[0,4 k=a][4,4 k=b]", runsOf(s));
  // The text is "abc+--YZ" here. Cutting "c+--" takes two characters from each run, so both must
  // shrink and the second must move to 2.
  s->deleteCharactersInRange(NSMakeRange(2, 4));
  EXPECT_EQ("abYZ", U(s->string()));
  EXPECT_EQ("[0,2 k=a][2,2 k=b]", runsOf(s));
  s->insertAttributedStringAtIndex(tail, 0);
  EXPECT_EQ("XYZabYZ", U(s->string()));
  EXPECT_EQ("[0,3 k=b][3,2 k=a][5,2 k=b]", runsOf(s));
  // The string is its own source, so the text and runs to append must be fixed before it grows: 7
  // characters become 14.
  s->appendAttributedString(s);
  EXPECT_EQ(14u, s->length());

  // The range straddles a border. Each run is cut to the part inside it, and locations count from
  // the start of the substring.
  NSAttributedString* sub = s->attributedSubstringFromRange(NSMakeRange(2, 2));
  EXPECT_EQ("Za", U(sub->string()));
  EXPECT_EQ("[0,1 k=b][1,1 k=a]", runsOf(sub));
  // The copy must not follow later edits: it still has 14 characters after s is replaced by the
  // three of tail.
  NSAttributedString* frozen = s->copy();
  EXPECT_TRUE(frozen->isEqual(s));
  s->setAttributedString(tail);
  EXPECT_FALSE(frozen->isEqual(s));
  EXPECT_TRUE(s->isEqualToAttributedString(tail));
  EXPECT_EQ(14u, frozen->length());
  auto* again = static_cast<NSMutableAttributedString*>(frozen->mutableCopy());
  // Only the value of k on the first character changes, from b to a. The text stays the same, so
  // equality has to take attributes into account.
  again->addAttributesRange(a, NSMakeRange(0, 1));
  EXPECT_FALSE(again->isEqual(frozen));
  EXPECT_EQ("XYZ{\n    k = b;\n}", U(tail->description()));
  again->release();
  frozen->release();
  tail->release();
  s->release();
}

TEST_F(AttributedStringTest, Errors) {
  NSAttributedString* s = NSAttributedString::alloc()->initWithString(NSSTR("abc"));
  // Text without attributes yields an empty set, and the effective range may be null when the
  // caller doesn't need it.
  EXPECT_EQ(0u, s->attributesAtIndexEffectiveRange(0, nullptr)->count());
  // Index 3 equals the length, and valid indexes end at 2.
  auto [name, reason] = raised([&] { s->attributesAtIndexEffectiveRange(3, nullptr); });
  EXPECT_EQ("NSRangeException", name);
  EXPECT_EQ("*** -[NSAttributedString attributesAtIndex:effectiveRange:]: Index 3 out of bounds; string "
            "length 3",
            reason);
  // The range starts inside the string but ends at 4, past the length of 3. The range {1, 3} below
  // fails the same way.
  EXPECT_EQ("NSRangeException", raised([&] { s->attributedSubstringFromRange(NSMakeRange(2, 2)); }).first);
  NSMutableAttributedString* m = static_cast<NSMutableAttributedString*>(s->mutableCopy());
  EXPECT_EQ("NSRangeException", raised([&] { m->setAttributesRange(nil, NSMakeRange(1, 3)); }).first);
  // The range is valid here, so the nil value alone causes the exception.
  EXPECT_EQ("NSInvalidArgumentException",
            raised([&] { m->addAttributeValueRange(NSSTR("k"), nil, NSMakeRange(0, 1)); }).first);
  m->release();
  s->release();
}

}  // namespace
