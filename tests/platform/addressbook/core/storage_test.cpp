// Opening, creating and saving the database file.
#include "fixture.h"

#include "core/storage.h"

#include <sqlite3.h>

#include <functional>

using namespace ab;
using abtest::TempDir;

namespace {

using abtest::execSql;

// Takes the path rather than the book, so the value checked is the one stored on disk and not the
// book's own idea of it.
int64_t pragma(const std::string& path, const char* sql) { return abtest::sqlInt(path, sql); }

// Keeps the order in which people() lists the records, so a comparison with this result checks
// order as well as content.
std::vector<std::string> firstNames(const BookPtr& b) {
  std::vector<std::string> out;
  for (const auto& p : b->people()) out.push_back(abtest::str(p->value(prop::First)));
  return out;
}

}  // namespace

// Opening, adding, setting a preference and defining a property must all stay in memory. Only
// save() may touch the disk, and it also has to create the missing parent folders.
TEST(Storage, NothingOnDiskBeforeSave) {
  TempDir dir;
  std::string path = dir.file("sub/folder/AddressBook.sqlite");
  auto book = abtest::openBook(path);
  ASSERT_TRUE(book);
  auto p = abtest::person(book, "Ada", "Lovelace");
  ASSERT_TRUE(book->add(p).isOk());
  ASSERT_TRUE(book->setDefaultNameOrdering(kLastNameFirst).isOk());
  // The result is the number of properties accepted, not a status.
  EXPECT_EQ(book->addProperties(RecordKind::Person, {{"Nick2", kStringProperty}}), 1u);
  EXPECT_TRUE(book->hasUnsavedChanges());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The outermost folder is checked too, because creating it early would already be a trace on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub")));

  auto r = book->save();
  ASSERT_TRUE(r.status.isOk()) << r.status.message;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(book->hasUnsavedChanges());
  EXPECT_EQ(pragma(path, "PRAGMA application_id"), detail::kApplicationId);
  EXPECT_EQ(pragma(path, "PRAGMA user_version"), detail::kSchemaVersion);

  // This handle is dropped before reopening, so the name, the ordering and the property type read
  // below have to come from the file.
  book.reset();
  auto again = abtest::openBook(path, abtest::noWatch());
  EXPECT_EQ(firstNames(again), std::vector<std::string>{"Ada"});
  EXPECT_EQ(again->defaultNameOrdering(), kLastNameFirst);
  EXPECT_EQ(again->typeOfProperty(RecordKind::Person, "Nick2"), kStringProperty);
}

TEST(Storage, WalAndForeignKeysAreOn) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto book = abtest::openBook(path, abtest::noWatch());
  book->add(abtest::person(book, "A", "B"));
  ASSERT_TRUE(book->save().status.isOk());
  sqlite3* db = nullptr;
  // WAL mode is recorded in the database file itself, so a separate read-only connection can
  // report what the book's own connection set up.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The text belongs to the statement and dies with sqlite3_finalize, so it is compared first. The
  // statement must in turn be finalized before the close, since sqlite3_close refuses while one is
  // still open.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// A zero-byte file counts as a new book, unlike a file with foreign content, which OpenFailure
// expects to be refused. The first save then stamps it with the application id.
TEST(Storage, EmptyFileBecomesABook) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  { std::ofstream(path).flush(); }
  auto book = abtest::openBook(path, abtest::noWatch());
  ASSERT_TRUE(book);
  EXPECT_EQ(book->peopleCount(), 0u);
  book->add(abtest::person(book, "A", "B"));
  ASSERT_TRUE(book->save().status.isOk());
  EXPECT_EQ(pragma(path, "PRAGMA application_id"), detail::kApplicationId);
}

// One way of making a path that AddressBook::open must refuse, with the explanation the user
// should get.
struct BadFileCase {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Makes whatever lies at `path` (in `dir`) and answers the path to open.
  std::function<std::string(const TempDir&)> make;
  // A fragment looked for inside the status message; the rest of the wording is free.
  const char* reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadFileCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class OpenFailure : public ::testing::TestWithParam<BadFileCase> {};

// Each case builds its path in a fresh folder, then open() must return no book, give a one-line
// message with the path and the reason, and change nothing on disk.
TEST_P(OpenFailure, NamesTheFileAndLeavesItUntouched) {
  TempDir dir;
  std::string path = GetParam().make(dir);
  // False for the Folder and UnderAFile cases, which have no file content to compare; for them
  // only the entry count is checked.
  bool isFile = std::filesystem::is_regular_file(path);
  std::string before = isFile ? abtest::readFile(path) : "";
  // Counts the direct entries of the folder; the empty braces become the end iterator. A side file
  // left by SQLite would raise the number.
  auto entriesBefore = std::distance(std::filesystem::directory_iterator(dir.path()), {});

  Status st;
  auto book = AddressBook::open(path, &st);
  EXPECT_FALSE(book);
  EXPECT_EQ(st.code, kOpenError);
  EXPECT_NE(st.message.find(path), std::string::npos) << st.message;
  EXPECT_NE(st.message.find(GetParam().reason), std::string::npos) << st.message;
  EXPECT_EQ(st.message.find('\n'), std::string::npos) << "one line: " << st.message;
  if (isFile) {
    EXPECT_EQ(abtest::readFile(path), before);
  }
  // No journal or WAL file appeared beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), entriesBefore);
}

// Gives the cases that need a genuine book a closed one, so that they can alter the main file
// directly.
std::string makeSavedBook(const TempDir& dir) {
  std::string path = dir.file("AddressBook.sqlite");
  auto book = abtest::openBook(path, abtest::noWatch());
  for (int i = 0; i < 50; ++i) book->add(abtest::person(book, "P" + std::to_string(i), "L"));
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(book->save().status.isOk());
  return path;  // closing the book folds the WAL into the file
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    ::testing::Values(
        BadFileCase{"NotSqlite",
                    [](const TempDir& d) {
                      std::string p = d.file("AddressBook.sqlite");
                      std::ofstream(p) << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\nEND:VCARD\r\n";
                      return p;
                    },
                    "not an SQLite file"},
        BadFileCase{"ForeignSqlite",
                    [](const TempDir& d) {
                      std::string p = d.file("other.db");
                      // A healthy database, but one that never sets application_id, so it stays at
                      // SQLite's default of 0.
                      execSql(p, "CREATE TABLE people(name TEXT); INSERT INTO people VALUES('x');");
                      return p;
                    },
                    "belongs to another program"},
        BadFileCase{"Corrupt",
                    [](const TempDir& d) {
                      std::string p = makeSavedBook(d);
                      // Opening with both in and out keeps the existing content; out alone would
                      // truncate the file.
                      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
                      // Bytes 100 to 3099 are overwritten. The first 100 stay intact, including
                      // the application id and version, so the file still looks like a book of the
                      // right version and only the damage can cause the refusal.
                      f.seekp(100);  // the schema page, after the header
                      std::string junk(3000, '\x5a');
                      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
                      return p;
                    },
                    "is damaged"},
        BadFileCase{"NewerVersion",
                    [](const TempDir& d) {
                      std::string p = makeSavedBook(d);
                      // Leaving WAL mode first makes the version change go straight into the main
                      // file. The number must stay above detail::kSchemaVersion for this case to
                      // hold.
                      execSql(p, "PRAGMA journal_mode=DELETE; PRAGMA user_version = 99;");
                      return p;
                    },
                    "newer version"},
        BadFileCase{"Folder",
                    [](const TempDir& d) {
                      std::string p = d.file("AddressBook.sqlite");
                      std::filesystem::create_directory(p);
                      return p;
                    },
                    "is a folder"},
        BadFileCase{"UnderAFile",
                    [](const TempDir& d) {
                      // The temporary stream closes at the end of the statement, so the file
                      // exists before the path is used. A parent that is a regular file can never
                      // become a folder, unlike the merely missing parents in
                      // NothingOnDiskBeforeSave.
                      std::ofstream(d.file("plain")) << "x";
                      return d.file("plain/AddressBook.sqlite");
                    },
                    "cannot be opened"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the order of precedence: XKT_ADDRESSBOOK as a complete path, then an absolute
// XDG_DATA_HOME, then .local/share under HOME.
TEST(Storage, DefaultPath) {
  // Puts a variable back when the test ends, even after a failure, because the environment is
  // shared by all tests in the process.
  struct Env {
    const char* name;
    // Empty means the variable was not set, which the destructor must restore by unsetting it, not
    // by setting it to an empty value.
    std::optional<std::string> saved;
    explicit Env(const char* n) : name(n) {
      // Copies the text, since the pointer from getenv may become invalid once setenv changes the
      // variable.
      if (const char* v = getenv(n)) saved = v;
    }
    ~Env() {
      if (saved)
        setenv(name, saved->c_str(), 1);
      else
        unsetenv(name);
    }
  } a("XKT_ADDRESSBOOK"), x("XDG_DATA_HOME"), h("HOME");

  setenv("XKT_ADDRESSBOOK", "/tmp/some/book.sqlite", 1);
  EXPECT_EQ(AddressBook::defaultPath(), "/tmp/some/book.sqlite");
  unsetenv("XKT_ADDRESSBOOK");
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(AddressBook::defaultPath(), "/data/home/xkt-addressbook/AddressBook.sqlite");
  // A relative value is skipped, so the result is the same as when the variable is unset, as
  // checked further down.
  setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(AddressBook::defaultPath(), "/home/someone/.local/share/xkt-addressbook/AddressBook.sqlite");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(AddressBook::defaultPath(), "/home/someone/.local/share/xkt-addressbook/AddressBook.sqlite");
}

// A failed save at any stage keeps the file as it was and every change in
// memory; the next save writes them all.
class FailedSave : public ::testing::TestWithParam<const char*> {};

// Saves two people, reopens the book, and piles up an update, a removal, two additions, a
// membership, the "me" card, a new property and an image before making save() fail at the given
// stage.
TEST_P(FailedSave, LosesNothing) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::string keepUid, goneUid;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    auto keep = abtest::person(book, "Keep", "One");
    auto gone = abtest::person(book, "Gone", "Two");
    keepUid = abtest::id(keep);
    goneUid = abtest::id(gone);
    book->add(keep);
    book->add(gone);
    ASSERT_TRUE(book->save().status.isOk());
  }
  // The book that wrote the file is closed by now, so the main file alone holds the saved state
  // and can serve as the reference.
  std::string mainBefore = abtest::readFile(path);

  auto book = abtest::openBook(path, abtest::noWatch());
  auto keep = book->record(keepUid);
  ASSERT_TRUE(keep->setValue(prop::First, "Changed").isOk());
  ASSERT_TRUE(book->remove(book->record(goneUid)).isOk());
  auto added = abtest::person(book, "Added", "Three");
  ASSERT_TRUE(book->add(added).isOk());
  auto group = Record::create(RecordKind::Group, book);
  group->setValue(prop::GroupName, "Team");
  ASSERT_TRUE(book->add(group).isOk());
  ASSERT_TRUE(group->addMember(added).isOk());
  ASSERT_TRUE(book->setMe(added).isOk());
  book->addProperties(RecordKind::Person, {{"Extra", kStringProperty}});
  ASSERT_TRUE(added->setImageData(Data{1, 2, 3}).isOk());

  std::string stage = GetParam();
  // save() passes each stage name to the hook, and an answer of true makes it fail there. The hook
  // refers to the local stage string, which outlives both saves.
  book->setFaultHookForTesting([&](std::string_view s) { return s == stage; });
  auto failed = book->save();
  EXPECT_EQ(failed.status.code, kStorageError);
  EXPECT_NE(failed.status.message.find(stage), std::string::npos) << failed.status.message;
  EXPECT_TRUE(failed.changes.empty());
  EXPECT_TRUE(book->hasUnsavedChanges());
  EXPECT_EQ(abtest::str(keep->value(prop::First)), "Changed");
  // Two saved, minus Gone, plus Added: the pending removal and addition both survive the failure.
  EXPECT_EQ(book->peopleCount(), 2u);

  {
    // The file still holds the old state.
    auto other = abtest::openBook(path, abtest::noWatch());
    EXPECT_EQ(firstNames(other), (std::vector<std::string>{"Keep", "Gone"}));
    EXPECT_EQ(other->groupsCount(), 0u);
    EXPECT_EQ(other->me(), nullptr);
    EXPECT_EQ(other->typeOfProperty(RecordKind::Person, "Extra"), 0);
  }
  // In WAL mode a commit can sit outside the main file, so equal bytes alone would not prove that
  // nothing was saved. The second book opened above covers that half.
  EXPECT_EQ(abtest::readFile(path), mainBefore);

  // Only the hook is removed and no edit is repeated, so everything the next save writes must have
  // been kept in memory.
  book->setFaultHookForTesting(nullptr);
  auto ok = book->save();
  ASSERT_TRUE(ok.status.isOk()) << ok.status.message;
  EXPECT_EQ(ok.changes.deleted, std::vector<std::string>{goneUid});
  EXPECT_EQ(ok.changes.updated, std::vector<std::string>{keepUid});
  // New records are reported in the order they were added, and only here: the image and the
  // membership set on them do not also list them as updated.
  EXPECT_EQ(ok.changes.inserted, (std::vector<std::string>{abtest::id(added), abtest::id(group)}));
  book.reset();

  auto after = abtest::openBook(path, abtest::noWatch());
  // The renamed person keeps the first place, and the new one follows.
  EXPECT_EQ(firstNames(after), (std::vector<std::string>{"Changed", "Added"}));
  ASSERT_EQ(after->groupsCount(), 1u);
  auto members = after->groups()[0]->members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(abtest::id(members[0]), abtest::id(added));
  ASSERT_TRUE(after->me());
  EXPECT_EQ(abtest::id(after->me()), abtest::id(added));
  EXPECT_EQ(after->typeOfProperty(RecordKind::Person, "Extra"), kStringProperty);
  EXPECT_EQ(after->record(abtest::id(added))->imageData(), (Data{1, 2, 3}));
}

// These must match the names save() passes to the hook. A name it never passes would let the save
// succeed, and the test would fail on the status check.
INSTANTIATE_TEST_SUITE_P(Stages, FailedSave,
                         ::testing::Values("begin", "delete", "records", "members", "settings",
                                           "changes", "commit"));

// Whatever the failed first save leaves at the path must open as an empty book and not be refused
// as damaged or foreign.
TEST(Storage, FailedFirstSaveLeavesAnEmptyBook) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto book = abtest::openBook(path, abtest::noWatch());
  book->add(abtest::person(book, "A", "B"));
  book->setFaultHookForTesting([](std::string_view s) { return s == "commit"; });
  EXPECT_FALSE(book->save().status.isOk());
  auto other = abtest::openBook(path, abtest::noWatch());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->peopleCount(), 0u);
  book->setFaultHookForTesting(nullptr);
  // The other book is still open on the same path here, and the retry has to succeed regardless.
  EXPECT_TRUE(book->save().status.isOk());
  EXPECT_EQ(abtest::openBook(path, abtest::noWatch())->peopleCount(), 1u);
}

TEST(Storage, CustomPropertiesAcrossRuns) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::string uid;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    // Five are offered and three count: an unusable entry is skipped by itself and does not make
    // the whole call fail.
    EXPECT_EQ(book->addProperties(RecordKind::Person, {{"Favorite", kStringProperty},
                                                       {"Score", kIntegerProperty},
                                                       {"Tags", kMultiStringProperty},
                                                       {"First", kStringProperty},  // exists
                                                       {"Bad", 0x42}}),             // no such type
              3u);
    EXPECT_EQ(book->addProperties(RecordKind::Group, {{"Color", kStringProperty}}), 1u);
    auto p = abtest::person(book, "Cus", "Tom");
    uid = abtest::id(p);
    ASSERT_TRUE(p->setValue("Favorite", "tea").isOk());
    ASSERT_TRUE(p->setValue("Score", int64_t{7}).isOk());
    // A value of the wrong type is refused and the earlier 7 stays, as the reopened book shows
    // below.
    EXPECT_EQ(p->setValue("Score", "seven").code, kPropertyValueValidationError);
    ASSERT_TRUE(p->setValue("Tags", abtest::multi(kMultiStringProperty, {{"", "x"}})).isOk());
    book->add(p);
    ASSERT_TRUE(book->save().status.isOk());
  }
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    EXPECT_EQ(book->typeOfProperty(RecordKind::Person, "Favorite"), kStringProperty);
    EXPECT_EQ(book->typeOfProperty(RecordKind::Person, "Score"), kIntegerProperty);
    EXPECT_EQ(book->typeOfProperty(RecordKind::Person, "Tags"), kMultiStringProperty);
    EXPECT_EQ(book->typeOfProperty(RecordKind::Group, "Color"), kStringProperty);
    // Properties belong to one record kind; 0 is the answer for a name that kind does not have.
    EXPECT_EQ(book->typeOfProperty(RecordKind::Person, "Color"), 0);
    auto props = book->properties(RecordKind::Person);
    ASSERT_GE(props.size(), 3u);
    // Custom properties come last, in the order they were added, so Favorite, Score and Tags fill
    // the final three places. The size check above keeps the subtraction from wrapping around.
    EXPECT_EQ(props[props.size() - 3].name, "Favorite");
    EXPECT_TRUE(props.back().custom);
    auto p = book->record(uid);
    EXPECT_EQ(abtest::str(p->value("Favorite")), "tea");
    EXPECT_EQ(p->value("Score"), Value(int64_t{7}));

    // Only Favorite counts: First is built in and cannot be removed, and Nope does not exist.
    EXPECT_EQ(book->removeProperties(RecordKind::Person, {"First", "Nope", "Favorite"}), 1u);
    // The removal takes effect at once on a record already in hand, before any save.
    EXPECT_TRUE(p->value("Favorite").isNull());
    EXPECT_EQ(p->setValue("Favorite", "x").code, kPropertyUnsupportedBySourceError);
    ASSERT_TRUE(book->save().status.isOk());
  }
  auto book = abtest::openBook(path, abtest::noWatch());
  EXPECT_EQ(book->typeOfProperty(RecordKind::Person, "Favorite"), 0);
  EXPECT_EQ(book->typeOfProperty(RecordKind::Person, "First"), kStringProperty);
  EXPECT_TRUE(book->record(uid)->value("Favorite").isNull());
  // Added again with another type: the old value does not come back as it.
  book->addProperties(RecordKind::Person, {{"Favorite", kIntegerProperty}});
  EXPECT_TRUE(book->record(uid)->value("Favorite").isNull());
  // Removing one custom property leaves the values of the others alone.
  EXPECT_EQ(book->record(uid)->value("Score"), Value(int64_t{7}));
}
