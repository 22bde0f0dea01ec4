// The three-way record merge (merge.h): a table of base / ours / theirs /
// expected, each case one rule.
#include "core/merge.h"

#include "core/constants.h"

#include <gtest/gtest.h>

using namespace ab;
using merge::Contents;

namespace {

// One multi-value entry written as three plain strings. The table reuses an id on several sides to
// mean the same entry, so the id must stay put when a case edits a label or a value.
struct E {
  std::string id, label, value;
};

// Each call allocates a new MultiValue, so base, ours, theirs and expected never share one. The
// comparisons in the table can therefore succeed only on equal content, not on equal pointers.
// Pass the primary to name the id of the preferred entry.
Value mv(std::vector<E> entries, std::string primary = "", int32_t type = kMultiStringProperty) {
  auto m = std::make_shared<MultiValue>();
  m->type = type;
  m->primaryIdentifier = std::move(primary);
  for (auto& e : entries) m->entries.push_back({e.id, e.label, Value(e.value)});
  return Value(std::move(m));
}

// Takes the keys as views, so the prop constants can be used as they are, and copies each into a
// std::string for the Contents. The list is taken by value, which lets the values be moved out of
// it.
Contents props(std::vector<std::pair<std::string_view, Value>> p) {
  Contents c;
  for (auto& [k, v] : p) c.props.emplace(std::string(k), std::move(v));
  return c;
}

// Group contents: member ids in order, plus a distribution that maps a property and a person's id
// to the identifier picked for that person. For example {{kEmail, "p1"}, "a"} picks "a" among p1's
// mail entries.
Contents group(std::vector<std::string> members, merge::Distribution d = {}) {
  Contents c;
  c.members = std::move(members);
  c.distribution = std::move(d);
  return c;
}

Contents extras(std::vector<std::string> lines) {
  Contents c;
  for (auto& l : lines) c.extras.push_back({l});
  return c;
}

// conflicts lists the names the merge must report: the property's name, or "distribution" or
// "extras" for those parts. An empty list is a check too, namely that nothing is reported.
struct Case {
  const char* name;
  Contents base, ours, theirs, expected;
  std::vector<std::string_view> conflicts;
};

// A std::string that lives for the whole run, so the string_views made from it in the props lists
// and in Case::conflicts stay valid.
const std::string kEmail(prop::Email);

// A part changed on one side takes that change; changed differently on both, it takes ours and is
// named in conflicts. Multi-values go deeper: entries are paired by id, and label and value are
// merged separately. With base e1 home/a@x, ours work/a@x and theirs home/new@x, the result is
// work/new@x and no conflict. Removing an entry that the other side edited does conflict, and ours
// decides whether it stays.
std::vector<Case> cases() {
  // Expected order is part of the rules. With base e1, ours e1 e2 and theirs e1 e3, e3 follows its
  // predecessor e1, giving e1 e3 e2. If base has no multi-value at all, the entries of theirs come
  // after ours instead. Members merge as additions and removals: base m1 m2, ours m1 m2 m3, theirs
  // m2 m4 loses m1 and gains m3 and m4. A distribution entry or a primary goes when the person or
  // entry it refers to is gone, without a conflict.
  return {
      {"different properties both stay",
       props({{prop::First, "Ann"}}),
       props({{prop::First, "Ann"}, {prop::Nickname, "Annie"}}),
       props({{prop::First, "Ann"}, {prop::JobTitle, "Pilot"}}),
       props({{prop::First, "Ann"}, {prop::Nickname, "Annie"}, {prop::JobTitle, "Pilot"}}),
       {}},
      {"only theirs changed: theirs",
       props({{prop::Last, "Lee"}}), props({{prop::Last, "Lee"}}), props({{prop::Last, "Li"}}),
       props({{prop::Last, "Li"}}), {}},
      {"same property changed on both sides: ours wins",
       props({{prop::Last, "Lee"}}), props({{prop::Last, "Ours"}}), props({{prop::Last, "Theirs"}}),
       props({{prop::Last, "Ours"}}), {prop::Last}},
      {"the same change on both sides is no conflict",
       props({{prop::Last, "Lee"}}), props({{prop::Last, "Li"}}), props({{prop::Last, "Li"}}),
       props({{prop::Last, "Li"}}), {}},
      {"removed there, untouched here: removed",
       props({{prop::Note, "n"}, {prop::First, "A"}}), props({{prop::Note, "n"}, {prop::First, "A"}}),
       props({{prop::First, "A"}}), props({{prop::First, "A"}}), {}},
      {"removed here, changed there: removed (ours)",
       props({{prop::Note, "n"}}), props({}), props({{prop::Note, "changed"}}), props({}), {prop::Note}},
      {"added on both sides to different values: ours",
       props({}), props({{prop::Note, "mine"}}), props({{prop::Note, "theirs"}}),
       props({{prop::Note, "mine"}}), {prop::Note}},
      {"entries added on both sides: theirs after its predecessor",
       props({{kEmail, mv({{"e1", "home", "a@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e3", "other", "c@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e3", "other", "c@x"}, {"e2", "work", "b@x"}})}}),
       {}},
      {"an entry added there before every other goes first",
       props({{kEmail, mv({{"e1", "home", "a@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}})}}),
       props({{kEmail, mv({{"e0", "work", "z@x"}, {"e1", "home", "a@x"}})}}),
       props({{kEmail, mv({{"e0", "work", "z@x"}, {"e1", "home", "a@x"}})}}),
       {}},
      {"different entries edited: both edits stay",
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "A@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "other", "b@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "A@x"}, {"e2", "other", "b@x"}})}}),
       {}},
      {"label here, value there of one entry: both stay",
       props({{kEmail, mv({{"e1", "home", "a@x"}})}}),
       props({{kEmail, mv({{"e1", "work", "a@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "new@x"}})}}),
       props({{kEmail, mv({{"e1", "work", "new@x"}})}}),
       {}},
      {"one entry's value changed on both sides: ours",
       props({{kEmail, mv({{"e1", "home", "a@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "ours@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "theirs@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "ours@x"}})}}),
       {kEmail}},
      {"entry removed there, another edited here",
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "B@x"}})}}),
       props({{kEmail, mv({{"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e2", "work", "B@x"}})}}),
       {}},
      {"entry edited here, removed there: ours keeps it",
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "A@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e2", "work", "b@x"}, {"e3", "home", "c@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "A@x"}, {"e2", "work", "b@x"}, {"e3", "home", "c@x"}})}}),
       {kEmail}},
      {"entry removed here, edited there: ours removes it",
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e2", "work", "b@x"}, {"e4", "home", "d@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "A@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e2", "work", "b@x"}, {"e4", "home", "d@x"}})}}),
       {kEmail}},
      {"primary set there, entry added here",
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}, {"e3", "", "c@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}}, "e2")}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}, {"e3", "", "c@x"}}, "e2")}}),
       {}},
      {"primary set there to an entry removed here: dropped",
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e3", "", "c@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}}, "e2")}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e3", "", "c@x"}})}}),
       {}},
      {"multi-value added on both sides: entries of both",
       props({}),
       props({{kEmail, mv({{"e1", "home", "a@x"}})}}),
       props({{kEmail, mv({{"e2", "work", "b@x"}})}}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}})}}),
       {}},
      {"multi-value removed here, an entry added there: removed (ours)",
       props({{kEmail, mv({{"e1", "home", "a@x"}})}}),
       props({}),
       props({{kEmail, mv({{"e1", "home", "a@x"}, {"e2", "work", "b@x"}})}}),
       props({}),
       {kEmail}},
      {"members: changes of both sides as sets",
       group({"m1", "m2"}), group({"m1", "m2", "m3"}), group({"m2", "m4"}), group({"m2", "m3", "m4"}), {}},
      {"members: removed here, kept there: removed",
       group({"m1", "m2"}), group({"m2"}), group({"m1", "m2", "m5"}), group({"m2", "m5"}), {}},
      {"distribution: per person; removed members lose theirs",
       group({"p1", "p2", "p3"}, {{{kEmail, "p1"}, "a"}, {{kEmail, "p2"}, "b"}}),
       group({"p1", "p2", "p3"}, {{{kEmail, "p1"}, "a2"}, {{kEmail, "p2"}, "b"}}),
       group({"p1", "p3"}, {{{kEmail, "p1"}, "a"}, {{kEmail, "p3"}, "c"}}),
       group({"p1", "p3"}, {{{kEmail, "p1"}, "a2"}, {{kEmail, "p3"}, "c"}}),
       {}},
      {"distribution: the same person's identifier changed on both sides: ours",
       group({"p1"}, {{{kEmail, "p1"}, "a"}}), group({"p1"}, {{{kEmail, "p1"}, "x"}}),
       group({"p1"}, {{{kEmail, "p1"}, "y"}}), group({"p1"}, {{{kEmail, "p1"}, "x"}}), {"distribution"}},
      {"extra lines changed there only: theirs",
       extras({"X-A:1"}), extras({"X-A:1"}), extras({"X-A:1", "X-B:2"}), extras({"X-A:1", "X-B:2"}), {}},
      {"extra lines changed on both sides: ours",
       extras({"X-A:1"}), extras({"X-A:2"}), extras({"X-A:3"}), extras({"X-A:2"}), {"extras"}},
  };
}

}  // namespace

TEST(Merge, Table) {
  // The vector returned by cases() lives until the loop ends, so the reference is valid. All
  // checks inside are EXPECT, so one failing case does not hide the later ones; the trace tells
  // which case failed.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    merge::Result r = merge::mergeRecord(c.base, c.ours, c.theirs);
    // The parts are compared one by one so that a failure shows which part went wrong. The dates
    // are not compared here; the next test covers them.
    EXPECT_EQ(r.merged.props, c.expected.props);
    EXPECT_EQ(r.merged.extras, c.expected.extras);
    EXPECT_EQ(r.merged.members, c.expected.members);
    EXPECT_EQ(r.merged.distribution, c.expected.distribution);
    // The views are turned into strings to match the type of r.conflicts. The comparison is exact,
    // so an extra, repeated or reordered name fails as well.
    EXPECT_EQ(r.conflicts, std::vector<std::string>(c.conflicts.begin(), c.conflicts.end()));
  }
}

// Ours adds a note and leaves the mail alone, while theirs changes e1 from a@x to b@x. The merged
// mail must then come from theirs, which is the situation where handing over the shared pointer
// instead of a copy would tie the two records together.
TEST(Merge, DatesAndIndependentCopies) {
  Contents base = props({{kEmail, mv({{"e1", "home", "a@x"}})}});
  base.created = Date{10};
  base.modified = Date{20};
  Contents ours = props({{kEmail, mv({{"e1", "home", "a@x"}})}, {prop::Note, "n"}});
  ours.created = Date{10};
  ours.modified = Date{50};
  Contents theirs = props({{kEmail, mv({{"e1", "home", "b@x"}})}});
  theirs.created = Date{10};
  theirs.modified = Date{40};
  merge::Result r = merge::mergeRecord(base, ours, theirs);
  EXPECT_EQ(r.merged.created, Date{10});
  // 50 is the date of ours and also the later of 50 and 40; the base's 20 must not come back.
  EXPECT_EQ(r.merged.modified, Date{50});
  // The merged multi-value is a copy: changing it leaves theirs alone.
  auto& m = *r.merged.props.at(kEmail).as<MultiValuePtr>();
  // Stops the test here if the count is wrong, since the lines below index entries[0].
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].value, Value("b@x"));
  m.entries[0].value = Value("changed");
  // Reads theirs through its own pointer after the merged entry was overwritten. With a shared
  // MultiValue this would answer "changed".
  EXPECT_EQ(theirs.props.at(kEmail).as<MultiValuePtr>()->entries[0].value, Value("b@x"));
}

// Calls the merge of a single value directly, without a record around it. The conflict result
// comes back through the pointer.
TEST(Merge, SingleValues) {
  bool conflict = false;
  EXPECT_EQ(merge::mergeValue(Value("a"), Value("a"), Value("b"), &conflict), Value("b"));
  EXPECT_FALSE(conflict);
  // Binary data is merged as a whole: 1 became 2 here and 3 there, so ours, 2, is the answer and
  // the flag is raised.
  EXPECT_EQ(merge::mergeValue(Value(Data{1}), Value(Data{2}), Value(Data{3}), &conflict), Value(Data{2}));
  EXPECT_TRUE(conflict);
  // The call before left the flag true, so it is cleared to let the last check speak for the next
  // call alone.
  conflict = false;
  // Absent on one side only: the change (a removal) wins.
  EXPECT_TRUE(merge::mergeValue(Value(int64_t{1}), Value(int64_t{1}), Value(), &conflict).isNull());
  EXPECT_FALSE(conflict);
}
