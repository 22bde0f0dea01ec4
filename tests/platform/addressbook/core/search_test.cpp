// Every comparison code, labels, keys, multi-values and conjunctions, on a
// small table of records. Each case runs on the records unsaved (matched
// one by one), saved and reopened (the search index and the database
// scan), and reopened with some records changed (the index's stale
// records); recordsMatching and matches() must agree everywhere.
#include "fixture.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <set>

using namespace ab;
using abtest::TempDir;
using search_detail::localMidnight;

namespace {

// Interval searches take their length in seconds, so two days is passed as 2 * kDay = 172800. The
// constant is a double, which makes these needles reals; the AroundToday4Days case passes 4 *
// 86400 as an integer instead, so both number types are tried.
constexpr double kDay = 86400;

// 2024-03-10 15:00 in the test's time zone (UTC).
double fixedNow() { return localMidnight(2024, 3, 10) + 15 * 3600; }

// One labelled entry of a multi-value, kept small so that the tables below can write entries as
// {label, value}.
struct Entry {
  std::string label;
  Value value;
};

// Builds a multi-value of the given type and leaves the first field of each entry empty. Nothing
// here compares the type with the values, so the caller must pass a type that suits them, such as
// kMultiDateProperty for Date values.
MultiValuePtr mv(int32_t type, std::vector<Entry> entries) {
  auto m = std::make_shared<MultiValue>();
  m->type = type;
  for (auto& e : entries) m->entries.push_back({"", e.label, e.value});
  return m;
}

// Element builders.
SearchElementPtr P(std::string property, Value v, int code, std::optional<std::string> label = {},
                   std::optional<std::string> key = {}) {
  // Leaving out label or key means no restriction by it, which differs from passing an empty
  // string. No Status is passed, so a refused code shows only as a null result; the Matches test
  // asserts on that before it uses the element.
  return SearchElement::forProperty(RecordKind::Person, std::move(property), std::move(label),
                                    std::move(key), v, code);
}
SearchElementPtr G(std::string property, Value v, int code) {
  return SearchElement::forProperty(RecordKind::Group, std::move(property), {}, {}, v, code);
}
// A property of nullopt asks for a match in whatever property a person has. The AnyProperty case
// finds "springfield" this way, inside the City value of P1's address dictionary.
SearchElementPtr AnyP(Value v, int code) {
  return SearchElement::forProperty(RecordKind::Person, std::nullopt, {}, {}, v, code);
}
// An empty list is accepted and gives an element that matches records of both kinds. This follows
// the usual rule for a conjunction of nothing, and the EmptyAndMatchesAll case holds it in place.
SearchElementPtr And(std::vector<SearchElementPtr> c) {
  return SearchElement::forConjunction(kSearchAnd, std::move(c));
}
// The counterpart of And: with an empty list it matches no record, so adding Or({}) to an And
// empties the result.
SearchElementPtr Or(std::vector<SearchElementPtr> c) {
  return SearchElement::forConjunction(kSearchOr, std::move(c));
}

const std::string kHome(label::Home), kWork(label::Work), kOther(label::Other),
    kAnniversary(label::Anniversary);

// One row of the table. It holds a function rather than a finished element, so elements are built
// when a test runs and not during static initialization, and each run gets its own.
struct Case {
  const char* name;
  std::function<SearchElementPtr()> make;
  std::vector<std::string> expect;  // record names in book order
};

enum class Mode { Unsaved, Saved, SavedThenChanged };

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing test would print the parameter as raw bytes instead of the row's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each test gets its own directory, book file and records, then runs one table row in one mode.
// SetUp changes the time zone of the whole process and TearDown puts it back, so the two must be
// kept in step.
class SearchTable : public ::testing::TestWithParam<std::tuple<Case, Mode>> {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // below. The optional tells an unset TZ from one set to an empty string, and TearDown needs
    // that difference.
    if (const char* tz = getenv("TZ")) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ. It has to come before the first use of fixedNow(),
    // whose value is built from local midnight.
    tzset();
    path_ = dir_.file("AddressBook.sqlite");
    book_ = abtest::openBook(path_, abtest::noWatch());
    // The clock must be fixed before makeRecords, because the CreationDate case expects the four
    // people to carry exactly fixedNow() as their creation date. With the real clock the interval
    // cases would also change their results from day to day.
    book_->setClockForTesting(fixedNow);
    // Score and Ratio are custom properties that makeRecords fills in. They are not added again
    // after the book is reopened, so in the two saved modes the cases on them also depend on the
    // definitions having been kept in the file.
    book_->addProperties(RecordKind::Person, {{"Score", kIntegerProperty}, {"Ratio", kRealProperty}});
    makeRecords();
    Mode mode = std::get<1>(GetParam());
    if (mode != Mode::Unsaved) {
      // A fatal failure here leaves SetUp at once; GoogleTest then skips the test body but still
      // calls TearDown, so the time zone is restored.
      ASSERT_TRUE(book_->save().status.isOk());
      book_ = abtest::openBook(path_, abtest::noWatch());
      // The clock belongs to the book object and not to the file, so the reopened book needs it
      // set again.
      book_->setClockForTesting(fixedNow);
      if (mode == Mode::SavedThenChanged) {
        // Touch a searched-for property without changing what matches, and
        // warm the index first so that these records become stale in it.
        book_->recordsMatching(*P("First", Value("x"), kContainsSubStringCaseInsensitive));
        book_->recordsMatching(*P("Email", Value("x"), kEqualCaseInsensitive));
        for (const char* n : {"P2", "P4"}) {
          auto r = book_->record(uids_[n]);
          // No row names Note, and the AnyProperty row looks for "springfield", which "touched P2"
          // does not contain, so the expected results stay the same in all three modes. The change
          // is deliberately left unsaved: the file still holds the older state of P2 and P4.
          r->setValue("Note", Value(std::string("touched ") + n));
        }
      }
    }
    // Turns the map round so that results can be reported by name. It comes last, when the ids of
    // all six records are known.
    for (const auto& [name, uid] : uids_) names_[uid] = name;
  }
  // Lets go of the book while UTC is still in force, then restores TZ or removes it if it was
  // unset before. Later tests in the same process would otherwise inherit UTC.
  void TearDown() override {
    book_.reset();
    if (oldTz_)
      setenv("TZ", oldTz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Creates a record, sets its properties, adds it to the book and notes its id under the short
  // name. An assertion that fails here returns from this function only, so makeRecords carries on,
  // but GoogleTest then skips the test body because a fatal failure was recorded.
  void add(const std::string& name, RecordKind kind, Properties props) {
    auto r = Record::create(kind, book_);
    for (auto& [k, v] : props) ASSERT_TRUE(r->setValue(k, v).isOk()) << name << " " << k;
    ASSERT_TRUE(book_->add(r).isOk());
    uids_[name] = abtest::id(r);
  }

  // The order of the calls is the order in which the table's expected names are written. Gaps are
  // as important as values: P3 has no Email and P4 has no First and no flags, which is how negated
  // codes are tried on absent properties. Changing a value here can shift the expected results of
  // many rows.
  void makeRecords() {
    double now = fixedNow();
    // P1's birthday, June 15, falls 97 days after March 10, so the yearless search finds it within
    // 100 days and misses it within 90. The flags 0x21 are 33 in decimal and have bits 0x20 and
    // 0x01 set, so a search for 0x30 fails on the missing 0x10.
    add("P1", RecordKind::Person,
        {{"First", Value("Anna")},
         {"Last", Value("M\xC3\xBCller")},  // NFC
         {"Email", Value(mv(kMultiStringProperty, {{kHome, Value("anna@example.com")},
                                                   {kWork, Value("A.Mueller@Work.example")}}))},
         {"Phone", Value(mv(kMultiStringProperty, {{std::string(label::Mobile), Value("+49 170 1234")}}))},
         {"Birthday", Value(Date{localMidnight(1980, 6, 15) + 12 * 3600})},
         {"ABPersonFlags", Value(int64_t{0x21})},
         {"Address", Value(mv(kMultiDictionaryProperty,
                              {{kHome, Value(Dictionary{{"Street", Value("1 Main St")},
                                                        {"City", Value("Springfield")},
                                                        {"ZIP", Value("62701")}})}}))},
         {"Score", Value(int64_t{10})}});
    // The birthday is three calendar days ahead: outside a two-day interval, inside a three-day
    // one. The anniversary is from 2010 but falls on March 11, so only a yearless search places it
    // within a day of today.
    add("P2", RecordKind::Person,
        {{"First", Value("anna")},
         {"Last", Value("Mu\xCC\x88ller")},  // NFD
         {"Email", Value(mv(kMultiStringProperty, {{kWork, Value("bob@example.org")}}))},
         {"Birthday", Value(Date{localMidnight(2024, 3, 13) + 12 * 3600})},
         {"ABPersonFlags", Value(int64_t{0x10})},
         {"ABDate", Value(mv(kMultiDateProperty, {{kAnniversary, Value(Date{localMidnight(2010, 3, 11) + 12 * 3600})}}))},
         {"Ratio", Value(0.5)}});
    // The first name's literal is split because a hex escape takes in as many hex digits as
    // follow, and the "e" would become part of \x9F. The year 0 in the components stands for no
    // year: yearless intervals find the date, while intervals that need a year do not.
    add("P3", RecordKind::Person,
        {{"First", Value("Stra\xC3\x9F" "e")},
         {"Last", Value("Smith")},
         {"ABPersonFlags", Value(int64_t{0x01})},
         {"BirthdayComponents", Value(DateComponents{0, 3, 12})},
         {"Score", Value(int64_t{-3})}});
    // The birthday at 00:30 lies before the clock's 15:00, yet the forward FromToday rows expect
    // it, so intervals must count from the day and not from the current moment. The upper-case
    // address carries another label than the home one, which is why MultiWithLabel leaves P4 out.
    add("P4", RecordKind::Person,
        {{"Last", Value("Zeta")},
         {"Email", Value(mv(kMultiStringProperty, {{kHome, Value("zeta@example.com")},
                                                   {kOther, Value("ANNA@EXAMPLE.COM")}}))},
         {"Birthday", Value(Date{now - 15 * 3600 + 1800})},  // today 00:30
         {"Ratio", Value(2.0)}});
    // Groups keep the kind restriction honest: a negated search on people, such as NotEqual on
    // First, must not list them although they have no First either.
    add("G1", RecordKind::Group, {{"GroupName", Value("Friends")}});
    add("G2", RecordKind::Group, {{"GroupName", Value("Family")}});
  }

  // Keeps the order of the result, so the comparison with the expected names also checks the
  // order. An id that is not in the map gives an empty name, which then shows up as a mismatch.
  std::vector<std::string> namesOf(const std::vector<RecordPtr>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(names_[abtest::id(r)]);
    return out;
  }

  // Declared before book_, and members are destroyed in reverse order, so the directory object
  // outlives the book that has its file in it.
  TempDir dir_;
  std::string path_;
  BookPtr book_;
  // Short name to record id. The ids stay the same across save and reopen, so the map filled by
  // add still finds the records in the reopened book.
  std::map<std::string, std::string> uids_;
  std::map<std::string, std::string> names_;
  std::optional<std::string> oldTz_;
};

// Asks the same question in two ways, by searching the whole book and by matching each record
// alone, and holds both to the one expected list, so the two cannot drift apart unnoticed.
TEST_P(SearchTable, Matches) {
  const Case& c = std::get<0>(GetParam());
  SearchElementPtr e = c.make();
  ASSERT_TRUE(e) << c.name;
  EXPECT_EQ(namesOf(book_->recordsMatching(*e)), c.expect);
  std::vector<std::string> one;
  // The names are listed in the order makeRecords adds the records, so the collected list can be
  // compared with the expected one without sorting.
  for (const char* n : {"P1", "P2", "P3", "P4", "G1", "G2"})
    if (book_->record(uids_[n])->matches(*e)) one.push_back(n);
  EXPECT_EQ(one, c.expect) << "matches() disagrees";
}

const std::vector<std::string> kAllPeople{"P1", "P2", "P3", "P4"};
// The table below copies this list while it is being initialized. Initialization within one source
// file runs in order of definition, so the list must stay above the table.
const std::vector<std::string> kNone{};

// A negated code also lists records that lack the property: P4 has no first name and is in
// NotEqual. A code that does not suit the value's type matches nothing, even when negated, as in
// SubstringNotForNumbers. Ordering is case-sensitive with capitals first: "Anna" is less than "B",
// while "anna" is greater than both "Anna" and "Straße". Names must be unique and made of letters,
// digits or underscores, since they become test names.
const Case kCases[] = {
    // Strings (first names: "Anna", "anna", "Straße", none).
    {"Equal", [] { return P("First", Value("Anna"), kEqual); }, {"P1"}},
    {"NotEqual", [] { return P("First", Value("Anna"), kNotEqual); }, {"P2", "P3", "P4"}},
    {"LessThan", [] { return P("First", Value("B"), kLessThan); }, {"P1"}},
    {"LessThanOrEqual", [] { return P("First", Value("Anna"), kLessThanOrEqual); }, {"P1"}},
    {"GreaterThan", [] { return P("First", Value("Anna"), kGreaterThan); }, {"P2", "P3"}},
    {"GreaterThanOrEqual", [] { return P("First", Value("anna"), kGreaterThanOrEqual); }, {"P2"}},
    {"EqualCaseInsensitive", [] { return P("First", Value("ANNA"), kEqualCaseInsensitive); }, {"P1", "P2"}},
    {"EqualCaseInsensitiveFullFolding", [] { return P("First", Value("STRASSE"), kEqualCaseInsensitive); }, {"P3"}},
    {"NotEqualCaseInsensitive", [] { return P("First", Value("ANNA"), kNotEqualCaseInsensitive); }, {"P3", "P4"}},
    {"Contains", [] { return P("First", Value("nn"), kContainsSubString); }, {"P1", "P2"}},
    {"ContainsCaseSensitiveMisses", [] { return P("First", Value("NN"), kContainsSubString); }, kNone},
    {"ContainsCaseInsensitive", [] { return P("First", Value("NN"), kContainsSubStringCaseInsensitive); }, {"P1", "P2"}},
    {"ContainsEmptyNeedle", [] { return P("First", Value(""), kContainsSubString); }, {"P1", "P2", "P3"}},
    {"DoesNotContain", [] { return P("First", Value("nn"), kDoesNotContainSubString); }, {"P3", "P4"}},
    {"DoesNotContainCaseInsensitive", [] { return P("First", Value("AN"), kDoesNotContainSubStringCaseInsensitive); }, {"P3", "P4"}},
    {"Prefix", [] { return P("First", Value("An"), kPrefixMatch); }, {"P1"}},
    {"PrefixCaseInsensitive", [] { return P("First", Value("aN"), kPrefixMatchCaseInsensitive); }, {"P1", "P2"}},
    {"Suffix", [] { return P("First", Value("\xC3\x9F" "e"), kSuffixMatch); }, {"P3"}},
    {"SuffixCaseInsensitive", [] { return P("First", Value("NA"), kSuffixMatchCaseInsensitive); }, {"P1", "P2"}},
    // Canonical equivalence: "Müller" precomposed and decomposed.
    {"EqualAcrossNormalForms", [] { return P("Last", Value("Mu\xCC\x88ller"), kEqual); }, {"P1", "P2"}},
    {"EqualCaseInsensitiveAcrossNormalForms", [] { return P("Last", Value("M\xC3\x9CLLER"), kEqualCaseInsensitive); }, {"P1", "P2"}},
    {"NoBaseLetterInsideComposedOne", [] { return P("Last", Value("Mu"), kPrefixMatch); }, kNone},
    {"BitsNotForStrings", [] { return P("First", Value("1"), kBitsInBitFieldMatch); }, kNone},
    {"IntervalNotForStrings", [] { return P("First", Value("1"), kNotWithinIntervalAroundToday); }, kNone},
    // Multi-values: any entry; labels restrict.
    {"MultiEqualCaseInsensitive", [] { return P("Email", Value("anna@EXAMPLE.com"), kEqualCaseInsensitive); }, {"P1", "P4"}},
    {"MultiWithLabel", [] { return P("Email", Value("ANNA@example.com"), kEqualCaseInsensitive, kHome); }, {"P1"}},
    {"MultiContains", [] { return P("Email", Value("EXAMPLE.COM"), kContainsSubStringCaseInsensitive); }, {"P1", "P4"}},
    {"MultiNotEqualMeansNoEntryEquals", [] { return P("Email", Value("anna@example.com"), kNotEqual); }, {"P2", "P3", "P4"}},
    {"MultiNotEqualWithLabel", [] { return P("Email", Value("bob@example.org"), kNotEqual, kWork); }, {"P1", "P3", "P4"}},
    {"MultiSuffix", [] { return P("Email", Value("@work.EXAMPLE"), kSuffixMatchCaseInsensitive); }, {"P1"}},
    {"MultiPrefixWithLabel", [] { return P("Email", Value("zeta"), kPrefixMatch, kHome); }, {"P4"}},
    {"MultiUnknownLabel", [] { return P("Email", Value(""), kContainsSubString, std::string("nolabel")); }, kNone},
    {"MultiEmptyNeedle", [] { return P("Email", Value(""), kContainsSubString); }, {"P1", "P2", "P4"}},
    {"MultiLess", [] { return P("Email", Value("b"), kLessThan); }, {"P1", "P4"}},
    {"Phone", [] { return P("Phone", Value("170"), kContainsSubString); }, {"P1"}},
    // Dictionaries: the key restricts, no key means any value.
    {"DictionaryKey", [] { return P("Address", Value("Springfield"), kEqual, {}, std::string("City")); }, {"P1"}},
    {"DictionaryAnyKey", [] { return P("Address", Value("MAIN"), kContainsSubStringCaseInsensitive); }, {"P1"}},
    {"DictionaryOtherKey", [] { return P("Address", Value("Main"), kContainsSubString, {}, std::string("ZIP")); }, kNone},
    {"DictionaryLabel", [] { return P("Address", Value("Springfield"), kEqual, kWork, std::string("City")); }, kNone},
    {"DictionaryNegated", [] { return P("Address", Value("springfield"), kNotEqualCaseInsensitive, {}, std::string("City")); }, {"P2", "P3", "P4"}},
    // Numbers (flags 0x21, 0x10, 0x01, none).
    {"NumberEqual", [] { return P("ABPersonFlags", Value(int64_t{16}), kEqual); }, {"P2"}},
    {"NumberEqualReal", [] { return P("ABPersonFlags", Value(16.0), kEqual); }, {"P2"}},
    {"NumberNotEqual", [] { return P("ABPersonFlags", Value(int64_t{16}), kNotEqual); }, {"P1", "P3", "P4"}},
    {"NumberLess", [] { return P("ABPersonFlags", Value(int64_t{16}), kLessThan); }, {"P3"}},
    {"NumberLessOrEqual", [] { return P("ABPersonFlags", Value(int64_t{16}), kLessThanOrEqual); }, {"P2", "P3"}},
    {"NumberGreater", [] { return P("ABPersonFlags", Value(int64_t{16}), kGreaterThan); }, {"P1"}},
    {"NumberGreaterOrEqual", [] { return P("ABPersonFlags", Value(int64_t{1}), kGreaterThanOrEqual); }, {"P1", "P2", "P3"}},
    {"NumberEqualCaseInsensitive", [] { return P("ABPersonFlags", Value(int64_t{33}), kEqualCaseInsensitive); }, {"P1"}},
    {"NumberNotEqualCaseInsensitive", [] { return P("ABPersonFlags", Value(int64_t{33}), kNotEqualCaseInsensitive); }, {"P2", "P3", "P4"}},
    {"NegativeNumber", [] { return P("Score", Value(int64_t{0}), kLessThan); }, {"P3"}},
    {"Real", [] { return P("Ratio", Value(1.0), kGreaterThan); }, {"P4"}},
    {"RealAgainstInteger", [] { return P("Ratio", Value(int64_t{1}), kLessThan); }, {"P2"}},
    {"BitsLowBit", [] { return P("ABPersonFlags", Value(int64_t{1}), kBitsInBitFieldMatch); }, {"P1", "P3"}},
    {"BitsOrderingBits", [] { return P("ABPersonFlags", Value(int64_t{0x20}), kBitsInBitFieldMatch); }, {"P1"}},
    {"BitsAllMustBeSet", [] { return P("ABPersonFlags", Value(int64_t{0x30}), kBitsInBitFieldMatch); }, kNone},
    {"BitsZero", [] { return P("ABPersonFlags", Value(int64_t{0}), kBitsInBitFieldMatch); }, {"P1", "P2", "P3"}},
    {"SubstringNotForNumbers", [] { return P("ABPersonFlags", Value(int64_t{1}), kDoesNotContainSubString); }, kNone},
    // Dates: birthdays 1980-06-15, 2024-03-13, none, today; now 2024-03-10 15:00.
    {"DateEqual", [] { return P("Birthday", Value(Date{localMidnight(2024, 3, 13) + 12 * 3600}), kEqual); }, {"P2"}},
    {"DateLess", [] { return P("Birthday", Value(Date{localMidnight(2000, 1, 1)}), kLessThan); }, {"P1"}},
    {"DateGreater", [] { return P("Birthday", Value(Date{localMidnight(2000, 1, 1)}), kGreaterThan); }, {"P2", "P4"}},
    {"DateEqualComponents", [] { return P("Birthday", Value(DateComponents{1980, 6, 15}), kEqual); }, {"P1"}},
    {"AroundToday2Days", [] { return P("Birthday", Value(2 * kDay), kWithinIntervalAroundToday); }, {"P4"}},
    {"AroundToday4Days", [] { return P("Birthday", Value(int64_t{4 * 86400}), kWithinIntervalAroundToday); }, {"P2", "P4"}},
    {"NotAroundToday", [] { return P("Birthday", Value(2 * kDay), kNotWithinIntervalAroundToday); }, {"P1", "P2", "P3"}},
    {"FromToday3Days", [] { return P("Birthday", Value(3 * kDay), kWithinIntervalFromToday); }, {"P2", "P4"}},
    {"FromToday2Days", [] { return P("Birthday", Value(2 * kDay), kWithinIntervalFromToday); }, {"P4"}},
    {"FromTodayBackwards", [] { return P("Birthday", Value(-30 * kDay), kWithinIntervalFromToday); }, {"P4"}},
    {"NotFromToday", [] { return P("Birthday", Value(3 * kDay), kNotWithinIntervalFromToday); }, {"P1", "P3"}},
    {"AroundTodayYearless", [] { return P("Birthday", Value(100 * kDay), kWithinIntervalAroundTodayYearless); }, {"P1", "P2", "P4"}},
    {"AroundTodayYearlessShorter", [] { return P("Birthday", Value(90 * kDay), kWithinIntervalAroundTodayYearless); }, {"P2", "P4"}},
    {"NotAroundTodayYearless", [] { return P("Birthday", Value(100 * kDay), kNotWithinIntervalAroundTodayYearless); }, {"P3"}},
    {"FromTodayYearless", [] { return P("Birthday", Value(7 * kDay), kWithinIntervalFromTodayYearless); }, {"P2", "P4"}},
    {"NotFromTodayYearless", [] { return P("Birthday", Value(7 * kDay), kNotWithinIntervalFromTodayYearless); }, {"P1", "P3"}},
    {"ComponentsWithoutYearYearless", [] { return P("BirthdayComponents", Value(7 * kDay), kWithinIntervalFromTodayYearless); }, {"P3"}},
    {"ComponentsWithoutYearNeedAYear", [] { return P("BirthdayComponents", Value(7 * kDay), kWithinIntervalFromToday); }, kNone},
    {"ComponentsEqual", [] { return P("BirthdayComponents", Value(DateComponents{0, 3, 12}), kEqual); }, {"P3"}},
    {"OtherDatesWithLabel", [] { return P("ABDate", Value(kDay), kWithinIntervalAroundTodayYearless, kAnniversary); }, {"P2"}},
    {"OtherDatesOtherLabel", [] { return P("ABDate", Value(kDay), kWithinIntervalAroundTodayYearless, kOther); }, kNone},
    {"IntervalNeedsANumber", [] { return P("Birthday", Value(Date{0}), kWithinIntervalAroundToday); }, kNone},
    // Store-kept properties.
    {"CreationDate", [] { return P("Creation", Value(Date{fixedNow()}), kEqual); }, {"P1", "P2", "P3", "P4"}},
    {"UnknownProperty", [] { return P("NoSuchProperty", Value("x"), kEqual); }, kNone},
    {"UnknownPropertyNegated", [] { return P("NoSuchProperty", Value("x"), kNotEqual); }, {"P1", "P2", "P3", "P4"}},
    {"NoValue", [] { return P("First", Value(), kNotEqual); }, kNone},
    {"AnyProperty", [] { return AnyP(Value("springfield"), kContainsSubStringCaseInsensitive); }, {"P1"}},
    // Groups.
    {"GroupName", [] { return G("GroupName", Value("FRI"), kPrefixMatchCaseInsensitive); }, {"G1"}},
    {"GroupNameNegated", [] { return G("GroupName", Value("Friends"), kNotEqual); }, {"G2"}},
    // Conjunctions.
    {"And", [] { return And({P("First", Value("anna"), kEqualCaseInsensitive), P("Email", Value("example.com"), kContainsSubString)}); }, {"P1"}},
    {"Or", [] { return Or({P("First", Value("nn"), kContainsSubString), P("Last", Value("eta"), kContainsSubString)}); }, {"P1", "P2", "P4"}},
    {"Nested", [] {
       // The first Or takes P1 by its prefix and P4 by its last name; "anna" fails the
       // case-sensitive prefix. The second takes P1 and P4 by e-mail, and P1 and P3 by the flag
       // bit. Only P1 and P4 are in both.
       return And({Or({P("First", Value("An"), kPrefixMatch), P("Last", Value("Zeta"), kEqual)}),
                   Or({P("Email", Value("EXAMPLE.COM"), kSuffixMatchCaseInsensitive),
                       And({P("ABPersonFlags", Value(int64_t{1}), kBitsInBitFieldMatch)})})});
     }, {"P1", "P4"}},
    {"NestedNegations", [] {
       // The negation gives P3 and also P4, which has no first name; the prefix "S" keeps only P3,
       // whose last name is Smith. The birthday test then brings P4 back through the Or.
       return Or({And({P("First", Value("anna"), kNotEqualCaseInsensitive), P("Last", Value("S"), kPrefixMatch)}),
                  P("Birthday", Value(kDay), kWithinIntervalAroundToday)});
     }, {"P3", "P4"}},
    {"EmptyAndMatchesAll", [] { return And({}); }, {"P1", "P2", "P3", "P4", "G1", "G2"}},
    {"EmptyOrMatchesNone", [] { return Or({}); }, kNone},
    {"AndWithEmptyOr", [] { return And({P("First", Value("Anna"), kEqual), Or({})}); }, kNone},
    {"OrWithEmptyAnd", [] { return Or({P("First", Value("Anna"), kEqual), And({})}); }, {"P1", "P2", "P3", "P4", "G1", "G2"}},
    {"MixedKinds", [] { return Or({P("First", Value("Anna"), kEqual), G("GroupName", Value("Family"), kEqual)}); }, {"P1", "G2"}},
    {"KindsDoNotMix", [] { return And({P("First", Value("Anna"), kEqual), G("GroupName", Value("Family"), kEqual)}); }, kNone},
};

// Makes names such as "Equal_Saved". GoogleTest needs parameter names to be unique within the
// suite, and the mode suffix keeps the three runs of one row apart.
std::string caseName(const Case& c, Mode m) {
  const char* mode = m == Mode::Unsaved ? "Unsaved" : m == Mode::Saved ? "Saved" : "Changed";
  return std::string(c.name) + "_" + mode;
}

// Combine pairs each row with each of the three modes, so one new row in the table adds three
// tests.
INSTANTIATE_TEST_SUITE_P(
    Codes, SearchTable,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(Mode::Unsaved, Mode::Saved, Mode::SavedThenChanged)),
    [](const auto& info) { return caseName(std::get<0>(info.param), std::get<1>(info.param)); });

}  // namespace

// Builds each row's element and collects the comparison codes at its leaves, so that a code
// without a row makes this test fail.
TEST(Search, EveryCodeIsCoveredByTheTable) {
  std::set<int> codes;
  for (const auto& c : kCases) {
    auto e = c.make();
    // The stack holds plain pointers into the tree. That works because e owns the whole tree until
    // the end of this iteration.
    std::vector<const SearchElement*> stack{e.get()};
    while (!stack.empty()) {
      auto* x = stack.back();
      stack.pop_back();
      // A conjunction contributes no code of its own, only its children, so an empty And or Or
      // adds nothing to the set.
      if (x->isConjunction())
        for (const auto& ch : x->children()) stack.push_back(ch.get());
      else
        codes.insert(x->comparison());
    }
  }
  // The codes run without a gap from 0 to 24, and BadCodesAreRejected uses 25 as the first invalid
  // one. A new code means changing both bounds and adding a row.
  for (int code = 0; code <= 24; ++code) EXPECT_TRUE(codes.count(code)) << "code " << code;
}

TEST(Search, BadCodesAreRejected) {
  // The values -1 and 25 lie directly outside the valid range on either side; 99 is well beyond
  // it.
  for (int code : {-1, 25, 99}) {
    Status st;
    auto e = SearchElement::forProperty(RecordKind::Person, std::string("First"), {}, {}, Value("x"), code, &st);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(st.code, kInvalidArgument);
  }
  Status st;
  // The value 2 is neither of the two conjunction kinds, so it is refused even with an empty list
  // of children, which would otherwise be valid.
  EXPECT_EQ(SearchElement::forConjunction(2, {}, &st), nullptr);
  EXPECT_EQ(st.code, kInvalidArgument);
  // A list holding one null child, unlike an empty list, is refused, so a failed forProperty
  // cannot slip into a larger search.
  EXPECT_EQ(SearchElement::forConjunction(kSearchAnd, {nullptr}, &st), nullptr);
  EXPECT_EQ(st.code, kInvalidArgument);
  // Code 0 is valid here, so the unknown record kind is the only reason for refusal.
  EXPECT_EQ(SearchElement::forProperty(RecordKind::Unknown, std::string("First"), {}, {}, Value("x"), 0, &st), nullptr);
}

TEST(Search, FollowsUnsavedChangesAndSaves) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    // Every third person, starting with the first, is a Harris: 100 of the 300.
    for (int i = 0; i < 300; ++i)
      book->add(abtest::person(book, "F" + std::to_string(i), i % 3 ? "Other" : "Harris"));
    book->save();
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  auto harris = P("Last", Value("har"), kPrefixMatchCaseInsensitive);
  // Searching before the edits gives the book a result from the saved state, which the unsaved
  // changes below must then override.
  EXPECT_EQ(book->recordsMatching(*harris).size(), 100u);
  auto people = book->people();
  people[1]->setValue(prop::Last, "Hart");    // now matches
  people[0]->setValue(prop::Last, "Nobody");  // no longer
  // Number 3 was a Harris, so the removal takes away one match. Altogether two matches go (0 and
  // 3) and two come (1 and the new Harding), which leaves 100.
  book->remove(people[3]);
  auto fresh = abtest::person(book, "New", "Harding");
  book->add(fresh);
  auto found = book->recordsMatching(*harris);
  ASSERT_EQ(found.size(), 100u);
  // The total is the same as before the edits, so the size alone would not show that they were
  // seen. The ends of the list do: number 1 now comes first because number 0 dropped out, and the
  // new record comes last.
  EXPECT_EQ(abtest::id(found[0]), abtest::id(people[1]));
  EXPECT_EQ(abtest::id(found.back()), abtest::id(fresh));
  book->save();
  EXPECT_EQ(book->recordsMatching(*harris).size(), 100u);
  // Many changes at once.
  for (size_t i = 0; i < people.size(); i += 2) people[i]->setValue(prop::Last, "Harper");
  book->save();
  // Counted by matching one by one. The loop above stepped over even positions only, so it did not
  // touch the removed number 3 through the older list.
  size_t expect = 0;
  for (const auto& p : book->people())
    if (p->matches(*harris)) ++expect;
  EXPECT_EQ(book->recordsMatching(*harris).size(), expect);
  // By hand the count is 201: 150 people renamed Harper, 49 of the 50 Harrises at odd positions
  // (number 3 is gone), the Hart and the Harding.
  EXPECT_GT(expect, 150u);
}

// The index's substring scan against one-by-one matching, on enough text to
// take its block-wise path, with needles at entry boundaries and of
// several lengths.
TEST(Search, SubstringScanAgreesWithMatching) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  // The pieces are chosen to form needles across their joints: "an" followed by "an" contains
  // "nan", and "ß" followed by "an" contains "ssa" once case is folded. The draws below use % 12,
  // which must stay equal to the number of pieces.
  const char* parts[] = {"an", "na", "ell", "son", "Ma", "ß", "é", "x", "ö", "lle", "@", "."};
  // The standard fixes the output of mt19937 for a given seed, so each run builds the same book.
  // Drawing with % keeps this so, whereas the library's distributions may differ between
  // implementations.
  std::mt19937 rng(3);
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    for (int i = 0; i < 600; ++i) {
      std::string first, last;
      // The bound is drawn again at each step, so the length is not uniform. There is at least one
      // piece, because 0 is less than any bound, and there are at most four.
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) first += parts[rng() % 12];
      for (int k = 0; k < 1 + static_cast<int>(rng() % 5); ++k) last += parts[rng() % 12];
      auto p = abtest::person(book, first, last);
      auto emails = std::make_shared<MultiValue>();
      emails->type = kMultiStringProperty;
      // Gives no, one or two addresses. The first is labelled home and the second work, so only a
      // record with two addresses can match the search by work label below. Joining last and first
      // name around "@" lets needles such as "son@" and "@an" fall across the joint.
      for (int k = 0; k < static_cast<int>(rng() % 3); ++k)
        emails->entries.push_back({"", k ? kWork : kHome, Value(last + "@" + first + ".example")});
      p->setValue(prop::Email, Value(emails));
      book->add(p);
    }
    book->save();
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  auto people = book->people();
  for (const char* needle : {"a", "an", "nan", "ell", "son@", "LLE", "ÉX", "ssa", "x.example", "@an",
                             "anananananananananan"}) {
    for (int code : {kContainsSubString, kContainsSubStringCaseInsensitive, kDoesNotContainSubString}) {
      for (const char* property : {"First", "Last", "Email"}) {
        auto e = P(property, Value(needle), code);
        std::vector<std::string> expect;
        // Both lists hold ids in book order and are compared whole, so a record that is missing,
        // repeated or out of place fails the test, not just a wrong count.
        for (const auto& p : people)
          if (p->matches(*e)) expect.push_back(abtest::id(p));
        std::vector<std::string> got;
        for (const auto& r : book->recordsMatching(*e)) got.push_back(abtest::id(r));
        EXPECT_EQ(got, expect) << property << " " << needle << " code " << code;
      }
    }
    auto work = P("Email", Value(needle), kContainsSubStringCaseInsensitive, kWork);
    size_t expect = 0;
    // matches() gives a bool, which adds 0 or 1, so the sum is the number of matching people.
    for (const auto& p : people) expect += p->matches(*work);
    EXPECT_EQ(book->recordsMatching(*work).size(), expect) << needle;
  }
}

// The index follows saves (records written get new positions, their old
// ones die): every kind of indexed test against one-by-one matching after
// rounds of saved renames, e-mail changes, removals and additions, enough
// to outgrow the sorted order and the hash table made before them, and a
// property first searched after the edits.
TEST(Search, IndexFollowsSavedEdits) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  // Several names are close on purpose: three begin with "har" when case is ignored, "Bell"
  // contains "ell", and "Straße" and "STRASSE" are equal under full case folding but not
  // otherwise.
  const char* names[] = {"Harris", "harper", "Hart", "Ell", "Bell", "Straße", "STRASSE", "Zed", "Åsa", "Ma"};
  std::mt19937 rng(5);
  auto emailsOf = [&](const std::string& last, int n) {
    auto m = std::make_shared<MultiValue>();
    m->type = kMultiStringProperty;
    for (int k = 0; k < n; ++k) m->entries.push_back({"", k ? kWork : kHome, Value(last + std::to_string(k) + "@x.example")});
    return Value(m);
  };
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    for (int i = 0; i < 500; ++i) {
      auto p = abtest::person(book, names[rng() % 10], names[rng() % 10]);
      p->setValue(prop::Email, emailsOf(names[i % 10], 1 + i % 2));
      book->add(p);
    }
    book->save();
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  // Elements are tied to no book, so the same ones serve both the open book and each reopened one,
  // in all rounds.
  std::vector<SearchElementPtr> elements = {
      P("Last", Value("Harris"), kEqual),
      P("Last", Value("strasse"), kEqualCaseInsensitive),
      P("Last", Value("har"), kPrefixMatchCaseInsensitive),
      P("Last", Value("Ha"), kPrefixMatch),
      P("Last", Value("H"), kLessThan),
      P("Last", Value("Hart"), kGreaterThanOrEqual),
      P("Last", Value("ell"), kSuffixMatchCaseInsensitive),
      P("Last", Value("ar"), kContainsSubString),
      P("Last", Value("ar"), kNotEqual),
      P("Email", Value("bell1@x.example"), kEqualCaseInsensitive),
      P("Email", Value("ELL"), kContainsSubStringCaseInsensitive, kWork),
      P("Email", Value("har"), kDoesNotContainSubStringCaseInsensitive),
      SearchElement::forConjunction(kSearchOr, {P("First", Value("ell"), kContainsSubStringCaseInsensitive),
                                                P("Last", Value("ma"), kPrefixMatchCaseInsensitive)}),
      SearchElement::forConjunction(kSearchAnd, {P("First", Value("Zed"), kEqual),
                                                 P("Last", Value("Zed"), kNotEqual)}),
  };
  // This book's index, kept current by its saves, and a book opened on the
  // file now (its columns read from the text the file keeps) both answer
  // what matching one by one does.
  auto check = [&](const char* when) {
    // The list is fetched anew for each check because rounds remove and add people. The reopened
    // book sees only what is in the file, so check must be called with all changes saved;
    // otherwise the two books would rightly differ.
    auto people = book->people();
    auto reopened = abtest::openBook(path, abtest::noWatch());
    for (size_t i = 0; i < elements.size(); ++i) {
      std::vector<std::string> expect, got, gotReopened;
      for (const auto& p : people)
        if (p->matches(*elements[i])) expect.push_back(abtest::id(p));
      for (const auto& r : book->recordsMatching(*elements[i])) got.push_back(abtest::id(r));
      for (const auto& r : reopened->recordsMatching(*elements[i])) gotReopened.push_back(abtest::id(r));
      EXPECT_EQ(got, expect) << when << ", element " << i;
      EXPECT_EQ(gotReopened, expect) << when << ", reopened, element " << i;
    }
  };
  check("fresh");
  for (int round = 0; round < 6; ++round) {
    auto people = book->people();
    for (int k = 0; k < 60; ++k) {
      auto& p = people[rng() % people.size()];
      // A quarter of the draws changes only the note, so records are also written again without
      // any change to the text the elements search.
      switch (rng() % 4) {
        case 0: p->setValue(prop::Last, Value(std::string(names[rng() % 10]))); break;
        case 1: p->setValue(prop::Email, emailsOf(names[rng() % 10], 1 + static_cast<int>(rng() % 3))); break;
        // The added "ell" makes the first name match the caseless search for "ell", and turns
        // "Zed" into "Zedell", which no longer equals "Zed".
        case 2: p->setValue(prop::First, Value(std::string(names[rng() % 10]) + "ell")); break;
        default: p->setValue(prop::Note, Value("only the note"));
      }
    }
    // One person leaves and one arrives in each round, so the book stays at 500. The one removed
    // may have been edited in the same round, so an edit and a removal can meet in one save.
    book->remove(people[rng() % people.size()]);
    // The last name comes from the first six names, none of which is "Zed", so each round adds one
    // record that matches the And element (first name Zed, last name not).
    book->add(abtest::person(book, "Zed", names[round]));
    book->save();
    check("after a round of saved edits");
  }
  // A property not searched before: its column is made from the file.
  auto byMiddle = P("Middle", Value(""), kEqual);
  std::vector<std::string> expect;
  for (const auto& p : book->people())
    if (p->matches(*byMiddle)) expect.push_back(abtest::id(p));
  EXPECT_EQ(book->recordsMatching(*byMiddle).size(), expect.size());
  // Run once more to see that making the new column has not disturbed the answers from the older
  // ones.
  check("after a new column");
}

// The searchable text the file keeps follows every save, through the text
// of records written since the columns were made and through a save that
// makes the columns afresh (more than a sixteenth of the book, and at least
// 4,096 records, written since): a book opened on the file answers what
// matching one by one does, for persons and groups, text given decomposed,
// custom properties, labels, and values removed or no longer strings.
TEST(Search, TextKeptInTheFileFollowsEverySave) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  auto book = abtest::openBook(path, abtest::noWatch());
  ASSERT_EQ(book->addProperties(RecordKind::Person, {{"Code", kStringProperty}}), 1u);
  // Counts rows in the database file itself rather than asking the book, so it shows only what a
  // save has written.
  auto pending = [&] { return abtest::sqlInt(path, "SELECT count(*) FROM search_pending"); };
  auto emails = [](std::vector<Entry> e) { return Value(mv(kMultiStringProperty, std::move(e))); };
  // Keeps the people in the order they were added, across saves. The positions used below stay
  // valid because a removed person is not taken out of this list.
  std::vector<RecordPtr> people;
  auto addPeople = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Last names and addresses are numbered by the size of the list, so a second call goes on
      // from L300 while i starts again at 0. One in seven gets a first name spelled with "e" and a
      // separate combining accent, which the searches for "Renée" must still find.
      auto p = abtest::person(book, i % 7 ? "Ann" : "Rene\u0301e", "L" + std::to_string(people.size()));
      p->setValue(prop::Email, emails({{i % 2 ? kWork : "custom label", Value("p" + std::to_string(people.size()) + "@x.example")}}));
      p->setValue("Code", Value(i % 5 ? "c" : "five"));
      book->add(p);
      // This must come after the texts are built, since they use the list's size as the person's
      // number.
      people.push_back(p);
    }
  };
  auto group = Record::create(RecordKind::Group, book);
  group->setValue(prop::GroupName, "Renée's friends");
  book->add(group);
  addPeople(300);
  ASSERT_TRUE(book->save().status.isOk());
  // The 300 people and the group make 301 rows. That is the whole book, but fewer than 4,096
  // records, so the columns are not made afresh yet.
  EXPECT_EQ(pending(), 301) << "a small book's records are kept as the text of records written";

  // Hides the file's G inside this test and fixes the property to the group name.
  auto G = [](Value v, int code) {
    return SearchElement::forProperty(RecordKind::Group, std::string(prop::GroupName), {}, {}, std::move(v), code);
  };
  // The prefix "p2" with the work label does not match person 2 at first, whose address has the
  // custom label, but does match p21 or p23, which have odd numbers.
  std::vector<SearchElementPtr> elements = {
      P("First", Value("Renée"), kEqual),
      P("First", Value("RENÉE"), kEqualCaseInsensitive),
      P("Email", Value("p1@x.example"), kEqual),
      P("Email", Value("@X.EX"), kContainsSubStringCaseInsensitive, std::string("custom label")),
      P("Email", Value("p2"), kPrefixMatch, kWork),
      P("Code", Value("five"), kEqual),
      P("Code", Value("c"), kNotEqual),
      P("Last", Value("L4"), kPrefixMatch),
      G(Value("renée"), kPrefixMatchCaseInsensitive),
  };
  // Takes both sides from a newly opened book, so the text kept for searching is compared with the
  // records stored in the same file. People and groups are simply joined, since no element here
  // asks for both kinds and their relative order does not matter.
  auto check = [&](const char* when) {
    auto reopened = abtest::openBook(path, abtest::noWatch());
    std::vector<RecordPtr> all = reopened->people();
    for (const auto& g : reopened->groups()) all.push_back(g);
    for (size_t i = 0; i < elements.size(); ++i) {
      std::vector<std::string> expect, got;
      for (const auto& r : all)
        if (r->matches(*elements[i])) expect.push_back(abtest::id(r));
      for (const auto& r : reopened->recordsMatching(*elements[i])) got.push_back(abtest::id(r));
      EXPECT_EQ(got, expect) << when << ", element " << i;
    }
  };
  check("text of the records written only");

  // Small saves: their records' text replaces what was kept for them.
  people[1]->removeValue(prop::Email);
  // Gives person 2 a work address beginning with "p2", so the labelled prefix search must now find
  // this person as well.
  people[2]->setValue(prop::Email, emails({{kWork, Value("p2-new@x.example")}, {kHome, Value("second@x.example")}}));
  people[3]->setValue("Code", Value("five"));
  people[4]->setValue(prop::First, "Rene\u0301e");
  people[5]->setValue(prop::Note, "only the note");
  ASSERT_TRUE(book->save().status.isOk());
  book->remove(people[7]);
  group->setValue(prop::GroupName, "Others");
  ASSERT_TRUE(book->save().status.isOk());
  // The records written again replaced their own rows and the removed person's row went: 301 - 1 =
  // 300.
  EXPECT_EQ(pending(), 300) << "one row a record, less the one removed";
  check("records written again");

  // A save past a sixteenth of the book (and 4,096 records) makes the
  // columns afresh.
  addPeople(4200);
  ASSERT_TRUE(book->save().status.isOk());
  // With the 4,200 new people well over 4,096 records have been written since the start, in a book
  // of 4,500 whose sixteenth is about 281. Both conditions hold, so the text moves into the
  // columns and no rows are left waiting.
  EXPECT_EQ(pending(), 0);
  check("columns made afresh");
  // The address belonged to person 1 until it was removed above, so the exact search for it must
  // now find person 10 and no one else.
  people[10]->setValue(prop::Email, emails({{kWork, Value("p1@x.example")}}));
  // Person 11 had the code "c". Without a value it counts as not equal to "c", so the negated
  // search must pick it up.
  people[11]->removeValue("Code");
  ASSERT_TRUE(book->save().status.isOk());
  EXPECT_EQ(pending(), 2);
  check("saves after the columns were made afresh");
}

// An e-mail column of lower-case ASCII serves as its own caseless form; a
// capital or a non-ASCII letter anywhere in an entry (the column is looked
// at eight bytes at a time) must still be found by caseless searches, also
// when it arrives with a save after the column was made.
TEST(Search, CaselessSearchFindsCapitalsAnywhereInAnEntry) {
  TempDir dir;
  std::string path = dir.file("a.sqlite");
  auto emails = [](std::vector<std::string> list) {
    auto m = std::make_shared<MultiValue>();
    m->type = kMultiStringProperty;
    for (auto& e : list) m->entries.push_back({"", kHome, Value(e)});
    return Value(m);
  };
  // The capitals sit at different depths: K is the 11th byte of its entry, A the 14th, and Z the
  // fifth byte of an entry shorter than eight. The last entry has a two-byte capital letter in
  // place of an ASCII one.
  const std::vector<std::string> saved = {"plain.lower@x.example", "abcdefghijKLM@x.example",
                                          "abcdefgh@x.exAmple", "x@y.Z", "ende.Über@x.example"};
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    for (const auto& e : saved) {
      auto p = abtest::person(book, "F", "L");
      p->setValue(prop::Email, emails({e}));
      book->add(p);
    }
    book->save();
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  struct Case {
    const char* needle;
    size_t hits;
  };
  const Case cases[] = {{"klm@", 1}, {"EXAMPLE", 4}, {"ample", 4}, {"y.z", 1}, {"über", 1}, {"lower", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(book->recordsMatching(*P("Email", Value(std::string(c.needle)), kContainsSubStringCaseInsensitive)).size(),
              c.hits)
        << c.needle;
  // A saved entry whose capital lies past the first eight bytes, added to
  // the column made above.
  auto p = abtest::person(book, "F", "L");
  // The first capital is the 22nd byte, after "lowercase.start.then.", so looking only at the
  // start of the entry would miss it.
  p->setValue(prop::Email, emails({"lowercase.start.then.CAPS@x.example"}));
  book->add(p);
  book->save();
  EXPECT_EQ(book->recordsMatching(*P("Email", Value(std::string("then.caps")), kContainsSubStringCaseInsensitive)).size(), 1u);
  // The four earlier matches plus the new address make five, so the save must have added to the
  // column without losing what was there.
  EXPECT_EQ(book->recordsMatching(*P("Email", Value(std::string("EXAMPLE")), kContainsSubStringCaseInsensitive)).size(), 5u);
}
