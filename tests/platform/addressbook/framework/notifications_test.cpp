// Change notifications: own saves on the saving thread, saves of another
// process on the main thread through the main run loop.
#include "support.h"

#include <CoreFoundation/CFRunLoop.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <set>
#include <thread>

using namespace abtest;

namespace {

// A null dictionary and a missing key both give an empty set, so the result alone can't tell an
// absent key from an empty list. The has... flags of Received record that difference. Being a set,
// it also makes the comparisons independent of the order in which ids are listed.
std::set<std::string> ids(NSDictionary* info, NSString* key) {
  std::set<std::string> out;
  if (info == nullptr) return out;
  if (auto* list = static_cast<NSArray*>(info->objectForKey(key)))
    for (id s : *list) out.insert(static_cast<NSString*>(s)->stdString());
  return out;
}

// What the last notification carried. Only count adds up over several; the other fields are
// overwritten each time. Nothing here is locked, so a test reads it on the posting thread or after
// joining that thread.
struct Received {
  int count = 0;
  bool onMainThread = false;
  bool hasInserted = false, hasUpdated = false, hasDeleted = false;
  std::set<std::string> inserted, updated, deleted;
  // Kept as a bare pointer without a retain; the tests compare it and do not call through it.
  id object = nullptr;
};

// Registers for a notification name; the token is removed when it goes.
class Listener {
 public:
  // The block holds a reference to into, so the Received must outlive the Listener. The tests
  // declare r before l; destruction runs in reverse, and the observer is gone before r is. The
  // null object means that posts from any sender are counted.
  Listener(NSString* name, Received& into) {
    token_ = NSNotificationCenter::defaultCenter()->addObserverForNameObjectUsingBlock(
        name, nullptr, [&into](NSNotification* n) {
          ++into.count;
          // On Linux the first thread of a process has a thread id equal to the process id, so
          // equality means the main thread.
          into.onMainThread = ::syscall(SYS_gettid) == ::getpid();
          into.object = n->object();
          NSDictionary* info = n->userInfo();
          // Presence of the key is tested apart from its contents, so that a key with an empty
          // list would still be noticed.
          into.hasInserted = info != nullptr && info->objectForKey(kABInsertedRecords) != nullptr;
          into.hasUpdated = info != nullptr && info->objectForKey(kABUpdatedRecords) != nullptr;
          into.hasDeleted = info != nullptr && info->objectForKey(kABDeletedRecords) != nullptr;
          into.inserted = ids(info, kABInsertedRecords);
          into.updated = ids(info, kABUpdatedRecords);
          into.deleted = ids(info, kABDeletedRecords);
        });
  }
  ~Listener() { NSNotificationCenter::defaultCenter()->removeObserver(token_); }

 private:
  id token_;
};

class Notifications : public BookTest {
 protected:
  // Runs the writer program on the book file; its output lists the ids of
  // the people it saw.
  std::vector<std::string> runWriter(std::vector<std::string> args) {
    int fd[2];
    if (::pipe(fd) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fd[1], 1);
      ::close(fd[0]);
      // The pointers refer into prog, path_ and args, which must stay unchanged until execv. The
      // null added last marks the end of the list for execv.
      std::vector<char*> argv;
      std::string prog = XKT_AB_WRITER;
      argv.push_back(prog.data());
      argv.push_back(path_.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fd[1]);
    // Output is drained to end of file before waitpid. Waiting first could hang both sides once
    // the writer had filled the pipe. The parent's own write end is closed above, as read would
    // otherwise never report the end.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed execv shows up here too, as exit status 127.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    std::vector<std::string> lines;
    // Splits at newlines: "a\nb\n" gives "a" and "b", and start then equals the size, so no empty
    // last line is added. Without a final newline, end is npos, substr takes the rest and the loop
    // stops.
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      lines.push_back(out.substr(start, end - start));
      start = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
  }
  // Runs the main run loop until the notification came or 10 s passed.
  static void waitFor(const Received& r, int count) {
    // The loop runs in slices of at most 0.05 s, so the count and the deadline are looked at again
    // regularly. Running out of time is not reported; a caller that needs the notification must
    // check r.count itself.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r.count < count && std::chrono::steady_clock::now() < deadline)
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
  }
};

TEST_F(Notifications, OwnSaveListsInsertedUpdatedAndDeleted) {
  ABAddressBook* b = book();
  ABPerson* keep = newPerson("Keep", nullptr);
  ABPerson* gone = newPerson("Gone", nullptr);
  ASSERT_TRUE(b->addRecord(keep));
  ASSERT_TRUE(b->addRecord(gone));
  Received r;
  Listener l(kABDatabaseChangedNotification, r);
  ASSERT_TRUE(b->save());
  EXPECT_EQ(r.count, 1) << "posted before save returns";
  EXPECT_EQ(r.object, b);
  EXPECT_EQ(r.inserted, (std::set<std::string>{keep->uniqueId()->stdString(), gone->uniqueId()->stdString()}));
  EXPECT_FALSE(r.hasUpdated) << "keys without ids are left out";
  EXPECT_FALSE(r.hasDeleted);

  // One change of each kind goes into a single save. Each id must then appear under one key only:
  // keep is now listed as updated, since the first save already stored it.
  ABPerson* added = newPerson("New", nullptr);
  ASSERT_TRUE(b->addRecord(added));
  ASSERT_TRUE(keep->setValueForProperty(S("Kept"), kABFirstNameProperty));
  ASSERT_TRUE(b->removeRecord(gone));
  ASSERT_TRUE(b->save());
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.inserted, (std::set<std::string>{added->uniqueId()->stdString()}));
  EXPECT_EQ(r.updated, (std::set<std::string>{keep->uniqueId()->stdString()}));
  EXPECT_EQ(r.deleted, (std::set<std::string>{gone->uniqueId()->stdString()}));

  EXPECT_TRUE(b->save()) << "nothing to save";
  EXPECT_EQ(r.count, 2);
}

TEST_F(Notifications, SaveOnAnotherThreadPostsThere) {
  ABAddressBook* b = book();
  ASSERT_TRUE(b->addRecord(newPerson("Ann", nullptr)));
  Received r;
  Listener l(kABDatabaseChangedNotification, r);
  // A new thread starts without an autorelease pool, so it makes its own around the save.
  std::thread t([b] {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    b->save();
    pool->release();
  });
  // The join makes the block's writes to r visible here. No run loop is run in this test, so the
  // count of 1 must come from the save itself.
  t.join();
  EXPECT_EQ(r.count, 1);
  EXPECT_FALSE(r.onMainThread);
}

TEST_F(Notifications, AnotherProcessesSaveArrivesOnTheMainThread) {
  ABAddressBook* b = book();
  ABPerson* ann = newPerson("Ann", nullptr);
  ABPerson* bob = newPerson("Bob", nullptr);
  ABPerson* cy = newPerson("Cy", nullptr);
  for (ABPerson* p : {ann, bob, cy}) ASSERT_TRUE(b->addRecord(p));
  ASSERT_TRUE(b->save());
  ASSERT_EQ(b->people()->count(), 3u);
  // Cy has an unsaved change here that the other process's save must not undo.
  ASSERT_TRUE(cy->setValueForProperty(S("Local"), kABLastNameProperty));

  // Registered for the external name only, and after the book's own save, so that r counts just
  // what the writer causes.
  Received r;
  Listener l(kABDatabaseChangedExternallyNotification, r);
  // One insert, one update and one delete, so each key of the notification has exactly one id to
  // show.
  auto seen = runWriter({"add", "Dee", "rename", "Ann", "Anna", "delete", "Bob"});
  ASSERT_EQ(seen.size(), 3u) << "the writer saw Ann, Cy and Dee";
  waitFor(r, 1);
  ASSERT_EQ(r.count, 1);
  EXPECT_TRUE(r.onMainThread);
  EXPECT_EQ(r.object, b);
  EXPECT_EQ(r.updated, (std::set<std::string>{ann->uniqueId()->stdString()}));
  EXPECT_EQ(r.deleted, (std::set<std::string>{bob->uniqueId()->stdString()}));
  ASSERT_EQ(r.inserted.size(), 1u);
  // The writer's list follows the book's order: Ann, Cy, then the new Dee, whose id is therefore
  // at index 2.
  EXPECT_EQ(r.inserted, (std::set<std::string>{seen[2]}));

  // The book shows the other process's records, and keeps the local change.
  EXPECT_EQ(text(ann->valueForProperty(kABFirstNameProperty)), "Anna");
  EXPECT_EQ(b->recordForUniqueId(bob->uniqueId()), nullptr);
  ASSERT_NE(b->recordForUniqueId(S(seen[2].c_str())), nullptr);
  EXPECT_EQ(text(b->recordForUniqueId(S(seen[2].c_str()))->valueForProperty(kABFirstNameProperty)), "Dee");
  EXPECT_EQ(b->people()->count(), 3u);
  EXPECT_EQ(text(cy->valueForProperty(kABLastNameProperty)), "Local");
  EXPECT_TRUE(b->hasUnsavedChanges());
  ASSERT_TRUE(b->save());
  EXPECT_EQ(text(reopen()->recordForUniqueId(cy->uniqueId())->valueForProperty(kABLastNameProperty)), "Local");
}

TEST_F(Notifications, TwoProcessesSavingDifferentRecordsKeepBoth) {
  ABAddressBook* b = book();
  ABPerson* mine = newPerson("Mine", nullptr);
  ASSERT_TRUE(b->addRecord(mine));
  ASSERT_TRUE(b->save());
  Received r;
  Listener l(kABDatabaseChangedExternallyNotification, r);
  // The local change is made before the writer runs and saved after it, so the save meets a file
  // that has moved on since this book last stored it.
  ASSERT_TRUE(mine->setValueForProperty(S("Changed"), kABLastNameProperty));
  runWriter({"add", "Theirs"});
  ASSERT_TRUE(b->save());
  // The result is not asserted; this test judges only what the reopened file holds.
  waitFor(r, 1);
  ABAddressBook* again = reopen();
  std::set<std::string> names;
  for (id p : *again->people())
    names.insert(text(static_cast<ABPerson*>(p)->valueForProperty(kABFirstNameProperty)));
  EXPECT_EQ(names, (std::set<std::string>{"Mine", "Theirs"}));
  EXPECT_EQ(text(again->recordForUniqueId(mine->uniqueId())->valueForProperty(kABLastNameProperty)), "Changed");
}

}  // namespace
