// ABPickerXKT through the host: its registration, properties and methods on
// the platform's picker, the selection, and the six events wired through a
// host window, with the picker driven as a user would.
#include "fixtures.h"
#include "platform_spy.h"

#include <AddressBook/AddressBook.h>
#include <Carbon/Carbon.h>
#include <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace xkt::test;
using xkt::host::Array;
using HostClass = xkt::host::Class;
using xkt::host::HostError;
using xkt::host::Object;
using xkt::host::ScriptException;
using xkt::host::Value;

// Registered during static initialisation, so the environment is set up before the first test.
// GoogleTest takes ownership of the pointer, so it is not deleted here.
static auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FamilyEnvironment);

namespace {

constexpr UInt32 kPickerClass = XKTFourCharCode("abpp");
// What the handler below the plug-in's answers, to tell a passed-on event.
constexpr OSStatus kPassedOn = 4242;

// The order is part of the tests: the event of kind k has its name at index k - 1. Kind 2, for
// example, is NameSelectionChanged at index 1, and the call counters use the same index.
const char* const kEventNames[] = {"GroupSelectionChanged",    "NameSelectionChanged",
                                   "ValueSelectionChanged",    "DisplayedPropertyChanged",
                                   "GroupDoubleClicked",       "NameDoubleClicked"};

// The handler installed on a window's target before the plug-in's: it
// records the events that the plug-in passes on.
struct Fallback {
  // Holds kinds only, not event classes, so an event of another class shows up here by its kind
  // number alone.
  std::vector<UInt32> kinds;
  // Filled in by installFallback. A test that installs the fallback gives this to
  // RemoveEventHandler before the struct goes out of scope.
  EventHandlerRef ref = nullptr;
  // Carbon takes a plain function, so the struct comes in through the user pointer. It has to stay
  // at the same address while the handler is installed.
  static OSStatus Proc(EventHandlerCallRef, EventRef event, void* user) {
    static_cast<Fallback*>(user)->kinds.push_back(GetEventKind(event));
    return kPassedOn;
  }
};

// Gives each test a new address book on its own file: Ann with two addresses, Bob with one, and a
// group Friends that holds only Ann. Each of the three has a wrapper that lives as long as the
// test.
class PickerXKTTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    spy::reset();
    // Events that arrive outside the run time are passed on by the plug-in, so the handlers would
    // not be called without this.
    rt().setInRuntime(true);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name and the process id make the path unique, so test processes running side by
    // side do not share a database.
    path_ = std::string(XKT_AB_TEST_TMP) + "/" + info->name() + "." + std::to_string(::getpid()) +
            ".sqlite";
    removeFiles();
    // Redirects the shared book to the test's own file, and therefore has to come before the first
    // sharedAddressBook() call below.
    ABTestResetSharedAddressBook(path_.c_str());
    ABAddressBook* book = ABAddressBook::sharedAddressBook();
    ASSERT_NE(book, nullptr);
    ann_ = person(book, "Ann", {"ann@work.example", "ann@home.example"});
    bob_ = person(book, "Bob", {"bob@baker.example"});
    friends_ = ABGroup::alloc()->init()->autorelease();
    friends_->setValueForProperty(NS("Friends"), kABGroupNameProperty);
    ASSERT_TRUE(book->addRecord(friends_));
    // Bob is left out on purpose: the selection test relies on his not being listed when only this
    // group is selected.
    ASSERT_TRUE(friends_->addMember(ann_));
    // The wrappers are held in the fixture so that the selection methods can be checked for
    // returning these same objects, by pointer.
    annXKT_ = AdoptObject(NewABPersonXKT(ann_));
    bobXKT_ = AdoptObject(NewABPersonXKT(bob_));
    friendsXKT_ = AdoptObject(NewABGroupXKT(friends_));
  }

  void TearDown() override {
    // The wrappers go first, while the book that their native records belong to is still in place.
    annXKT_ = bobXKT_ = friendsXKT_ = Object();
    spy::reset();
    rt().setInRuntime(true);
    // The shared book is reset before the files are deleted, so the database is not removed from
    // under a book still in use.
    ABTestResetSharedAddressBook(nullptr);
    removeFiles();
    BridgeTest::TearDown();
  }

  void removeFiles() {
    // Besides the database itself, SQLite may leave a write-ahead log, its shared-memory file or a
    // rollback journal. A missing file only makes unlink fail, which is ignored.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
  }

  // Builds a record and adds it to the book. It uses EXPECT_TRUE because GoogleTest's ASSERT
  // macros return without a value, which does not compile in a function that returns a pointer.
  static ABPerson* person(ABAddressBook* book, const char* first, std::vector<const char*> emails) {
    ABPerson* p = ABPerson::alloc()->init()->autorelease();
    p->setValueForProperty(NS(first), kABFirstNameProperty);
    ABMutableMultiValue* mv = ABMutableMultiValue::alloc()->init();
    for (const char* e : emails) mv->addValueWithLabel(NS(e), kABHomeLabel);
    p->setValueForProperty(mv, kABEmailProperty);
    mv->release();
    EXPECT_TRUE(book->addRecord(p));
    return p;
  }
  // Returns the identifier of the entry at the index, not the address text. The identifier methods
  // of the picker take and return this, while SelectedValues gives the text.
  static std::string email(ABPerson* p, NSUInteger index) {
    auto* mv = static_cast<ABMultiValue*>(p->valueForProperty(kABEmailProperty));
    return mv->identifierAtIndex(index)->stdString();
  }

  // With create set to false the object has no native picker yet, so its Handle is 0.
  Object newPicker(bool create = true) {
    Object picker = rt().newInstance("ABPickerXKT");
    if (create) picker.call("Create");
    return picker;
  }
  // A wrapper whose handle is null (a native record its constructor made is
  // given back first).
  Object emptyWrapper(const char* className) {
    Object o = rt().newInstance(className);
    // The order matters: the wrapper is unregistered while the native pointer is still valid, then
    // the record is released, and last the handle is cleared so that the wrapper does not keep a
    // dangling pointer.
    if (NSObject* native = GetHandle(o.get())) {
      UnregisterInstance(native);
      native->release();
      SetHandle(o.get(), nil);
    }
    return o;
  }
  // The integer is the native pointer itself, borrowed without a retain. Create replaces the
  // picker, so a value read earlier must be fetched again afterwards.
  static ABPickerRef handle(const Object& picker) {
    return reinterpret_cast<ABPickerRef>(picker.get("Handle").toInteger());
  }
  static EventTargetRef targetOf(const Object& window) {
    return GetWindowEventTarget(reinterpret_cast<WindowRef>(window.get("Handle").toInteger()));
  }
  // Reads the frame straight from the platform, bypassing the plug-in's getters, so a setter can
  // be checked on its own.
  static HIRect frame(const Object& picker) {
    HIRect f{};
    ABPickerGetFrame(handle(picker), &f);
    return f;
  }
  // A nil element becomes an empty string instead of being skipped, so a gap in the plug-in's
  // array shows up in the comparison.
  static std::vector<std::string> strings(const Value& v) {
    std::vector<std::string> out;
    Array a = v.array();
    for (size_t i = 0; i < a.size(); ++i) out.push_back(a.at(i).isNil() ? "" : a.at(i).toString());
    return out;
  }
  // Collects bare pointers that hold no reference. They are meant for identity comparison with
  // wrappers the test keeps, not for use as objects.
  static std::vector<REALobjectStruct*> objects(const Value& v) {
    std::vector<REALobjectStruct*> out;
    Array a = v.array();
    for (size_t i = 0; i < a.size(); ++i) out.push_back(a.at(i).rawObject());
    return out;
  }
  // Installs the fallback on a window's target (before the plug-in's).
  void installFallback(const Object& window, Fallback& fallback) {
    std::vector<EventTypeSpec> types;
    // Goes one kind past each end of the plug-in's range of 1 to 6, so that kinds 0 and 7 can be
    // seen being passed on.
    for (UInt32 kind = 0; kind <= 7; ++kind) types.push_back({kPickerClass, kind});
    types.push_back({XKTFourCharCode("othr"), 1});
    // Carbon calls the handler installed last first, so this has to run before InstallEvents for
    // the plug-in's handler to sit above it.
    ASSERT_EQ(InstallEventHandler(targetOf(window), &Fallback::Proc, types.size(), types.data(),
                                  &fallback, &fallback.ref),
              noErr);
  }
  // Sends a bare event without a picker behind it and returns the answer of the handler chain,
  // which tells a consumed event from a passed-on one.
  static OSStatus send(const Object& window, UInt32 eventClass, UInt32 kind) {
    EventRef event = nullptr;
    EXPECT_EQ(CreateEvent(nullptr, eventClass, kind, GetCurrentEventTime(), 0, &event), noErr);
    const OSStatus result = SendEventToEventTarget(event, targetOf(window));
    // CreateEvent hands over a reference, which is given back here once the dispatch has returned.
    ReleaseEvent(event);
    return result;
  }
  // Counts the calls of each event's handler of the object.
  void countEvents(const Object& picker, std::vector<int>& calls) {
    // Sets six zeros, one for each name in kEventNames, so a test can call this on an empty
    // vector.
    calls.assign(6, 0);
    for (int i = 0; i < 6; ++i) {
      // The index is copied, but the vector is captured by reference, so it must outlive the
      // handlers. Resetting its counts between cases is fine, because the lambdas look it up anew
      // on each call.
      picker.setEventHandler(kEventNames[i], [&calls, i](const Object&, std::span<Value>) {
        ++calls[i];
        return Value();
      });
    }
  }

  std::string path_;
  ABPerson* ann_ = nullptr;
  ABPerson* bob_ = nullptr;
  ABGroup* friends_ = nullptr;
  Object annXKT_, bobXKT_, friendsXKT_;
};

// ---- Registration -------------------------------------------------------

TEST_F(PickerXKTTest, TheClassIsRegisteredAsDeclared) {
  HostClass c = rt().findClass("ABPickerXKT");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c.superclass());
  EXPECT_EQ(c.flags(), 0x100000U);
  EXPECT_EQ(c.dataSize(), 16U);
  EXPECT_EQ(c.dataOffset(), 24U);

  struct P {
    const char* name;
    const char* type;
    bool readOnly;
  };
  const P properties[] = {
      {"Left", "Single", false},       {"Top", "Single", false},
      {"Width", "Single", false},      {"Height", "Single", false},
      {"Visible", "Boolean", false},   {"Available", "Boolean", true},
      {"AllowSingleValueSelection", "Boolean", false},
      {"AllowMultipleValueSelection", "Boolean", false},
      {"AllowGroupSelection", "Boolean", false},
      {"AllowMultipleSelection", "Boolean", false},
      {"DisplayedProperty", "String", false},
      {"Handle", "Integer", false},
  };
  const auto props = c.properties();
  // Stops the test on a different count, because the loop below indexes the expected table with
  // the positions of the registered list.
  ASSERT_EQ(props.size(), std::size(properties));
  for (size_t i = 0; i < props.size(); ++i) {
    EXPECT_EQ(props[i].name, properties[i].name);
    EXPECT_EQ(props[i].type, properties[i].type);
    EXPECT_EQ(props[i].flags, 0x100002U) << props[i].name;
    EXPECT_EQ(props[i].readOnly, properties[i].readOnly) << props[i].name;
    // Compares two booleans, which checks both directions at once: Handle must be marked standard,
    // and no other property may be.
    EXPECT_EQ(props[i].standard, props[i].name == "Handle") << props[i].name;
  }

  const char* const methods[] = {
      "Create",
      "Properties as string()",
      "AddProperty(propertyname as String)",
      "RemoveProperty(propertyname as String)",
      "ColumnTitle(columntitle as String) as String",
      "SelectedGroups as ABGroupXKT()",
      "SelectedRecords as ABRecordXKT()",
      "SelectedIdentifiers(person as ABPersonXKT) as string()",
      "SelectedValues as string()",
      "SelectedStrings as String()",
      "SelectedDictionaries as Dictionary()",
      "SelectGroup(group as ABGroupXKT, ExtendSelection as boolean)",
      "SelectPerson(person as ABPersonXKT, ExtendSelection as boolean)",
      "SelectIdentifier(person as ABPersonXKT, Identifier as String, ExtendSelection as boolean)",
      "DeselectGroup(group as ABGroupXKT)",
      "DeselectPerson(person as ABPersonXKT)",
      "DeselectIdentifier(person as ABPersonXKT, Identifier as String)",
      "DeselectAll",
      "ClearSearchField",
      "EditInAddressBook",
      "SelectInAddressBook",
      "RemoveEvents",
      "InstallEvents(targetwindow as window)",
  };
  const auto ms = c.methods();
  ASSERT_EQ(ms.size(), std::size(methods));
  for (size_t i = 0; i < ms.size(); ++i) {
    EXPECT_EQ(ms[i].declaration, methods[i]);
    EXPECT_EQ(ms[i].flags, 0x100000U) << methods[i];
    // Index 4 is ColumnTitle, the one method in the table that can also be assigned to.
    EXPECT_EQ(ms[i].hasSetter, i == 4) << methods[i];
  }

  const auto events = c.events();
  ASSERT_EQ(events.size(), 6U);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].declaration, kEventNames[i]);
    // A slot of zero would be no usable event number. The event test below passes such a slot to
    // GetEventInstance to fetch the script's handler.
    EXPECT_NE(events[i].slot, 0U);
  }
  EXPECT_TRUE(c.constants().empty());
  EXPECT_TRUE(c.sharedMethods().empty());
}

// ---- Before Create --------------------------------------------------------

TEST_F(PickerXKTTest, BeforeCreateEverythingIsEmpty) {
  Object picker = newPicker(false);
  EXPECT_EQ(picker.get("Handle").toInteger(), 0);
  EXPECT_EQ(picker.get("Left").toDouble(), 0.0);
  EXPECT_EQ(picker.get("Height").toDouble(), 0.0);
  EXPECT_FALSE(picker.get("Visible").toBoolean());
  EXPECT_FALSE(picker.get("AllowGroupSelection").toBoolean());
  // Available answers true although there is no picker yet, unlike the other boolean properties
  // read here.
  EXPECT_TRUE(picker.get("Available").toBoolean());
  EXPECT_EQ(picker.get("DisplayedProperty").toString(), "");
  // toString() gives "" for an absent string as well as for an empty one, so the null handle is
  // checked to tell the two apart.
  EXPECT_EQ(picker.get("DisplayedProperty").stringHandle().get(), nullptr);
  EXPECT_EQ(picker.call("SelectedRecords").array().size(), 0U);
  EXPECT_EQ(picker.call("SelectedStrings").array().size(), 0U);
  EXPECT_EQ(picker.call("Properties").array().size(), 0U);
  Value title = picker.call("ColumnTitle", {Value::string("Email")});
  EXPECT_EQ(title.stringHandle().get(), nullptr);
  // Setters and methods do nothing.
  picker.set("Width", Value::single(5));
  picker.set("AllowMultipleSelection", Value::boolean(true));
  picker.call("AddProperty", {Value::string("Email")});
  picker.call("SelectPerson", {Value(annXKT_), Value::boolean(false)});
  picker.call("DeselectAll");
  picker.call("RemoveEvents");
  // The spy was reset in SetUp, so empty records here mean that the setters above did not reach
  // the platform, rather than that it ignored them.
  EXPECT_TRUE(spy::state().attributeChanges.empty());
  EXPECT_EQ(spy::state().frameWrites, 0);
}

// ---- Properties ---------------------------------------------------------

TEST_F(PickerXKTTest, FrameSettersReplaceOneNumber) {
  // Each case starts from origin (10, 20) and size (100, 200) and sets one number to 300. For Top
  // the result must be (10, 300) and (100, 200), with the other three numbers untouched.
  struct Case {
    const char* property;
    HIRect expected;
  };
  const Case cases[] = {
      {"Left", {{300, 20}, {100, 200}}},
      {"Top", {{10, 300}, {100, 200}}},
      {"Width", {{10, 20}, {300, 200}}},
      {"Height", {{10, 20}, {100, 300}}},
  };
  Object picker = newPicker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    const HIRect start{{10, 20}, {100, 200}};
    ABPickerSetFrame(handle(picker), &start);
    // Comes after the direct write above, so the counts cover only the setter under test.
    spy::reset();
    picker.set(c.property, Value::single(300));
    // One read of the whole frame, one write of the whole frame.
    EXPECT_EQ(spy::state().frameReads, 1);
    EXPECT_EQ(spy::state().frameWrites, 1);
    // Fetched after the counters have been compared, because this is itself a read of the frame.
    const HIRect f = frame(picker);
    EXPECT_EQ(f.origin.x, c.expected.origin.x);
    EXPECT_EQ(f.origin.y, c.expected.origin.y);
    EXPECT_EQ(f.size.width, c.expected.size.width);
    EXPECT_EQ(f.size.height, c.expected.size.height);
    EXPECT_EQ(picker.get(c.property).toDouble(), 300.0);
  }
  // The numbers pass unconverted.
  picker.set("Left", Value::single(-12.25f));
  EXPECT_EQ(frame(picker).origin.x, -12.25f);
  EXPECT_EQ(picker.get("Left").toDouble(), -12.25);
}

// For each switch, turning it on must pass only its bit as the bits to set, and turning it off
// only its bit as the bits to clear. Any other bit in either argument would disturb a neighbouring
// switch.
TEST_F(PickerXKTTest, AttributeSettersPassTheirBitToSetOrClear) {
  struct Case {
    const char* property;
    ABPickerAttributes bit;
  };
  const Case cases[] = {
      {"AllowSingleValueSelection", 1},
      {"AllowMultipleValueSelection", 2},
      {"AllowGroupSelection", 4},
      {"AllowMultipleSelection", 8},
  };
  Object picker = newPicker();
  ABPickerRef p = handle(picker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    // Cleared for each case, so that the two assignments below are entries 0 and 1 of the record.
    spy::reset();
    picker.set(c.property, Value::boolean(true));
    picker.set(c.property, Value::boolean(false));
    ASSERT_EQ(spy::state().attributeChanges.size(), 2U);
    EXPECT_EQ(spy::state().attributeChanges[0].picker, p);
    EXPECT_EQ(spy::state().attributeChanges[0].set, c.bit);
    EXPECT_EQ(spy::state().attributeChanges[0].clear, 0U);
    EXPECT_EQ(spy::state().attributeChanges[1].set, 0U);
    EXPECT_EQ(spy::state().attributeChanges[1].clear, c.bit);
    // The getter reads its bit only.
    ABPickerChangeAttributes(p, 0xF & ~c.bit, c.bit);
    EXPECT_FALSE(picker.get(c.property).toBoolean());
    // The reverse pattern: only the bit under test is set, so a getter that looked at a
    // neighbour's bit would answer false.
    ABPickerChangeAttributes(p, c.bit, 0xF & ~c.bit);
    EXPECT_TRUE(picker.get(c.property).toBoolean());
  }
}

TEST_F(PickerXKTTest, VisibilityAndTheDisplayedProperty) {
  Object picker = newPicker();
  EXPECT_FALSE(picker.get("Visible").toBoolean());
  picker.set("Visible", Value::boolean(true));
  // Asks the platform as well as the plug-in, so a getter that merely echoed the last assigned
  // value would not be enough.
  EXPECT_TRUE(ABPickerIsVisible(handle(picker)));
  EXPECT_TRUE(picker.get("Visible").toBoolean());
  picker.set("Visible", Value::boolean(false));
  EXPECT_FALSE(picker.get("Visible").toBoolean());

  // A new picker displays no property, and this must arrive as an absent string and not as an
  // empty one.
  EXPECT_EQ(picker.get("DisplayedProperty").stringHandle().get(), nullptr);
  picker.set("DisplayedProperty", Value::string(kABEmailProperty->UTF8String()));
  EXPECT_EQ(picker.get("DisplayedProperty").toString(), kABEmailProperty->stdString());
  picker.set("DisplayedProperty", Value(xkt::host::String()));  // absent string: nothing
  EXPECT_EQ(picker.get("DisplayedProperty").toString(), kABEmailProperty->stdString());
}

TEST_F(PickerXKTTest, PropertiesAndColumnTitles) {
  Object picker = newPicker();
  picker.call("AddProperty", {Value::string(kABEmailProperty->UTF8String())});
  picker.call("AddProperty", {Value::string(kABPhoneProperty->UTF8String())});
  // An absent name must add nothing: the list compared next has exactly two entries, in the order
  // in which they were added.
  picker.call("AddProperty", {Value(xkt::host::String())});
  EXPECT_EQ(strings(picker.call("Properties")),
            (std::vector<std::string>{kABEmailProperty->stdString(), kABPhoneProperty->stdString()}));
  picker.call("RemoveProperty", {Value::string(kABPhoneProperty->UTF8String())});
  picker.call("RemoveProperty", {Value(xkt::host::String())});
  EXPECT_EQ(strings(picker.call("Properties")),
            std::vector<std::string>{kABEmailProperty->stdString()});

  // Assigning a title, then reading it with the same property.
  std::vector<Value> args = {Value::string(kABEmailProperty->UTF8String())};
  // The argument picks the column, and the same list serves for reading and for assigning. Before
  // any assignment the title is the platform's own, "Email".
  EXPECT_EQ(picker.call("ColumnTitle", args).toString(), "Email");
  picker.assign("ColumnTitle", args, Value::string("Write to"));
  EXPECT_EQ(picker.call("ColumnTitle", args).toString(), "Write to");
  std::vector<Value> none = {Value(xkt::host::String())};
  // Without a property name there is no column to give the title to, so the assignment is dropped
  // and reading gives an absent string.
  picker.assign("ColumnTitle", none, Value::string("ignored"));
  EXPECT_EQ(picker.call("ColumnTitle", none).stringHandle().get(), nullptr);
}

TEST_F(PickerXKTTest, CreateTwiceReleasesTheFirstPicker) {
  Object picker = newPicker();
  ABPickerRef first = handle(picker);
  CFRetain(first);  // keeps it alive to see its count
  // One reference belongs to the picker object and one to this test. After the second Create only
  // the test's own may remain.
  ASSERT_EQ(CFGetRetainCount(first), 2);
  picker.call("Create");
  EXPECT_EQ(CFGetRetainCount(first), 1);
  ABPickerRef second = handle(picker);
  EXPECT_NE(second, first);
  EXPECT_NE(second, nullptr);
  // A delegate is not carried over by Create. The last test in this file shows what that means for
  // the events.
  EXPECT_EQ(ABPickerGetDelegate(second), nullptr);
  CFRelease(first);
}

// ---- Selection ----------------------------------------------------------

TEST_F(PickerXKTTest, SelectingAndDeselecting) {
  Object picker = newPicker();
  // These three switches are turned on first because the steps below select several records, a
  // group and several addresses.
  picker.set("AllowMultipleSelection", Value::boolean(true));
  picker.set("AllowGroupSelection", Value::boolean(true));
  picker.set("AllowMultipleValueSelection", Value::boolean(true));
  picker.call("AddProperty", {Value::string(kABEmailProperty->UTF8String())});

  picker.call("SelectPerson", {Value(annXKT_), Value::boolean(false)});
  // ExtendSelection is true, so Bob joins Ann. The same call with false further down replaces both
  // with Bob alone.
  picker.call("SelectPerson", {Value(bobXKT_), Value::boolean(true)});
  // The registered wrappers come back.
  EXPECT_EQ(objects(picker.call("SelectedRecords")),
            (std::vector<REALobjectStruct*>{annXKT_.get(), bobXKT_.get()}));
  picker.call("SelectPerson", {Value(bobXKT_), Value::boolean(false)});
  EXPECT_EQ(objects(picker.call("SelectedRecords")), std::vector<REALobjectStruct*>{bobXKT_.get()});

  picker.call("SelectIdentifier",
              {Value(bobXKT_), Value::string(email(bob_, 0)), Value::boolean(false)});
  // This method returns identifiers, whereas SelectedValues below returns the address texts for
  // the same selection.
  EXPECT_EQ(strings(picker.call("SelectedIdentifiers", {Value(bobXKT_)})),
            std::vector<std::string>{email(bob_, 0)});
  EXPECT_EQ(strings(picker.call("SelectedValues")), std::vector<std::string>{"bob@baker.example"});
  EXPECT_EQ(strings(picker.call("SelectedStrings")), std::vector<std::string>{"bob@baker.example"});
  picker.call("DeselectIdentifier", {Value(bobXKT_), Value::string(email(bob_, 0))});
  EXPECT_TRUE(strings(picker.call("SelectedValues")).empty());

  // A group: selected, with the names it lists.
  picker.call("SelectGroup", {Value(friendsXKT_), Value::boolean(false)});
  EXPECT_EQ(objects(picker.call("SelectedGroups")),
            std::vector<REALobjectStruct*>{friendsXKT_.get()});
  EXPECT_EQ(objects(picker.call("SelectedRecords")),
            std::vector<REALobjectStruct*>{friendsXKT_.get()});  // Bob is no friend
  // Ann is a member of the selected group, so she is listed and can be added to the selection.
  picker.call("SelectPerson", {Value(annXKT_), Value::boolean(true)});
  // Ann's second address is selected before her first, yet the result below lists them as 0 and 1:
  // the order is that of the record, not of the clicks.
  picker.call("SelectIdentifier",
              {Value(annXKT_), Value::string(email(ann_, 1)), Value::boolean(true)});
  picker.call("SelectIdentifier",
              {Value(annXKT_), Value::string(email(ann_, 0)), Value::boolean(true)});
  EXPECT_EQ(strings(picker.call("SelectedIdentifiers", {Value(annXKT_)})),
            (std::vector<std::string>{email(ann_, 0), email(ann_, 1)}));
  // Her selected addresses must go with her, so that no identifiers are left for a person who is
  // no longer selected.
  picker.call("DeselectPerson", {Value(annXKT_)});
  EXPECT_TRUE(strings(picker.call("SelectedIdentifiers", {Value(annXKT_)})).empty());
  picker.call("DeselectGroup", {Value(friendsXKT_)});
  EXPECT_TRUE(objects(picker.call("SelectedGroups")).empty());

  picker.call("SelectPerson", {Value(annXKT_), Value::boolean(false)});
  picker.call("DeselectAll");
  EXPECT_TRUE(objects(picker.call("SelectedRecords")).empty());
}

TEST_F(PickerXKTTest, MissingArgumentsDoNothing) {
  Object picker = newPicker();
  // Groups are allowed here, so an empty selection afterwards comes from the missing arguments and
  // not from a switch that forbids groups.
  picker.set("AllowGroupSelection", Value::boolean(true));
  // Two kinds of missing argument are tried: a wrapper whose handle is null, and no object at all.
  Object emptyGroup = emptyWrapper("ABGroupXKT");
  Object emptyPerson = emptyWrapper("ABPersonXKT");
  picker.call("SelectGroup", {Value(emptyGroup), Value::boolean(false)});
  picker.call("SelectGroup", {Value(Object()), Value::boolean(false)});
  picker.call("SelectPerson", {Value(emptyPerson), Value::boolean(false)});
  // The person is valid here and only the identifier is absent. The call must do nothing at all,
  // so Ann must not end up selected either.
  picker.call("SelectIdentifier",
              {Value(annXKT_), Value(xkt::host::String()), Value::boolean(false)});
  EXPECT_TRUE(objects(picker.call("SelectedRecords")).empty());
  EXPECT_TRUE(strings(picker.call("SelectedIdentifiers", {Value(emptyPerson)})).empty());
  EXPECT_TRUE(strings(picker.call("SelectedIdentifiers", {Value(Object())})).empty());
}

TEST_F(PickerXKTTest, SelectedValuesOfOneKindKeepOnlyThatKindWithoutGaps) {
  Object picker = newPicker();
  NSDictionary* address = NSDictionary::dictionaryWithObjectsAndKeys(
      NS("Springfield"), kABAddressCityKey, NS("1 Main St"), kABAddressStreetKey, nil);
  // The spy answers with this list in place of the real selection: text at 0 and 3, a dictionary
  // at 1 and a date at 2. Filtering by kind must therefore close the gap between the two texts.
  spy::state().selectedValues = std::vector<Ref<NSObject>>{
      Ref<NSObject>::retain(NS("first")), Ref<NSObject>::retain(address),
      Ref<NSObject>::retain(NSDate::date()), Ref<NSObject>::retain(NS("second"))};

  // The texts from positions 0 and 3 must arrive at 0 and 1. A slot left for a skipped value would
  // show up as an extra empty string.
  EXPECT_EQ(strings(picker.call("SelectedStrings")),
            (std::vector<std::string>{"first", "second"}));
  Array dictionaries = picker.call("SelectedDictionaries").array();
  ASSERT_EQ(dictionaries.size(), 1U);
  Object d = dictionaries.at(0).object();
  EXPECT_TRUE(d.isA("Dictionary"));
  // City and street make two entries, so the whole address was converted and not only the key
  // looked up next.
  EXPECT_EQ(d.get("Count").toInteger(), 2);
  Value city = d.call("Value", {Value::string(kABAddressCityKey->UTF8String())});
  EXPECT_EQ(city.toString(), "Springfield");

  // SelectedValues takes every value for a string: the address stops it.
  try {
    picker.call("SelectedValues");
    ADD_FAILURE() << "SelectedValues converted a dictionary as a string";
  } catch (const ScriptException& e) {
    EXPECT_EQ(e.className(), "NSExceptionXKT");
    EXPECT_NE(e.message().find("NSInvalidArgumentException"), std::string::npos) << e.message();
  }

  // An empty selection must give empty arrays, not an exception.
  spy::state().selectedValues = std::vector<Ref<NSObject>>{};
  EXPECT_TRUE(strings(picker.call("SelectedStrings")).empty());
  EXPECT_EQ(picker.call("SelectedDictionaries").array().size(), 0U);
}

TEST_F(PickerXKTTest, OnlyTheFiveSelectionMethodsAreGuarded) {
  Object picker = newPicker();
  // Set only after the picker has been created, so that the failure strikes the selection methods
  // and not the preparation.
  spy::state().raiseInCopies = true;
  struct Case {
    const char* method;
    bool guarded;
  };
  // A guarded method turns the platform's exception into an NSExceptionXKT that the script can
  // catch. An unguarded one lets it escape, and the host reports it as a HostError.
  const Case cases[] = {
      {"SelectedGroups", true},         {"SelectedRecords", true},
      {"SelectedValues", true},         {"SelectedStrings", true},
      {"SelectedDictionaries", true},   {"SelectedIdentifiers", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<Value> args;
    // SelectedIdentifiers is the only one of the six that takes an argument, the person whose
    // addresses are asked for.
    if (std::string(c.method) == "SelectedIdentifiers") args.push_back(Value(annXKT_));
    try {
      picker.call(c.method, args);
      ADD_FAILURE() << "nothing raised";
    } catch (const ScriptException& e) {
      EXPECT_TRUE(c.guarded);
      EXPECT_EQ(e.className(), "NSExceptionXKT");
      EXPECT_NE(e.message().find("SpyException"), std::string::npos) << e.message();
    } catch (const HostError& e) {
      // An exception the plug-in let escape: the host's own error.
      EXPECT_FALSE(c.guarded) << e.what();
    }
  }
}

// ---- Events -------------------------------------------------------------

TEST_F(PickerXKTTest, EachUserActionReachesItsHandlerWithTheObjectLocked) {
  // Follows each user action from the platform's picker through the window's event target to the
  // script's handler, and uses reference counts to show that the object is locked during the call.
  Object window = rt().newInstance("Window");
  Object picker = newPicker();
  picker.set("AllowMultipleValueSelection", Value::boolean(true));
  picker.call("AddProperty", {Value::string(kABEmailProperty->UTF8String())});
  picker.call("AddProperty", {Value::string(kABPhoneProperty->UTF8String())});
  picker.call("InstallEvents", {Value(window)});
  ABPickerRef p = handle(picker);
  // The delegate is what leads the picker's events to the window's target, where the plug-in's
  // handler is installed.
  EXPECT_EQ(ABPickerGetDelegate(p), targetOf(window));
  std::vector<intptr_t> counts;
  for (int i = 0; i < 6; ++i) {
    // Records the count at the moment of the call, because a lock taken around the handler is gone
    // again when the action returns.
    picker.setEventHandler(kEventNames[i], [&counts](const Object& self, std::span<Value>) {
      counts.push_back(self.refCount());
      return Value();
    });
  }
  // The reference count a handler sees when nothing holds a lock for it.
  HostClass c = rt().findClass("ABPickerXKT");
  using GetEventInstance = void* (*)(REALobjectStruct*, uintptr_t);
  // The function is looked up by name and cast, so the alias above has to match its real
  // signature: the compiler cannot check it.
  auto get = reinterpret_cast<GetEventInstance>(rt().resolve("GetEventInstance"));
  // Fetches the handler of the first event, GroupSelectionChanged, and calls it directly. The
  // plug-in takes no part, so the recorded count is the one without its lock.
  auto closure = reinterpret_cast<void (*)(REALobjectStruct*)>(get(picker.get(), c.events()[0].slot));
  ASSERT_NE(closure, nullptr);
  closure(picker.get());
  ASSERT_EQ(counts.size(), 1U);
  const intptr_t unlocked = counts[0];
  // Drops the reading just taken, so that it is not mistaken for an event of the first step.
  counts.clear();
  const intptr_t before = picker.refCount();

  struct Step {
    UInt32 kind;
    std::function<void()> act;
  };
  NSArray* annOnly = NSArray::arrayWithObject(ann_);
  // The order matters. Step 2 chooses Ann and step 3 one of her addresses, so step 4 has a
  // selected value to clear when it changes the displayed property, which makes two events.
  const Step steps[] = {
      {1, [&] { ABPickerUserChooseGroup(p, friends_, false); }},
      {2, [&] { ABPickerUserChooseNames(p, annOnly, false); }},
      {3, [&] { ABPickerUserChooseValue(p, ann_, NS(email(ann_, 0).c_str()), false); }},
      {4, [&] { ABPickerUserSetDisplayedProperty(p, kABPhoneProperty); }},
      {5, [&] { ABPickerUserDoubleClickGroup(p, friends_); }},
      {6, [&] { ABPickerUserDoubleClickName(p, ann_); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(kEventNames[s.kind - 1]);
    counts.clear();
    s.act();
    // Displayed property (4) also clears the selected value (3).
    const size_t expected = s.kind == 4 ? 2 : 1;
    ASSERT_EQ(counts.size(), expected);
    for (intptr_t n : counts) EXPECT_EQ(n, unlocked + 1);  // locked around the call
    EXPECT_EQ(picker.refCount(), before);                  // and unlocked after
  }
  // Each event was consumed: the kinds reach their handlers by number.
  for (UInt32 kind = 1; kind <= 6; ++kind) {
    counts.clear();
    // No other handler was installed by this test, so noErr means that the plug-in's handler took
    // the event.
    EXPECT_EQ(send(window, kPickerClass, kind), noErr) << kind;
    EXPECT_EQ(counts.size(), 1U) << kind;
  }
}

TEST_F(PickerXKTTest, EventsTheScriptDoesNotTakeArePassedOn) {
  Object window = rt().newInstance("Window");
  Fallback fallback;
  installFallback(window, fallback);
  Object picker = newPicker();
  picker.call("InstallEvents", {Value(window)});
  std::vector<int> calls;
  countEvents(picker, calls);
  // Removed after countEvents has set all six, so kind 3 is an event the plug-in knows but the
  // script does not implement.
  picker.clearEventHandler("ValueSelectionChanged");

  struct Case {
    const char* what;
    UInt32 eventClass;
    UInt32 kind;
    bool inRuntime;
    bool handled;
  };
  // Only the first case is taken. Each of the others fails a single condition: no script handler,
  // a kind just outside 1 to 6, a foreign event class, or being outside the run time.
  const Case cases[] = {
      {"implemented", kPickerClass, 2, true, true},
      {"not implemented", kPickerClass, 3, true, false},
      {"kind 0", kPickerClass, 0, true, false},
      {"kind 7", kPickerClass, 7, true, false},
      {"another class", XKTFourCharCode("othr"), 1, true, false},
      {"outside the run time", kPickerClass, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fallback.kinds.clear();
    calls.assign(6, 0);
    // The flag is lowered only around the send and raised again before the results are checked, so
    // it cannot leak into the next case.
    rt().setInRuntime(c.inRuntime);
    const OSStatus result = send(window, c.eventClass, c.kind);
    rt().setInRuntime(true);
    if (c.handled) {
      EXPECT_EQ(result, noErr);
      EXPECT_TRUE(fallback.kinds.empty());
      EXPECT_EQ(calls[c.kind - 1], 1);
    } else {
      // The next handler's answer comes back through the plug-in.
      EXPECT_EQ(result, kPassedOn);
      // Exactly one entry shows that the event was passed on once and with its kind unchanged.
      EXPECT_EQ(fallback.kinds, std::vector<UInt32>{c.kind});
      EXPECT_EQ(calls, std::vector<int>(6, 0));
    }
  }
  picker.call("RemoveEvents");
  EXPECT_EQ(ABPickerGetDelegate(handle(picker)), nullptr);
  EXPECT_EQ(send(window, kPickerClass, 1), kPassedOn);  // unwired
  // The one handler left is the fallback, so RemoveEvents took away the plug-in's own and nothing
  // else.
  EXPECT_EQ(XKTGetEventHandlerCount(targetOf(window)), 1U);
  // The fallback is a local variable, so its handler must be removed before the test returns.
  // Otherwise the target would keep a pointer to a dead object.
  RemoveEventHandler(fallback.ref);
}

// The pickers share one wiring: installing for one takes the handler away from the other, while
// each picker keeps its own delegate until it is changed through that picker.
TEST_F(PickerXKTTest, WiringMovesFromOnePickerToAnother) {
  Object windowA = rt().newInstance("Window");
  Object windowB = rt().newInstance("Window");
  Fallback fallbackA, fallbackB;
  installFallback(windowA, fallbackA);
  installFallback(windowB, fallbackB);
  Object a = newPicker();
  Object b = newPicker();
  std::vector<int> callsA, callsB;
  countEvents(a, callsA);
  countEvents(b, callsB);

  a.call("InstallEvents", {Value(windowA)});
  // Two handlers are the fallback and the plug-in's. When the wiring leaves a window, its count
  // falls back to 1.
  EXPECT_EQ(XKTGetEventHandlerCount(targetOf(windowA)), 2U);
  ABPickerUserChooseNames(handle(a), NSArray::arrayWithObject(bob_), false);
  EXPECT_EQ(callsA[1], 1);

  b.call("InstallEvents", {Value(windowB)});
  // A's handler is gone, B's installed; A's picker keeps its delegate.
  EXPECT_EQ(XKTGetEventHandlerCount(targetOf(windowA)), 1U);
  EXPECT_EQ(XKTGetEventHandlerCount(targetOf(windowB)), 2U);
  EXPECT_EQ(ABPickerGetDelegate(handle(a)), targetOf(windowA));
  EXPECT_EQ(ABPickerGetDelegate(handle(b)), targetOf(windowB));
  ABPickerUserChooseNames(handle(a), NSArray::arrayWithObject(ann_), false);
  EXPECT_EQ(callsA[1], 1);  // nobody of the plug-in listens there
  // The picker still sends its event to window A, because its delegate was kept, but now only the
  // fallback receives it.
  EXPECT_EQ(fallbackA.kinds, std::vector<UInt32>{2});
  ABPickerUserChooseNames(handle(b), NSArray::arrayWithObject(ann_), false);
  EXPECT_EQ(callsB[1], 1);
  EXPECT_TRUE(fallbackB.kinds.empty());

  // RemoveEvents on A removes the handler B installed; B keeps its delegate.
  a.call("RemoveEvents");
  EXPECT_EQ(XKTGetEventHandlerCount(targetOf(windowB)), 1U);
  EXPECT_EQ(ABPickerGetDelegate(handle(a)), nullptr);
  EXPECT_EQ(ABPickerGetDelegate(handle(b)), targetOf(windowB));
  // B's delegate still points to its window, so the event is sent but finds only the fallback
  // there.
  ABPickerUserChooseNames(handle(b), NSArray::arrayWithObject(bob_), false);
  EXPECT_EQ(callsB[1], 1);
  EXPECT_EQ(fallbackB.kinds, std::vector<UInt32>{2});

  // InstallEvents without a window only removes the wiring.
  b.call("InstallEvents", {Value(windowB)});
  EXPECT_EQ(XKTGetEventHandlerCount(targetOf(windowB)), 2U);
  // Unlike the call made through A above, this one goes through B, so B's own delegate is cleared
  // along with the handler.
  b.call("InstallEvents", {Value(Object())});
  EXPECT_EQ(XKTGetEventHandlerCount(targetOf(windowB)), 1U);
  EXPECT_EQ(ABPickerGetDelegate(handle(b)), nullptr);
  RemoveEventHandler(fallbackA.ref);
  RemoveEventHandler(fallbackB.ref);
}

TEST_F(PickerXKTTest, DestroyingTheWiredObjectUnwiresIt) {
  Object window = rt().newInstance("Window");
  EventTargetRef target = targetOf(window);
  Object wired = newPicker();
  wired.call("InstallEvents", {Value(window)});
  std::vector<int> calls;
  countEvents(wired, calls);
  // Kept as a native pointer because the script object that owns the picker is destroyed further
  // down.
  ABPickerRef wiredPicker = handle(wired);
  {
    Object other = newPicker();
    // The wiring is shared, so this removes the handler that belongs to the wired object, which is
    // why that object is wired again on the next line.
    other.call("InstallEvents", {Value(Object())});  // unwires, wires nothing
    wired.call("InstallEvents", {Value(window)});
    ABPickerRef otherPicker = handle(other);
    // Keeps the native picker alive past the object's destruction, so its count can be read. A
    // count of 1 then means that the object gave up its reference.
    CFRetain(otherPicker);
    other = Object();  // destroyed: the wiring stays, its picker is released
    EXPECT_EQ(CFGetRetainCount(otherPicker), 1);
    CFRelease(otherPicker);
  }
  // Destroying an object that is not the wired one must leave the handler alone, and the event
  // sent next still reaches the script.
  EXPECT_EQ(XKTGetEventHandlerCount(target), 1U);
  ABPickerUserChooseNames(wiredPicker, NSArray::arrayWithObject(ann_), false);
  EXPECT_EQ(calls[1], 1);

  // Without this reference the picker could be gone after the next line, and the checks below
  // would read freed memory.
  CFRetain(wiredPicker);
  wired = Object();
  // Unwired: no handler, no delegate; the picker was released.
  EXPECT_EQ(XKTGetEventHandlerCount(target), 0U);
  EXPECT_EQ(ABPickerGetDelegate(wiredPicker), nullptr);
  EXPECT_EQ(CFGetRetainCount(wiredPicker), 1);
  ABPickerUserChooseNames(wiredPicker, NSArray::arrayWithObject(bob_), false);
  // Still the single call from before: choosing a name on the surviving native picker no longer
  // reaches the destroyed object's handler.
  EXPECT_EQ(calls[1], 1);
  CFRelease(wiredPicker);

  // A new object can wire the window again.
  Object next = newPicker();
  next.call("InstallEvents", {Value(window)});
  EXPECT_EQ(XKTGetEventHandlerCount(target), 1U);
}

TEST_F(PickerXKTTest, CreateOnTheWiredObjectGivesAPickerWithoutDelegate) {
  Object window = rt().newInstance("Window");
  Object picker = newPicker();
  picker.call("InstallEvents", {Value(window)});
  std::vector<int> calls;
  countEvents(picker, calls);
  picker.call("Create");
  // The handle is read again because Create has replaced the picker. The new one has no delegate,
  // so its event has nowhere to go.
  ABPickerUserChooseNames(handle(picker), NSArray::arrayWithObject(ann_), false);
  EXPECT_EQ(calls[1], 0);
  // Wiring has to be repeated after each Create, since the delegate belongs to the native picker
  // and not to the script object.
  picker.call("InstallEvents", {Value(window)});
  ABPickerUserChooseNames(handle(picker), NSArray::arrayWithObject(bob_), false);
  // Exactly one call: Bob's choice arrives, and Ann's earlier one was lost rather than held back
  // until the wiring.
  EXPECT_EQ(calls[1], 1);
}

}  // namespace
