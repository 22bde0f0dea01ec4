// The framework constants: the string-constant shared methods (linked and
// looked up), and the integer constants.
#include "classes_support.h"
#include "string_constant_names.h"

#include <set>

using namespace xkt::test;

namespace {

// Looked-up constants that the reduced test bundle lacks.
const std::set<std::string> kMissingFromReduced = {
    "kABAIMMobileMeLabel", "kABInstantMessageServiceGaduGadu", "kABInstantMessageServiceQQ",
    "kABSocialProfileServiceSinaWeibo", "kABMobileMeLabel"};

using ConstantsTest = ClassesTest;

TEST_F(ConstantsTest, EveryStringConstantHasTheFrameworksValue) {
  // The fixed count catches a name dropped from the table, which the loop alone would not notice.
  ASSERT_EQ(std::size(kStringConstants), 113u);
  for (const StringConstant& c : kStringConstants) {
    SCOPED_TRACE(c.name);
    Value first = K(c.name);
    Value second = K(c.name);
    ASSERT_TRUE(first.isString());
    EXPECT_FALSE(first.toString().empty());
    EXPECT_EQ(first, second);
    // Equal text with different raw pointers: the results compare equal as values, but no host
    // string is shared between the calls.
    EXPECT_NE(first.rawString(), second.rawString()) << "each call makes a new host string";
  }
}

TEST_F(ConstantsTest, ALookedUpConstantIsLookedUpOnce) {
  const size_t before = BundleLookups("kABSocialProfileProperty");
  K("kABSocialProfileProperty");
  K("kABSocialProfileProperty");
  // The count is 0 when an earlier test in this process already asked for the constant, and 1 when
  // this is the first use.
  EXPECT_LE(BundleLookups("kABSocialProfileProperty") - before, 1u);
  EXPECT_EQ(BundleLookups("kABEmailProperty"), 0u) << "linked constants need no look-up";
}

TEST_F(ConstantsTest, IntegerConstants) {
  EXPECT_EQ(IntK("kABMultiDateComponentsProperty"),
            IntK("kABMultiValueMask") + IntK("kABDateComponentsProperty"));
  // 17 is 16 + 1 and the ordering mask is 56 (32 + 16 + 8), so the mask keeps 16. The next line
  // takes the other part of the same number.
  EXPECT_EQ(17 & IntK("kABNameOrderingMask"), IntK("kABLastNameFirst"));
  EXPECT_EQ(17 & IntK("kABShowAsMask"), IntK("kABShowAsCompany"));
  EXPECT_EQ(IntK("kABNameOrderingMask"), 56);
  EXPECT_EQ(IntK("kABFirstNameFirst"), 32);
  EXPECT_EQ(IntK("ABPropertyReadOnlyError"), 1014);
  EXPECT_EQ(IntK("kABNotWithinIntervalFromTodayYearless"), 24);
}

// Reports every string constant (twice) and how often the bundle was asked.
const RoleRegistrar kConstants("constants", [] {
  // A role runs without the test environment, so it has to load the plug-ins itself.
  LoadPlugins();
  auto& rt = xkt::host::Runtime::shared();
  // No fixture provides a pool in this process, so the role makes one for objects autoreleased by
  // the calls and drains it at the end.
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  for (const StringConstant& c : kStringConstants) {
    const std::string first = Text(rt.callShared("ABAddressBookXKT", c.name));
    const std::string second = Text(rt.callShared("ABAddressBookXKT", c.name));
    // Two equal empty texts are reported as absent, two equal non-empty ones as present, and
    // "changed" means that the second call disagreed with the first.
    Report(c.name, first == second ? (first.empty() ? "<absent>" : "present") : "changed");
    Report(std::string(c.name) + ".lookups", std::to_string(BundleLookups(c.name)));
  }
  pool->drain();
  return 0;
});

TEST_F(ConstantsTest, AFrameworksFolderWithoutTheBundle) {
  // Looked-up constants are remembered for the life of a process, so another frameworks folder can
  // only be tried in a fresh one.
  RoleResult r = RunRole("constants", {{"XKT_FRAMEWORKS_DIR", XKT_TEST_FRAMEWORKS_DIR "/Empty"}});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const StringConstant& c : kStringConstants) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.values[c.name], c.access == kLinked ? "present" : "<absent>");
    // With no bundle in the folder there is nothing to ask, so the count stays 0 for looked-up
    // constants too.
    EXPECT_EQ(r.values[std::string(c.name) + ".lookups"], "0");
  }
}

TEST_F(ConstantsTest, ABundleWithoutSomeLookedUpConstants) {
  RoleResult r = RunRole("constants", {{"XKT_FRAMEWORKS_DIR", XKT_TEST_FRAMEWORKS_DIR "/Reduced"}});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const StringConstant& c : kStringConstants) {
    SCOPED_TRACE(c.name);
    const bool missing = kMissingFromReduced.count(c.name) != 0;
    EXPECT_EQ(r.values[c.name], missing ? "<absent>" : "present");
    // The role reads each constant twice, yet the count is 1 even for the missing names, so a
    // failed look-up is remembered like a successful one.
    EXPECT_EQ(r.values[std::string(c.name) + ".lookups"], c.access == kFound ? "1" : "0")
        << "one look-up, found or not";
  }
}

}  // namespace
