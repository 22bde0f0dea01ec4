// Strings, data, dates and file locations between the host and the platform.
#include "fixtures.h"

#include <Foundation/NSCalendarDate.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDate.h>
#include <Foundation/NSString.h>
#include <Foundation/NSTimeZone.h>
#include <Foundation/NSURL.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace xkt::test;
using xkt::host::Object;
using xkt::host::Runtime;
using xkt::host::String;
using xkt::host::Value;

// This runs while static objects are set up, before any test starts. Googletest takes ownership of
// the environment, so nothing here deletes it.
static auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FamilyEnvironment);

namespace {

class StringsTest : public BridgeTest {};

std::u16string Repeat(std::u16string unit, size_t times) {
  std::u16string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

}  // namespace

TEST_F(StringsTest, NativeToHostAcrossTheStackBufferBoundary) {
  // Up to 99 units take the stack buffer, from 100 the heap buffer; both
  // give the same UTF-8 text, also for the widest characters.
  for (size_t units : {1u, 98u, 99u, 100u, 101u, 1000u}) {
    for (std::u16string unit : {std::u16string(u"a"), std::u16string(u"€"), std::u16string(u"\U0001F600")}) {
      // The count is in UTF-16 units, not characters. The emoji is a surrogate pair of 2 units, so
      // 99 gives 49 repeats and 98 units, and a count of 1 gives no repeats at all, which is the
      // empty text skipped below.
      std::u16string text = Repeat(unit, units / unit.size());
      if (text.empty()) continue;
      SCOPED_TRACE(testing::Message() << text.size() << " units");
      NSString* native = NS16(text);
      // AdoptString takes over the reference that the conversion hands out. The count of 1 checked
      // below shows that the conversion kept no second one.
      String host = AdoptString(CFString2RBString(native));
      ASSERT_TRUE(host.get());
      EXPECT_EQ(host.utf8(), native->stdString());
      EXPECT_EQ(host.encoding(), kUTF8Encoding);
      EXPECT_EQ(host.refCount(), 1);
    }
  }
}

TEST_F(StringsTest, EmptyAndNilGiveTheAbsentString) {
  EXPECT_EQ(CFString2RBString(nullptr), nullptr);
  EXPECT_EQ(CFString2RBString(NS("")), nullptr);
  EXPECT_EQ(NSStringRB(nil), nullptr);
  EXPECT_EQ(NSStringRB(NS("")), nullptr);
  EXPECT_EQ(RBString2CFString(nullptr), nullptr);
  EXPECT_EQ(NewNSString(nullptr), nil);
}

TEST_F(StringsTest, AZeroCharacterCutsTheHostString) {
  for (size_t prefix : {3u, 120u}) {
    // The zero is added as a one-character string because a literal with a zero inside would end
    // there when read through a pointer. The texts are 8 and 125 units long, one on each side of
    // the 100-unit buffer limit.
    std::u16string text = Repeat(u"x", prefix) + std::u16string(1, u'\0') + u"tail";
    String host = AdoptString(CFString2RBString(NS16(text)));
    EXPECT_EQ(host.utf8(), std::string(prefix, 'x'));
  }
}

TEST_F(StringsTest, HostToNativeInEveryEncoding) {
  std::u16string utf16 = u"Ünïcødé ✓";
  struct Case {
    const char* label;
    String host;
    const char* expected;
  } cases[] = {
      {"UTF-8", String::fromUtf8("Ünïcødé ✓"), "Ünïcødé ✓"},
      {"UTF-16", String::fromBytes(utf16.data(), utf16.size() * 2, 0x100), "Ünïcødé ✓"},
      {"Mac Roman", String::fromBytes("caf\x8E", 4, 0), "café"},
      {"none set", String::fromBytes("plain", 5, 0xFFFF), "plain"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The count is read before both conversions and compared after them, so neither may leave a
    // reference on the host string behind.
    intptr_t refs = c.host.refCount();
    NSString* viaNew = NewNSString(c.host.get());
    ASSERT_NE(viaNew, nil);
    EXPECT_EQ(viaNew->stdString(), c.expected);
    // This result belongs to the caller and needs the CFRelease below, whereas the NSString from
    // NewNSString is used without a release.
    CFStringRef owned = RBString2CFString(c.host.get());
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(static_cast<const NSString*>(owned)->stdString(), c.expected);
    CFRelease(owned);
    EXPECT_EQ(c.host.refCount(), refs);
  }
}

// A host string never changes, so the host converts it once: every later
// request answers the same native string with one more reference for the
// caller, and the host string holds one of its own until it goes.
TEST_F(StringsTest, AHostStringConvertsOnce) {
  String host = String::fromUtf8("Nickname");
  CFStringRef first = RBString2CFString(host.get());
  CFStringRef second = RBString2CFString(host.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(CFGetRetainCount(first), 3);  // the host string's and ours
  // The count goes from 3 to 2 here and to 1 once the host string is gone. The text is read
  // between the two steps to show that the shared native string outlives a single release.
  CFRelease(second);
  EXPECT_EQ(static_cast<const NSString*>(first)->stdString(), "Nickname");
  host = String();  // the host string goes, and its reference with it
  EXPECT_EQ(CFGetRetainCount(first), 1);
  CFRelease(first);

  // Another host string of the same text has a native string of its own.
  String a = String::fromUtf8("same"), b = String::fromUtf8("same");
  // Both native strings are alive when their addresses are compared. If the first were released
  // earlier, the second could get the same address and the check would mean nothing.
  CFStringRef na = RBString2CFString(a.get()), nb = RBString2CFString(b.get());
  EXPECT_NE(na, nb);
  CFRelease(na);
  CFRelease(nb);
}

TEST_F(StringsTest, DataBothWays) {
  EXPECT_EQ(NSDataRB(nil), nullptr);
  EXPECT_EQ(NSDataRB(NSData::data()), nullptr);
  EXPECT_EQ(NewNSData(nullptr), nil);

  const unsigned char bytes[] = {0, 1, 2, 0xFF};
  Object block = AdoptObject(NSDataRB(NSData::dataWithBytesLength(bytes, sizeof bytes)));
  ASSERT_TRUE(block);
  // The span is a view of the block's own memory, so the write through it further down changes the
  // block itself.
  auto span = rt().memoryBlockBytes(block);
  ASSERT_EQ(span.size(), sizeof bytes);
  EXPECT_EQ(std::memcmp(span.data(), bytes, sizeof bytes), 0);

  NSData* back = NewNSData(reinterpret_cast<REALmemoryBlockStruct*>(block.get()));
  ASSERT_NE(back, nil);
  EXPECT_EQ(back->length(), sizeof bytes);
  span[0] = std::byte{9};  // a copy, not the block's bytes
  EXPECT_EQ(static_cast<const unsigned char*>(back->bytes())[0], 0);
}

// ---- Dates ---------------------------------------------------------------

namespace {

// Runs each test with Tokyo as the default time zone. Tokyo is nine hours ahead of UTC without
// daylight saving, so the expected components are the same on every machine.
class DatesTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // The old zone is retained because setting a new default may drop the reference that kept it
    // alive, and TearDown still needs it.
    saved_ = Ref<NSTimeZone>::retain(NSTimeZone::defaultTimeZone());
    NSTimeZone::setDefaultTimeZone(NSTimeZone::timeZoneWithName(NS("Asia/Tokyo")));
  }
  void TearDown() override {
    // The default zone is shared by the whole process, so it must be put back or later tests would
    // run in Tokyo time.
    NSTimeZone::setDefaultTimeZone(saved_.get());
    saved_.reset();
    BridgeTest::TearDown();
  }

  // The defaulted comparison covers all six fields, so one check compares a whole date.
  struct Components {
    long year, month, day, hour, minute, second;
    bool operator==(const Components&) const = default;
  };
  Components Read(const Object& date) {
    return {date.get("Year").toInteger(),   date.get("Month").toInteger(),
            date.get("Day").toInteger(),    date.get("Hour").toInteger(),
            date.get("Minute").toInteger(), date.get("Second").toInteger()};
  }

 private:
  Ref<NSTimeZone> saved_;
};

// 2024-03-10 00:00:00 UTC, as seconds since the platform's reference date.
constexpr double kMarch10 = 731721600.0;

}  // namespace

TEST_F(DatesTest, NativeToHostGivesLocalWallClockComponents) {
  // Nine hours are added to each UTC time. 23:30 becomes 08:30 on the 11th, and 15:00 becomes
  // midnight. 14:59:59.9 becomes 23:59:59.9 and must lose its fraction, since rounding would move
  // it to the next day.
  struct Case {
    double utcSeconds;
    Components local;
  } cases[] = {
      {kMarch10 + 23.5 * 3600, {2024, 3, 11, 8, 30, 0}},          // 23:30 UTC: next day
      {kMarch10 + 14 * 3600 + 59 * 60 + 59.9, {2024, 3, 10, 23, 59, 59}},  // parts dropped
      {kMarch10 + 15 * 3600, {2024, 3, 11, 0, 0, 0}},              // local midnight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utcSeconds);
    Object date = AdoptObject(NSDateRB(NSDate::dateWithTimeIntervalSinceReferenceDate(c.utcSeconds)));
    ASSERT_TRUE(date);
    EXPECT_TRUE(date.isA("Date"));
    EXPECT_EQ(Read(date), c.local);
  }
  EXPECT_EQ(NSDateRB(nil), nullptr);
}

TEST_F(DatesTest, HostToNativeReadsTheComponentsInTheLocalZone) {
  Object date = rt().newDate(2024, 3, 11, 8, 30, 0);
  NSCalendarDate* native = NewNSDate(date.get());
  ASSERT_NE(native, nil);
  // Exact comparison of doubles works because both sides are whole seconds: 731721600 + 84600 =
  // 731806200.
  EXPECT_EQ(native->timeIntervalSinceReferenceDate(), kMarch10 + 23.5 * 3600);
  EXPECT_EQ(native->hourOfDay(), 8);
  EXPECT_EQ(NewNSDate(nullptr), nil);
  // An object without the date components gives nil.
  Object notADate = rt().newDictionary();
  EXPECT_EQ(NewNSDate(notADate.get()), nil);
}

// ---- URLs and folder items -----------------------------------------------

namespace {

// Gives each test a scratch folder holding one small file. The process id in the folder name keeps
// test programs running at the same time apart.
class FilesTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("xkt-bridge-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before the test body starts.
    std::ofstream(dir_ / "exists.txt") << "x";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    BridgeTest::TearDown();
  }
  NSURL* FileURL(const std::filesystem::path& p) {
    return NSURL::fileURLWithPath(NS(p.c_str()));
  }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(FilesTest, FileURLsToFolderItems) {
  // What decides is the parent folder: a missing file still gives an item if its folder exists,
  // but a missing folder gives none.
  struct Case {
    const char* label;
    std::filesystem::path path;
    bool made;
  } cases[] = {
      {"existing file", dir_ / "exists.txt", true},
      {"existing folder", dir_, true},
      {"new file in an existing folder", dir_ / "later.txt", true},
      {"file in a missing folder", dir_ / "missing" / "later.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Object item = AdoptObject(NSURLRBFile(FileURL(c.path)));
    EXPECT_EQ(static_cast<bool>(item), c.made);
    if (item) {
      EXPECT_EQ(std::filesystem::path(rt().folderItemPath(item)), c.path);
    }
  }
  EXPECT_EQ(CFURL2RBFile(nullptr), nullptr);
}

TEST_F(FilesTest, NewFileNamesAreDecomposedAndCutAt255Units) {
  // "é" precomposed reaches the file system decomposed.
  Object item = AdoptObject(NSURLRBFile(FileURL(dir_ / "caf\u00e9.txt")));
  ASSERT_TRUE(item);
  // Names are compared as bytes, because the two forms of the letter look alike: precomposed it is
  // C3 A9 in UTF-8, decomposed it is 65 CC 81.
  EXPECT_EQ(std::filesystem::path(rt().folderItemPath(item)).filename().string(),
            "cafe\u0301.txt");

  // These are ASCII letters, so units and bytes agree and the cut from 300 to 255 shows directly
  // in the length.
  std::string longName(300, 'n');
  Object cut = AdoptObject(NSURLRBFile(FileURL(dir_ / longName)));
  ASSERT_TRUE(cut);
  EXPECT_EQ(std::filesystem::path(rt().folderItemPath(cut)).filename().string(),
            std::string(255, 'n'));
}

TEST_F(FilesTest, FolderItemsToFileURLs) {
  // One path exists and the other does not, and both have to give a URL.
  for (const std::filesystem::path& p : {dir_ / "exists.txt", dir_ / "later.txt"}) {
    SCOPED_TRACE(p);
    Object item = rt().newFolderItem(p.string());
    CFURLRef owned = MakeCFURLfromFolderItem(reinterpret_cast<REALfolderItemStruct*>(item.get()));
    ASSERT_NE(owned, nullptr);
    const NSURL* url = static_cast<const NSURL*>(owned);
    EXPECT_TRUE(url->isFileURL());
    EXPECT_EQ(std::filesystem::path(url->path()->stdString()), p);
    CFRelease(owned);
    // Despite its name, this function returns an object the caller does not own, so only the
    // CFURLRef above is released.
    NSURL* autoreleased = NewNSURLfile(reinterpret_cast<REALfolderItemStruct*>(item.get()));
    ASSERT_NE(autoreleased, nil);
    EXPECT_EQ(std::filesystem::path(autoreleased->path()->stdString()), p);
  }
  EXPECT_EQ(MakeCFURLfromFolderItem(nullptr), nullptr);
  EXPECT_EQ(NewNSURLfile(nullptr), nil);
}

TEST_F(FilesTest, URLsToText) {
  // An absolute path starts with a slash of its own, so the expected text has three slashes after
  // the colon.
  EXPECT_EQ(AdoptString(NSURLRB(FileURL(dir_ / "exists.txt"))).utf8(),
            "file://" + (dir_ / "exists.txt").string());
  EXPECT_EQ(AdoptString(NSURLRB(NSURL::URLWithString(NS("https://example.org/a?b=1")))).utf8(),
            "https://example.org/a?b=1");
  EXPECT_EQ(NSURLRB(nil), nullptr);
}
