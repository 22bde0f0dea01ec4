// Search elements and their meaning.
//
// A property element tests one property of records of one kind (persons or
// groups); a conjunction element combines children with AND or OR, nested to
// any depth. Elements are immutable once made and may be shared between
// threads. AddressBook::recordsMatching answers the records of a book that
// an element matches, in the book's order; matches() tests one record.
//
// The meaning of every comparison code is described in
// docs/contacts-store.md ("Search comparisons"); in short:
//
// - Every code has a positive form; the negated codes (NotEqual 1,
//   DoesNotContain 12/13, NotEqualCaseInsensitive 14, NotWithin 19/20/23/24)
//   match exactly the records their positive form (0, 7, 8, 6, 17, 18, 21,
//   22) does not match, including records that have no value at all.
// - A multi-value matches the positive form when any entry (with the label,
//   when one is given) matches; so NotEqual matches when no entry equals.
//   Dictionary values are tested at the key, or at every value when no key
//   is given. Arrays match when any element does.
// - Strings: the case-sensitive forms compare canonical compositions (NFC),
//   the case-insensitive forms canonical caseless forms (see text.h).
//   Less/greater order by code point.
// - Numbers compare numerically (6/14 as 0/1); BitsInBitField (11) matches
//   an integer with all bits of the value set.
// - Dates compare as instants, date components as (year, month, day); the
//   interval forms (17..24) take the value as a number of seconds and test
//   against the current local day, the yearless ones against the date's
//   anniversary nearest that day.
// - An element whose value is absent, or whose code does not apply to its
//   value's type (a substring test with a number, a bit test with a string),
//   matches no record, in the negated forms too. So does an element of the
//   other record kind.
// - An empty AND matches every record, an empty OR none.
#pragma once

#include "ids.h"
#include "status.h"
#include "value.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ab {

enum Comparison : int {
  kEqual = 0,
  kNotEqual = 1,
  kLessThan = 2,
  kLessThanOrEqual = 3,
  kGreaterThan = 4,
  kGreaterThanOrEqual = 5,
  kEqualCaseInsensitive = 6,
  kContainsSubString = 7,
  kContainsSubStringCaseInsensitive = 8,
  kPrefixMatch = 9,
  kPrefixMatchCaseInsensitive = 10,
  kBitsInBitFieldMatch = 11,
  kDoesNotContainSubString = 12,
  kDoesNotContainSubStringCaseInsensitive = 13,
  kNotEqualCaseInsensitive = 14,
  kSuffixMatch = 15,
  kSuffixMatchCaseInsensitive = 16,
  kWithinIntervalAroundToday = 17,
  kWithinIntervalAroundTodayYearless = 18,
  kNotWithinIntervalAroundToday = 19,
  kNotWithinIntervalAroundTodayYearless = 20,
  kWithinIntervalFromToday = 21,
  kWithinIntervalFromTodayYearless = 22,
  kNotWithinIntervalFromToday = 23,
  kNotWithinIntervalFromTodayYearless = 24,
};

enum Conjunction : int { kSearchAnd = 0, kSearchOr = 1 };

class SearchElement;
using SearchElementPtr = std::shared_ptr<const SearchElement>;

class SearchElement {
 public:
  // A property element. `property` nullopt tests every property the record
  // has. `label` restricts a multi-value to entries with exactly that label;
  // `key` restricts dictionary values to that key. The value is copied.
  // Answers null with *error = kInvalidArgument for a comparison outside
  // 0..24 or a kind other than Person/Group.
  static SearchElementPtr forProperty(RecordKind kind, std::optional<std::string> property,
                                      std::optional<std::string> label,
                                      std::optional<std::string> key, const Value& value,
                                      int comparison, Status* error = nullptr);
  // A conjunction of children (kSearchAnd or kSearchOr). Answers null with
  // *error = kInvalidArgument for another conjunction code or a null child.
  static SearchElementPtr forConjunction(int conjunction, std::vector<SearchElementPtr> children,
                                         Status* error = nullptr);

  bool isConjunction() const { return isConjunction_; }
  // Property elements.
  RecordKind kind() const { return kind_; }
  const std::optional<std::string>& property() const { return property_; }
  const std::optional<std::string>& label() const { return label_; }
  const std::optional<std::string>& key() const { return key_; }
  const Value& value() const { return value_; }
  int comparison() const { return comparison_; }
  // The comparison without negation, and whether the code negates it.
  int positiveComparison() const { return positive_; }
  bool negated() const { return negated_; }
  // False when the element matches nothing whatever the records hold (no
  // value, or a code that does not apply to the value's type).
  bool applicable() const { return applicable_; }
  // NFC and caseless forms of a string value (empty otherwise).
  const std::string& exactNeedle() const { return exact_; }
  const std::string& foldedNeedle() const { return folded_; }
  // Conjunctions.
  int conjunction() const { return conjunction_; }
  const std::vector<SearchElementPtr>& children() const { return children_; }

  SearchElement() = default;  // use the factories

 private:
  bool isConjunction_ = false;
  RecordKind kind_ = RecordKind::Unknown;
  std::optional<std::string> property_, label_, key_;
  Value value_;
  int comparison_ = 0, positive_ = 0;
  bool negated_ = false, applicable_ = false;
  std::string exact_, folded_;
  int conjunction_ = kSearchAnd;
  std::vector<SearchElementPtr> children_;
};

// What a record holds, as the matcher sees it.
struct RecordView {
  RecordKind kind = RecordKind::Unknown;
  std::string_view uid;
  Date created, modified;
  const Properties* props = nullptr;
  // The value of a property (UID, Creation and Modification included); null
  // when the record has none.
  const Value* find(std::string_view name, Value& scratch) const;
};

// The clock and calendar the interval comparisons use: `now` in seconds
// since 2001-01-01 UTC; the local day is that of the process's time zone.
struct MatchContext {
  double now = 0;
  static MatchContext current();
};

bool matches(const SearchElement& e, const RecordView& r, const MatchContext& ctx);
// A property element's positive form (negation not applied) on a record of
// its kind.
bool matchesPositive(const SearchElement& e, const RecordView& r, const MatchContext& ctx);

// One property element's positive form against one stored value (any
// entry of a multi-value, label and key applied). Used by the search index
// for records it evaluates one by one.
bool valueMatchesPositive(const SearchElement& e, const Value& v, const MatchContext& ctx);

namespace search_detail {
// Local-calendar helpers of the date comparisons (exposed for tests).
struct Day {
  int year, month, day;
};
Day localDay(double seconds);
double localMidnight(int year, int month, int day);  // seconds since 2001
}  // namespace search_detail

}  // namespace ab
