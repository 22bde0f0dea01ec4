// Change lists of saves, and noticing other books' and other processes'
// saves of the same file.
#include "fixture.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

// Exercises how several address books open on one SQLite file learn of each other's saves, merge
// edits that overlap and report them as change lists. Tests that open a book without watching pull
// the other side's saves with refreshNow or meet them in their own save; the watching ones wait on
// an Inbox filled from another thread. For other processes, spawnChild starts this same program on
// one disabled Child test and hands it a task string split at '|', and waitChild returns its exit
// code. A parent and its child test must agree on the order of the fields in that string.
extern char** environ;

using namespace ab;
using abtest::TempDir;

namespace {

using Listener = AddressBook::Listener;

// Collects what the external change listener receives.
struct Inbox {
  // Guards sets and threads, which the listener fills on whatever thread calls it while the test
  // thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ChangeSet> sets;
  std::vector<std::thread::id> threads;

  // The returned function refers to this Inbox rather than to a copy, so every list it receives
  // lands where waitFor looks.
  Listener listener() {
    return [this](const ChangeSet& c) {
      std::lock_guard<std::mutex> l(mu);
      sets.push_back(c);
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  // Waits until the union of received lists holds `want` ids in total.
  ChangeSet waitFor(size_t want) {
    std::unique_lock<std::mutex> l(mu);
    // Gives up after ten seconds and returns what has come so far, so a missing notification shows
    // up as a failed comparison in the caller rather than a hang.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return total() >= want; });
    ChangeSet all;
    // Joins the lists in the order they came, so ids of one kind stay in save order. Only ids are
    // carried over: settingsChanged is left unset in the result.
    for (const auto& s : sets) {
      all.inserted.insert(all.inserted.end(), s.inserted.begin(), s.inserted.end());
      all.updated.insert(all.updated.end(), s.updated.begin(), s.updated.end());
      all.deleted.insert(all.deleted.end(), s.deleted.begin(), s.deleted.end());
    }
    return all;
  }
  // Call with mu held, as the wait predicate does. It counts ids, not lists, so one list with an
  // insert, an update and a deletion counts 3, and a settings-only list counts 0.
  size_t total() {
    size_t n = 0;
    for (const auto& s : sets) n += s.inserted.size() + s.updated.size() + s.deleted.size();
    return n;
  }
};

// Runs this test program again with one child test selected.
pid_t spawnChild(const std::string& test, const std::string& task) {
  std::string filter = "--gtest_filter=Child." + test;
  std::string env = "XKT_ABCORE_CHILD=" + task;
  // The new task goes in first and any inherited entry of that name is left out below, so the
  // child finds exactly one.
  std::vector<std::string> envs{env};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("XKT_ABCORE_CHILD=", 0) != 0) envs.emplace_back(*e);
  // The pointers are taken only once envs is complete; growing it later could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  // posix_spawn finds the end of the environment by this null pointer, as it does for argv.
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  // The child tests carry the DISABLED_ prefix, so the filter alone would select them without
  // running them.
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which no caller takes for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps empty pieces: "a||b" gives "a", "" and "b", and an empty string gives one empty piece. The
// result therefore always has at least one element.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t n = s.find(sep, at);
    // For the last piece n is npos, so the count is far too large and substr cuts it at the end of
    // the string.
    out.push_back(s.substr(at, n - at));
    if (n == std::string::npos) break;
    at = n + 1;
  }
  return out;
}

}  // namespace

// The reader watches the file, so one save with an insert, an edit and a removal must reach it
// without a call to refreshNow. Its held records and its list of people must follow as well.
TEST(Changes, TwoBooksOnOneFile) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto writer = abtest::openBook(path);
  auto a = abtest::person(writer, "A", "1");
  auto b = abtest::person(writer, "B", "2");
  writer->add(a);
  writer->add(b);
  ASSERT_TRUE(writer->save().status.isOk());

  // Opened after the first save, so the inserts of A and B are not news to it and the inbox starts
  // empty.
  auto reader = abtest::openBook(path);
  ASSERT_TRUE(reader->isWatching());
  Inbox inbox;
  reader->setExternalChangeListener(inbox.listener());
  // Loading A now makes the later read of "A2" show that a record already held is brought up to
  // date, not just read for the first time.
  EXPECT_EQ(abtest::str(reader->record(abtest::id(a))->value(prop::First)), "A");  // cached now

  a->setValue(prop::First, "A2");
  writer->remove(b);
  auto c = abtest::person(writer, "C", "3");
  writer->add(c);
  auto saved = writer->save();
  ASSERT_TRUE(saved.status.isOk());

  // Three ids are due: C inserted, A updated, B deleted.
  ChangeSet got = inbox.waitFor(3);
  EXPECT_EQ(got.inserted, std::vector<std::string>{abtest::id(c)});
  EXPECT_EQ(got.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(got.deleted, std::vector<std::string>{abtest::id(b)});
  {
    std::lock_guard<std::mutex> l(inbox.mu);
    // The listener must have run on a thread other than the one running the test.
    for (auto id : inbox.threads) EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_EQ(abtest::str(reader->record(abtest::id(a))->value(prop::First)), "A2");
  EXPECT_EQ(reader->record(abtest::id(b)), nullptr);
  std::vector<std::string> order;
  for (const auto& p : reader->people()) order.push_back(abtest::str(p->value(prop::First)));
  EXPECT_EQ(order, (std::vector<std::string>{"A2", "C"}));
  // The writer hears nothing of its own save.
  EXPECT_TRUE(writer->refreshNow().empty());
}

// Several saves read by one refresh still reach the listener one per save.
TEST(Changes, OneChangeListPerSaveOfTheOtherWriter) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  // Neither book watches, so the three later saves stay unread until the single refreshNow and
  // nothing else can deliver them sooner.
  auto writer = abtest::openBook(path, abtest::noWatch());
  auto a = abtest::person(writer, "A", "1");
  writer->add(a);
  ASSERT_TRUE(writer->save().status.isOk());
  auto reader = abtest::openBook(path, abtest::noWatch());
  Inbox inbox;
  reader->setExternalChangeListener(inbox.listener());

  auto b = abtest::person(writer, "B", "2");
  writer->add(b);
  ASSERT_TRUE(writer->save().status.isOk());
  a->setValue(prop::Note, "n");
  ASSERT_TRUE(writer->save().status.isOk());
  // A change of settings alone names no record, so the third list has its flag set and no ids.
  writer->setDefaultNameOrdering(kLastNameFirst);
  ASSERT_TRUE(writer->save().status.isOk());

  // The return value is the union of all three saves, while the listener gets them apart and in
  // save order.
  auto all = reader->refreshNow();
  EXPECT_EQ(all.inserted, std::vector<std::string>{abtest::id(b)});
  EXPECT_EQ(all.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_TRUE(all.settingsChanged);
  std::lock_guard<std::mutex> l(inbox.mu);
  ASSERT_EQ(inbox.sets.size(), 3u);
  EXPECT_EQ(inbox.sets[0].inserted, std::vector<std::string>{abtest::id(b)});
  EXPECT_TRUE(inbox.sets[0].updated.empty() && !inbox.sets[0].settingsChanged);
  EXPECT_EQ(inbox.sets[1].updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_TRUE(inbox.sets[1].inserted.empty() && !inbox.sets[1].settingsChanged);
  EXPECT_TRUE(inbox.sets[2].settingsChanged);
  EXPECT_TRUE(inbox.sets[2].inserted.empty() && inbox.sets[2].updated.empty());
}

// Once a search has built the reader's index, a refresh must bring another book's edit, removal
// and insert into it.
TEST(Changes, SearchSeesOtherBooksSaves) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto writer = abtest::openBook(path, abtest::noWatch());
  for (int i = 0; i < 20; ++i) writer->add(abtest::person(writer, "F" + std::to_string(i), "Harris"));
  writer->save();
  auto reader = abtest::openBook(path, abtest::noWatch());
  auto e = SearchElement::forProperty(RecordKind::Person, std::string("Last"), {}, {}, Value("harris"),
                                      kEqualCaseInsensitive);
  EXPECT_EQ(reader->recordsMatching(*e).size(), 20u);  // builds the index
  auto people = writer->people();
  people[0]->setValue(prop::Last, "Other");
  writer->remove(people[1]);
  writer->add(abtest::person(writer, "New", "HARRIS"));
  writer->save();
  auto changes = reader->refreshNow();
  EXPECT_EQ(changes.inserted.size(), 1u);
  // 20 matches, less the one renamed and the one removed, plus the new "HARRIS", which matches
  // because case is ignored: 19.
  EXPECT_EQ(reader->recordsMatching(*e).size(), 19u);
}

// A watching book's search index takes other books' saves as they are
// read (the records named, not the whole book): inserts, edits, removals
// and a record written back after its removal, with an unsaved local
// change kept over the other book's version; every search answers what
// matching one by one does, before and after the local change is saved.
TEST(Changes, SearchIndexTakesOtherBooksSaves) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto writer = abtest::openBook(path, abtest::noWatch());
  // Odd numbers get "Harris" and even ones "Lee", 20 of each, so each search on the last name has
  // both hits and misses.
  for (int i = 0; i < 40; ++i) writer->add(abtest::person(writer, "F" + std::to_string(i), i % 2 ? "Harris" : "Lee"));
  ASSERT_TRUE(writer->save().status.isOk());
  auto reader = abtest::openBook(path, abtest::noWatch());
  auto L = [](const char* v, int code) {
    return SearchElement::forProperty(RecordKind::Person, std::string(prop::Last), {}, {}, Value(v), code);
  };
  // One element for each way of comparing (equal, prefix, substring, not equal), and one on
  // another property, so more than one column is searched.
  std::vector<SearchElementPtr> elements = {L("harris", kEqualCaseInsensitive), L("Le", kPrefixMatch),
                                            L("ar", kContainsSubString), L("Lee", kNotEqual),
                                            SearchElement::forProperty(RecordKind::Person, std::string(prop::First), {},
                                                                       {}, Value("F1"), kPrefixMatch)};
  // Takes matching each person directly as the truth and compares ids in the order of people(), so
  // a search with the right hits in the wrong order fails too.
  auto check = [&](const char* when) {
    auto people = reader->people();
    for (size_t i = 0; i < elements.size(); ++i) {
      std::vector<std::string> expect, got;
      for (const auto& p : people)
        if (p->matches(*elements[i])) expect.push_back(abtest::id(p));
      for (const auto& r : reader->recordsMatching(*elements[i])) got.push_back(abtest::id(r));
      EXPECT_EQ(got, expect) << when << ", element " << i;
    }
  };
  check("before");  // builds the columns
  // Both lists are snapshots: their indexes keep naming the same records while the rounds below
  // remove some of them from the book.
  auto theirs = writer->people();
  auto mine = reader->people();
  ASSERT_TRUE(mine[5]->setValue(prop::Last, "Lee here").isOk());  // unsaved here
  for (int round = 0; round < 3; ++round) {
    theirs[round]->setValue(prop::Last, "Harrison");
    // The record with the unsaved edit in the reader is changed again in every round, so "Lee
    // here" has to survive three refreshes and not just one.
    theirs[5]->setValue(prop::Last, "Theirs " + std::to_string(round));
    writer->remove(theirs[10 + round]);
    writer->add(abtest::person(writer, "F1new", round % 2 ? "Lee" : "Harris"));
    ASSERT_TRUE(writer->save().status.isOk());
    reader->refreshNow();
    check("after a save elsewhere");
  }
  // Removed there, then written back there with new text.
  auto back = Record::createWithId(RecordKind::Person, std::string(theirs[10]->uniqueId()));
  ASSERT_TRUE(back->setValue(prop::Last, "Harris").isOk());
  ASSERT_TRUE(writer->add(back).isOk());
  ASSERT_TRUE(writer->save().status.isOk());
  reader->refreshNow();
  check("after a record came back");
  EXPECT_EQ(abtest::str(mine[5]->value(prop::Last)), "Lee here");
  ASSERT_TRUE(reader->save().status.isOk());
  check("after the local change was saved");

  // Many records at once elsewhere (the index is read from the file
  // again), then a save there that makes the file's columns afresh: the
  // records it names are read from their stored values.
  for (int i = 0; i < 4000; ++i) writer->add(abtest::person(writer, "G" + std::to_string(i), i % 3 ? "Lee" : "Harris"));
  ASSERT_TRUE(writer->save().status.isOk());
  reader->refreshNow();
  check("after many records elsewhere");
  // Establishes the starting point: rows must be pending here, or the zero count after the next
  // save would prove nothing.
  ASSERT_GT(abtest::sqlInt(path, "SELECT count(*) FROM search_pending"), 0);
  // Taken afresh, since the old snapshot still holds removed records and lacks the new ones.
  theirs = writer->people();
  // Edits the records at 100 to 199 and then removes the one at 99, so the same save that empties
  // search_pending also names updated and deleted records.
  for (int i = 0; i < 100; ++i) theirs[100 + i]->setValue(prop::Last, i % 2 ? "Harrison" : "Leeds");
  writer->remove(theirs[99]);
  ASSERT_TRUE(writer->save().status.isOk());
  ASSERT_EQ(abtest::sqlInt(path, "SELECT count(*) FROM search_pending"), 0) << "the columns were made afresh";
  reader->refreshNow();
  check("after a save that made the columns afresh");
}

// Merging has to work below the level of the record: by property, by entry of a multi-value and by
// member of a group.
TEST(Changes, EditsOfDifferentPropertiesOfOneRecordBothStay) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto one = abtest::openBook(path, abtest::noWatch());
  auto p = abtest::person(one, "Pat", "Lee");
  p->setValue(prop::Email, Value(abtest::multi(kMultiStringProperty, {{"home", "pat@home"}, {"work", "pat@work"}})));
  auto g = Record::create(RecordKind::Group, one);
  g->setValue(prop::GroupName, "Friends");
  auto m1 = abtest::person(one, "M", "1"), m2 = abtest::person(one, "M", "2"), m3 = abtest::person(one, "M", "3");
  for (auto& r : {p, g, m1, m2, m3}) one->add(r);
  g->addMember(m1);
  ASSERT_TRUE(one->save().status.isOk());
  auto two = abtest::openBook(path, abtest::noWatch());
  auto p2 = two->record(abtest::id(p));
  auto g2 = two->record(abtest::id(g));
  ASSERT_TRUE(p2 && g2);
  // Makes the second book hold P as it was before the first book's edits, so its later save starts
  // from outdated values.
  EXPECT_EQ(abtest::str(p2->value(prop::First)), "Pat");  // two has read P
  EXPECT_EQ(g2->members().size(), 1u);

  // One changes the nickname, the home address and adds a member; two,
  // not having seen that, the job title, the work address and another
  // member.
  auto editEntry = [](const RecordPtr& r, size_t i, const char* v) {
    // Sets the whole multi-value back with a single entry changed, so the two books' versions
    // differ from the common one at different entries.
    auto mv = r->value(prop::Email).as<MultiValuePtr>();
    mv->entries[i].value = Value(v);
    ASSERT_TRUE(r->setValue(prop::Email, Value(mv)).isOk());
  };
  p->setValue(prop::Nickname, "Patty");
  editEntry(p, 0, "pat@new-home");
  g->addMember(m2);
  ASSERT_TRUE(one->save().status.isOk());
  p2->setValue(prop::JobTitle, "Pilot");
  editEntry(p2, 1, "pat@new-work");
  g2->addMember(two->record(abtest::id(m3)));
  two->record(abtest::id(m1))->setValue(prop::Nickname, "Em");  // changed by two alone
  // Code that keeps state with the save (the accounts' sync) is told which
  // records were merged with another writer's changes: P and G, not M1.
  std::vector<std::string> merged;
  // The callback gets the ids of the records merged in this save. It runs within save, so merged
  // is filled by the time the status is checked.
  auto saved = two->save([&](sql::Db&, const std::vector<std::string>& m) { merged = m; });
  ASSERT_TRUE(saved.status.isOk()) << saved.status.message;
  std::vector<std::string> both{abtest::id(p), abtest::id(g)};
  // Unique ids have no order known in advance, so both sides of these comparisons are sorted.
  std::sort(both.begin(), both.end());
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(merged), both);
  // The change list is wider than the merged list: it names all records written, M1 included.
  std::vector<std::string> written = both;
  written.push_back(abtest::id(m1));
  EXPECT_EQ(sorted(saved.changes.updated), sorted(written));
  EXPECT_EQ(sorted(one->refreshNow().updated), sorted(written));

  // Checks three views of the result: the book that refreshed, the one that merged while saving,
  // and a new one that knows only the file.
  for (const auto& book : {one, two, abtest::openBook(path, abtest::noWatch())}) {
    auto r = book->record(abtest::id(p));
    EXPECT_EQ(abtest::str(r->value(prop::Nickname)), "Patty");
    EXPECT_EQ(abtest::str(r->value(prop::JobTitle)), "Pilot");
    auto mv = r->value(prop::Email).as<MultiValuePtr>();
    ASSERT_EQ(mv->entries.size(), 2u);
    EXPECT_EQ(mv->entries[0].value, Value("pat@new-home"));
    EXPECT_EQ(mv->entries[1].value, Value("pat@new-work"));
    std::vector<std::string> members;
    for (const auto& m : book->record(abtest::id(g))->members()) members.push_back(abtest::id(m));
    // The order is fixed too: the member both knew, then the one added by the saving book, then
    // the one added by the other.
    EXPECT_EQ(members, (std::vector<std::string>{abtest::id(m1), abtest::id(m3), abtest::id(m2)}));
  }
}

TEST(Changes, EditsInTwoProcessesOfOneRecordBothStay) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto book = abtest::openBook(path, abtest::noWatch());
  auto p = abtest::person(book, "Pat", "Lee");
  book->add(p);
  ASSERT_TRUE(book->save().status.isOk());
  // The edit here is unsaved while the child saves its own.
  p->setValue(prop::JobTitle, "Pilot");
  // Waiting for the child puts its save between the edit above and the save below. The task is the
  // path and the record's id.
  ASSERT_EQ(waitChild(spawnChild("DISABLED_SetNickname", path + "|" + abtest::id(p))), 0);
  auto saved = book->save();
  ASSERT_TRUE(saved.status.isOk()) << saved.status.message;
  EXPECT_EQ(saved.changes.updated, std::vector<std::string>{abtest::id(p)});
  // The held record shows the child's nickname after save alone, with no refresh in between.
  EXPECT_EQ(abtest::str(p->value(prop::Nickname)), "Patty");
  auto again = abtest::openBook(path, abtest::noWatch());
  auto r = again->record(abtest::id(p));
  EXPECT_EQ(abtest::str(r->value(prop::Nickname)), "Patty");
  EXPECT_EQ(abtest::str(r->value(prop::JobTitle)), "Pilot");
}

// Where both sides changed the same property, a refresh keeps the unsaved local value, and the
// next save writes it over the other one.
TEST(Changes, SamePropertyChangedOnBothSidesTheSavingSideWins) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto one = abtest::openBook(path, abtest::noWatch());
  auto a = abtest::person(one, "A", "1");
  one->add(a);
  one->save();
  auto two = abtest::openBook(path, abtest::noWatch());
  auto a2 = two->record(abtest::id(a));
  a2->setValue(prop::Last, "from two");  // unsaved in two

  a->setValue(prop::Last, "from one");
  one->save();
  auto seen = two->refreshNow();
  // The record is reported as updated although the value seen here stays "from two", so a listed
  // id doesn't mean that the visible value changed.
  EXPECT_EQ(seen.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(abtest::str(a2->value(prop::Last)), "from two");
  EXPECT_TRUE(two->hasUnsavedChanges());
  two->save();
  EXPECT_EQ(one->refreshNow().updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(abtest::str(a->value(prop::Last)), "from two");
}

// A removal elsewhere takes away a clean record, but one with unsaved edits stays and is written
// back by the next save.
TEST(Changes, DeletedElsewhereWhileChangedHere) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto one = abtest::openBook(path, abtest::noWatch());
  auto a = abtest::person(one, "A", "1");
  auto b = abtest::person(one, "B", "2");
  one->add(a);
  one->add(b);
  one->save();
  auto two = abtest::openBook(path, abtest::noWatch());
  two->record(abtest::id(a))->setValue(prop::Note, "kept");
  EXPECT_EQ(abtest::str(two->record(abtest::id(b))->value(prop::First)), "B");  // cached, clean

  one->remove(a);
  one->remove(b);
  one->save();
  auto seen = two->refreshNow();
  EXPECT_EQ(seen.deleted, std::vector<std::string>{abtest::id(b)});
  // The kept record is reported as updated, not deleted, since this book still has it.
  EXPECT_EQ(seen.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(two->record(abtest::id(b)), nullptr);
  ASSERT_TRUE(two->record(abtest::id(a)));
  EXPECT_EQ(two->peopleCount(), 1u);
  auto saved = two->save();
  ASSERT_TRUE(saved.status.isOk());
  auto back = one->refreshNow();
  // The first book had dropped the record, so its return counts as an insert there and not as an
  // update.
  EXPECT_EQ(back.inserted, std::vector<std::string>{abtest::id(a)});
  ASSERT_TRUE(one->record(abtest::id(a)));
  EXPECT_EQ(abtest::str(one->record(abtest::id(a))->value(prop::Note)), "kept");
}

TEST(Changes, SettingsAndSchemaFromAnotherBook) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto one = abtest::openBook(path, abtest::noWatch());
  auto a = abtest::person(one, "A", "1");
  one->add(a);
  one->save();
  auto two = abtest::openBook(path, abtest::noWatch());
  // This unsaved property must still be known after the refresh brings in the other book's schema.
  two->addProperties(RecordKind::Person, {{"Mine", kStringProperty}});  // unsaved here

  one->addProperties(RecordKind::Person, {{"Shared", kIntegerProperty}});
  one->setMe(a);
  one->setDefaultNameOrdering(kLastNameFirst);
  one->save();
  auto seen = two->refreshNow();
  EXPECT_TRUE(seen.settingsChanged);
  // Schema, own card and name order all come under settingsChanged; setting A as "me" doesn't list
  // A as updated.
  EXPECT_TRUE(seen.inserted.empty() && seen.updated.empty() && seen.deleted.empty());
  EXPECT_EQ(two->typeOfProperty(RecordKind::Person, "Shared"), kIntegerProperty);
  EXPECT_EQ(two->typeOfProperty(RecordKind::Person, "Mine"), kStringProperty);
  ASSERT_TRUE(two->me());
  EXPECT_EQ(abtest::id(two->me()), abtest::id(a));
  EXPECT_EQ(two->defaultNameOrdering(), kLastNameFirst);
}

// A book opened before its file exists must notice the file being created and report the first
// save in it.
TEST(Changes, FileMadeByAnotherBook) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto reader = abtest::openBook(path);
  ASSERT_TRUE(reader->isWatching());  // the folder exists, the file not yet
  Inbox inbox;
  reader->setExternalChangeListener(inbox.listener());
  auto writer = abtest::openBook(path, abtest::noWatch());
  auto a = abtest::person(writer, "A", "1");
  writer->add(a);
  writer->save();
  ChangeSet got = inbox.waitFor(1);
  EXPECT_EQ(got.inserted, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(reader->peopleCount(), 1u);
}

TEST(Changes, MissedLogRowsMeanAFullRefresh) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto one = abtest::openBook(path, abtest::noWatch());
  auto a = abtest::person(one, "A", "0");
  one->add(a);
  one->save();
  auto two = abtest::openBook(path, abtest::noWatch());
  // Makes five more saves than detail::kKeptChanges, all unseen by the second book. A starts at
  // "0", so each of them is a real change.
  for (int i = 1; i <= detail::kKeptChanges + 5; ++i) {
    a->setValue(prop::Last, std::to_string(i));
    ASSERT_TRUE(one->save().status.isOk());
  }
  auto b = abtest::person(one, "B", "x");
  one->add(b);
  one->save();
  auto seen = two->refreshNow();
  EXPECT_EQ(seen.inserted, std::vector<std::string>{abtest::id(b)});
  // However many saves were missed, A is listed just once, and B is still told apart as an insert.
  EXPECT_EQ(seen.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(abtest::str(two->record(abtest::id(a))->value(prop::Last)),
            std::to_string(detail::kKeptChanges + 5));
}

// Rounds of another book's inserts and removals of records this book has
// never loaded, few and many at a time: each round reports exactly those
// ids, and the lists follow (the look-up of ids it holds by unique id is
// made on the first refresh and kept current after).
TEST(Changes, InsertsAndRemovalsOfRecordsNeverLoaded) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto writer = abtest::openBook(path, abtest::noWatch());
  for (int i = 0; i < 300; ++i) writer->add(abtest::person(writer, "P", std::to_string(i)));
  ASSERT_TRUE(writer->save().status.isOk());
  auto reader = abtest::openBook(path, abtest::noWatch());
  auto ids = [](const std::vector<RecordPtr>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(abtest::id(r));
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The fixed seed gives the same sequence of picks in each run, so a failing round can be
  // repeated.
  std::mt19937 rng(9);
  for (int round = 0; round < 12; ++round) {
    // Rounds 3, 7 and 11 remove and insert up to 40 records each; the others remove up to 3 and
    // insert 25.
    int removals = round % 4 == 3 ? 40 : 3, inserts = round % 4 == 3 ? 40 : 25;
    auto people = writer->people();
    std::vector<std::string> removed, inserted;
    for (int k = 0; k < removals; ++k) {
      auto& p = people[rng() % people.size()];
      // The snapshot keeps removed people, so the same one can be drawn twice. The second draw is
      // skipped, and a round may remove fewer than planned.
      if (!p->isInBook()) continue;
      removed.push_back(abtest::id(p));
      ASSERT_TRUE(writer->remove(p).isOk());
    }
    for (int k = 0; k < inserts; ++k) {
      auto p = abtest::person(writer, "N", std::to_string(round * 100 + k));
      inserted.push_back(abtest::id(p));
      writer->add(p);
    }
    ASSERT_TRUE(writer->save().status.isOk());
    ChangeSet seen = reader->refreshNow();
    EXPECT_EQ(sorted(seen.inserted), sorted(inserted)) << "round " << round;
    EXPECT_EQ(sorted(seen.deleted), sorted(removed)) << "round " << round;
    EXPECT_TRUE(seen.updated.empty()) << "round " << round;
    // Compared unsorted, so the reader's list must have the writer's order as well as its records.
    EXPECT_EQ(ids(reader->people()), ids(writer->people())) << "round " << round;
    for (const auto& id : removed) EXPECT_EQ(reader->record(id), nullptr);
  }
}

// ---- Other processes

TEST(Changes, AnotherProcessSaves) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto book = abtest::openBook(path);
  auto a = abtest::person(book, "A", "1");
  auto b = abtest::person(book, "B", "2");
  book->add(a);
  book->add(b);
  book->save();
  Inbox inbox;
  book->setExternalChangeListener(inbox.listener());

  // The child edits the first id and removes the second, so their order in the task matters.
  pid_t pid = spawnChild("DISABLED_EditBook", path + "|" + abtest::id(a) + "|" + abtest::id(b));
  ASSERT_EQ(waitChild(pid), 0);
  // Even with the child gone, the watching thread may not have delivered its save yet, hence the
  // wait for all three ids.
  ChangeSet got = inbox.waitFor(3);
  EXPECT_EQ(got.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(got.deleted, std::vector<std::string>{abtest::id(b)});
  ASSERT_EQ(got.inserted.size(), 1u);
  EXPECT_EQ(abtest::str(book->record(got.inserted[0])->value(prop::First)), "FromChild");
  // Read through the object held since before the child ran, so the record itself must have been
  // refreshed.
  EXPECT_EQ(abtest::str(a->value(prop::Last)), "edited by child");
}

// Two processes save at the same time, each editing a record of its own and adding people; no save
// may fail or lose the other's work.
TEST(Changes, ConcurrentSavesOfDifferentRecords) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::string aUid, bUid;
  {
    // The block ends this book's use before the children start, leaving only the ids.
    auto book = abtest::openBook(path, abtest::noWatch());
    auto a = abtest::person(book, "A", "1");
    auto b = abtest::person(book, "B", "2");
    book->add(a);
    book->add(b);
    book->save();
    aUid = abtest::id(a);
    bUid = abtest::id(b);
  }
  // Both are started before either is waited for, so that their saves can overlap.
  pid_t p1 = spawnChild("DISABLED_AddMany", path + "|one|" + aUid);
  pid_t p2 = spawnChild("DISABLED_AddMany", path + "|two|" + bUid);
  EXPECT_EQ(waitChild(p1), 0);
  EXPECT_EQ(waitChild(p2), 0);
  auto book = abtest::openBook(path, abtest::noWatch());
  // The two first people, plus 10 rounds of 4 from each child: 82.
  EXPECT_EQ(book->peopleCount(), 2u + 2 * 40);
  // The rounds count from 0, so the last note written is number 9.
  EXPECT_EQ(abtest::str(book->record(aUid)->value(prop::Note)), "one 9");
  EXPECT_EQ(abtest::str(book->record(bUid)->value(prop::Note)), "two 9");
  size_t ones = 0, twos = 0;
  for (const auto& p : book->people()) {
    std::string last = abtest::str(p->value(prop::Last));
    ones += last == "one";
    twos += last == "two";
  }
  EXPECT_EQ(ones, 40u);
  EXPECT_EQ(twos, 40u);
}

// The monotonic clock is shared by all processes of the system, so a moment computed here means
// the same in a child. 2 s and 5000 ns give 2000005.
int64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// Four processes make the same new book at the same moment, round after
// round (a shared clock sets the moments): every first save succeeds and
// each book ends with the four records.
TEST(Changes, ConcurrentCreationOfOneBook) {
  TempDir dir;
  const int rounds = 1000, children = 4;
  // Leaves the children 200 ms to start up before the first round is due.
  int64_t start = monotonicMicros() + 200000;
  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c)
    pids.push_back(spawnChild("DISABLED_CreateBooks", dir.path() + "|" + std::to_string(rounds) + "|" +
                                                          std::to_string(start) + "|" + std::to_string(c)));
  for (pid_t pid : pids) EXPECT_EQ(waitChild(pid), 0);
  for (int r = 0; r < rounds; ++r) {
    auto book = abtest::openBook(dir.file(std::to_string(r) + ".sqlite"), abtest::noWatch());
    ASSERT_TRUE(book);
    // Each child adds one person per book, so a lower count means that one creation overwrote
    // another.
    EXPECT_EQ(book->peopleCount(), size_t(children)) << "round " << r;
  }
}

// Child processes started by the tests above (skipped when run directly).
TEST(Child, DISABLED_CreateBooks) {
  const char* task = getenv("XKT_ABCORE_CHILD");
  if (!task) GTEST_SKIP();
  auto parts = split(task, '|');
  int rounds = std::stoi(parts[1]);
  int64_t start = std::stoll(parts[2]);
  for (int r = 0; r < rounds; ++r) {
    // Rounds are 4 ms apart and counted from the shared start, so delays don't add up: round 3 is
    // due 12000 microseconds after it.
    int64_t at = start + int64_t{r} * 4000;
    // Splits microseconds into seconds and nanoseconds: 5012000 becomes 5 s and 12000000 ns.
    timespec ts{static_cast<time_t>(at / 1000000), static_cast<long>(at % 1000000) * 1000};
    // With an absolute time, a child that is running late returns at once and catches up instead
    // of sleeping a full interval.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    auto book = abtest::openBook(parts[0] + "/" + std::to_string(r) + ".sqlite", abtest::noWatch());
    ASSERT_TRUE(book);
    book->add(abtest::person(book, "Child " + parts[3], std::to_string(r)));
    auto saved = book->save();
    ASSERT_TRUE(saved.status.isOk()) << "round " << r << ": " << saved.status.message;
  }
}

TEST(Child, DISABLED_EditBook) {
  const char* task = getenv("XKT_ABCORE_CHILD");
  if (!task) GTEST_SKIP();
  // The fields are the path, the id to edit and the id to remove.
  auto parts = split(task, '|');
  auto book = abtest::openBook(parts[0], abtest::noWatch());
  ASSERT_TRUE(book);
  book->record(parts[1])->setValue(prop::Last, "edited by child");
  ASSERT_TRUE(book->remove(book->record(parts[2])).isOk());
  book->add(abtest::person(book, "FromChild", "C"));
  // A single save carries the edit, the removal and the insert.
  ASSERT_TRUE(book->save().status.isOk());
}

TEST(Child, DISABLED_SetNickname) {
  const char* task = getenv("XKT_ABCORE_CHILD");
  if (!task) GTEST_SKIP();
  // The fields are the path and the id of the record to edit.
  auto parts = split(task, '|');
  auto book = abtest::openBook(parts[0], abtest::noWatch());
  ASSERT_TRUE(book);
  ASSERT_TRUE(book->record(parts[1])->setValue(prop::Nickname, "Patty").isOk());
  ASSERT_TRUE(book->save().status.isOk());
}

TEST(Child, DISABLED_AddMany) {
  const char* task = getenv("XKT_ABCORE_CHILD");
  if (!task) GTEST_SKIP();
  // The fields are the path, a label that becomes the last name of the people added, and the id of
  // the record this child alone edits.
  auto parts = split(task, '|');
  auto book = abtest::openBook(parts[0], abtest::noWatch());
  ASSERT_TRUE(book);
  auto own = book->record(parts[2]);
  for (int round = 0; round < 10; ++round) {
    // Numbers run on across rounds, from N0 to N39.
    for (int i = 0; i < 4; ++i) book->add(abtest::person(book, "N" + std::to_string(round * 4 + i), parts[1]));
    own->setValue(prop::Note, parts[1] + " " + std::to_string(round));
    // Saves in every round rather than once at the end, which gives the two processes ten chances
    // each to collide.
    auto r = book->save();
    ASSERT_TRUE(r.status.isOk()) << r.status.message;
  }
}
