// The file format is pinned: data/layout1.sqlite was written by the store
// at layout version 1 (by Fixture.DISABLED_WriteLayout1 below) and every
// later build must read every value in it, migrating it when the layout
// changes. The values checked are the ones the writer put in.
#include "fixture.h"

#include <sqlite3.h>

using namespace ab;
using abtest::TempDir;

namespace {

// What the writer puts in the file.
constexpr double kClock = 700000000.0;  // 2023-03-08 20:26:40 UTC
constexpr const char* kAdaHome = "7A1B2C3D-0000-4000-8000-000000000001";
constexpr const char* kAdaWork = "7A1B2C3D-0000-4000-8000-000000000002";
constexpr const char* kAdaPhone = "7A1B2C3D-0000-4000-8000-000000000003";
constexpr const char* kAdaAddress = "7A1B2C3D-0000-4000-8000-000000000004";
constexpr const char* kAdaChat = "not-a-uuid-identifier";
const Data kPicture{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 1, 2, 3, 0xff};

MultiValuePtr entries(int32_t type, std::vector<MultiEntry> e, std::string primary = "") {
  auto m = std::make_shared<MultiValue>();
  m->type = type;
  m->primaryIdentifier = std::move(primary);
  m->entries = std::move(e);
  return m;
}

Value adaEmail() {
  return Value(entries(kMultiStringProperty,
                       {{kAdaHome, std::string(label::Home), Value("ada@home.example")},
                        {kAdaWork, std::string(label::Work), Value("ada@engine.example")}},
                       kAdaWork));
}
Value adaPhone() {
  return Value(entries(kMultiStringProperty, {{kAdaPhone, std::string(label::Mobile), Value("+44 20 7946 0001")}}));
}
Value adaAddress() {
  Dictionary d{{std::string(key::Street), Value("12 St James's Square")},
               {std::string(key::City), Value("London")},
               {std::string(key::Country), Value("United Kingdom")},
               {std::string(key::CountryCode), Value("gb")}};
  return Value(entries(kMultiDictionaryProperty, {{kAdaAddress, std::string(label::Home), Value(d)}}));
}
Value adaChat() {
  Dictionary d{{std::string(key::IMUsername), Value("ada")}, {std::string(key::IMService), Value("Jabber")}};
  return Value(entries(kMultiDictionaryProperty, {{kAdaChat, "chat", Value(d)}}));
}

std::string fixturePath() { return std::string(XKT_ABCORE_DATA) + "/layout1.sqlite"; }

}  // namespace

// Writes the fixture (run by hand: XKT_FIXTURE_OUT=path, with
// --gtest_also_run_disabled_tests), and prints the unique ids it made.
TEST(Fixture, DISABLED_WriteLayout1) {
  const char* out = getenv("XKT_FIXTURE_OUT");
  if (!out) GTEST_SKIP() << "set XKT_FIXTURE_OUT";
  auto book = abtest::openBook(out, abtest::noWatch());
  book->setClockForTesting([] { return kClock; });
  ASSERT_EQ(book->addProperties(RecordKind::Person, {{"FavouriteColour", kStringProperty}, {"ShoeSize", kIntegerProperty}}), 2u);
  ASSERT_EQ(book->addProperties(RecordKind::Group, {{"Budget", kRealProperty}}), 1u);

  auto ada = Record::create(RecordKind::Person, book);
  Properties p{{std::string(prop::First), Value("Ada")},
               {std::string(prop::Last), Value("Lovelace")},
               {std::string(prop::Nickname), Value("Enchantress of Numbers")},
               {std::string(prop::Organization), Value("Analytical Engine Ltd")},
               {std::string(prop::JobTitle), Value("Programmer")},
               {std::string(prop::Birthday), Value(Date{-5840035200.0})},  // 1815-12-10 00:00 UTC
               {std::string(prop::PersonFlags), Value(int64_t{0})},
               {std::string(prop::Note), Value("First line\nSecond line, ünïcödé ✓")},
               {std::string(prop::Email), adaEmail()},
               {std::string(prop::Phone), adaPhone()},
               {std::string(prop::Address), adaAddress()},
               {std::string(prop::InstantMessage), adaChat()},
               {"FavouriteColour", Value("green")},
               {"ShoeSize", Value(int64_t{38})}};
  ASSERT_TRUE(ada->setValues(p).isOk());
  ASSERT_TRUE(ada->setExtras({{"X-SOCIAL;TYPE=engine:ada"}}).isOk());
  ASSERT_TRUE(ada->setImageData(kPicture).isOk());

  auto charles = Record::create(RecordKind::Person, book);
  ASSERT_TRUE(charles->setValues({{std::string(prop::First), Value("Charles")},
                                  {std::string(prop::Last), Value("Babbage")},
                                  {std::string(prop::BirthdayComponents), Value(DateComponents{1791, 12, 26})},
                                  {"ShoeSize", Value(int64_t{44})}})
                  .isOk());
  auto engineers = Record::create(RecordKind::Group, book);
  ASSERT_TRUE(engineers->setValues({{std::string(prop::GroupName), Value("Engineers")}, {"Budget", Value(1234.5)}}).isOk());
  auto society = Record::create(RecordKind::Group, book);
  ASSERT_TRUE(society->setValue(prop::GroupName, "Royal Society").isOk());
  for (const auto& r : {ada, charles, engineers, society}) ASSERT_TRUE(book->add(r).isOk());
  ASSERT_TRUE(engineers->addMember(ada).isOk());
  ASSERT_TRUE(engineers->addMember(charles).isOk());
  ASSERT_TRUE(engineers->setDistributionIdentifier(prop::Email, ada, std::string(kAdaWork)).isOk());
  ASSERT_TRUE(society->addSubgroup(engineers).isOk());
  ASSERT_TRUE(society->addMember(charles).isOk());
  ASSERT_TRUE(book->setMe(ada).isOk());
  ASSERT_TRUE(book->setDefaultNameOrdering(kLastNameFirst).isOk());
  ASSERT_TRUE(book->save().status.isOk());
  for (const auto& r : {ada, charles, engineers, society})
    std::printf("%s %s\n", abtest::str(r->value(r->kind() == RecordKind::Group ? prop::GroupName : prop::First)).c_str(),
                abtest::id(r).c_str());
}

TEST(Layout, Version1FileReadsEveryValue) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::filesystem::copy_file(fixturePath(), path);
  auto book = abtest::openBook(path, abtest::noWatch());
  ASSERT_TRUE(book);

  // Ids as the writer made them (it prints them).
  const std::string adaId = "83F07767-A2CE-4F05-8C5A-1429005DD6AA:ABPerson";
  const std::string charlesId = "F17A0F3C-74BD-41E0-A12E-8B1539C4AE5C:ABPerson";
  const std::string engineersId = "56E363DE-64CB-44C1-80F0-363C1042F375:ABGroup";
  const std::string societyId = "17F94430-F228-4A73-B5D5-49C8C3996687:ABGroup";

  // Order, kinds, settings, schema.
  std::vector<std::string> people, groups;
  for (const auto& r : book->people()) people.push_back(abtest::id(r));
  for (const auto& r : book->groups()) groups.push_back(abtest::id(r));
  EXPECT_EQ(people, (std::vector<std::string>{adaId, charlesId}));
  EXPECT_EQ(groups, (std::vector<std::string>{engineersId, societyId}));
  ASSERT_TRUE(book->me());
  EXPECT_EQ(abtest::id(book->me()), adaId);
  EXPECT_EQ(book->defaultNameOrdering(), kLastNameFirst);
  EXPECT_EQ(book->typeOfProperty(RecordKind::Person, "FavouriteColour"), kStringProperty);
  EXPECT_EQ(book->typeOfProperty(RecordKind::Person, "ShoeSize"), kIntegerProperty);
  EXPECT_EQ(book->typeOfProperty(RecordKind::Group, "Budget"), kRealProperty);

  auto ada = book->record(adaId);
  ASSERT_TRUE(ada);
  Properties expected{{std::string(prop::First), Value("Ada")},
                      {std::string(prop::Last), Value("Lovelace")},
                      {std::string(prop::Nickname), Value("Enchantress of Numbers")},
                      {std::string(prop::Organization), Value("Analytical Engine Ltd")},
                      {std::string(prop::JobTitle), Value("Programmer")},
                      {std::string(prop::Birthday), Value(Date{-5840035200.0})},
                      {std::string(prop::PersonFlags), Value(int64_t{0})},
                      {std::string(prop::Note), Value("First line\nSecond line, ünïcödé ✓")},
                      {std::string(prop::Email), adaEmail()},
                      {std::string(prop::Phone), adaPhone()},
                      {std::string(prop::Address), adaAddress()},
                      {std::string(prop::InstantMessage), adaChat()},
                      {"FavouriteColour", Value("green")},
                      {"ShoeSize", Value(int64_t{38})}};
  EXPECT_EQ(ada->values(), expected);
  EXPECT_EQ(ada->extras(), (std::vector<ExtraLine>{{"X-SOCIAL;TYPE=engine:ada"}}));
  EXPECT_EQ(ada->imageData(), kPicture);
  EXPECT_EQ(ada->creationDate(), Date{kClock});
  EXPECT_EQ(ada->modificationDate(), Date{kClock});
  EXPECT_EQ(ada->value(prop::UID), Value(adaId));

  auto charles = book->record(charlesId);
  ASSERT_TRUE(charles);
  EXPECT_EQ(charles->values(), (Properties{{std::string(prop::First), Value("Charles")},
                                           {std::string(prop::Last), Value("Babbage")},
                                           {std::string(prop::BirthdayComponents), Value(DateComponents{1791, 12, 26})},
                                           {"ShoeSize", Value(int64_t{44})}}));
  EXPECT_FALSE(charles->imageData());
  EXPECT_TRUE(charles->extras().empty());

  auto engineers = book->record(engineersId);
  auto society = book->record(societyId);
  ASSERT_TRUE(engineers && society);
  EXPECT_EQ(engineers->values(), (Properties{{std::string(prop::GroupName), Value("Engineers")}, {"Budget", Value(1234.5)}}));
  EXPECT_EQ(society->values(), (Properties{{std::string(prop::GroupName), Value("Royal Society")}}));
  auto ids = [](const std::vector<RecordPtr>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(abtest::id(r));
    return out;
  };
  EXPECT_EQ(ids(engineers->members()), (std::vector<std::string>{adaId, charlesId}));
  EXPECT_TRUE(engineers->subgroups().empty());
  EXPECT_EQ(ids(society->members()), (std::vector<std::string>{charlesId}));
  EXPECT_EQ(ids(society->subgroups()), (std::vector<std::string>{engineersId}));
  EXPECT_EQ(engineers->distributionIdentifier(prop::Email, ada), std::optional<std::string>(kAdaWork));
  // Unset: the person's primary (here the first entry, none being marked).
  EXPECT_EQ(engineers->distributionIdentifier(prop::Phone, ada), std::optional<std::string>(kAdaPhone));
  EXPECT_EQ(ids(charles->parentGroups()), (std::vector<std::string>{engineersId, societyId}));

  // Searches read it too, and a save writes into it.
  auto e = SearchElement::forProperty(RecordKind::Person, std::string(prop::Email), std::string(label::Work), {},
                                      Value("ada@engine.example"), kEqual);
  EXPECT_EQ(ids(book->recordsMatching(*e)), (std::vector<std::string>{adaId}));
  ASSERT_TRUE(charles->setValue(prop::Nickname, "Charlie").isOk());
  ASSERT_TRUE(book->save().status.isOk());
  EXPECT_EQ(abtest::str(abtest::openBook(path, abtest::noWatch())->record(charlesId)->value(prop::Nickname)), "Charlie");
}

// What layout 5 added: a file without it is one of layout 4.
constexpr const char* kDropLayout5 =
    "DROP TRIGGER id_pending_after_insert; DROP TRIGGER id_pending_after_delete; "
    "DROP TRIGGER id_pending_after_update; DROP TABLE id_parts; DROP TABLE id_pending; "
    "DROP TRIGGER listed_pending_after_insert; DROP TRIGGER listed_pending_after_delete; "
    "DROP TRIGGER listed_pending_after_update; DROP TABLE listed_parts; DROP TABLE listed_pending; ";
// What layout 4 added: a file without it (and without layout 5) is one of
// layout 3.
const std::string kDropLayout4 =
    std::string(kDropLayout5) +
    "DROP TRIGGER listed_after_contents_update; DROP TRIGGER listed_after_contents_delete; DROP TABLE listed; ";

// A file of layout 2 (the layout before the searchable text was kept in
// the file: the same tables less search_columns and search_pending) is
// brought to the current layout when opened: the text of the records it
// holds is made from their stored values, and searches of a book opened
// afterwards answer what matching one by one does.
TEST(Layout, Version2FileMigrates) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::vector<std::string> ids;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    ASSERT_EQ(book->addProperties(RecordKind::Person, {{"FavouriteColour", kStringProperty}}), 1u);
    auto ada = Record::create(RecordKind::Person, book);
    ASSERT_TRUE(ada->setValues({{std::string(prop::First), Value("Ada")},
                                {std::string(prop::Last), Value("Lovelace")},
                                {std::string(prop::Email), adaEmail()},
                                {std::string(prop::Address), adaAddress()},
                                {"FavouriteColour", Value("green")}})
                    .isOk());
    auto charles = abtest::person(book, "Charles", "Babbage");
    auto group = Record::create(RecordKind::Group, book);
    ASSERT_TRUE(group->setValue(prop::GroupName, "Engineers").isOk());
    for (const auto& r : {ada, charles, group}) {
      ASSERT_TRUE(book->add(r).isOk());
      ids.push_back(abtest::id(r));
    }
    ASSERT_TRUE(book->save().status.isOk());
  }
  abtest::execSql(path, kDropLayout4 + "DROP TABLE search_columns; DROP TABLE search_pending; "
                        "PRAGMA user_version = 2");

  auto book = abtest::openBook(path, abtest::noWatch());
  ASSERT_TRUE(book);
  EXPECT_EQ(abtest::sqlInt(path, "PRAGMA user_version"), 6);
  EXPECT_GT(abtest::sqlInt(path, "SELECT count(*) FROM search_columns"), 0);
  book.reset();
  auto reopened = abtest::openBook(path, abtest::noWatch());
  auto P = [](const char* property, Value v, int code, std::optional<std::string> label = {}) {
    return SearchElement::forProperty(RecordKind::Person, std::string(property), std::move(label), {}, std::move(v), code);
  };
  struct Case {
    SearchElementPtr e;
    std::vector<std::string> expect;
  } cases[] = {
      {P("Email", Value("ada@engine.example"), kEqual, std::string(label::Work)), {ids[0]}},
      {P("Email", Value("ADA@"), kContainsSubStringCaseInsensitive), {ids[0]}},
      {P("Last", Value("b"), kPrefixMatchCaseInsensitive), {ids[1]}},
      {P("FavouriteColour", Value("green"), kEqual), {ids[0]}},
      {P("First", Value("Ada"), kNotEqual), {ids[1]}},
      {SearchElement::forProperty(RecordKind::Group, std::string(prop::GroupName), {}, {}, Value("eng"),
                                  kPrefixMatchCaseInsensitive),
       {ids[2]}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : reopened->recordsMatching(*c.e)) got.push_back(abtest::id(r));
    EXPECT_EQ(got, c.expect);
  }
}

// A file of layout 3 (before each person's listed properties were kept
// apart) gets them when opened: one listed blob per person whose stored
// values read whole, none for groups or for a damaged person (read from its
// contents, which reports the damage), and the values read afterwards are
// the stored ones, listed or not.
TEST(Layout, Version3FileMigrates) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::string adaId, bobId, damagedId;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    auto ada = Record::create(RecordKind::Person, book);
    ASSERT_TRUE(ada->setValues({{std::string(prop::First), Value("Ada")},
                                {std::string(prop::Last), Value("Lovelace")},
                                {std::string(prop::Organization), Value("Analytical Engine Ltd")},
                                {std::string(prop::PersonFlags), Value(int64_t{1})},
                                {std::string(prop::Note), Value("not listed")},
                                {std::string(prop::Email), adaEmail()}})
                    .isOk());
    auto bob = abtest::person(book, "Bob", "Fine");
    auto damaged = abtest::person(book, "Dee", "Damaged");
    auto group = Record::create(RecordKind::Group, book);
    ASSERT_TRUE(group->setValue(prop::GroupName, "Engineers").isOk());
    for (const auto& r : {ada, bob, damaged, group}) ASSERT_TRUE(book->add(r).isOk());
    ASSERT_TRUE(book->save().status.isOk());
    adaId = abtest::id(ada);
    bobId = abtest::id(bob);
    damagedId = abtest::id(damaged);
  }
  abtest::execSql(path, kDropLayout4 + "PRAGMA user_version = 3");
  // Damaged while at layout 3: a blob that claims more properties than it holds.
  abtest::execSql(path, "UPDATE contents SET props = x'01057F' WHERE id = (SELECT id FROM records WHERE uid = '" +
                            damagedId + "')");

  std::vector<std::string> reports;
  OpenOptions o = abtest::noWatch();
  o.report = [&](const std::string& line) { reports.push_back(line); };
  Status st;
  auto book = AddressBook::open(path, &st, o);
  ASSERT_TRUE(book) << st.message;
  EXPECT_EQ(abtest::sqlInt(path, "PRAGMA user_version"), 6);
  EXPECT_EQ(abtest::sqlInt(path, "SELECT count(*) FROM listed"), 2);
  EXPECT_EQ(abtest::sqlInt(path, "SELECT count(*) FROM listed l JOIN records r ON r.id = l.id WHERE r.uid IN ('" +
                                     adaId + "', '" + bobId + "')"),
            2);
  auto ada = book->record(adaId), bob = book->record(bobId), damaged = book->record(damagedId);
  ASSERT_TRUE(ada && bob && damaged);
  EXPECT_EQ(abtest::str(ada->value(prop::Last)), "Lovelace");
  EXPECT_EQ(abtest::str(ada->value(prop::Organization)), "Analytical Engine Ltd");
  EXPECT_EQ(ada->value(prop::PersonFlags), Value(int64_t{1}));
  EXPECT_TRUE(ada->value(prop::Nickname).isNull());
  EXPECT_EQ(abtest::str(ada->value(prop::Note)), "not listed");
  EXPECT_EQ(abtest::str(bob->value(prop::First)), "Bob");
  EXPECT_TRUE(damaged->value(prop::Last).isNull());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(damagedId + " is damaged"), std::string::npos) << reports[0];
}

namespace {
std::vector<std::string> idsOf(const std::vector<RecordPtr>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(abtest::id(r));
  return out;
}
}  // namespace

// A file of layout 4 (before the id list was kept in parts) gets its parts
// when opened, and reads the same records in the same order.
TEST(Layout, Version4FileMigrates) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::vector<std::string> people, groups;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    for (int i = 0; i < 40; ++i) {
      auto p = abtest::person(book, "P" + std::to_string(i), "Last");
      ASSERT_TRUE(book->add(p).isOk());
      people.push_back(abtest::id(p));
    }
    auto group = Record::create(RecordKind::Group, book);
    ASSERT_TRUE(book->add(group).isOk());
    groups.push_back(abtest::id(group));
    ASSERT_TRUE(book->save().status.isOk());
  }
  abtest::execSql(path, std::string(kDropLayout5) + "PRAGMA user_version = 4");

  auto book = abtest::openBook(path, abtest::noWatch());
  ASSERT_TRUE(book);
  EXPECT_EQ(abtest::sqlInt(path, "PRAGMA user_version"), 6);
  for (const char* table : {"id_parts", "listed_parts"})
    EXPECT_EQ(abtest::sqlInt(path, std::string("SELECT count(*) FROM ") + table), 1) << table;
  for (const char* table : {"id_pending", "listed_pending"})
    EXPECT_EQ(abtest::sqlInt(path, std::string("SELECT count(*) FROM ") + table), 0) << table;
  EXPECT_EQ(idsOf(book->people()), people);
  EXPECT_EQ(idsOf(book->groups()), groups);
  EXPECT_EQ(abtest::str(book->record(people[7])->value(prop::First)), "P7");
}

// The id list read from its parts and the records written since (by this
// process or another, through the store or not) is the records table's,
// in id order: after inserts and removals spread over several parts, after
// enough of them to rewrite the parts, and with a part that does not read
// (the records from its first id on are then read from the records table).
TEST(Layout, IdPartsFollowEveryWrite) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  const int kPart = 1 << detail::kIdPartShift;
  std::vector<std::string> expect;  // persons in id order
  auto book = abtest::openBook(path, abtest::noWatch());
  auto addPeople = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto p = abtest::person(book, "P", std::to_string(expect.size()));
      ASSERT_TRUE(book->add(p).isOk());
      expect.push_back(abtest::id(p));
    }
    ASSERT_TRUE(book->save().status.isOk());
  };
  auto removeEvery = [&](size_t step, size_t from) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < expect.size(); ++i) {
      if (i >= from && (i - from) % step == 0)
        ASSERT_TRUE(book->remove(book->record(expect[i])).isOk());
      else
        kept.push_back(expect[i]);
    }
    ASSERT_TRUE(book->save().status.isOk());
    expect = std::move(kept);
  };
  auto reopened = [&] { return idsOf(abtest::openBook(path, abtest::noWatch())->people()); };
  auto sql = [&](const std::string& q) { return abtest::sqlInt(path, q); };

  // More than the pending limit in one save: written in parts at once.
  addPeople(3 * kPart);
  EXPECT_GE(sql("SELECT count(*) FROM id_parts"), 3);
  EXPECT_EQ(sql("SELECT count(*) FROM id_pending"), 0);
  EXPECT_EQ(reopened(), expect);

  // A few removals in every part, and new records after the last: pending.
  removeEvery(97, 5);
  addPeople(10);
  EXPECT_GT(sql("SELECT count(*) FROM id_pending"), 0);
  EXPECT_EQ(reopened(), expect);

  // Another program's plain SQL: a record removed, one inserted between
  // existing ids (the store never does, ids only grow; the list is still
  // the table's).
  int64_t gone = sql("SELECT id FROM records WHERE uid = '" + expect[100] + "'");
  abtest::execSql(path, "DELETE FROM records WHERE id = " + std::to_string(gone));
  expect.erase(expect.begin() + 100);
  int64_t slot = sql("SELECT id + 1 FROM records WHERE id + 1 NOT IN (SELECT id FROM records) AND id > " +
                     std::to_string(2 * kPart) + " ORDER BY id LIMIT 1");
  ASSERT_LT(slot, sql("SELECT max(id) FROM records"));
  int64_t before = sql("SELECT count(*) FROM records WHERE id < " + std::to_string(slot));
  abtest::execSql(path, "INSERT INTO records(id, uid, kind, created, modified) VALUES (" + std::to_string(slot) +
                            ", 'INSERTED-BY-HAND', 0, 0, 0)");
  expect.insert(expect.begin() + before, "INSERTED-BY-HAND");
  EXPECT_EQ(reopened(), expect);
  abtest::execSql(path, "DELETE FROM records WHERE uid = 'INSERTED-BY-HAND'");
  expect.erase(expect.begin() + before);
  EXPECT_EQ(reopened(), expect);

  // A damaged part: its records and those after come from the table.
  abtest::execSql(path, "UPDATE id_parts SET data = x'05FF' WHERE part = 1");
  EXPECT_EQ(reopened(), expect);

  // Enough removals to pass the limit: the parts are rewritten (the
  // damaged one too, as records of it were removed), nothing pending.
  book = abtest::openBook(path, abtest::noWatch());
  removeEvery(2, 0);
  EXPECT_EQ(sql("SELECT count(*) FROM id_pending"), 0);
  EXPECT_EQ(reopened(), expect);
}

// The listed blobs read from their parts and the blobs written since are
// the ones the listed table holds: for a loop over every person and for
// the hits of a search, after changes by this book, by another and by
// plain SQL (which drops a blob: the record is read from its contents),
// with a part that does not read, and after enough writes to rewrite the
// parts.
TEST(Layout, ListedPartsFollowEveryWrite) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  const int n = static_cast<int>(detail::kListedPendingLimit) + 1000;
  std::vector<std::string> ids, last;
  auto book = abtest::openBook(path, abtest::noWatch());
  for (int i = 0; i < n; ++i) {
    auto p = abtest::person(book, "P", "L" + std::to_string(i));
    ASSERT_TRUE(book->add(p).isOk());
    ids.push_back(abtest::id(p));
    last.push_back("L" + std::to_string(i));
  }
  ASSERT_TRUE(book->save().status.isOk());
  auto sql = [&](const std::string& q) { return abtest::sqlInt(path, q); };
  EXPECT_GT(sql("SELECT count(*) FROM listed_parts"), 4);
  EXPECT_EQ(sql("SELECT count(*) FROM listed_pending"), 0);

  auto rename = [&](const BookPtr& b, int i, const std::string& to) {
    ASSERT_TRUE(b->record(ids[i])->setValue(prop::Last, to).isOk());
    last[i] = to;
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    auto fresh = abtest::openBook(path, abtest::noWatch());
    std::vector<std::string> got;
    for (const auto& r : fresh->people()) got.push_back(abtest::str(r->value(prop::Last)));
    EXPECT_EQ(got, last);
    // The hits of a search ("L12..."), read after it.
    auto e = SearchElement::forProperty(RecordKind::Person, std::string(prop::Last), {}, {}, Value("l12"),
                                        kPrefixMatchCaseInsensitive);
    std::vector<std::string> hits, expect;
    for (const auto& r : fresh->recordsMatching(*e)) hits.push_back(abtest::str(r->value(prop::Last)));
    for (const auto& l : last)
      if (l.rfind("L12", 0) == 0) expect.push_back(l);
    EXPECT_EQ(hits, expect);
  };
  check("parts alone");

  for (int i = 3; i < n; i += 501) rename(book, i, "L12-renamed-" + std::to_string(i));
  ASSERT_TRUE(book->save().status.isOk());
  {
    auto other = abtest::openBook(path, abtest::noWatch());
    rename(other, 1200, "Elsewhere");
    ASSERT_TRUE(other->remove(other->record(ids[2000])).isOk());
    ASSERT_TRUE(other->save().status.isOk());
    ids.erase(ids.begin() + 2000);
    last.erase(last.begin() + 2000);
  }
  // Plain SQL: the contents rewritten as they are (the listed blob goes).
  abtest::execSql(path, "UPDATE contents SET extras = extras WHERE id = (SELECT id FROM records WHERE uid = '" +
                            ids[1500] + "')");
  EXPECT_GT(sql("SELECT count(*) FROM listed_pending"), 0);
  check("parts and pending blobs");

  abtest::execSql(path, "UPDATE listed_parts SET data = x'05FF' WHERE part = 1");
  check("a part that does not read");

  // More writes than the limit: the parts are rewritten, nothing pending.
  book = abtest::openBook(path, abtest::noWatch());
  for (int i = 0; i < static_cast<int>(ids.size()); ++i) rename(book, i, "L12-" + std::to_string(i));
  ASSERT_TRUE(book->save().status.isOk());
  EXPECT_EQ(sql("SELECT count(*) FROM listed_pending"), 0);
  check("parts rewritten");
}

// A file of layout 5 (sync_records a WITHOUT ROWID table) is brought to
// layout 6 when opened: the sync rows are the same, their keys still
// unique (the record, and source and href), the table a rowid table.
TEST(Layout, Version5SyncStateMigrates) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    ASSERT_TRUE(book->add(abtest::person(book, "Ada", "Lovelace")).isOk());
    ASSERT_TRUE(book->save().status.isOk());
  }
  abtest::execSql(path, R"sql(
    DROP TABLE sync_records;
    CREATE TABLE sync_records(
      record TEXT PRIMARY KEY, source TEXT NOT NULL, href TEXT, etag TEXT, card_uid TEXT NOT NULL,
      base BLOB, synced_modified REAL, dirty INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
    CREATE UNIQUE INDEX sync_records_by_href ON sync_records(source, href);
    CREATE INDEX sync_records_by_card ON sync_records(source, card_uid);
    INSERT INTO sync_records VALUES ('B:ABPerson', 'work', '/b.vcf', '"2"', 'b', zeroblob(3000), 2.5, 0),
                                    ('A:ABPerson', 'work', '/a.vcf', '"1"', 'a', 'BEGIN:VCARD', 1.5, 1),
                                    ('C:ABPerson', 'work', NULL, NULL, 'c', NULL, NULL, 1);
    PRAGMA user_version = 5;
  )sql");
  ASSERT_TRUE(abtest::openBook(path, abtest::noWatch()));
  EXPECT_EQ(abtest::sqlInt(path, "PRAGMA user_version"), 6);
  EXPECT_EQ(abtest::sqlInt(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'sync_records' AND "
                                 "sql NOT LIKE '%WITHOUT ROWID%'"),
            1);
  EXPECT_EQ(abtest::sqlInt(path, "SELECT count(*) FROM sync_records"), 3);
  EXPECT_EQ(abtest::sqlInt(path, "SELECT length(base) + dirty FROM sync_records WHERE record = 'B:ABPerson' AND "
                                 "href = '/b.vcf' AND etag = '\"2\"' AND card_uid = 'b' AND synced_modified = 2.5"),
            3000);
  EXPECT_EQ(abtest::sqlInt(path, "SELECT dirty FROM sync_records WHERE record = 'C:ABPerson' AND href IS NULL AND "
                                 "base IS NULL AND synced_modified IS NULL"),
            1);
  EXPECT_EQ(abtest::sqlInt(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'sync_records_by_href'"), 1);
  EXPECT_EQ(abtest::sqlInt(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'sync_records_by_card'"), 0);
  // The record id stays a key.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "INSERT INTO sync_records(record, source, card_uid) VALUES ('A:ABPerson', 'x', 'y')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "INSERT INTO sync_records(record, source, href, card_uid) VALUES ('D:ABPerson', "
                             "'work', '/a.vcf', 'd')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}
