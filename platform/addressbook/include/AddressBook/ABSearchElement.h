// ABSearchElement: a test of one property of a record against a value, or
// an AND / OR of other search elements (nested to any depth).
//
// Property elements are made with +[ABPerson|ABGroup
// searchElementForProperty:label:key:value:comparison:] and match records of
// that class only. A label restricts a multi-value property to entries with
// exactly that label; a key restricts a dictionary value (for example an
// address) to that key, otherwise any of its values may match. A
// multi-value matches when any (remaining) entry matches, an array when any
// element does. A nil property name tests every property the record has.
//
// Comparisons:
// - Every code has a positive form; the negated codes (NotEqual,
//   DoesNotContainSubString..., NotEqualCaseInsensitive, NotWithin...)
//   match exactly the records their positive form does not match,
//   including records without a value.
// - Strings: the case-sensitive forms compare canonical compositions (NFC),
//   the case-insensitive ones Unicode caseless forms (full case folding:
//   "Straße" equals "STRASSE"); less/greater order by code point; prefix,
//   suffix and substring as named. The value must be an NSString.
// - Numbers (integers, reals, the person flags) compare numerically;
//   BitsInBitFieldMatch matches an integer that has all bits of the value.
// - Dates compare as instants, date components (an NSDictionary of
//   year/month/day, see AddressBook.h) by day. The interval forms take the
//   value as an NSNumber of seconds: WithinIntervalAroundToday matches a
//   date that far before or after the current local day, WithinIntervalFromToday
//   from today up to that far ahead; the Yearless forms test the date's
//   anniversary nearest today instead.
// - An element without a value, or whose comparison does not apply to the
//   value's kind (a substring test with a number, a bit test with a string),
//   matches no record, in its negated forms too.
// A conjunction of no children: AND matches every record, OR matches none.
#pragma once

#include <AddressBook/ABTypedefs.h>
#include <Foundation/NSObject.h>

#include <memory>

class ABRecord;
class NSArray;
class NSString;
struct ABSearchNode;

class XKT_EXPORT ABSearchElement : public NSObject {
  XKT_OBJC_CLASS(ABSearchElement)
 public:
  // children: NSArray of ABSearchElement (other objects raise
  // NSInvalidArgumentException); nil is taken as no children. A
  // conjunction other than kABSearchAnd/kABSearchOr raises
  // NSInvalidArgumentException. Autoreleased.
  static ABSearchElement* searchElementForConjunctionChildren(ABSearchConjunction conjunction,
                                                              NSArray* children);
  // Whether the record meets the element (NO for nil).
  BOOL matchesRecord(ABRecord* record) const;
  NSString* description() const override;

  // ---- C++ (framework internals)
  const std::shared_ptr<const ABSearchNode>& node_() const noexcept { return node_ptr_; }
  static ABSearchElement* elementWithNode_(std::shared_ptr<const ABSearchNode> node);

 protected:
  ABSearchElement() = default;
  ~ABSearchElement() override;

 private:
  std::shared_ptr<const ABSearchNode> node_ptr_;
};
