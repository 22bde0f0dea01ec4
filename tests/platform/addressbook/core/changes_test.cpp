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

extern char** environ;

using namespace ab;
using abtest::TempDir;

namespace {

using Listener = AddressBook::Listener;

// Collects what the external change listener receives.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ChangeSet> sets;
  std::vector<std::thread::id> threads;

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
    cv.wait_for(l, std::chrono::seconds(10), [&] { return total() >= want; });
    ChangeSet all;
    for (const auto& s : sets) {
      all.inserted.insert(all.inserted.end(), s.inserted.begin(), s.inserted.end());
      all.updated.insert(all.updated.end(), s.updated.begin(), s.updated.end());
      all.deleted.insert(all.deleted.end(), s.deleted.begin(), s.deleted.end());
    }
    return all;
  }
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
  std::vector<std::string> envs{env};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("XKT_ABCORE_CHILD=", 0) != 0) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t n = s.find(sep, at);
    out.push_back(s.substr(at, n - at));
    if (n == std::string::npos) break;
    at = n + 1;
  }
  return out;
}

}  // namespace

TEST(Changes, TwoBooksOnOneFile) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  auto writer = abtest::openBook(path);
  auto a = abtest::person(writer, "A", "1");
  auto b = abtest::person(writer, "B", "2");
  writer->add(a);
  writer->add(b);
  ASSERT_TRUE(writer->save().status.isOk());

  auto reader = abtest::openBook(path);
  ASSERT_TRUE(reader->isWatching());
  Inbox inbox;
  reader->setExternalChangeListener(inbox.listener());
  EXPECT_EQ(abtest::str(reader->record(abtest::id(a))->value(prop::First)), "A");  // cached now

  a->setValue(prop::First, "A2");
  writer->remove(b);
  auto c = abtest::person(writer, "C", "3");
  writer->add(c);
  auto saved = writer->save();
  ASSERT_TRUE(saved.status.isOk());

  ChangeSet got = inbox.waitFor(3);
  EXPECT_EQ(got.inserted, std::vector<std::string>{abtest::id(c)});
  EXPECT_EQ(got.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(got.deleted, std::vector<std::string>{abtest::id(b)});
  {
    std::lock_guard<std::mutex> l(inbox.mu);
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
  EXPECT_EQ(reader->recordsMatching(*e).size(), 19u);
}

TEST(Changes, LocalUnsavedChangeWinsThenLastWriterWins) {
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
  EXPECT_EQ(seen.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(abtest::str(a2->value(prop::Last)), "from two");
  EXPECT_TRUE(two->hasUnsavedChanges());
  two->save();
  EXPECT_EQ(one->refreshNow().updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(abtest::str(a->value(prop::Last)), "from two");
}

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
  EXPECT_EQ(seen.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(two->record(abtest::id(b)), nullptr);
  ASSERT_TRUE(two->record(abtest::id(a)));
  EXPECT_EQ(two->peopleCount(), 1u);
  auto saved = two->save();
  ASSERT_TRUE(saved.status.isOk());
  auto back = one->refreshNow();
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
  two->addProperties(RecordKind::Person, {{"Mine", kStringProperty}});  // unsaved here

  one->addProperties(RecordKind::Person, {{"Shared", kIntegerProperty}});
  one->setMe(a);
  one->setDefaultNameOrdering(kLastNameFirst);
  one->save();
  auto seen = two->refreshNow();
  EXPECT_TRUE(seen.settingsChanged);
  EXPECT_TRUE(seen.inserted.empty() && seen.updated.empty() && seen.deleted.empty());
  EXPECT_EQ(two->typeOfProperty(RecordKind::Person, "Shared"), kIntegerProperty);
  EXPECT_EQ(two->typeOfProperty(RecordKind::Person, "Mine"), kStringProperty);
  ASSERT_TRUE(two->me());
  EXPECT_EQ(abtest::id(two->me()), abtest::id(a));
  EXPECT_EQ(two->defaultNameOrdering(), kLastNameFirst);
}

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
  for (int i = 1; i <= detail::kKeptChanges + 5; ++i) {
    a->setValue(prop::Last, std::to_string(i));
    ASSERT_TRUE(one->save().status.isOk());
  }
  auto b = abtest::person(one, "B", "x");
  one->add(b);
  one->save();
  auto seen = two->refreshNow();
  EXPECT_EQ(seen.inserted, std::vector<std::string>{abtest::id(b)});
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
  std::mt19937 rng(9);
  for (int round = 0; round < 12; ++round) {
    int removals = round % 4 == 3 ? 40 : 3, inserts = round % 4 == 3 ? 40 : 25;
    auto people = writer->people();
    std::vector<std::string> removed, inserted;
    for (int k = 0; k < removals; ++k) {
      auto& p = people[rng() % people.size()];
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

  pid_t pid = spawnChild("DISABLED_EditBook", path + "|" + abtest::id(a) + "|" + abtest::id(b));
  ASSERT_EQ(waitChild(pid), 0);
  ChangeSet got = inbox.waitFor(3);
  EXPECT_EQ(got.updated, std::vector<std::string>{abtest::id(a)});
  EXPECT_EQ(got.deleted, std::vector<std::string>{abtest::id(b)});
  ASSERT_EQ(got.inserted.size(), 1u);
  EXPECT_EQ(abtest::str(book->record(got.inserted[0])->value(prop::First)), "FromChild");
  EXPECT_EQ(abtest::str(a->value(prop::Last)), "edited by child");
}

TEST(Changes, ConcurrentSavesOfDifferentRecords) {
  TempDir dir;
  std::string path = dir.file("AddressBook.sqlite");
  std::string aUid, bUid;
  {
    auto book = abtest::openBook(path, abtest::noWatch());
    auto a = abtest::person(book, "A", "1");
    auto b = abtest::person(book, "B", "2");
    book->add(a);
    book->add(b);
    book->save();
    aUid = abtest::id(a);
    bUid = abtest::id(b);
  }
  pid_t p1 = spawnChild("DISABLED_AddMany", path + "|one|" + aUid);
  pid_t p2 = spawnChild("DISABLED_AddMany", path + "|two|" + bUid);
  EXPECT_EQ(waitChild(p1), 0);
  EXPECT_EQ(waitChild(p2), 0);
  auto book = abtest::openBook(path, abtest::noWatch());
  EXPECT_EQ(book->peopleCount(), 2u + 2 * 40);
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

// Child processes started by the tests above (skipped when run directly).
TEST(Child, DISABLED_EditBook) {
  const char* task = getenv("XKT_ABCORE_CHILD");
  if (!task) GTEST_SKIP();
  auto parts = split(task, '|');
  auto book = abtest::openBook(parts[0], abtest::noWatch());
  ASSERT_TRUE(book);
  book->record(parts[1])->setValue(prop::Last, "edited by child");
  ASSERT_TRUE(book->remove(book->record(parts[2])).isOk());
  book->add(abtest::person(book, "FromChild", "C"));
  ASSERT_TRUE(book->save().status.isOk());
}

TEST(Child, DISABLED_AddMany) {
  const char* task = getenv("XKT_ABCORE_CHILD");
  if (!task) GTEST_SKIP();
  auto parts = split(task, '|');
  auto book = abtest::openBook(parts[0], abtest::noWatch());
  ASSERT_TRUE(book);
  auto own = book->record(parts[2]);
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 4; ++i) book->add(abtest::person(book, "N" + std::to_string(round * 4 + i), parts[1]));
    own->setValue(prop::Note, parts[1] + " " + std::to_string(round));
    auto r = book->save();
    ASSERT_TRUE(r.status.isOk()) << r.status.message;
  }
}
