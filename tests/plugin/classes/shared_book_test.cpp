// The cached shared instance and its creation on a worker thread, each in a
// fresh process (the cache and GotSharedAddressbook live for the process).
#include "classes_support.h"

#include <AddressBook/AddressBook.h>

#include <chrono>
#include <fstream>

using namespace xkt::test;
using namespace std::chrono_literals;

namespace {

using SharedBookTest = ClassesTest;

// The child process hands its findings back as text, so booleans travel as these two words and the
// tests compare them literally.
std::string YesNo(bool b) { return b ? "yes" : "no"; }

// Reads the flag through the class, without making an instance: creating one sets the flag, as the
// got-after-new role below shows.
bool Got() {
  return xkt::host::Runtime::shared().callShared("ABAddressBookXKT", "GotSharedAddressbook")
      .toBoolean();
}

// Counts the host's turns: a repeating timer fires on every yield.
struct YieldCounter {
  // Declared before id, so the count is already zero when the constructor starts the timer that
  // increments it.
  size_t turns = 0;
  uint64_t id;
  // The callback captures this, so a counter must stay at one address for as long as its timer
  // runs. The destructor removes the timer before the count goes away.
  YieldCounter()
      : id(xkt::host::Runtime::shared().addTimer(0ms, [this] { ++turns; }, true)) {}
  ~YieldCounter() { xkt::host::Runtime::shared().removeTimer(id); }
};

// The first request of a fresh process on the worker, then the cache.
const RoleRegistrar kWorker("shared-mt", [] {
  LoadPlugins();
  auto& rt = xkt::host::Runtime::shared();
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  // Has to come before the first request, since this is the reading that the later got-after is
  // held against.
  Report("got-before", YesNo(Got()));
  {
    // This counter keeps running until the scope ends, so its turns must be read before the cached
    // requests below.
    YieldCounter first;
    Object a = rt.callShared("ABAddressBookXKT", "sharedAddressbookMT").object();
    // How many turns fit into the worker's run depends on timing, so only "at least one" is
    // reported.
    Report("first-yields", YesNo(first.turns > 0));
    Report("instance", a ? std::string(a.className()) : "nil");
    Report("handle", YesNo(a && a.get("Handle").toInteger() != 0));
    Report("got-after", YesNo(Got()));
    // Taken while a is the only one of the three variables that holds the instance. The two later
    // requests are measured against this number.
    const intptr_t refs = a.refCount();
    // A second counter starts at zero, so turns from the first, uncached request cannot spoil the
    // exact count reported below.
    YieldCounter second;
    Object b = rt.callShared("ABAddressBookXKT", "sharedAddressbook").object();
    Object c = rt.callShared("ABAddressBookXKT", "sharedAddressbookMT").object();
    Report("same", YesNo(a == b && b == c));
    // b and c are still in scope here, so the count is refs + 2 and the difference is 2.
    Report("locks-added", std::to_string(a.refCount() - refs));
    Report("cached-yields", std::to_string(second.turns));
  }
  // Drained after the inner scope has ended, so the script objects have dropped their references
  // first.
  pool->drain();
  return 0;
});

TEST_F(SharedBookTest, SharedAddressbookMTFromAFreshProcess) {
  RoleResult r = RunRole("shared-mt", {{"XKT_ADDRESSBOOK", databasePath()}});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.values["got-before"], "no");
  EXPECT_EQ(r.values["first-yields"], "yes") << "the host got control while the worker ran";
  EXPECT_EQ(r.values["instance"], "ABAddressBookXKT");
  EXPECT_EQ(r.values["handle"], "yes");
  EXPECT_EQ(r.values["got-after"], "yes");
  EXPECT_EQ(r.values["same"], "yes");
  EXPECT_EQ(r.values["locks-added"], "2") << "each call adds one lock for its caller";
  EXPECT_EQ(r.values["cached-yields"], "0") << "a filled cache starts no worker";
}

// The Overview's typical request, through the shared instance.
const RoleRegistrar kTypical("typical", [] {
  LoadPlugins();
  auto& rt = xkt::host::Runtime::shared();
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  {
    Object book = rt.callShared("ABAddressBookXKT", "sharedAddressbook").object();
    std::vector<Value> people = Elements(book.call("people"));
    Report("people", std::to_string(people.size()));
    // at() throws on an empty list, so a database without people ends the request here instead of
    // reading past the end.
    Value emails = people.at(0).object().call(
        "valueForProperty", {rt.callShared("ABAddressBookXKT", "kABEmailProperty")});
    Object multi = emails.object();
    Report("class", std::string(multi.className()));
    const int64_t n = multi.call("count").toInteger();
    // The index becomes part of the key: two addresses give label0, value0, label1 and value1,
    // which the parent looks up by name.
    for (int64_t i = 0; i < n; ++i) {
      Report("label" + std::to_string(i),
             Text(multi.call("labelAtIndex", {Value::uint32(static_cast<uint32_t>(i))})));
      Report("value" + std::to_string(i),
             Text(multi.call("valueAtIndex", {Value::uint32(static_cast<uint32_t>(i))})));
    }
  }
  pool->drain();
  return 0;
});

TEST_F(SharedBookTest, TypicalRequestThroughTheSharedInstance) {
  {
    // The record can reach the child only through the database file, so the parent has to save it
    // before the role is started.
    Object book = NewBook();
    Object person = NewPerson("Ada", "Lovelace");
    Object multi = rt().newInstance("ABMutableMultiValueXKT");
    multi.call("addValue", {S("ada@home.example"), K("kABEmailHomeLabel")});
    multi.call("addValue", {S("ada@work.example"), K("kABEmailWorkLabel")});
    person.call("setValue", {Value(multi), K("kABEmailProperty")});
    ASSERT_TRUE(book.call("addRecord", {Value(person)}).toBoolean());
    ASSERT_TRUE(book.call("save").toBoolean());
  }
  RoleResult r = RunRole("typical", {{"XKT_ADDRESSBOOK", databasePath()}});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.values["people"], "1");
  // The value was set as an ABMutableMultiValueXKT, but reading the property back gives the
  // immutable class.
  EXPECT_EQ(r.values["class"], "ABMultiValueXKT");
  EXPECT_EQ(r.values["label0"], Text(K("kABEmailHomeLabel")));
  EXPECT_EQ(r.values["value0"], "ada@home.example");
  EXPECT_EQ(r.values["label1"], Text(K("kABEmailWorkLabel")));
  EXPECT_EQ(r.values["value1"], "ada@work.example");
}

// No shared book from the platform: nothing is cached, and the flag is set.
const RoleRegistrar kNoBook("no-book", [] {
  LoadPlugins();
  auto& rt = xkt::host::Runtime::shared();
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  // The baseline is taken after the plug-ins are loaded and before the first request, so only
  // objects left by the requests count.
  const size_t objects = xkt::host::Runtime::liveObjectCount();
  {
    Report("plain", rt.callShared("ABAddressBookXKT", "sharedAddressbook").isNil() ? "nil" : "set");
    Report("got", YesNo(Got()));
    Report("threaded",
           rt.callShared("ABAddressBookXKT", "sharedAddressbookMT").isNil() ? "nil" : "set");
  }
  pool->drain();
  // Read after the pool is drained, so objects waiting for that release are not counted. The
  // subtraction is unsigned: a count below the baseline would wrap to a huge number and fail the
  // test too.
  Report("objects-left", std::to_string(xkt::host::Runtime::liveObjectCount() - objects));
  return 0;
});

TEST_F(SharedBookTest, NoNativeBookCachesNothing) {
  {
    // The inner scope closes the stream, so the text is written out before the child opens the
    // file.
    std::ofstream garbage(databasePath(), std::ios::binary);
    garbage << "no database";
  }
  RoleResult r = RunRole("no-book", {{"XKT_ADDRESSBOOK", databasePath()}});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.values["plain"], "nil");
  EXPECT_EQ(r.values["got"], "yes");
  EXPECT_EQ(r.values["threaded"], "nil");
  EXPECT_EQ(r.values["objects-left"], "0") << "the instance without a book was dropped";
  // Asked for three times, the book that cannot be opened is reported once.
  const std::string line = "cannot open the address book database " + databasePath() +
                           ": is not an address book database (not an SQLite file)";
  // If the line is missing, first is npos and first + 1 wraps to 0. The second search then starts
  // at the beginning and also finds nothing, so only the EXPECT_NE reports the failure.
  size_t first = r.output.find(line);
  EXPECT_NE(first, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(line, first + 1), std::string::npos) << r.output;
}

// A platform exception while the book is asked for (here the platform lacks
// the class method): it reaches the script as a host exception.
const RoleRegistrar kWorkerException("shared-mt-exception", [] {
  LoadPlugins();
  auto& rt = xkt::host::Runtime::shared();
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  try {
    // The result itself is of no interest. Reaching the next line at all means that nothing was
    // raised.
    Value v = rt.callShared("ABAddressBookXKT", "sharedAddressbookMT");
    Report("raised", "no");
  } catch (const ScriptException& e) {
    Report("raised", e.className());
    Report("message", e.message());
  }
  Report("got", YesNo(Got()));
  pool->drain();
  return 0;
});

TEST_F(SharedBookTest, AWorkersPlatformExceptionReachesTheScript) {
  RoleResult r = RunRole("shared-mt-exception",
                         {{"XKT_ADDRESSBOOK", databasePath()},
                          {"XKT_PLATFORM_PROFILE", "ABAddressBook:sharedAddressBook"}});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.values["raised"], "NSExceptionXKT");
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the
  // platform's own wording after it open.
  EXPECT_EQ(r.values["message"].rfind("A Cocoa NSInvalidArgumentException was not handled: ", 0), 0u)
      << r.values["message"];
  EXPECT_EQ(r.values["got"], "no") << "a request that raised leaves the flag as it was";
}

TEST_F(SharedBookTest, NewSetsGotSharedAddressbook) {
  // The test program has made instances before; a fresh process has not.
  RoleResult fresh = RunRole("got-after-new", {{"XKT_ADDRESSBOOK", databasePath()}});
  ASSERT_EQ(fresh.exitCode, 0) << fresh.output;
  EXPECT_EQ(fresh.values["before"], "no");
  EXPECT_EQ(fresh.values["after"], "yes");
}

// The registrar is a namespace-scope object, constructed before main runs the tests, so it may
// stand below the test that uses it.
const RoleRegistrar kGotAfterNew("got-after-new", [] {
  LoadPlugins();
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  Report("before", YesNo(Got()));
  { Object book = xkt::host::Runtime::shared().newInstance("ABAddressBookXKT"); }
  // The instance lived only inside the braces above, so a yes here shows that the flag outlasts
  // the instance that set it.
  Report("after", YesNo(Got()));
  pool->drain();
  return 0;
});

}  // namespace
