// The people picker: columns, properties, the selection kept consistent with
// the attributes and the columns, the user's actions and their events.
#include <AddressBook/AddressBook.h>
#include <AppKit/NSWorkspace.h>
#include <Carbon/Carbon.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

// Follows the Cocoa convention of returning an autoreleased string, so the calling thread needs a
// pool. On the main thread that is the fixture's pool_; the worker threads in the last test make
// their own.
NSString* S(const char* utf8) { return NSString::stringWithUTF8String(utf8); }
// Only changes the pointer's type: no retain, no release. Whoever owned the CF reference before
// the call still owns it afterwards, which is why objects() has to adopt it separately.
NSArray* ns(CFArrayRef a) { return static_cast<NSArray*>(const_cast<__CFArray*>(a)); }
NSString* ns(CFStringRef s) { return static_cast<NSString*>(const_cast<__CFString*>(s)); }

constexpr ABPickerAttributes kSingleValue = kABPickerSingleValueSelection;
constexpr ABPickerAttributes kMultipleValues = kABPickerMultipleValueSelection;
constexpr ABPickerAttributes kGroups = kABPickerAllowGroupSelection;
constexpr ABPickerAttributes kMultiple = kABPickerAllowMultipleSelection;
constexpr ABPickerAttributes kAll = kSingleValue | kMultipleValues | kGroups | kMultiple;

// Records the picker events that reach the delegate.
OSStatus RecordEvent(EventHandlerCallRef, EventRef event, void* user) {
  // The user pointer must be the std::vector<UInt32> given to InstallEventHandler. Only the event
  // kind is kept, in order of arrival, so tests can compare whole sequences. Returning noErr marks
  // the event as handled, which ends its propagation to handlers installed earlier on the same
  // target.
  auto* log = static_cast<std::vector<UInt32>*>(user);
  EXPECT_EQ(GetEventClass(event), static_cast<UInt32>(kEventClassABPeoplePicker));
  log->push_back(GetEventKind(event));
  return noErr;
}

// Gives each test a fresh address book in its own database file, a picker on it, and a window
// whose event target is the picker's delegate. Tests change the picker through the ABPicker calls,
// read its state back through helpers that turn copied CF objects into plain vectors and strings,
// and drain the recorded events with takeEvents(). The helpers also settle ownership: array copies
// are parked in held_ and string copies are released at once.
class PickerTest : public ::testing::Test {
 protected:
  // The order matters. The pool comes first because the helpers autorelease, the shared book is
  // pointed at the new path before it is fetched, and people exist before the groups that list
  // them. The delegate is set last, once the handler that records events is in place.
  void SetUp() override {
    pool_ = NSAutoreleasePool::alloc()->init();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name and the process id keep tests that run at the same time in separate
    // processes from sharing a database. A process id can come round again, so files left under
    // the same name are deleted before the book is opened.
    path_ = std::string(XKT_AB_TEST_TMP) + "/" + info->test_suite_name() + "." + info->name() +
            "." + std::to_string(::getpid()) + ".sqlite";
    removeFiles();
    ABTestResetSharedAddressBook(path_.c_str());
    book_ = ABAddressBook::sharedAddressBook();
    ASSERT_NE(book_, nullptr);

    // The tests lean on these details: Ann's work address is entry 0 and her home address entry 1,
    // Bob has one address, and Cara has none. Changing them alters the expected search results and
    // value selections further down.
    ann_ = person("Ann", "Archer", {{"ann@work.example", kABWorkLabel}, {"ann@home.example", kABHomeLabel}});
    bob_ = person("Bob", "Baker", {{"bob@baker.example", kABHomeLabel}});
    cara_ = person("Cara", "Cole", {});
    // Gives Cara a match that is in neither her name nor an e-mail address: the search for "acme"
    // can find her only through the organization.
    cara_->setValueForProperty(S("Acme Tools"), kABOrganizationProperty);
    ABMutableMultiValue* phones = ABMutableMultiValue::alloc()->init();
    phones->addValueWithLabel(S("555-0100"), kABPhoneWorkLabel);
    ann_->setValueForProperty(phones, kABPhoneProperty);
    phones->release();
    ABMutableMultiValue* addresses = ABMutableMultiValue::alloc()->init();
    addresses->addValueWithLabel(
        NSDictionary::dictionaryWithObjectsAndKeys(S("1 Main St"), kABAddressStreetKey,
                                                   S("Springfield"), kABAddressCityKey, nil),
        kABHomeLabel);
    ann_->setValueForProperty(addresses, kABAddressProperty);
    addresses->release();

    // The two groups share no member, so switching from one to the other drops whoever was
    // selected. Several tests use exactly that to provoke a change in the name selection.
    friends_ = group("Friends", {ann_, bob_});
    work_ = group("Work", {cara_});

    picker_ = ABPickerCreate();
    ASSERT_NE(picker_, nullptr);
    window_ = XKTCreateWindow();
    std::vector<EventTypeSpec> types;
    // A handler receives only the kinds it registered for. Kinds 0 to 7 are covered here, so an
    // empty log means that none of these eight arrived, and a new kind above 7 would go unnoticed
    // until this bound is raised.
    for (UInt32 kind = 0; kind <= 7; ++kind) types.push_back({kEventClassABPeoplePicker, kind});
    // The handler keeps the raw address of events_, so the vector must stay where it is until
    // TearDown removes the handler. Emptying it between steps is fine, because that changes its
    // contents and not its address.
    ASSERT_EQ(InstallEventHandler(GetWindowEventTarget(window_), RecordEvent, types.size(),
                                  types.data(), &events_, &handler_),
              noErr);
    ABPickerSetDelegate(picker_, GetWindowEventTarget(window_));
  }

  // Undoes SetUp from the outside in: the handler goes before the window it is installed on, the
  // held arrays go before the book is reset, and the pool that keeps the autoreleased people and
  // groups is drained after that. The files are deleted last, when the book has been switched away
  // from them.
  void TearDown() override {
    RemoveEventHandler(handler_);
    if (picker_ != nullptr) CFRelease(picker_);
    CFRelease(window_);
    held_.clear();
    ABTestResetSharedAddressBook(nullptr);
    pool_->release();
    removeFiles();
  }

  void removeFiles() {
    // SQLite may leave a write-ahead log, a shared-memory file or a rollback journal beside the
    // database, and one of these left behind could affect the next database of that name. Files
    // that don't exist make unlink fail, which is ignored.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
  }

  // Builds the record completely before adding it to the book. The returned pointer is not owned
  // by the caller: the pool keeps the person alive until TearDown, even if a test removes the
  // record from the book. With no e-mails the property is left unset instead of being set to an
  // empty list.
  ABPerson* person(const char* first, const char* last,
                   std::vector<std::pair<const char*, NSString*>> emails) {
    ABPerson* p = ABPerson::alloc()->init()->autorelease();
    p->setValueForProperty(S(first), kABFirstNameProperty);
    p->setValueForProperty(S(last), kABLastNameProperty);
    if (!emails.empty()) {
      ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init();
      // The order of the list becomes the order of the entries, so the first pair is what email(p,
      // 0) later finds.
      for (auto& [address, label] : emails) mv->addValueWithLabel(S(address), label);
      p->setValueForProperty(mv, kABEmailProperty);
      mv->release();
    }
    EXPECT_TRUE(book_->addRecord(p));
    return p;
  }
  // The group joins the book before its members are added. A refused record or member is reported
  // through EXPECT_TRUE but does not stop the set-up, so the first failure reported is the one to
  // look at.
  ABGroup* group(const char* name, std::vector<ABPerson*> members) {
    ABGroup* g = ABGroup::alloc()->init()->autorelease();
    g->setValueForProperty(S(name), kABGroupNameProperty);
    EXPECT_TRUE(book_->addRecord(g));
    for (ABPerson* p : members) EXPECT_TRUE(g->addMember(p));
    return g;
  }
  // The identifier of the person's index-th entry of a multi-value property.
  NSString* entry(ABPerson* p, NSString* property, NSUInteger index) {
    // There is no check for a missing property, so the person must have a value for it and the
    // index must exist. For example, entry(ann_, kABPhoneProperty, 0) works because SetUp gave Ann
    // one phone number; Cara has none.
    return static_cast<ABMultiValue*>(p->valueForProperty(property))->identifierAtIndex(index);
  }
  NSString* email(ABPerson* p, NSUInteger index) { return entry(p, kABEmailProperty, index); }

  // The objects of a copied array (kept alive until the test ends).
  std::vector<NSObject*> objects(CFArrayRef copied) {
    std::vector<NSObject*> out;
    if (copied == nullptr) return out;
    // Handing the array's reference to held_ replaces a CFRelease here. The vector returned below
    // holds bare pointers, which could dangle if the array were released while a test still
    // compares them.
    held_.push_back(Ref<NSArray>::adopt(ns(copied)));
    for (id o : *ns(copied)) out.push_back(o);
    return out;
  }
  // The cast is unchecked, so this is only for arrays known to hold strings, such as properties
  // and identifiers. Selected values can be dictionaries and go through values() instead.
  std::vector<std::string> strings(CFArrayRef copied) {
    std::vector<std::string> out;
    for (NSObject* o : objects(copied)) out.push_back(static_cast<NSString*>(o)->stdString());
    return out;
  }
  // Keeps a null result apart from an empty string: no displayed property reads as "<null>", an
  // empty search field as "". The text is copied out before the reference is released, so the
  // argument must not be used afterwards.
  static std::string text(CFStringRef copied) {
    if (copied == nullptr) return "<null>";
    std::string s = ns(copied)->stdString();
    CFRelease(copied);
    return s;
  }
  // Fetches a new copy on each call, so two calls around an action show the state before and after
  // it. With group selection allowed the result holds groups as well as people.
  std::vector<NSObject*> records() { return objects(ABPickerCopySelectedRecords(picker_)); }
  std::vector<NSObject*> groups() { return objects(ABPickerCopySelectedGroups(picker_)); }
  std::vector<NSObject*> names() { return objects(ABPickerCopyNameColumn(picker_)); }
  // Turns each selected value into text that a test can compare. Strings stay as they are and an
  // address is reduced to its city, so Ann's address reads "address in Springfield". A dictionary
  // without a city is not expected here; a value of some other type becomes "<other>" and shows up
  // in the failed comparison.
  std::vector<std::string> values() {
    std::vector<std::string> out;
    for (NSObject* o : objects(ABPickerCopySelectedValues(picker_))) {
      if (o->isKindOfClass(NSString::class_())) {
        out.push_back(static_cast<NSString*>(o)->stdString());
      } else if (o->isKindOfClass(NSDictionary::class_())) {
        id city = static_cast<NSDictionary*>(o)->objectForKey(kABAddressCityKey);
        out.push_back("address in " + static_cast<NSString*>(city)->stdString());
      } else {
        out.push_back("<other>");
      }
    }
    return out;
  }
  // Returns the log and leaves it empty, so each call sees only the events since the one before. A
  // test that skips a call will find the earlier events in its next result.
  std::vector<UInt32> takeEvents() { return std::exchange(events_, {}); }
  // Leaves exactly the bits of a: they are set and the rest are cleared. setAttributes(0)
  // therefore switches everything off, whatever was set before.
  void setAttributes(ABPickerAttributes a) { ABPickerChangeAttributes(picker_, a, ~a); }
  // The array is autoreleased by convention, so callers pass it straight on and don't release it.
  // The pointers are first copied into a vector of id because a vector of ABPerson* does not
  // convert to one.
  static CFArrayRef list(std::vector<ABPerson*> people) {
    std::vector<id> objects(people.begin(), people.end());
    return NSArray::arrayWithVector(objects);
  }

  NSAutoreleasePool* pool_ = nullptr;
  std::string path_;
  ABAddressBook* book_ = nullptr;
  // The people and groups are borrowed pointers. They stay valid through pool_, which is why
  // TearDown releases nothing for them.
  ABPerson* ann_ = nullptr;
  ABPerson* bob_ = nullptr;
  ABPerson* cara_ = nullptr;
  ABGroup* friends_ = nullptr;
  ABGroup* work_ = nullptr;
  ABPickerRef picker_ = nullptr;
  WindowRef window_ = nullptr;
  EventHandlerRef handler_ = nullptr;
  std::vector<UInt32> events_;
  // Owns the arrays behind the vectors that objects() has returned, until TearDown clears it.
  std::vector<Ref<NSArray>> held_;
};

using Objects = std::vector<NSObject*>;
using Strings = std::vector<std::string>;
using Kinds = std::vector<UInt32>;

TEST_F(PickerTest, ANewPickerAndItsWindowProperties) {
  HIRect frame{};
  ABPickerGetFrame(picker_, &frame);
  EXPECT_EQ(frame.size.width, 600.0f);
  EXPECT_EQ(frame.size.height, 400.0f);
  EXPECT_FALSE(ABPickerIsVisible(picker_));
  EXPECT_EQ(ABPickerGetAttributes(picker_), kSingleValue);
  EXPECT_EQ(text(ABPickerCopyDisplayedProperty(picker_)), "<null>");
  EXPECT_TRUE(strings(ABPickerCopyProperties(picker_)).empty());
  EXPECT_EQ(text(ABPickerCopySearchText(picker_)), "");
  EXPECT_TRUE(records().empty());

  // These numbers have exact float values, 10.5 included, so the frame can be compared with plain
  // equality after the round trip.
  const HIRect set{{10.5f, 20}, {100, 200}};
  ABPickerSetFrame(picker_, &set);
  ABPickerGetFrame(picker_, &frame);
  EXPECT_EQ(frame.origin.x, 10.5f);
  EXPECT_EQ(frame.origin.y, 20.0f);
  EXPECT_EQ(frame.size.width, 100.0f);
  EXPECT_EQ(frame.size.height, 200.0f);
  ABPickerSetVisibility(picker_, true);
  EXPECT_TRUE(ABPickerIsVisible(picker_));
  ABPickerSetVisibility(picker_, false);
  EXPECT_FALSE(ABPickerIsVisible(picker_));

  // A picker is a platform object: the creator's reference is the only one.
  EXPECT_EQ(CFGetRetainCount(picker_), 1);

  // Without a display (these tests run with DISPLAY and WAYLAND_DISPLAY
  // empty) showing a picker loads neither the window library nor GTK.
  const char* frameworks = std::getenv("XKT_FRAMEWORKS_DIR");
  ASSERT_NE(frameworks, nullptr);
  const std::string window = std::string(frameworks) + "/AddressBook.framework/PickerWindow.so";
  // Proves that the file exists and can be read. Otherwise the null result from dlopen below could
  // just mean a wrong path, and the check would pass for the wrong reason.
  ASSERT_EQ(access(window.c_str(), R_OK), 0) << window;
  // RTLD_NOLOAD returns a handle only for a library already in the process and loads nothing
  // itself. Null therefore means that showing the picker above did not bring it in.
  EXPECT_EQ(dlopen(window.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(PickerTest, ANullPickerIsIgnored) {
  // Starts with non-zero numbers so that the zero width below shows the call wrote to the frame
  // and did not merely return early.
  HIRect frame{{1, 2}, {3, 4}};
  ABPickerGetFrame(nullptr, &frame);
  EXPECT_EQ(frame.size.width, 0.0f);
  EXPECT_FALSE(ABPickerIsVisible(nullptr));
  EXPECT_EQ(ABPickerGetAttributes(nullptr), 0U);
  EXPECT_EQ(ABPickerCopySelectedRecords(nullptr), nullptr);
  EXPECT_EQ(ABPickerCopyProperties(nullptr), nullptr);
  EXPECT_EQ(ABPickerGetDelegate(nullptr), nullptr);
  ABPickerSelectRecord(nullptr, ann_, false);
  ABPickerUserChooseNames(nullptr, list({ann_}), false);
  // The opposite case: the picker is real and the frame pointer is null. Both calls have to return
  // without touching it.
  ABPickerSetFrame(picker_, nullptr);
  ABPickerGetFrame(picker_, nullptr);
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(PickerTest, AttributesAreSetAndCleared) {
  struct Case {
    ABPickerAttributes before, set, clear, after;
  };
  // Each row fits after = (before & ~clear) | set. In the last row the group bit is first cleared
  // and then set again, so it survives; the opposite order would give 0.
  const Case cases[] = {
      {kSingleValue, kMultiple, 0, kSingleValue | kMultiple},
      {kSingleValue | kMultiple, 0, kMultiple, kSingleValue},
      {kAll, 0, kAll, 0},
      {0, kGroups | kMultipleValues, 0, kGroups | kMultipleValues},
      {kGroups, kGroups, kGroups, kGroups},  // set wins
  };
  for (const Case& c : cases) {
    setAttributes(c.before);
    // Stops the test if the starting state is wrong, since the result of the change below would
    // then say nothing.
    ASSERT_EQ(ABPickerGetAttributes(picker_), c.before);
    ABPickerChangeAttributes(picker_, c.set, c.clear);
    EXPECT_EQ(ABPickerGetAttributes(picker_), c.after) << c.before << " +" << c.set << " -" << c.clear;
  }
}

TEST_F(PickerTest, ColumnsShowTheBooksGroupsAndPeople) {
  EXPECT_EQ(objects(ABPickerCopyGroupColumn(picker_)), (Objects{friends_, work_}));
  EXPECT_EQ(names(), (Objects{ann_, bob_, cara_}));

  // The chosen groups (what the window highlights) count whether or not
  // group selection is allowed; only with it are they selected.
  auto chosen = [&] { return objects(ABPickerCopyChosenGroups(picker_)); };
  EXPECT_EQ(chosen(), Objects{});
  ABPickerSelectGroup(picker_, work_, false);
  EXPECT_EQ(names(), (Objects{cara_}));
  EXPECT_EQ(chosen(), (Objects{work_}));
  EXPECT_EQ(groups(), Objects{});
  ABPickerSelectGroup(picker_, friends_, false);
  EXPECT_EQ(names(), (Objects{ann_, bob_}));
  // With multiple selection on, extending adds Work to Friends instead of replacing it, and the
  // name column lists the members of both: Ann and Bob from Friends, Cara from Work.
  ABPickerChangeAttributes(picker_, kMultiple, 0);
  ABPickerSelectGroup(picker_, work_, true);
  EXPECT_EQ(names(), (Objects{ann_, bob_, cara_}));
  EXPECT_EQ(chosen(), (Objects{friends_, work_}));
  ABPickerUserChooseGroup(picker_, nullptr, false);  // the "all people" row
  EXPECT_EQ(chosen(), Objects{});
  EXPECT_EQ(objects(ABPickerCopyChosenGroups(nullptr)), Objects{});
  // Returns to no chosen group, so the searches below run over the whole book. The empty search
  // would otherwise not list all three people.
  ABPickerDeselectAll(picker_);

  // The search field: names, organization and e-mail addresses, ignoring case.
  struct Case {
    const char* typed;
    Objects listed;
  };
  // The rows separate the fields searched. "acme" matches only an organization and "home.example"
  // only Ann's second address, so entries after the first count too. "example" finds Ann and Bob
  // but not Cara, who has no address.
  const std::vector<Case> cases = {
      {"", {ann_, bob_, cara_}},    {"ann", {ann_}},        {"BAKER", {bob_}},
      {"acme", {cara_}},            {"home.example", {ann_}}, {"example", {ann_, bob_}},
      {"nobody", {}},
  };
  for (const Case& c : cases) {
    ABPickerUserTypeSearch(picker_, S(c.typed));
    EXPECT_EQ(names(), c.listed) << c.typed;
    EXPECT_EQ(text(ABPickerCopySearchText(picker_)), c.typed);
  }
  ABPickerUserTypeSearch(picker_, S("example"));
  ABPickerSelectGroup(picker_, friends_, false);
  ABPickerUserTypeSearch(picker_, S("b"));
  EXPECT_EQ(names(), (Objects{bob_}));  // the group and the search together
  // Clearing the field removes only the search. Cara stays out of the column because Friends is
  // still chosen.
  ABPickerClearSearchField(picker_);
  EXPECT_EQ(names(), (Objects{ann_, bob_}));
  EXPECT_EQ(text(ABPickerCopySearchText(picker_)), "");
}

TEST_F(PickerTest, PropertiesAndTheDisplayedProperty) {
  ABPickerAddProperty(picker_, kABFirstNameProperty);  // not a multi-value: ignored
  ABPickerAddProperty(picker_, nullptr);
  ABPickerAddProperty(picker_, S("NoSuchProperty"));
  EXPECT_TRUE(strings(ABPickerCopyProperties(picker_)).empty());

  ABPickerAddProperty(picker_, kABEmailProperty);
  ABPickerAddProperty(picker_, kABPhoneProperty);
  // Adding e-mail again neither repeats it nor moves it behind the phone property, as the order
  // checked below shows.
  ABPickerAddProperty(picker_, kABEmailProperty);  // no duplicate
  EXPECT_EQ(strings(ABPickerCopyProperties(picker_)),
            (Strings{kABEmailProperty->stdString(), kABPhoneProperty->stdString()}));
  // The first one added is displayed.
  EXPECT_EQ(text(ABPickerCopyDisplayedProperty(picker_)), kABEmailProperty->stdString());

  // Displaying a property not in the list adds it.
  ABPickerSetDisplayedProperty(picker_, kABAddressProperty);
  EXPECT_EQ(text(ABPickerCopyDisplayedProperty(picker_)), kABAddressProperty->stdString());
  EXPECT_EQ(strings(ABPickerCopyProperties(picker_)).size(), 3U);
  ABPickerSetDisplayedProperty(picker_, kABLastNameProperty);  // ignored
  EXPECT_EQ(text(ABPickerCopyDisplayedProperty(picker_)), kABAddressProperty->stdString());

  // Removing the displayed property displays the first one left.
  ABPickerRemoveProperty(picker_, kABAddressProperty);
  EXPECT_EQ(text(ABPickerCopyDisplayedProperty(picker_)), kABEmailProperty->stdString());
  ABPickerRemoveProperty(picker_, kABPhoneProperty);
  EXPECT_EQ(text(ABPickerCopyDisplayedProperty(picker_)), kABEmailProperty->stdString());
  ABPickerRemoveProperty(picker_, kABEmailProperty);
  EXPECT_EQ(text(ABPickerCopyDisplayedProperty(picker_)), "<null>");
  EXPECT_TRUE(strings(ABPickerCopyProperties(picker_)).empty());
}

TEST_F(PickerTest, ColumnTitles) {
  ABPickerAddProperty(picker_, kABEmailProperty);
  // The localised name until a title is set; nothing for a property not shown.
  EXPECT_EQ(text(ABPickerCopyColumnTitle(picker_, kABEmailProperty)), "Email");
  EXPECT_EQ(text(ABPickerCopyColumnTitle(picker_, kABPhoneProperty)), "<null>");
  ABPickerSetColumnTitle(picker_, S("Mail"), kABEmailProperty);
  // Phone is not among the picker's properties, yet its title is kept and returned. Only the
  // fallback to the localised name depends on the property being in the list.
  ABPickerSetColumnTitle(picker_, S("Call"), kABPhoneProperty);
  EXPECT_EQ(text(ABPickerCopyColumnTitle(picker_, kABEmailProperty)), "Mail");
  EXPECT_EQ(text(ABPickerCopyColumnTitle(picker_, kABPhoneProperty)), "Call");
  ABPickerSetColumnTitle(picker_, S("Post"), kABEmailProperty);
  EXPECT_EQ(text(ABPickerCopyColumnTitle(picker_, kABEmailProperty)), "Post");
  // A null title removes the custom one, so the localised name comes back instead of an empty
  // heading.
  ABPickerSetColumnTitle(picker_, nullptr, kABEmailProperty);
  EXPECT_EQ(text(ABPickerCopyColumnTitle(picker_, kABEmailProperty)), "Email");
  EXPECT_EQ(text(ABPickerCopyColumnTitle(picker_, nullptr)), "<null>");
}

TEST_F(PickerTest, RecordSelectionFollowsTheAttributes) {
  // Without multiple selection, extending replaces.
  ABPickerSelectRecord(picker_, ann_, false);
  ABPickerSelectRecord(picker_, bob_, true);
  EXPECT_EQ(records(), (Objects{bob_}));

  ABPickerChangeAttributes(picker_, kMultiple, 0);
  // Extending appends in the order of selection, not in column order: Bob was selected first, so
  // he stays ahead of Ann although the name column lists Ann first.
  ABPickerSelectRecord(picker_, ann_, true);
  ABPickerSelectRecord(picker_, ann_, true);  // once only
  EXPECT_EQ(records(), (Objects{bob_, ann_}));
  ABPickerSelectRecord(picker_, cara_, false);
  EXPECT_EQ(records(), (Objects{cara_}));
  // The selection is now Cara, then Ann. Clearing the attribute keeps Cara because she was
  // selected first, even though Ann comes first in the column.
  ABPickerSelectRecord(picker_, ann_, true);
  // Clearing multiple selection keeps the first one.
  ABPickerChangeAttributes(picker_, 0, kMultiple);
  EXPECT_EQ(records(), (Objects{cara_}));

  // Groups count as selected only with group selection; then they come first.
  ABPickerSelectRecord(picker_, friends_, false);  // a group record
  EXPECT_TRUE(groups().empty());
  EXPECT_TRUE(records().empty());  // Cara is not a friend: no longer listed
  ABPickerSelectRecord(picker_, bob_, false);
  EXPECT_EQ(records(), (Objects{bob_}));
  // No new selection is made here. Friends was chosen while group selection was off, and allowing
  // it makes that choice count at once; clearing the bit again hides the group and leaves Bob
  // selected.
  ABPickerChangeAttributes(picker_, kGroups, 0);
  EXPECT_EQ(groups(), (Objects{friends_}));
  EXPECT_EQ(records(), (Objects{friends_, bob_}));
  ABPickerChangeAttributes(picker_, 0, kGroups);
  EXPECT_TRUE(groups().empty());
  EXPECT_EQ(records(), (Objects{bob_}));
}

TEST_F(PickerTest, OnlyListedPeopleAndGroupsOfTheBookCanBeSelected) {
  ABPickerChangeAttributes(picker_, kGroups | kMultiple, 0);
  ABPerson* stranger = ABPerson::alloc()->init()->autorelease();  // in no book
  ABGroup* loose = ABGroup::alloc()->init()->autorelease();
  // None of these three calls may have an effect: the person and the group are valid objects but
  // not in the book, and the last group is null.
  ABPickerSelectRecord(picker_, stranger, false);
  ABPickerSelectGroup(picker_, loose, false);
  ABPickerSelectGroup(picker_, nullptr, false);
  EXPECT_TRUE(records().empty());

  ABPickerSelectGroup(picker_, work_, false);
  ABPickerSelectRecord(picker_, ann_, true);  // not in Work
  EXPECT_EQ(records(), (Objects{work_}));
  ABPickerSelectRecord(picker_, cara_, true);
  EXPECT_EQ(records(), (Objects{work_, cara_}));
  // Choosing another group drops the names it does not list.
  ABPickerSelectGroup(picker_, friends_, false);
  EXPECT_EQ(records(), (Objects{friends_}));

  // A record removed from the book leaves the selection.
  ABPickerSelectRecord(picker_, bob_, true);
  // The picker isn't told about the removal by the test; its next answers must already leave Bob
  // out. The bob_ pointer itself stays valid because the pool still holds the object.
  EXPECT_TRUE(book_->removeRecord(bob_));
  EXPECT_EQ(records(), (Objects{friends_}));
  EXPECT_EQ(names(), (Objects{ann_}));
}

TEST_F(PickerTest, DeselectingGroupsRecordsAndValues) {
  setAttributes(kAll);
  ABPickerAddProperty(picker_, kABEmailProperty);
  ABPickerSelectGroup(picker_, friends_, false);
  ABPickerSelectRecord(picker_, ann_, true);
  ABPickerSelectRecord(picker_, bob_, true);
  ABPickerSelectIdentifier(picker_, ann_, email(ann_, 0), true);
  ABPickerSelectIdentifier(picker_, bob_, email(bob_, 0), true);
  EXPECT_EQ(records(), (Objects{friends_, ann_, bob_}));
  EXPECT_EQ(values(), (Strings{"ann@work.example", "bob@baker.example"}));

  ABPickerDeselectIdentifier(picker_, bob_, email(bob_, 0));
  EXPECT_EQ(values(), (Strings{"ann@work.example"}));
  // Deselecting a person takes the person's values along.
  ABPickerDeselectRecord(picker_, ann_);
  EXPECT_EQ(records(), (Objects{friends_, bob_}));
  EXPECT_TRUE(values().empty());
  // With no group chosen the column lists everyone again, so Bob stays selected. Choosing Work
  // next narrows it to Cara, and Bob drops out although the call extends.
  ABPickerDeselectGroup(picker_, friends_);
  EXPECT_EQ(records(), (Objects{bob_}));
  ABPickerSelectRecord(picker_, work_, true);  // a group record; Bob is not in Work
  EXPECT_EQ(records(), (Objects{work_}));
  ABPickerDeselectRecord(picker_, work_);
  EXPECT_TRUE(records().empty());

  ABPickerSelectGroup(picker_, work_, true);
  ABPickerDeselectAll(picker_);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(names(), (Objects{ann_, bob_, cara_}));  // back to all people
  EXPECT_TRUE(takeEvents().empty());  // none of these sends anything
}

TEST_F(PickerTest, ValueSelectionFollowsTheAttributes) {
  ABPickerAddProperty(picker_, kABEmailProperty);
  struct Case {
    const char* what;
    ABPickerAttributes attributes;
    Strings expected;
  };
  // Select Ann's two addresses and Bob's one, each extending.
  const std::vector<Case> cases = {
      {"no value selection", kMultiple, {}},
      {"one value per person", kMultiple | kSingleValue, {"ann@home.example", "bob@baker.example"}},
      {"multiple values", kMultiple | kMultipleValues,
       {"ann@work.example", "ann@home.example", "bob@baker.example"}},
      {"both value bits: multiple", kMultiple | kSingleValue | kMultipleValues,
       {"ann@work.example", "ann@home.example", "bob@baker.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row selected, so each row starts from nothing and can't pass on
    // leftovers.
    ABPickerDeselectAll(picker_);
    setAttributes(c.attributes);
    ABPickerSelectRecord(picker_, ann_, false);
    ABPickerSelectRecord(picker_, bob_, true);
    ABPickerSelectIdentifier(picker_, ann_, email(ann_, 0), true);
    ABPickerSelectIdentifier(picker_, ann_, email(ann_, 1), true);
    ABPickerSelectIdentifier(picker_, bob_, email(bob_, 0), true);
    EXPECT_EQ(values(), c.expected);
  }
  // Without extending, the value replaces the whole value selection.
  ABPickerSelectIdentifier(picker_, bob_, email(bob_, 0), false);
  EXPECT_EQ(values(), (Strings{"bob@baker.example"}));
  // Dropping multiple values keeps the first value of each person.
  ABPickerSelectIdentifier(picker_, ann_, email(ann_, 1), true);
  ABPickerSelectIdentifier(picker_, ann_, email(ann_, 0), true);
  ABPickerChangeAttributes(picker_, 0, kMultipleValues);
  EXPECT_EQ(values(), (Strings{"ann@home.example", "bob@baker.example"}));
  ABPickerChangeAttributes(picker_, 0, kSingleValue);
  EXPECT_TRUE(values().empty());
}

TEST_F(PickerTest, AValueNeedsItsPersonSelectedAndAnEntryOfTheDisplayedProperty) {
  setAttributes(kMultiple | kMultipleValues);
  ABPickerAddProperty(picker_, kABEmailProperty);
  ABPickerSelectIdentifier(picker_, ann_, email(ann_, 0), false);  // Ann not selected
  EXPECT_TRUE(values().empty());
  ABPickerSelectRecord(picker_, ann_, false);
  ABPickerSelectIdentifier(picker_, ann_, S("no-such-identifier"), false);
  // A real identifier of Ann's, but from her phone numbers while e-mail is displayed, so it must
  // be refused just like the invented one above. The same identifier is accepted further down,
  // once phone is the displayed property.
  ABPickerSelectIdentifier(picker_, ann_, entry(ann_, kABPhoneProperty, 0), false);
  ABPickerSelectIdentifier(picker_, ann_, nullptr, false);
  EXPECT_TRUE(values().empty());
  ABPickerSelectIdentifier(picker_, ann_, email(ann_, 1), false);
  EXPECT_EQ(values(), (Strings{"ann@home.example"}));
  // Another displayed property clears the value selection.
  ABPickerSetDisplayedProperty(picker_, kABPhoneProperty);
  EXPECT_TRUE(values().empty());
  ABPickerSelectIdentifier(picker_, ann_, entry(ann_, kABPhoneProperty, 0), false);
  EXPECT_EQ(values(), (Strings{"555-0100"}));
}

TEST_F(PickerTest, SelectedValuesAndIdentifiersInColumnOrder) {
  setAttributes(kMultiple | kMultipleValues);
  ABPickerAddProperty(picker_, kABEmailProperty);
  ABPickerSelectRecord(picker_, bob_, false);
  ABPickerSelectRecord(picker_, ann_, true);
  ABPickerSelectIdentifier(picker_, ann_, email(ann_, 1), true);
  ABPickerSelectIdentifier(picker_, bob_, email(bob_, 0), true);
  // The values are selected as home, Bob's, work, yet the result starts with Bob, who was selected
  // first as a person, and then gives Ann's entries by index. The order of the clicks on values
  // plays no part.
  ABPickerSelectIdentifier(picker_, ann_, email(ann_, 0), true);
  // People in the order they were selected, each person's entries in order.
  EXPECT_EQ(values(), (Strings{"bob@baker.example", "ann@work.example", "ann@home.example"}));
  EXPECT_EQ(strings(ABPickerCopySelectedIdentifiers(picker_, ann_)),
            (Strings{email(ann_, 0)->stdString(), email(ann_, 1)->stdString()}));
  EXPECT_EQ(strings(ABPickerCopySelectedIdentifiers(picker_, cara_)), Strings{});
  // Compared directly, because strings() would turn null into an empty list and hide the
  // difference from a person without selected values.
  EXPECT_EQ(ABPickerCopySelectedIdentifiers(picker_, nullptr), nullptr);

  // An address is a dictionary.
  ABPickerSetDisplayedProperty(picker_, kABAddressProperty);
  ABPickerSelectIdentifier(picker_, ann_, entry(ann_, kABAddressProperty, 0), false);
  EXPECT_EQ(values(), (Strings{"address in Springfield"}));
}

TEST_F(PickerTest, EachCopyBelongsToTheCaller) {
  // Everything is switched on and something is selected in each column, so the copies below hold
  // real content and not just empty results.
  setAttributes(kAll);
  ABPickerAddProperty(picker_, kABEmailProperty);
  ABPickerSelectGroup(picker_, friends_, false);
  ABPickerSelectRecord(picker_, ann_, false);
  ABPickerSelectIdentifier(picker_, ann_, email(ann_, 0), false);
  std::vector<CFTypeRef> copies = {
      ABPickerCopyProperties(picker_),        ABPickerCopyColumnTitle(picker_, kABEmailProperty),
      ABPickerCopyDisplayedProperty(picker_), ABPickerCopySelectedGroups(picker_),
      ABPickerCopySelectedRecords(picker_),   ABPickerCopySelectedIdentifiers(picker_, ann_),
      ABPickerCopySelectedValues(picker_),    ABPickerCopyGroupColumn(picker_),
      ABPickerCopyNameColumn(picker_),        ABPickerCopySearchText(picker_),
      ABPickerCopyChosenGroups(picker_),
  };
  // Each is released once here; the sanitizer build reports one that was
  // autoreleased as well (a double release) or handed over twice (a leak).
  for (CFTypeRef c : copies) {
    ASSERT_NE(c, nullptr);
    // Only a lower bound can be asked for: the picker or someone else may hold the same object and
    // raise the count.
    EXPECT_GE(CFGetRetainCount(c), 1);
    CFRelease(c);
  }
}

// ---- The user's actions and their events --------------------------------

TEST_F(PickerTest, UserActionsSendTheEventsOfWhatTheyChanged) {
  setAttributes(kSingleValue);
  ABPickerAddProperty(picker_, kABEmailProperty);
  ABPickerAddProperty(picker_, kABPhoneProperty);
  using K = Kinds;
  const UInt32 kGroup = kEventABPeoplePickerGroupSelectionChanged;
  const UInt32 kName = kEventABPeoplePickerNameSelectionChanged;
  const UInt32 kValue = kEventABPeoplePickerValueSelectionChanged;
  const UInt32 kProperty = kEventABPeoplePickerDisplayedPropertyChanged;
  const UInt32 kGroupDouble = kEventABPeoplePickerGroupDoubleClicked;
  const UInt32 kNameDouble = kEventABPeoplePickerNameDoubleClicked;
  struct Step {
    const char* what;
    std::function<void()> act;
    Kinds events;
  };
  // The steps share one picker and build on each other, so inserting or moving one changes what
  // later ones should report. For example, the search for "bob" hides Ann but reports only a name
  // change, because her selected value had already gone when the displayed property changed. Calls
  // that change nothing send nothing, except that a double-click on a listed row is always
  // reported after any selection change it causes.
  const std::vector<Step> steps = {
      {"choose a group", [&] { ABPickerUserChooseGroup(picker_, friends_, false); }, K{kGroup}},
      {"the same group again", [&] { ABPickerUserChooseGroup(picker_, friends_, false); }, K{}},
      {"choose a name", [&] { ABPickerUserChooseNames(picker_, list({ann_}), false); }, K{kName}},
      {"a name not listed", [&] { ABPickerUserChooseNames(picker_, list({cara_}), true); }, K{}},
      {"choose a value",
       [&] { ABPickerUserChooseValue(picker_, ann_, email(ann_, 0), false); }, K{kValue}},
      {"another value of the same person",
       [&] { ABPickerUserChooseValue(picker_, ann_, email(ann_, 1), true); }, K{kValue}},
      {"a value of a person not selected",
       [&] { ABPickerUserChooseValue(picker_, bob_, email(bob_, 0), false); }, K{}},
      {"another displayed property",
       [&] { ABPickerUserSetDisplayedProperty(picker_, kABPhoneProperty); }, K{kProperty, kValue}},
      {"a property not in the list",
       [&] { ABPickerUserSetDisplayedProperty(picker_, kABAddressProperty); }, K{}},
      {"the same property", [&] { ABPickerUserSetDisplayedProperty(picker_, kABPhoneProperty); },
       K{}},
      {"a search that keeps the selection", [&] { ABPickerUserTypeSearch(picker_, S("a")); }, K{}},
      {"a search that hides the selected name",
       [&] { ABPickerUserTypeSearch(picker_, S("bob")); }, K{kName}},
      {"clearing the search", [&] { ABPickerUserTypeSearch(picker_, nullptr); }, K{}},
      {"double-click a name", [&] { ABPickerUserDoubleClickName(picker_, bob_); },
       K{kName, kNameDouble}},
      {"double-click the selected name", [&] { ABPickerUserDoubleClickName(picker_, bob_); },
       K{kNameDouble}},
      {"double-click a name not listed", [&] { ABPickerUserDoubleClickName(picker_, cara_); },
       K{}},
      {"double-click another group (its names replace Bob)",
       [&] { ABPickerUserDoubleClickGroup(picker_, work_); }, K{kGroup, kName, kGroupDouble}},
      {"double-click the chosen group", [&] { ABPickerUserDoubleClickGroup(picker_, work_); },
       K{kGroupDouble}},
      {"the all-people row", [&] { ABPickerUserChooseGroup(picker_, nullptr, false); }, K{kGroup}},
      {"no names", [&] { ABPickerUserChooseNames(picker_, list({}), false); }, K{}},
  };
  for (const Step& s : steps) {
    s.act();
    // Draining the log here keeps one step's events from being counted in the next, even after a
    // failed comparison.
    EXPECT_EQ(takeEvents(), s.events) << s.what;
  }
}

TEST_F(PickerTest, ClicksWithExtendToggleUnderMultipleSelection) {
  setAttributes(kMultiple | kGroups | kMultipleValues);
  ABPickerAddProperty(picker_, kABEmailProperty);
  ABPickerUserChooseNames(picker_, list({ann_, bob_}), false);
  EXPECT_EQ(records(), (Objects{ann_, bob_}));
  // With extend, each name in the list is toggled by itself: Ann was selected and goes, Cara was
  // not and comes. Bob isn't in the list and stays.
  ABPickerUserChooseNames(picker_, list({ann_, cara_}), true);  // Ann off, Cara on
  EXPECT_EQ(records(), (Objects{bob_, cara_}));
  ABPickerUserChooseValue(picker_, bob_, email(bob_, 0), true);
  ABPickerUserChooseValue(picker_, bob_, email(bob_, 0), true);  // and off again
  EXPECT_TRUE(values().empty());
  ABPickerUserChooseGroup(picker_, friends_, false);
  ABPickerUserChooseGroup(picker_, work_, true);
  EXPECT_EQ(groups(), (Objects{friends_, work_}));
  ABPickerUserChooseGroup(picker_, friends_, true);
  EXPECT_EQ(groups(), (Objects{work_}));
  EXPECT_EQ(records(), (Objects{work_}));  // Cara left with Friends, Bob with Work
  // Traced in order: two name choices give 2, 2 and the value going on and off gives 3, 3.
  // Choosing Friends drops Cara (1, 2), adding Work drops nobody (1), and taking Friends away
  // drops Bob (1, 2).
  EXPECT_EQ(takeEvents(), (Kinds{2, 2, 3, 3, 1, 2, 1, 1, 2}));

  // Without multiple selection a click with extend is a plain click.
  setAttributes(0);
  // Lists everyone again, so that both Ann and Bob could be selected. That only Ann ends up
  // selected is then due to the single selection, which keeps the first name of the list.
  ABPickerUserChooseGroup(picker_, nullptr, false);
  ABPickerUserChooseNames(picker_, list({ann_, bob_}), true);
  EXPECT_EQ(records(), (Objects{ann_}));
}

TEST_F(PickerTest, ProgrammaticChangesSendNothing) {
  setAttributes(kAll);
  ABPickerAddProperty(picker_, kABEmailProperty);
  // These calls make real changes, including the value selection that is lost with the displayed
  // property. The empty log therefore shows that the programmatic functions stay silent, unlike
  // their ABPickerUser counterparts.
  ABPickerSelectGroup(picker_, friends_, false);
  ABPickerSelectRecord(picker_, ann_, false);
  ABPickerSelectIdentifier(picker_, ann_, email(ann_, 0), false);
  ABPickerSetDisplayedProperty(picker_, kABPhoneProperty);
  ABPickerChangeAttributes(picker_, 0, kMultiple);
  ABPickerClearSearchField(picker_);
  ABPickerDeselectAll(picker_);
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(PickerTest, EventsGoToTheCurrentDelegateOnly) {
  EXPECT_EQ(ABPickerGetDelegate(picker_), GetWindowEventTarget(window_));
  ABPickerSetDelegate(picker_, nullptr);
  EXPECT_EQ(ABPickerGetDelegate(picker_), nullptr);
  ABPickerUserChooseNames(picker_, list({ann_}), false);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(records(), (Objects{ann_}));  // the action itself still happens

  // The picker keeps its delegate: a closed window's target gets the events,
  // but no handler is left to see them.
  WindowRef other = XKTCreateWindow();
  std::vector<UInt32> seen;
  EventTypeSpec type{kEventClassABPeoplePicker, 2};
  EventHandlerRef ref = nullptr;
  // Logs into its own vector, so the test can tell which window received an event: seen for the
  // new one, events_ for the fixture's.
  ASSERT_EQ(InstallEventHandler(GetWindowEventTarget(other), RecordEvent, 1, &type, &seen, &ref),
            noErr);
  ABPickerSetDelegate(picker_, GetWindowEventTarget(other));
  ABPickerUserChooseNames(picker_, list({bob_}), false);
  EXPECT_EQ(seen, (Kinds{2}));
  CFRelease(other);
  // The error is the expected result: releasing the window already removed the handler, so ref no
  // longer names an installed one. Nothing may be added to seen after this point.
  EXPECT_EQ(RemoveEventHandler(ref), eventHandlerNotInstalledErr);  // went with the window
  ABPickerUserChooseNames(picker_, list({ann_}), false);
  EXPECT_EQ(seen, (Kinds{2}));
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(PickerTest, AHandlerMayReadThePickerDuringTheEvent) {
  // Carries the picker in and the count out, because a lambda that converts to a plain function
  // pointer can't capture anything.
  struct Context {
    ABPickerRef picker;
    size_t selected = 0;
  } context{picker_};
  EventTypeSpec type{kEventClassABPeoplePicker, kEventABPeoplePickerNameSelectionChanged};
  EventHandlerRef ref = nullptr;
  auto proc = [](EventHandlerCallRef, EventRef, void* user) -> OSStatus {
    auto* c = static_cast<Context*>(user);
    // Calls back into the picker while it is still sending the event. A picker that held a
    // non-recursive lock while sending would hang here, and one that sent before updating its
    // selection would report 0 instead of 1.
    CFArrayRef records = ABPickerCopySelectedRecords(c->picker);
    c->selected = ns(records)->count();
    CFRelease(records);
    return noErr;
  };
  ASSERT_EQ(InstallEventHandler(GetWindowEventTarget(window_), proc, 1, &type, &context, &ref),
            noErr);
  ABPickerUserChooseNames(picker_, list({ann_}), false);
  EXPECT_EQ(context.selected, 1U);
  // The handler holds the address of context, a local variable, so it has to be removed before the
  // test returns. The fixture would remove only its own handler.
  RemoveEventHandler(ref);
}

TEST_F(PickerTest, EditAndSelectInTheAddressBookApplication) {
  std::vector<std::string> opened;
  // Catches addressbook URLs inside the process and records them, so the test can check what would
  // be opened.
  const NSUInteger token = NSWorkspace::sharedWorkspace()->registerURLHandlerForScheme(
      S("addressbook"), [&](NSURL* url) {
        opened.push_back(url->absoluteString()->stdString());
        return YES;
      });
  ABPickerEditInAddressBook(picker_);  // nothing selected
  EXPECT_TRUE(opened.empty());
  ABPickerChangeAttributes(picker_, kGroups, 0);
  ABPickerSelectGroup(picker_, work_, false);
  ABPickerSelectInAddressBook(picker_);
  // Work stays chosen when Cara is selected. From here on both calls name Cara, so a selected
  // person takes precedence over a selected group.
  ABPickerSelectRecord(picker_, cara_, false);
  ABPickerEditInAddressBook(picker_);
  ABPickerSelectInAddressBook(picker_);
  // Replaces only the first colon, and the identifier must contain one: otherwise find returns
  // npos and replace throws. An identifier "a:b" would become "a%3Ab".
  auto escaped = [](NSString* uid) {
    std::string s = uid->stdString();
    return s.replace(s.find(':'), 1, "%3A");
  };
  const std::string group = escaped(work_->uniqueId());
  const std::string person = escaped(cara_->uniqueId());
  EXPECT_EQ(opened, (Strings{"addressbook://" + group, "addressbook://" + person + "?edit",
                             "addressbook://" + person}));
  // The handler refers to the local vector opened, so it must not stay registered after the test
  // ends.
  NSWorkspace::sharedWorkspace()->unregisterURLHandler(token);
}

TEST_F(PickerTest, ConcurrentUseKeepsThePickerConsistent) {
  setAttributes(kMultiple | kMultipleValues);
  ABPickerAddProperty(picker_, kABEmailProperty);
  // Leaves no path from the worker threads to events_, a plain vector without a lock.
  ABPickerSetDelegate(picker_, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    // Thread 0 selects Ann and the other two select Bob.
    threads.emplace_back([&, t] {
      // Autorelease pools belong to a thread, so the fixture's pool does not cover the objects
      // autoreleased here.
      NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
      for (int i = 0; i < 200; ++i) {
        ABPickerSelectRecord(picker_, t == 0 ? ann_ : bob_, true);
        // Alternates between Ann's two addresses. The call takes effect only while Ann is
        // selected, which the other threads may change at any moment, so being ignored is a normal
        // outcome.
        ABPickerSelectIdentifier(picker_, ann_, email(ann_, i % 2), true);
        // The different periods spread the resets over the run: at 11 multiple selection goes off,
        // at 13 it comes back, at 14 everything is deselected. This drops people and values while
        // other threads are adding them.
        if (i % 7 == 0) ABPickerDeselectAll(picker_);
        if (i % 11 == 0) ABPickerChangeAttributes(picker_, 0, kMultiple);
        if (i % 13 == 0) ABPickerChangeAttributes(picker_, kMultiple, 0);
      }
      pool->release();
    });
  }
  threads.emplace_back([&] {
    NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
    while (!stop.load()) {
      // The two copies come from separate calls, and the selection can change in between. They are
      // therefore checked only against fixed limits and not against each other: nobody selects a
      // value of Bob's, and only Ann and Bob are ever selected.
      CFArrayRef values = ABPickerCopySelectedValues(picker_);
      CFArrayRef people = ABPickerCopySelectedRecords(picker_);
      // Every value belongs to a selected person: at most Ann's two.
      EXPECT_LE(ns(values)->count(), 2U);
      EXPECT_LE(ns(people)->count(), 2U);
      CFRelease(values);
      CFRelease(people);
    }
    pool->release();
  });
  // Joins the writers, which are all but the last thread. The reader loops until stop is set, so
  // joining it before that would never return.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop.store(true);
  threads.back().join();
}

}  // namespace
