// The property merge of a card changed on both sides.
#include "support.h"

#include "accounts/card_merge.h"

using namespace ab::accounts;

namespace {

// Every value is stored as a plain string under its property name. Assignment by key means a name
// listed twice keeps the later value.
ab::VCardPerson card(std::initializer_list<std::pair<const char*, const char*>> props) {
  ab::VCardPerson c;
  for (const auto& [k, v] : props) c.props[k] = ab::Value(std::string(v));
  return c;
}

// A missing property reads as "(none)", so a table row can expect a removal with the same string
// comparison as a value. Using find rather than [] keeps the lookup from adding the key.
std::string get(const ab::VCardPerson& c, const char* k) {
  auto it = c.props.find(k);
  return it == c.props.end() ? "(none)" : it->second.as<std::string>();
}

// The side that differs from the base wins. If both differ from it and from each other, the remote
// state is taken and a conflict reported. Removal counts as a change: base "A", local "L", remote
// absent gives absent, with one conflict.
TEST(Merge, PropertyByPropertyAgainstTheBase) {
  struct Case {
    const char* name;
    const char *base, *local, *remote;  // "" = absent
    const char* want;
    bool conflict;
  } cases[] = {
      {"unchanged", "A", "A", "A", "A", false},
      {"local only", "A", "L", "A", "L", false},
      {"remote only", "A", "A", "R", "R", false},
      {"both the same", "A", "X", "X", "X", false},
      {"both differently: server wins", "A", "L", "R", "R", true},
      {"removed here", "A", "", "A", "(none)", false},
      {"removed there", "A", "A", "", "(none)", false},
      {"removed there, changed here", "A", "L", "", "(none)", true},
      {"added here", "", "L", "", "L", false},
      {"added both differently", "", "L", "R", "R", true},
  };
  for (const auto& c : cases) {
    // Last is equal in all three cards, so only JobTitle can conflict. An empty v leaves the key
    // out instead of storing an empty string, which would be a present value.
    auto mk = [](const char* v) {
      ab::VCardPerson p = card({{"Last", "Lee"}});
      if (*v) p.props["JobTitle"] = ab::Value(std::string(v));
      return p;
    };
    ab::VCardPerson b = mk(c.base), l = mk(c.local), r = mk(c.remote);
    MergeResult m = mergeCards(&b, l, r);
    EXPECT_EQ(get(m.merged, "JobTitle"), c.want) << c.name;
    EXPECT_EQ(m.conflicts.size(), c.conflict ? 1u : 0u) << c.name;
    if (c.conflict) {
      EXPECT_EQ(m.conflicts[0].property, "JobTitle");
      EXPECT_EQ(m.conflicts[0].localText, *c.local ? c.local : "(removed)") << c.name;
    }
  }
}

TEST(Merge, IndependentChangesBothSurvive) {
  ab::VCardPerson b = card({{"First", "Ann"}, {"Last", "Lee"}, {"JobTitle", "Clerk"}});
  ab::VCardPerson l = b, r = b;
  l.props["Nickname"] = ab::Value(std::string("Annie"));
  r.props["JobTitle"] = ab::Value(std::string("Manager"));
  MergeResult m = mergeCards(&b, l, r);
  EXPECT_TRUE(m.conflicts.empty());
  // The merged card has a Nickname that the remote lacks, so it still differs from the server's.
  EXPECT_FALSE(m.sameAsRemote);
  EXPECT_EQ(get(m.merged, "Nickname"), "Annie");
  EXPECT_EQ(get(m.merged, "JobTitle"), "Manager");
  // With the local card equal to the base, the merge yields exactly the remote card, and the flag
  // says so.
  MergeResult same = mergeCards(&b, b, r);
  EXPECT_TRUE(same.sameAsRemote);
}

// Multi-values compare by label, value and order: the store's entry
// identifiers never travel in a card.
TEST(Merge, MultiValueIdentifiersDoNotCount) {
  auto mv = [](const char* id, const char* mail) {
    auto m = std::make_shared<ab::MultiValue>();
    m->type = ab::kMultiStringProperty;
    m->entries.push_back({id, "_$!<Work>!$_", ab::Value(std::string(mail))});
    return ab::Value(m);
  };
  ab::VCardPerson b = card({{"Last", "Lee"}}), l = b, r = b;
  b.props["Email"] = mv("ID-1", "a@x.org");
  l.props["Email"] = mv("ID-2", "a@x.org");
  r.props["Email"] = mv("ID-3", "b@x.org");
  MergeResult m = mergeCards(&b, l, r);
  EXPECT_TRUE(m.conflicts.empty());
  // valueText shows the label without its _$!< >!$_ wrapping.
  EXPECT_EQ(valueText(m.merged.props["Email"]), "Work: b@x.org");
}

// Entries of one multi-value changed on both sides: each side's entry
// changes stay (a new address here, a changed one there).
TEST(Merge, MultiValueEntriesMergeOneByOne) {
  auto mv = [](std::vector<std::pair<const char*, const char*>> entries, const char* idPrefix) {
    auto m = std::make_shared<ab::MultiValue>();
    m->type = ab::kMultiStringProperty;
    // Prefix and index give B0, L0 and R0 for the same entry, so no identifier can match across
    // the three cards.
    int i = 0;
    for (auto& [label, mail] : entries)
      m->entries.push_back({std::string(idPrefix) + std::to_string(i++), label, ab::Value(std::string(mail))});
    return ab::Value(m);
  };
  ab::VCardPerson b = card({{"Last", "Lee"}}), l = b, r = b;
  b.props["Email"] = mv({{"_$!<Work>!$_", "a@x.org"}, {"_$!<Home>!$_", "h@x.org"}}, "B");
  l.props["Email"] = mv({{"_$!<Work>!$_", "a@x.org"}, {"_$!<Home>!$_", "h@x.org"}, {"_$!<Other>!$_", "new@x.org"}}, "L");
  r.props["Email"] = mv({{"_$!<Work>!$_", "a@x.org"}, {"_$!<Home>!$_", "home@x.org"}}, "R");
  MergeResult m = mergeCards(&b, l, r);
  EXPECT_TRUE(m.conflicts.empty());
  EXPECT_FALSE(m.sameAsRemote);
  std::string t = valueText(m.merged.props["Email"]);
  EXPECT_NE(t.find("home@x.org"), std::string::npos) << t;
  EXPECT_NE(t.find("new@x.org"), std::string::npos) << t;
  EXPECT_EQ(t.find("h@x.org"), std::string::npos) << t;
}

TEST(Merge, ConflictNoteKeepsTheLocalValue) {
  auto p = ab::Record::create(ab::RecordKind::Person);
  ASSERT_TRUE(p->setValue(ab::prop::Note, ab::Value(std::string("met at the fair"))).isOk());
  addConflictNote(p, {{"JobTitle", "Clerk", "m"}}, "2026-01-02 10:00 UTC");
  std::string note = acctest::text(p, ab::prop::Note);
  // rfind from position 0 is a prefix test: the existing note stays first, and the conflict text
  // starts on a new line after it.
  EXPECT_EQ(note.rfind("met at the fair\n", 0), 0u);
  EXPECT_NE(note.find("JobTitle"), std::string::npos);
  EXPECT_NE(note.find("Clerk"), std::string::npos);
}

}  // namespace
