// Registration from class records: layout and offsets, the words the host
// writes, members, constants, refused records; the resolver's names and
// knobs.
#include "host_test_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace xkt::host::testing {
namespace {

// Checks the host's view of the plug-in's classes against the plug-in's own records, and the table
// that hands host entries to the plug-in by name. Most tests look a class up through rt and
// compare it with literal values or with the record from pluginRecord; others create instances and
// let plug-in code report what it sees. Some tests change runtime state, namely hidden entries,
// lookup counts and the host version, so the order of steps inside them matters. The last two
// tests work as a pair: one starts this test binary again with a chosen environment, and the other
// runs in that new process and prints the version it finds.
class RegistrationTest : public HostTest {};

TEST_F(RegistrationTest, ClassesArriveInRegistrationOrderNotRecordOrder) {
  std::vector<std::string> names;
  for (const Class& c : rt.classes()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Classes with other names are left out and cannot disturb the exact list below.
    if (c.name().rfind("HostTest", 0) == 0) names.emplace_back(c.name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"HostTestBase", "HostTestDerived", "HostTestWidget",
                                             "HostTestError", "HostTestOwnData"}));
}

struct LayoutCase {
  const char* name;
  size_t dataSize;  // after the plug-in's rounding
  // Bytes from the start of an instance to this class's data block. The base's block starts at 24
  // and takes 48 bytes, so a subclass with data of its own gets 24 + 48 = 72.
  size_t dataOffset;
  const char* superclass;
  uintptr_t flags;
};

TEST_F(RegistrationTest, DataSizesAndOffsets) {
  const LayoutCase cases[] = {
      {"HostTestBase", 48, 24, "", 4},            // 44 rounded by the plug-in
      {"HostTestDerived", 0, 24, "HostTestBase", 4},  // no data: the base's block
      {"HostTestWidget", 16, 24, "", 0x100000},   // 16 stays
      {"HostTestError", 16, 24, "RuntimeException", 4},
      {"HostTestOwnData", 16, 72, "HostTestBase", 4},  // its own block after the base's
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Class cls = rt.findClass(c.name);
    // Ends the whole test, not just this case, because the lines below need a class that was
    // found.
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls.dataSize(), c.dataSize);
    EXPECT_EQ(cls.dataOffset(), c.dataOffset);
    EXPECT_EQ(cls.superclass().name(), c.superclass);
    EXPECT_EQ(cls.flags(), c.flags);
    REALclassDefinition* rec = pluginRecord(c.name);
    // The host keeps the plug-in's record, wrote its offset word, and the
    // rounded size stays in it.
    EXPECT_EQ(cls.record(), rec);
    EXPECT_EQ(rec->dataOffset, c.dataOffset);
    EXPECT_EQ(rec->dataSize, c.dataSize);
  }
}

TEST_F(RegistrationTest, InstancesPutEachBlockAtItsReportedOffset) {
  Object own = rt.newInstance("HostTestOwnData");
  // The plug-in's own method reports the offset, so this checks that plug-in code sees the same 72
  // the host calculated.
  EXPECT_EQ(own.call("OwnOffset").toInteger(), 72);
  EXPECT_EQ(own.get("Extra").toInteger(), 99);        // its constructor wrote its own block
  EXPECT_EQ(own.get("Counter").toInteger(), 7);       // and the base's ran first
  Object derived = rt.newInstance("HostTestDerived");
  // The property belongs to the base. HostTestDerived has no data and shares offset 24, so its
  // method must read the same bytes this call writes.
  derived.set("Counter", Value::int32(31));
  EXPECT_EQ(derived.call("ReadCounter"), Value::int32(31));  // through the subclass's record
  // The casts to a char pointer make the + 24 count bytes rather than whole objects.
  EXPECT_EQ(derived.dataBlock(), static_cast<char*>(static_cast<void*>(derived.get())) + 24);
}

TEST_F(RegistrationTest, EventSlotWordsAreWrittenAndDistinct) {
  REALclassDefinition* rec = pluginRecord("HostTestBase");
  std::set<uintptr_t> slots;
  for (uintptr_t i = 0; i < rec->eventCount; ++i) {
    EXPECT_NE(rec->events[i].slot, 0u);
    slots.insert(rec->events[i].slot);
  }
  // A set drops duplicates, so its size matches the event count only if no two events share a slot
  // word.
  EXPECT_EQ(slots.size(), rec->eventCount);
  const auto events = rt.findClass("HostTestBase").events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].declaration, "Answer(question As String) As String");
  EXPECT_EQ(events[1].slot, rec->events[1].slot);
}

TEST_F(RegistrationTest, RecordsThatCannotBeRegisteredAreRefusedWithAReason) {
  EXPECT_FALSE(rt.findClass("HostTestOrphan"));
  bool found = false;
  for (const std::string& p : rt.problems()) {
    // Both names must be in the same message, so the reason has to tie the refused class to the
    // name that caused it. Two separate messages with one name each would not pass.
    if (p.find("HostTestOrphan") != std::string::npos && p.find("NoSuchClass") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(RegistrationTest, MembersInTableOrder) {
  Class base = rt.findClass("HostTestBase");
  const auto props = base.properties();
  // Must stop the test on a mismatch, since the lines below index up to element 7.
  ASSERT_EQ(props.size(), 8u);
  EXPECT_EQ(props[0].name, "Handle");
  EXPECT_EQ(props[0].type, "Integer");
  EXPECT_EQ(props[0].flags, 6u);
  EXPECT_TRUE(props[0].standard);
  EXPECT_TRUE(props[7].readOnly);
  const auto methods = base.methods();
  EXPECT_EQ(methods[0].declaration, "Add(a As Integer, b As Integer) As Integer");
  size_t setters = 0;
  for (const auto& m : methods) setters += m.hasSetter ? 1 : 0;
  EXPECT_EQ(setters, 1u);
  EXPECT_EQ(base.sharedMethods().size(), 3u);
  EXPECT_TRUE(rt.findClass("HostTestDerived").isSubclassOf(base));
  EXPECT_FALSE(base.isSubclassOf(rt.findClass("HostTestDerived")));
}

TEST_F(RegistrationTest, ConstantsParsedFromTheirDeclarations) {
  struct Case {
    const char* name;
    Value value;
  };
  const Case cases[] = {
      {"kAnswer", Value::integer(42)},       {"kMask", Value::integer(256)},
      {"kNegative", Value::integer(-7)},     {"kRatio", Value::real(3.25)},
      {"kGreeting", Value::string("hi")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison also works for the real constant, because 3.25 has an exact binary form.
    EXPECT_EQ(rt.constant("HostTestBase", c.name), c.value);
  }
  EXPECT_EQ(rt.constant("HostTestDerived", "kmask"), Value::integer(256));  // inherited, any case
  // An unknown constant throws instead of returning an empty value.
  EXPECT_THROW(rt.constant("HostTestBase", "kNothing"), HostError);
}

TEST_F(RegistrationTest, ClassNamesAreCaseInsensitive) {
  EXPECT_EQ(rt.findClass("hosttestbase"), rt.findClass("HostTestBase"));
  EXPECT_FALSE(rt.findClass("NoSuchClass"));
}

// Every host entry the plug-ins use, by name.
const char* const kEntryNames[] = {
    "RegisterPluginVersion", "REALGetRBVersion", "PluginRegisterClass", "PluginNewInstance",
    "pluginObjectType", "RuntimeObjectIsa", "REALLockObject", "REALUnlockObject", "REALLockString",
    "REALUnlockString", "REALBuildString", "REALGetStringEncoding", "REALSetStringEncoding",
    "REALConvertString", "REALGetStringCFString", "REALLoadObjectMethod", "REALLoadGlobalMethod",
    "REALGetPropValueInt", "REALGetPropValueInt64", "REALGetPropValueString", "REALGetPropValueObject",
    "REALSetPropValueInt", "REALSetPropValueString", "RuntimeRaiseException", "GetEventInstance",
    "StringToVariant", "Int32ToVariant", "DoubleToVariant", "BooleanToVariant", "UInt32ToVariant",
    "Int64ToVariant", "UInt64ToVariant", "SingleToVariant", "VariantToInt32", "VariantToInt64",
    "VariantToDouble", "VariantToSingle", "VariantToString", "RuntimeArrayCreateSingleDimBoundedArray",
    "RuntimeUBound", "RuntimeArrayDirectGetInsertProc", "RuntimeArrayDirectGetGetProc",
    "RuntimeDirectReadStringArray", "RuntimeDirectReadObjectArray", "newMemoryBlock",
    "memoryBlockGetPtr", "memoryBlockGetSize", "FolderItemFromFSSpec", "REALFSSpecFromFolderItem",
    "REALFSRefFromFolderItem", "REALFolderItemFromParentFSRef", "REALinRuntime", "REALYieldToRB",
    "RuntimeMsgBox",
};

TEST_F(RegistrationTest, ResolverServesEveryEntryAndNullForUnknownNames) {
  for (const char* name : kEntryNames) {
    // A failed check does not stop the loop, so one run names every entry that is absent.
    EXPECT_NE(rt.resolve(name), nullptr) << name;
  }
  // Entry names must match exactly: wrong case or a trailing space gives null, unlike class names,
  // which ignore case.
  for (const char* unknown : {"", "REALNoSuchEntry", "realgetrbversion", "PluginRegisterClass "}) {
    EXPECT_EQ(rt.resolve(unknown), nullptr) << '"' << unknown << '"';
  }
  EXPECT_EQ(Runtime::resolver()(nullptr), nullptr);
}

TEST_F(RegistrationTest, HiddenEntriesAnswerNullAndLookupsAreCounted) {
  rt.resetLookupCounts();
  rt.hideEntry("REALGetRBVersion");
  EXPECT_EQ(rt.resolve("REALGetRBVersion"), nullptr);
  rt.unhideEntry("REALGetRBVersion");
  EXPECT_NE(rt.resolve("REALGetRBVersion"), nullptr);
  // Two lookups: the one that got null while the entry was hidden and the one after it was shown
  // again. Failed lookups count too.
  EXPECT_EQ(rt.lookupCount("REALGetRBVersion"), 2u);
  EXPECT_EQ(rt.resolve("REALNoSuchEntry"), nullptr);
  EXPECT_EQ(rt.lookupCount("REALNoSuchEntry"), 1u);

  // The plug-in binds an entry once and reuses it.
  forgetPluginEntries();
  // The plug-in has just dropped its stored entries, so it must look them up again. Had it kept
  // them from earlier use, the counts below could stay at 0.
  rt.resetLookupCounts();
  Object b = newBase();
  for (int i = 0; i < 3; ++i) b.call("Names", {Value::integer(2)});
  EXPECT_EQ(rt.lookupCount("RuntimeArrayCreateSingleDimBoundedArray"), 1u);
  EXPECT_EQ(rt.lookupCount("RuntimeArrayDirectGetInsertProc"), 1u);
}

TEST_F(RegistrationTest, HostVersionAsThePluginReadsItAtEntry) {
  // The plug-in read the version while it was loaded: the default, or the
  // setting XKT_RB_VERSION.
  const char* setting = std::getenv("XKT_RB_VERSION");
  const double expected = setting ? std::strtod(setting, nullptr) : 2019.0;
  EXPECT_EQ(rt.callShared("HostTestBase", "HostVersion"), Value::real(expected));
  // Kept so that the last line can put it back and the changed version does not outlast this test.
  const double before = rt.hostVersion();
  rt.setHostVersion(2012.5);
  // The resolver returns an untyped pointer, so the cast must match the entry's real signature: no
  // arguments, double result.
  auto version = reinterpret_cast<double (*)()>(rt.resolve("REALGetRBVersion"));
  EXPECT_EQ(version(), 2012.5);
  rt.setHostVersion(before);
}

// Runs in a fresh process started by the next test; skipped otherwise.
TEST(RuntimeSettingsChild, PrintHostVersion) {
  // An ordinary run of all tests also reaches this test, and without the variable it stops here.
  if (std::getenv("XKT_HOST_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
  auto version = reinterpret_cast<double (*)()>(Runtime::shared().resolve("REALGetRBVersion"));
  // The parent test searches for this exact text. One decimal turns 2019 into "version=2019.0".
  std::printf("version=%.1f\n", version());
}

TEST(RuntimeSettings, HostVersionComesFromTheSetting) {
  struct Case {
    const char* setting;
    const char* printed;
  };
  // A null setting means the variable is removed. Text that is not a number gives the same default
  // as no setting.
  const Case cases[] = {{"2012.5", "version=2012.5"}, {nullptr, "version=2019.0"}, {"junk", "version=2019.0"}};
  for (const Case& c : cases) {
    // The environment is changed inside the child, so this process keeps its own settings for the
    // tests that follow.
    const auto r = Runtime::runInChildProcess([&] {
      setenv("XKT_HOST_TEST_CHILD", "1", 1);
      if (c.setting) {
        setenv("XKT_RB_VERSION", c.setting, 1);
      } else {
        // The child inherits the parent's environment, so a value set there would otherwise hide
        // the default.
        unsetenv("XKT_RB_VERSION");
      }
      // Replaces the child with a new start of this same binary, which keeps the environment set
      // above and runs only the printing test. The list of arguments must end in a null of pointer
      // type, hence the cast.
      execl("/proc/self/exe", "test_host", "--gtest_filter=RuntimeSettingsChild.PrintHostVersion",
            static_cast<char*>(nullptr));
    });
    // Searches instead of comparing the whole output, because the test framework prints its own
    // lines around the version.
    EXPECT_NE(r.standardOutput.find(c.printed), std::string::npos)
        << (c.setting ? c.setting : "(unset)") << "\n" << r.standardOutput;
  }
}

}  // namespace
}  // namespace xkt::host::testing
