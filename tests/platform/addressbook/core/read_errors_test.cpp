// Records whose stored values cannot be decoded, and SQLite failing while
// values are read: both are reported as what they are, and nothing is lost
// or answered in part.
#include "fixture.h"

#include <sqlite3.h>

using namespace ab;
using abtest::TempDir;

namespace {

using abtest::execSql;

std::string propsBlob(const std::string& path, const std::string& uid) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT props FROM contents JOIN records USING (id) WHERE uid = ?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
  std::string out = "<no row>";
  if (sqlite3_step(st) == SQLITE_ROW)
    out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

struct Reports {
  std::vector<std::string> lines;
  OpenOptions options() {
    OpenOptions o = abtest::noWatch();
    o.report = [this](const std::string& l) { lines.push_back(l); };
    return o;
  }
};

}  // namespace

TEST(ReadErrors, DamagedRecordIsReportedLeftAloneAndNeverWrittenBackEmpty) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::string damagedUid, okUid;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    auto a = abtest::person(book, "Ada", "Damaged");
    auto b = abtest::person(book, "Bob", "Fine");
    book->add(a);
    book->add(b);
    ASSERT_TRUE(book->save().status.isOk());
    damagedUid = abtest::id(a);
    okUid = abtest::id(b);
  }
  // A blob that claims more properties than it holds.
  execSql(path, "UPDATE contents SET props = x'01057F' WHERE id = (SELECT id FROM records WHERE uid = '" +
                    damagedUid + "')");
  const std::string stored = propsBlob(path, damagedUid);

  Reports reports;
  Status st;
  auto book = AddressBook::open(path, &st, reports.options());
  ASSERT_TRUE(book) << st.message;
  auto a = book->record(damagedUid);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->value(prop::First).isNull());
  EXPECT_TRUE(a->values().empty());
  a->value(prop::Last);  // read again: still one line
  ASSERT_EQ(reports.lines.size(), 1u);
  EXPECT_EQ(reports.lines[0], path + ": record " + damagedUid +
                                  " is damaged (its stored values cannot be read); it is left as it is in the file");

  // Its values cannot be changed (that would write the lost ones as gone).
  Status set = a->setValue(prop::Nickname, "x");
  EXPECT_EQ(set.code, kStorageError);
  EXPECT_NE(set.message.find("is damaged"), std::string::npos) << set.message;
  EXPECT_EQ(a->removeValue(prop::First).code, kStorageError);
  EXPECT_EQ(a->setValues({{std::string(prop::Note), Value("n")}}).code, kStorageError);
  EXPECT_EQ(a->setExtras({{"X-A:1"}}).code, kStorageError);

  // Other changes that touch it (a group takes it as member, its picture)
  // and of other records save without writing its values.
  auto g = Record::create(RecordKind::Group, book);
  g->setValue(prop::GroupName, "G");
  book->add(g);
  ASSERT_TRUE(g->addMember(a).isOk());
  ASSERT_TRUE(a->setImageData(Data{1, 2, 3}).isOk());
  ASSERT_TRUE(book->record(okUid)->setValue(prop::Nickname, "Bobby").isOk());
  auto saved = book->save();
  ASSERT_TRUE(saved.status.isOk()) << saved.status.message;
  EXPECT_EQ(propsBlob(path, damagedUid), stored);

  auto again = abtest::openBook(path, abtest::noWatch());
  EXPECT_EQ(abtest::str(again->record(okUid)->value(prop::Nickname)), "Bobby");
  ASSERT_EQ(again->record(abtest::id(g))->members().size(), 1u);
  EXPECT_EQ(again->record(damagedUid)->imageData(), (Data{1, 2, 3}));
  // Removing it is still possible.
  EXPECT_TRUE(again->remove(again->record(damagedUid)).isOk());
  EXPECT_TRUE(again->save().status.isOk());
  EXPECT_EQ(propsBlob(path, damagedUid), "<no row>");
}

TEST(ReadErrors, StorageErrorsWhileReadingAreStorageErrorsAndSearchesFailWhole) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::string firstUid;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    for (int i = 0; i < 20; ++i) {
      auto p = abtest::person(book, "P" + std::to_string(i), "Lee");
      p->setValue(prop::PersonFlags, i);
      book->add(p);
      if (i == 0) firstUid = abtest::id(p);
    }
    ASSERT_TRUE(book->save().status.isOk());
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  auto first = book->record(firstUid);
  ASSERT_TRUE(first);
  // The values (and the searchable text kept beside them) can no longer
  // be read: another program broke the file's layout under the open book.
  execSql(path, "DROP TABLE contents; DROP TABLE search_columns");

  Status set = first->setValue(prop::Nickname, "x");
  EXPECT_EQ(set.code, kStorageError) << set.message;
  EXPECT_NE(set.message.find("cannot be read"), std::string::npos) << set.message;
  EXPECT_NE(set.message.find(path), std::string::npos) << set.message;

  struct Case {
    const char* what;
    SearchElementPtr e;
  } cases[] = {
      {"indexed text", SearchElement::forProperty(RecordKind::Person, std::string(prop::Last), {}, {}, Value("Lee"), kEqual)},
      {"scanned numbers", SearchElement::forProperty(RecordKind::Person, std::string(prop::PersonFlags), {}, {},
                                                     Value(5), kGreaterThan)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.e);
    Status err;
    auto found = book->recordsMatching(*c.e, &err);
    EXPECT_EQ(err.code, kStorageError);
    EXPECT_NE(err.message.find("search failed"), std::string::npos) << err.message;
    EXPECT_TRUE(found.empty()) << found.size() << " results of a failed search";
  }
}

// Damage found by reading one property: a properties directory that does
// not read to its end, or a value whose own encoding is cut short, makes the
// record read as one without values (the whole record could not be
// decoded either); damaged extra lines leave the properties readable. Each
// is reported once, on the first read, and the record's values cannot be
// changed.
TEST(ReadErrors, DamageFoundByReadingOneProperty) {
  struct Case {
    const char* what;
    const char* props;   // hex, or null to keep the stored one
    const char* extras;  // hex, or null to keep the stored one
    bool propsRead;      // First still answers "Ada"
  } cases[] = {
      // Format 1, two properties, First ("Ada"), then a name that is no code.
      {"directory cut short", "010202050141646103", nullptr, false},
      // Format 1, one property, First: a string value claiming 5 bytes of 1.
      {"value cut short", "01010203010541", nullptr, false},
      // Two lines claimed, one there.
      {"extra lines cut short", nullptr, "0203583A31", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.file("AddressBook.sqlite");
    std::string uid;
    {
      auto book = abtest::openBook(path, abtest::noWatch());
      auto a = abtest::person(book, "Ada", "Lovelace");
      book->add(a);
      book->add(abtest::person(book, "Bob", "Fine"));
      ASSERT_TRUE(book->save().status.isOk());
      uid = abtest::id(a);
    }
    std::string where = " WHERE id = (SELECT id FROM records WHERE uid = '" + uid + "')";
    if (c.props) execSql(path, std::string("UPDATE contents SET props = x'") + c.props + "'" + where);
    if (c.extras) execSql(path, std::string("UPDATE contents SET extras = x'") + c.extras + "'" + where);

    Reports reports;
    Status st;
    auto book = AddressBook::open(path, &st, reports.options());
    ASSERT_TRUE(book) << st.message;
    auto people = book->people();
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[0]->value(prop::First), c.propsRead ? Value("Ada") : Value());
    EXPECT_EQ(abtest::str(people[1]->value(prop::First)), "Bob");
    people[0]->value(prop::Last);
    people[0]->values();
    ASSERT_EQ(reports.lines.size(), 1u);
    EXPECT_NE(reports.lines[0].find(uid + " is damaged"), std::string::npos) << reports.lines[0];
    EXPECT_EQ(people[0]->setValue(prop::Nickname, "x").code, kStorageError);
    EXPECT_TRUE(people[1]->setValue(prop::Nickname, "y").isOk());
  }
}
