// DatabaseChanged: the change observer of an address book instance, from a
// save of this process and from a save by another process.
#include "classes_support.h"

#include <chrono>
#include <cstdlib>

using namespace xkt::test;
using namespace std::chrono_literals;

namespace {

// The arguments of one event. The three lists hold the unique ids of the records.
struct Change {
  bool externally = false;
  std::vector<std::string> inserted, updated, deleted;
};

std::vector<std::string> Strings(const Value& array) {
  std::vector<std::string> out;
  for (const Value& v : Elements(array)) out.push_back(Text(v));
  return out;
}

class EventsTest : public ClassesTest {
 protected:
  // A handler recording each event in `changes`.
  xkt::host::EventHandler Recorder() {
    // The handler keeps a pointer to the fixture, so it must not be called after the test ends.
    // The arguments come in the order of the event's declaration: Externally, then inserted,
    // updated and deleted records.
    return [this](const Object&, std::span<Value> args) -> Value {
      Change c;
      c.externally = args[0].toBoolean();
      c.inserted = Strings(args[1]);
      c.updated = Strings(args[2]);
      c.deleted = Strings(args[3]);
      changes.push_back(std::move(c));
      return Value();
    };
  }

  // A subclass of the address book whose instances handle DatabaseChanged
  // from construction on.
  xkt::host::Class WatchingBookClass() {
    // Static, because the runtime outlives the single test: the subclass is defined once and
    // shared by the tests of this process.
    static xkt::host::Class cls = rt().defineSubclass("TestWatchingBook", "ABAddressBookXKT");
    return cls;
  }

  void TearDown() override {
    // The class outlives the fixture, so a recorder left on it would write into a destroyed
    // changes vector and also fire in later tests.
    WatchingBookClass().clearEventHandler("DatabaseChanged");
    ClassesTest::TearDown();
  }

  std::vector<Change> changes;
};

TEST_F(EventsTest, OwnSaveFiresTheEventOfAnInstanceWhoseClassHandlesIt) {
  // Has to come before newInstance(): an instance gets its observer at construction only if its
  // class handles the event by then.
  WatchingBookClass().setEventHandler("DatabaseChanged", Recorder());
  Object book = WatchingBookClass().newInstance();
  Object person = AddPerson(book, "Ada");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].externally);
  EXPECT_EQ(changes[0].inserted, std::vector<std::string>{Text(person.call("uniqueId"))});
  EXPECT_TRUE(changes[0].updated.empty());
  EXPECT_TRUE(changes[0].deleted.empty());

  // Setting the value alone is no event; the count goes from 1 to 2 with the save.
  person.call("setValue", {S("Augusta"), K("kABFirstNameProperty")});
  ASSERT_TRUE(book.call("save").toBoolean());
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].updated, std::vector<std::string>{Text(person.call("uniqueId"))});
  EXPECT_TRUE(changes[1].inserted.empty());

  ASSERT_TRUE(book.call("removeRecord", {Value(person)}).toBoolean());
  ASSERT_TRUE(book.call("save").toBoolean());
  ASSERT_EQ(changes.size(), 3u);
  // The person object still answers its unique id after its record has been removed and saved.
  EXPECT_EQ(changes[2].deleted, std::vector<std::string>{Text(person.call("uniqueId"))});
}

TEST_F(EventsTest, EnableEventInstallsOneObserver) {
  Object book = NewBook();
  book.setEventHandler("DatabaseChanged", Recorder());
  // Created without a handler: no observer yet.
  AddPerson(book, "Before");
  EXPECT_TRUE(changes.empty());
  book.call("EnableEvent");
  // The second call must not add another observer, or "After" would be recorded twice.
  book.call("EnableEvent");
  AddPerson(book, "After");
  EXPECT_EQ(changes.size(), 1u);
}

TEST_F(EventsTest, AnObserverWithoutHandlerFiresNothingAndEachInstanceGetsItsOwnEvent) {
  Object silent = NewBook();
  silent.call("EnableEvent");
  WatchingBookClass().setEventHandler("DatabaseChanged", Recorder());
  Object first = WatchingBookClass().newInstance();
  Object second = WatchingBookClass().newInstance();
  // The save goes through the silent book, yet both watching instances record it. The silent one
  // has an observer but no handler, so the count is 2, not 3.
  AddPerson(silent, "Ada");
  EXPECT_EQ(changes.size(), 2u) << "one event per instance with an observer";
}

TEST_F(EventsTest, ADestroyedInstanceGetsNoMoreEvents) {
  WatchingBookClass().setEventHandler("DatabaseChanged", Recorder());
  Object other = NewBook();
  {
    // The inner block ends the life of the book before the next save, which runs through another
    // instance.
    Object book = WatchingBookClass().newInstance();
    AddPerson(book, "Ada");
    ASSERT_EQ(changes.size(), 1u);
  }
  AddPerson(other, "Bob");
  EXPECT_EQ(changes.size(), 1u);
}

TEST_F(EventsTest, ASaveByAnotherProcessArrivesExternallyOnTheHostsThread) {
  WatchingBookClass().setEventHandler("DatabaseChanged", Recorder());
  Object book = WatchingBookClass().newInstance();
  // An upper bound of -1 means an empty array, so the person found later can only come from the
  // other process.
  ASSERT_EQ(book.call("people").array().ubound(), -1);

  RoleResult saver = RunRole("saver", {{"XKT_ADDRESSBOOK", databasePath()},
                                       {"XKT_TEST_FIRST_NAME", "Remote"}});
  ASSERT_EQ(saver.exitCode, 0) << saver.output;
  const std::string uid = saver.values["uid"];
  ASSERT_FALSE(uid.empty()) << saver.output;

  // Unlike the event of an own save, which is there when save returns, this one needs the event
  // loop to run. The loop ends at the first change or after 10 seconds.
  ASSERT_TRUE(rt().runEventLoop([&] { return !changes.empty(); }, 10s));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].externally);
  EXPECT_EQ(changes[0].inserted, std::vector<std::string>{uid});
  Value person = book.call("personForUniqueId", {S(uid)});
  ASSERT_TRUE(person.isObject());
  EXPECT_EQ(Text(person.object().call("DisplayName")), "Remote");
}

// A second process: adds a person named by XKT_TEST_FIRST_NAME to the book
// of XKT_ADDRESSBOOK and saves.
const RoleRegistrar kSaver("saver", [] {
  // A role runs before GoogleTest is set up, so the test environment has not loaded the plug-ins
  // for it.
  LoadPlugins();
  auto& rt = xkt::host::Runtime::shared();
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  // Stays 1 unless both the adding and the save succeed; the parent test asserts exit code 0.
  int status = 1;
  {
    // The block destroys both objects before the pool is drained.
    Object book = rt.newInstance("ABAddressBookXKT");
    Object person = rt.newInstance("ABPersonXKT");
    person.call("setValue", {S(std::getenv("XKT_TEST_FIRST_NAME")),
                             rt.callShared("ABAddressBookXKT", "kABFirstNameProperty")});
    if (book.call("addRecord", {Value(person)}).toBoolean() && book.call("save").toBoolean()) {
      // Reported only after the save, and read by the parent as values["uid"].
      Report("uid", Text(person.call("uniqueId")));
      status = 0;
    }
  }
  pool->drain();
  return status;
});

}  // namespace
