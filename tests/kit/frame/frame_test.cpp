// The frame against the real host: the bundles' exports, class registration,
// the exception bridge and guard, and the support functions of the binding.
#include "fixtures.h"

#include "addressbook/linked_constants.h"

#include <CoreFoundation/CFBundle.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <cstdlib>
#include <unistd.h>

using namespace xkt::test;
using HostClass = xkt::host::Class;
using xkt::host::HostError;
using xkt::host::Object;
using xkt::host::Runtime;
using xkt::host::ScriptException;
using xkt::host::String;
using xkt::host::Value;

// Runs the plug-ins inside a live host, from their exported symbols and the loading of the
// framework to class registration, exception handling and the helper functions. Registering the
// environment in a static initializer puts it in place before the first test starts, and the test
// library then owns the object, so it must not be deleted. The tests share one Runtime for the
// whole process, and classes registered by one test are visible to later ones. Object counts are
// therefore compared before and after a call, not with fixed numbers.
static auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FamilyEnvironment);

namespace {

// Returns what the command writes to standard output, while its error output and exit status are
// not reported. If the pipe cannot be opened the result is empty, and the callers' expectations
// then fail. Lines longer than the buffer arrive in pieces and are joined again by the appending.
std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string out;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

}  // namespace

// ---- The bundles -------------------------------------------------------------

TEST(Bundles, ExportOnlyThePluginEntry) {
  for (const char* plugin : {kAddressBookPlugin, kFoundationPlugin}) {
    SCOPED_TRACE(plugin);
    std::string symbols = RunCommand(std::string("nm -D --defined-only ") + plugin);
    std::istringstream lines(symbols);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
      // The symbol name is the last column. In a line without a space rfind gives npos, and adding
      // 1 wraps to 0, which keeps the whole line.
      names.push_back(line.substr(line.rfind(' ') + 1));
    }
    // Comparing the whole list catches an extra export as well as a missing entry point.
    EXPECT_EQ(names, std::vector<std::string>{"REALPluginMain"}) << symbols;
  }
}

TEST(Bundles, TheContactsPluginNeedsTheFrameworkThroughItsRunPath) {
  std::string dynamic = RunCommand(std::string("readelf -d ") + kAddressBookPlugin);
  // The dependency is recorded by bare name without a folder, so the loader relies on the run path
  // checked below to find the framework.
  EXPECT_NE(dynamic.find("Shared library: [AddressBook]"), std::string::npos) << dynamic;
  EXPECT_NE(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
  EXPECT_NE(dynamic.find("Frameworks/AddressBook.framework"), std::string::npos) << dynamic;
}

// ---- The framework ------------------------------------------------------------

namespace {

// Points the system's frameworks folder somewhere else for one test.
class FrameworksFolder {
 public:
  // Changes the environment of the whole process until the object goes out of scope, so it must be
  // created before the lookup it should affect.
  explicit FrameworksFolder(const std::string& path) {
    // Copied before setenv runs, because the pointer from getenv may not stay valid once the
    // variable changes.
    if (const char* old = std::getenv("XKT_FRAMEWORKS_DIR")) saved_ = old;
    setenv("XKT_FRAMEWORKS_DIR", path.c_str(), 1);
  }
  ~FrameworksFolder() {
    // An empty saved_ stands for a variable that was not set, so it is removed again and not left
    // behind as empty text.
    if (saved_.empty()) {
      unsetenv("XKT_FRAMEWORKS_DIR");
    } else {
      setenv("XKT_FRAMEWORKS_DIR", saved_.c_str(), 1);
    }
  }

 private:
  std::string saved_;
};

}  // namespace

TEST(Framework, TheBundleIsLoadedFromTheFrameworksFolder) {
  // This test has no fixture, so it sets up its own pool for autoreleased objects.
  NSAutoreleasePool* p = NSAutoreleasePool::alloc()->init();
  {
    // The bare name is a macro with the folder chosen at build time; the same name in quotes
    // inside the class is the environment variable.
    FrameworksFolder folder(XKT_FRAMEWORKS_DIR);
    CFBundleRef bundle = LoadFrameworkBundle(CFSTR("AddressBook.framework"));
    ASSERT_NE(bundle, nullptr);
    EXPECT_TRUE(CFBundleIsExecutableLoaded(bundle));
    // A constant that is looked up by name, and one that is linked: the same string.
    auto* found = static_cast<NSString* const*>(
        CFBundleGetDataPointerForName(bundle, CFSTR("kABEmailProperty")));
    ASSERT_NE(found, nullptr);
    // Compares pointers, not text. The lookup returns the address of the exported variable, so one
    // dereference gives the string object itself.
    EXPECT_EQ(*found, kABEmailProperty);
    // The form that also takes a disk domain has to arrive at the same bundle reference, not at a
    // second one.
    EXPECT_EQ(LoadFrameworkBundle(kOnAppropriateDisk, CFSTR("AddressBook.framework")), bundle);
    EXPECT_EQ(LoadFrameworkBundle(CFSTR("NoSuchKit.framework")), nullptr);
  }
  {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    std::filesystem::path empty = std::filesystem::temp_directory_path() /
                                  ("xkt-no-frameworks-" + std::to_string(getpid()));
    std::filesystem::create_directories(empty);
    FrameworksFolder folder(empty.string());
    // The framework was already loaded in the block above, yet this must fail: the answer depends
    // on the folder as it is now and not on an earlier load.
    EXPECT_EQ(LoadFrameworkBundle(CFSTR("AddressBook.framework")), nullptr);
    std::filesystem::remove_all(empty);
  }
  p->drain();
}

TEST(Framework, LinkedConstantsAreBoundAtLoad) {
  // Weak references, bound by the loader from the framework the plug-in needs.
  for (NSString* const* constant : {&kABUIDProperty, &kABEmailProperty, &kABGroupNameProperty,
                                    &kABDatabaseChangedNotification, &kABDeletedRecords}) {
    // A weak reference that finds no definition has a null address and does not stop the load, so
    // the address is checked before it is read.
    ASSERT_NE(constant, nullptr);
    ASSERT_NE(*constant, nil);
    EXPECT_GT((*constant)->length(), 0u);
  }
  // Pins the number of linked constants, so adding or removing one means changing this line too.
  EXPECT_EQ(xkt::plugin::kLinkedConstantCount, 82);
}

// ---- Registration ------------------------------------------------------------

TEST(Registration, TheEightClassesArriveInOrderWithRoundedSizes) {
  // The order of the rows is part of the test, and it puts each superclass ahead of its
  // subclasses. A data size of 0 belongs to the classes that add no data to what their superclass
  // has.
  struct Expected {
    const char* name;
    const char* superclass;
    size_t dataSize;
    uintptr_t flags;
  } expected[] = {
      {"ABSearchElementXKT", "", 16, 4},  {"ABRecordXKT", "", 16, 4},
      {"ABPersonXKT", "ABRecordXKT", 0, 4}, {"ABMultiValueXKT", "", 16, 4},
      {"ABMutableMultiValueXKT", "ABMultiValueXKT", 0, 4}, {"ABGroupXKT", "ABRecordXKT", 0, 4},
      {"ABPickerXKT", "", 16, 0x100000},  {"ABAddressBookXKT", "", 16, 4},
  };
  std::vector<HostClass> ours;
  for (const HostClass& c : Runtime::shared().classes()) {
    // Other classes live in the same runtime, including the RoundingProbe ones made further down.
    // The prefix keeps them out of the count without disturbing the host's order.
    if (c.name().starts_with("AB")) ours.push_back(c);
  }
  // Has to stop the test on a mismatch, because the loop indexes the expected rows by position.
  ASSERT_EQ(ours.size(), std::size(expected));
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const HostClass& c = ours[i];
    EXPECT_EQ(c.name(), expected[i].name);
    EXPECT_EQ(c.superclass() ? std::string(c.superclass().name()) : "", expected[i].superclass);
    EXPECT_EQ(c.dataSize(), expected[i].dataSize);
    EXPECT_EQ(c.dataOffset(), 24u);
    EXPECT_EQ(c.flags(), expected[i].flags);
    // The rounded size stays in the plug-in's own record.
    ASSERT_NE(c.record(), nullptr);
    EXPECT_EQ(c.record()->dataSize, expected[i].dataSize);
    EXPECT_EQ(c.record()->version, 9u);
  }
}

TEST(Registration, EveryClassWithDataDeclaresItsHandle) {
  // These are the five classes registered with a data size of 16; person, group and mutable
  // multi-value get the property from their superclass.
  for (const char* name : {"ABSearchElementXKT", "ABRecordXKT", "ABMultiValueXKT",
                           "ABAddressBookXKT", "ABPickerXKT"}) {
    SCOPED_TRACE(name);
    auto properties = Runtime::shared().findClass(name).properties();
    auto handle = std::find_if(properties.begin(), properties.end(),
                               [](auto& p) { return p.name == "Handle"; });
    ASSERT_NE(handle, properties.end());
    EXPECT_EQ(handle->type, "Integer");
    EXPECT_TRUE(handle->standard);
    // In both cases the value is the class's own flags with 2 added: 4 gives 6, and the picker's
    // 0x100000 gives 0x100002.
    EXPECT_EQ(handle->flags, std::string(name) == "ABPickerXKT" ? 0x100002u : 6u);
  }
}

TEST(Registration, RoundsTheDataSizeUpToSixteen) {
  struct Case {
    // Sizes go up to the next multiple of 16, so 17 becomes 32 and 40 becomes 48, while 0 and
    // exact multiples stay as they are.
    uintptr_t declared, registered;
  } cases[] = {{8, 16}, {16, 16}, {0, 0}, {1, 16}, {17, 32}, {40, 48}};
  // The host class goes on pointing at its record after registration. Static storage keeps the
  // record beyond the test, and a heap block of its own keeps its address steady while the vector
  // grows.
  static std::vector<std::unique_ptr<REALclassDefinition>> records;
  static std::vector<std::string> names;
  for (const Case& c : cases) {
    names.push_back("RoundingProbe" + std::to_string(c.declared));
    records.push_back(std::make_unique<REALclassDefinition>(
        xkt::frame::MakeClassRecord(names.back().c_str(), nullptr, c.declared, 4, {})));
    MyREALRegisterClass(records.back().get());
    // Registration writes the rounded size back into the caller's record, and the host must report
    // the same number.
    EXPECT_EQ(records.back()->dataSize, c.registered) << c.declared;
    EXPECT_EQ(Runtime::shared().findClass(names.back()).dataSize(), c.registered);
  }
}

TEST(Registration, TheSiblingClassesAreThere) {
  for (const char* name : {"NSExceptionXKT", "NSErrorXKT", "NSImageXKT", "NSAttributedStringXKT",
                           "NSPointXKT", "NSSizeXKT", "NSRectXKT", "NSRangeXKT"}) {
    SCOPED_TRACE(name);
    HostClass c = Runtime::shared().findClass(name);
    ASSERT_TRUE(c);
    EXPECT_EQ(c.dataOffset(), 24u);
  }
  // The superclass is what lets script code that handles RuntimeException catch a platform
  // exception too.
  EXPECT_TRUE(Runtime::shared().findClass("NSExceptionXKT").isSubclassOf(
      Runtime::shared().findClass("RuntimeException")));
}

// ---- The exception bridge ----------------------------------------------------

TEST(ExceptionBridge, APlatformExceptionBecomesAnNSExceptionXKT) {
  // Empty text in a row stands for a nil name or reason. The message shows it as (null), while the
  // matching property reads back as empty.
  struct Case {
    const char* name;
    const char* reason;
    const char* message;
  } cases[] = {
      {"NSRangeException", "index 5 beyond bounds",
       "A Cocoa NSRangeException was not handled: index 5 beyond bounds"},
      {"NSInvalidArgumentException", "", "A Cocoa NSInvalidArgumentException was not handled: (null)"},
      {"", "", "A Cocoa (null) was not handled: (null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    size_t objects = Runtime::liveObjectCount();
    std::vector<Value> args = {Value::string(c.name), Value::string(c.reason)};
    try {
      Runtime::shared().callShared("FrameProbe", "RaiseCocoa", args);
      ADD_FAILURE() << "no exception reached the caller";
    } catch (const ScriptException& e) {
      EXPECT_EQ(e.className(), "NSExceptionXKT");
      EXPECT_TRUE(e.exception().isA("RuntimeException"));
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.exception().get("Message").toString(), c.message);
      // A nil name or reason leaves its property unset.
      EXPECT_EQ(e.exception().get("Name").toString(), c.name);
      EXPECT_EQ(e.exception().get("Reason").toString(), c.reason);
    }
    // Counted after the handler has ended, when the caught exception and its hold on the host
    // object are gone, so a wrapper left over by the bridge would show here.
    EXPECT_EQ(Runtime::liveObjectCount(), objects);
  }
}

TEST(ExceptionBridge, OtherThrownObjectsPassThroughTheGuard) {
  try {
    Runtime::shared().callShared("FrameProbe", "ThrowForeign");
    ADD_FAILURE() << "nothing reached the caller";
  } catch (const ScriptException&) {
    ADD_FAILURE() << "a foreign exception was bridged";
  } catch (const HostError& e) {
    EXPECT_NE(std::string(e.what()).find("foreign"), std::string::npos) << e.what();
  }
}

TEST(ExceptionBridge, TheGuardReturnsWhatTheBodyStoredBeforeTheException) {
  ExpectInChild([] {
    NSAutoreleasePool* p = NSAutoreleasePool::alloc()->init();
    int calls = 0;
    // Default result; stored result kept; set-up step optional.
    long plain = guarded<long>(-1, SetUp::none, [&]() -> long {
      // Counting proves that the body ran, and ran once; a result of -1 alone could also come from
      // a guard that never called it.
      ++calls;
      // The raise does not return, so the lambda needs no return statement, and the guard falls
      // back on the default of -1.
      NSException::raise(NSRangeException, NSSTR("out"));
    });
    CHILD_CHECK(plain == -1 && calls == 1);
    long partial = guarded<long>(-1, SetUp::cocoa, [&](long& result) {
      // Stored through the reference before the raise, so the guard returns 3 and not the default.
      result = 3;
      NSException::raise(NSRangeException, NSSTR("out"));
    });
    CHILD_CHECK(partial == 3);
    long finished = guarded<long>(-1, SetUp::none, [] { return 42L; });
    CHILD_CHECK(finished == 42);
    p->drain();
  });
}

// ---- Support functions -------------------------------------------------------

class SupportTest : public BridgeTest {};

TEST_F(SupportTest, DebugLogWritesALineToStandardError) {
  struct Case {
    const char* label;
    String text;
    const char* expected;
  };
  std::u16string utf16 = u"Grüße ☎";
  // The length is given in bytes: the UTF-16 text has 7 units and so passes 14. Whatever the
  // source encoding, the expected output is UTF-8, and null text still produces an empty line.
  Case cases[] = {
      {"null", String(), "\n"},
      {"UTF-8", String::fromUtf8("plain text"), "plain text\n"},
      {"ASCII", String::fromBytes("ascii", 5, 0x600), "ascii\n"},
      {"UTF-16", String::fromBytes(utf16.data(), utf16.size() * 2, 0x100), "Grüße ☎\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A null string has no count to read. For the others the count must be the same after the
    // call, since logging only borrows the string.
    intptr_t refs = c.text.get() ? c.text.refCount() : 0;
    testing::internal::CaptureStderr();
    DebugLog(c.text.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    if (c.text.get()) {
      EXPECT_EQ(c.text.refCount(), refs);
    }
  }
}

TEST_F(SupportTest, ClassTestsByNameAndByMethod) {
  Object record = rt().newInstance("ABPersonXKT");
  Object block = rt().newMemoryBlock(4);
  Object item = rt().newFolderItem("/tmp");
  Object dictionary = rt().newDictionary();
  // An object passes for its superclass's name as well as for its own, while an unknown class name
  // or a null object simply gives false.
  EXPECT_TRUE(REALObjectIsA(record.get(), "ABRecordXKT"));
  EXPECT_TRUE(REALObjectIsA(record.get(), "ABPersonXKT"));
  EXPECT_FALSE(REALObjectIsA(record.get(), "ABGroupXKT"));
  EXPECT_FALSE(REALObjectIsA(record.get(), "NoSuchClassXKT"));
  EXPECT_FALSE(REALObjectIsA(static_cast<REALobjectStruct*>(nullptr), "ABRecordXKT"));

  struct Case {
    const char* label;
    REALobjectStruct* object;
    bool memoryBlock, folderItem;
  } cases[] = {{"memory block", block.get(), true, false},
               {"folder item", item.get(), false, true},
               {"dictionary", dictionary.get(), false, false},
               {"record", record.get(), false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The temporary made by retain holds a reference of its own while the count is read, so 1 is
    // taken off: an object held once reads as 2 and is recorded as 1.
    intptr_t refs = Object::retain(c.object).refCount() - 1;
    EXPECT_EQ(IsMemoryBlock(c.object), c.memoryBlock);
    EXPECT_EQ(IsFolderItem(c.object), c.folderItem);
    // Both class tests must give back whatever reference they take while looking at the object.
    EXPECT_EQ(Object::retain(c.object).refCount() - 1, refs);
  }
}

TEST_F(SupportTest, BuildsStringsAndMemoryBlocks) {
  // Null data and zero length are each enough to get null back instead of an empty string.
  EXPECT_EQ(REALBuildUnicodeString(nullptr, 3, kUTF8Encoding), nullptr);
  EXPECT_EQ(REALBuildUnicodeString("abc", 0, kUTF8Encoding), nullptr);
  // The length counts bytes, not characters: é takes two, so five characters make 6.
  String s = AdoptString(REALBuildUnicodeString("h\xC3\xA9llo", 6, kUTF8Encoding));
  EXPECT_EQ(s.utf8(), "héllo");
  EXPECT_EQ(s.encoding(), kUTF8Encoding);
  // The builder hands its single reference to the caller, and adopting it adds none.
  EXPECT_EQ(s.refCount(), 1);

  // Shows that the two refused calls below do not leave an empty memory block behind.
  size_t objects = Runtime::liveObjectCount();
  EXPECT_EQ(REALBuildMemoryblock("abc", 0), nullptr);
  EXPECT_EQ(REALBuildMemoryblock(nullptr, 3), nullptr);
  EXPECT_EQ(Runtime::liveObjectCount(), objects);
  Object block = AdoptObject(REALBuildMemoryblock("\x01\x02\x03", 3));
  auto bytes = rt().memoryBlockBytes(block);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(static_cast<int>(bytes[2]), 3);
}

TEST_F(SupportTest, FolderItemsFromFileReferences) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("xkt-frame-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::path file = dir / "note.txt";
  // The file needs no content, but it has to exist, because a file reference can only be made for
  // something that is on disk.
  std::FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  // Covers a file, a folder and the root, which has no parent folder or name of its own to build a
  // path from.
  for (const std::string& path : {file.string(), dir.string(), std::string("/")}) {
    SCOPED_TRACE(path);
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    Object item = AdoptObject(REALFolderItemFromFSRef(ref));
    ASSERT_TRUE(item);
    EXPECT_EQ(std::filesystem::path(rt().folderItemPath(item)), std::filesystem::path(path));
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SupportTest, WindowHandle) {
  Object window = rt().newInstance("Window");
  long handle = window.get("Handle").toInteger();
  EXPECT_EQ(REALGetWindowHandleWindowRef(reinterpret_cast<REALwindowStruct*>(window.get())), handle);
  Object date = rt().newDate(2020, 1, 1, 0, 0, 0);
  // The cast lets an object that is no window through, and the function answers 0 instead of
  // reading a handle from it.
  EXPECT_EQ(REALGetWindowHandleWindowRef(reinterpret_cast<REALwindowStruct*>(date.get())), 0);
}

TEST_F(SupportTest, VariantReadersWithTheHostsEntries) {
  Object i = rt().box(Value::int32(-7));
  // This value does not fit in 32 bits; a reader that cut it down to the low half would return 0.
  Object l = rt().box(Value::int64(1LL << 40));
  Object d = rt().box(Value::real(2.5));
  Object f = rt().box(Value::single(1.25f));
  Object s = rt().box(Value::string("text"));
  // The type code follows the kind of value that was boxed: 2 for a 32-bit integer, 3 for a 64-bit
  // one, 5 for a double and 8 for a string.
  EXPECT_EQ(GetVariantType(i.get()), 2);
  EXPECT_EQ(GetVariantType(l.get()), 3);
  EXPECT_EQ(GetVariantType(d.get()), 5);
  EXPECT_EQ(GetVariantType(s.get()), 8);
  EXPECT_EQ(GetVariantInteger(i.get()), -7);
  EXPECT_EQ(GetVariantLong(l.get()), 1LL << 40);
  EXPECT_EQ(GetVariantDouble(d.get()), 2.5);
  EXPECT_EQ(GetVariantSingle(f.get()), 1.25f);
  // The reader returns a reference that the caller has to release, which adopting it takes care
  // of; a null variant gives a null string.
  EXPECT_EQ(AdoptString(GetVariantString(s.get())).utf8(), "text");
  EXPECT_EQ(GetVariantString(nullptr), nullptr);
}
