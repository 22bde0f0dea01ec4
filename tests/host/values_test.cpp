// Host values as plug-ins see them: variants and their readers, string
// encodings, Dictionary, Date, MemoryBlock and FolderItem.
#include "host_test_support.h"

#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace xkt::host::testing {
namespace {

class ValuesTest : public HostTest {};

struct VariantCase {
  int kind;          // MakeVariant's kind
  int32_t varType;
  int64_t asLong;
  const char* asString;
  Value unboxed;
};

TEST_F(ValuesTest, VariantConstructorsAndReaders) {
  const VariantCase cases[] = {
      {0, 8, 0, "text", Value::string("text")},
      {1, 2, -5, "-5", Value::int32(-5)},
      {2, 5, 2, "2.5", Value::real(2.5)},
      {3, 11, 1, "True", Value::boolean(true)},
      {4, 3, 4000000000LL, "4000000000", Value::uint32(4000000000U)},
      {5, 3, int64_t{1} << 40, "1099511627776", Value::int64(int64_t{1} << 40)},
      {6, 3, INT64_MIN, "9223372036854775808", Value::uint64(uint64_t{1} << 63)},
      {7, 4, 1, "1.5", Value::single(1.5f)},
  };
  Object b = newBase();
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.kind);
    const Value v = b.call("MakeVariant", {Value::integer(c.kind)});
    EXPECT_EQ(v, c.unboxed);  // results declared As Variant arrive unboxed
    EXPECT_EQ(rt.varType(v), c.varType);
    // And back into the plug-in, boxed again for its Variant parameters.
    EXPECT_EQ(b.call("VarTypeOf", {v}), Value::int32(c.varType));
    EXPECT_EQ(b.call("VariantLong", {v}), Value::int64(c.asLong));
    EXPECT_EQ(b.call("VariantString", {v}), Value::string(c.asString));
  }
}

TEST_F(ValuesTest, VariantTypeCodesOfValuesAndObjects) {
  Object b = newBase();
  Array strings = Array::create(ElementType::String);
  Array ints = Array::create(ElementType::Int32);
  Array dates = Array::create(ElementType::Object, -1, "Date");
  const std::pair<Value, int32_t> cases[] = {
      {Value(), 0},
      {Value::integer(5), 3},
      {Value::int32(5), 2},
      {Value::real(0.5), 5},
      {Value::boolean(false), 11},
      {Value::string("s"), 8},
      {Value(rt.newDate(2020, 1, 2, 3, 4, 5)), 7},
      {Value(rt.newDictionary()), 9},
      {Value(b), 9},
      {Value(strings), 4096 + 8},
      {Value(ints), 4096 + 2},
      {Value(dates), 4096 + 7},
      {Value::variant(rt.box(Value::int32(1))), 2},
  };
  for (const auto& [value, code] : cases) {
    SCOPED_TRACE(value.describe());
    EXPECT_EQ(rt.varType(value), code);
    EXPECT_EQ(b.call("VarTypeOf", {value}), Value::int32(code));
  }
}

TEST_F(ValuesTest, VariantReadersFallBackWhenTheHostLacksTheirEntries) {
  const Value values[] = {Value::int32(-5), Value::integer(int64_t{1} << 33), Value::real(2.75),
                          Value::string("12"), Value::boolean(true), Value(rt.newDate(2020, 5, 6, 7, 8, 9))};
  const char* methods[] = {"VarTypeOf", "VariantLong", "VariantInteger", "VariantString"};
  Object b = newBase();
  std::vector<Value> withEntries;
  for (const Value& v : values) {
    for (const char* m : methods) withEntries.push_back(b.call(m, {v}));
  }
  const char* hidden[] = {"REALLoadGlobalMethod", "VariantToInt64", "VariantToInt32", "VariantToString",
                          "VariantToSingle", "VariantToDouble"};
  for (const char* h : hidden) rt.hideEntry(h);
  forgetPluginEntries();
  size_t i = 0;
  for (const Value& v : values) {
    for (const char* m : methods) {
      SCOPED_TRACE(std::string(m) + " of " + v.describe());
      EXPECT_EQ(b.call(m, {v}), withEntries[i++]);  // through Type, LongValue, IntegerValue, StringValue
    }
    // Readers without a fallback answer 0.
    EXPECT_EQ(b.call("VariantSingle", {v}), Value::single(0));
    EXPECT_EQ(b.call("VariantDouble", {v}), Value::real(0));
  }
  rt.unhideAllEntries();
  forgetPluginEntries();
  EXPECT_EQ(b.call("VariantDouble", {Value::real(2.75)}), Value::real(2.75));
  EXPECT_EQ(b.call("VariantSingle", {Value::string("1.5")}), Value::single(1.5f));
}

TEST_F(ValuesTest, StringEncodings) {
  Object b = newBase();
  const std::string text = "h\xC3\xA9llo \xE2\x82\xAC";  // "héllo €"
  const Value s = Value::string(text);
  EXPECT_EQ(b.call("EncodingOf", {s}), Value::integer(0x08000100));
  EXPECT_EQ(b.call("EncodingOf", {Value::string("")}), Value::integer(0xFFFF));  // "" travels as null

  const String utf16 = b.call("ConvertTo", {s, Value::integer(0x100)}).stringHandle();
  EXPECT_EQ(utf16.encoding(), 0x100u);
  EXPECT_EQ(utf16.bytes().size(), 2 * 7u);
  EXPECT_EQ(utf16.bytes()[0], 'h');
  EXPECT_EQ(utf16.bytes()[1], '\0');
  EXPECT_EQ(utf16.utf8(), text);
  EXPECT_EQ(utf16.get()->buffer[1 + utf16.bytes().size()], '\0');  // terminated after the text

  // Text that does not convert gives no string.
  EXPECT_EQ(b.call("ConvertTo", {s, Value::integer(0x600)}), Value::string(""));

  struct Raw {
    std::string bytes;
    long encoding;
    const char* utf8;
  };
  const Raw raws[] = {
      {"\xE9t\xE9", 0x201, "\xC3\xA9t\xC3\xA9"},       // ISO Latin 1
      {"\x80", 0x500, "\xE2\x82\xAC"},                 // Windows Latin 1
      {"\x8E", 0, "\xC3\xA9"},                         // Mac Roman
      {"caf\xC3\xA9", -1, "caf\xC3\xA9"},              // no encoding set, UTF-8 bytes
  };
  for (const Raw& r : raws) {
    SCOPED_TRACE(r.encoding);
    Object block = rt.newMemoryBlock(r.bytes.size());
    std::memcpy(rt.memoryBlockBytes(block).data(), r.bytes.data(), r.bytes.size());
    const String got = b.call("RawString", {Value(block), Value::integer(r.encoding)}).stringHandle();
    EXPECT_EQ(got.encoding(), r.encoding < 0 ? 0xFFFFu : static_cast<uint32_t>(r.encoding));
    EXPECT_EQ(got.utf8(), r.utf8);
  }
}

// String records are handed out again once freed: a string made in a
// freed one's place holds its own text, length, encoding and terminator,
// and no platform string of the one before; long strings alike.
TEST_F(ValuesTest, RecycledStringRecordsStartAfresh) {
  Object b = newBase();
  for (const size_t length : {size_t{1}, size_t{7}, size_t{8}, size_t{60}, size_t{211}, size_t{212}, size_t{5000}}) {
    SCOPED_TRACE(length);
    {
      String first = String::fromUtf8(std::string(length, 'a'));
      // Its platform string is made and kept in the record.
      CFRelease(reinterpret_cast<CFStringRef>(b.call("CFText", {Value(first)}).toInteger()));
    }
    const std::string text = std::string(length - 1, 'b') + "\xC3\xA9";  // a different text, one byte longer
    const String second = String::fromUtf8(text);
    EXPECT_EQ(second.bytes(), text);
    EXPECT_EQ(second.encoding(), 0x08000100u);
    EXPECT_EQ(second.refCount(), 1);
    EXPECT_EQ(second.get()->buffer[1 + text.size()], '\0');
    const Value n = b.call("CFText", {Value(second)});
    auto cf = reinterpret_cast<CFStringRef>(n.toInteger());
    ASSERT_NE(cf, nullptr);
    EXPECT_EQ(CFStringGetLength(cf), static_cast<CFIndex>(length));  // of the second text, not the first
    EXPECT_EQ(CFStringGetCharacterAtIndex(cf, static_cast<CFIndex>(length - 1)), 0xE9);
    CFRelease(cf);
  }
}

// The live counts add up what every thread made and ended: strings and
// objects made on a thread that has ended count until they go, wherever
// they go, and a thread that ends its own leaves nothing counted.
TEST_F(ValuesTest, LiveCountsSpanThreads) {
  const size_t objects = Runtime::liveObjectCount();
  const size_t strings = Runtime::liveStringCount();
  String kept;
  Object keptObject;
  std::thread maker([&] {
    kept = String::fromUtf8("made on another thread");
    keptObject = newBase();
    String gone = String::fromUtf8("ended there");
    Object goneObject = newBase();
  });
  maker.join();
  EXPECT_EQ(Runtime::liveStringCount(), strings + 1);
  EXPECT_EQ(Runtime::liveObjectCount(), objects + 1);
  std::thread ender([&] {
    kept = String();
    keptObject = Object();
    EXPECT_EQ(Runtime::liveStringCount(), strings);
    EXPECT_EQ(Runtime::liveObjectCount(), objects);
  });
  ender.join();
  EXPECT_EQ(Runtime::liveStringCount(), strings);
  EXPECT_EQ(Runtime::liveObjectCount(), objects);
}

TEST_F(ValuesTest, PlatformStringOfAHostString) {
  Object b = newBase();
  const Value n = b.call("CFText", {Value::string("h\xC3\xA9llo")});
  auto cf = reinterpret_cast<CFStringRef>(n.toInteger());
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(CFStringGetLength(cf), 5);
  EXPECT_EQ(CFStringGetCharacterAtIndex(cf, 1), 0xE9);
  CFRelease(cf);  // the caller owns it
  EXPECT_EQ(b.call("CFText", {Value::string("")}), Value::integer(0));
}

TEST_F(ValuesTest, DictionaryKeepsInsertionOrderAndComparesKeysAsVariants) {
  Object d = rt.newDictionary();
  auto put = [&](Value key, Value value) {
    std::vector<Value> k{std::move(key)};
    d.assign("Value", k, value);
  };
  put(Value::string("b"), Value::integer(1));
  put(Value::string("a"), Value::integer(2));
  put(Value::integer(1), Value::string("one"));
  put(Value::string("B"), Value::integer(3));       // the same key as "b"
  put(Value::real(1.0), Value::string("uno"));      // the same key as 1
  EXPECT_EQ(d.get("Count"), Value::integer(3));
  const Value keys[] = {Value::string("b"), Value::string("a"), Value::integer(1)};  // first spellings kept
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.call("Key", {Value::integer(i)}), keys[i]);
  EXPECT_EQ(d.call("Value", {Value::string("b")}), Value::integer(3));
  EXPECT_EQ(d.call("Value", {Value::int32(1)}), Value::string("uno"));
  EXPECT_EQ(d.call("HasKey", {Value::string("A")}), Value::boolean(true));
  EXPECT_EQ(d.call("HasKey", {Value::string("1")}), Value::boolean(false));  // a string is no number
  d.call("Remove", {Value::string("b")});
  EXPECT_EQ(d.call("Key", {Value::integer(0)}), Value::string("a"));
  Array all = d.call("Keys").array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(1), Value::integer(1));
  EXPECT_THROW(d.call("Key", {Value::integer(2)}), ScriptException);

  // The plug-in's way: methods found by declaration, the Count property.
  Object e = rt.newDictionary();
  Object b = newBase();
  b.call("DictSet", {Value(e), Value::string("zeta"), Value::integer(1)});
  b.call("DictSet", {Value(e), Value::string("alpha"), Value::integer(2)});
  b.call("DictSet", {Value(e), Value::string("ZETA"), Value::integer(3)});
  EXPECT_EQ(b.call("DictDescribe", {Value(e)}), Value::string("zeta=3;alpha=2;"));
}

TEST_F(ValuesTest, DatesInLocalTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);  // nine hours east of UTC, no daylight saving
  tzset();
  Object b = newBase();
  // 2021-03-04 23:30:00 UTC is the next day in Tokyo.
  const double instant = 1614900600.0;
  Object d = rt.newDate(instant);
  EXPECT_EQ(b.call("DateParts", {Value(d)}), Value::string("2021 3 5 8 30 0"));
  EXPECT_EQ(d.get("Day"), Value::integer(5));
  EXPECT_EQ(d.get("SQLDateTime"), Value::string("2021-03-05 08:30:00"));
  Object made = b.call("NewDate", {Value::integer(2021), Value::integer(3), Value::integer(5),
                                   Value::integer(8), Value::integer(30), Value::integer(0)})
                    .object();
  EXPECT_EQ(rt.dateUnixSeconds(made), instant);
  EXPECT_EQ(d.get("DateValue"), Value(d));  // a date is its own variant
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ValuesTest, DateComponentsAndTotalSeconds) {
  Object d = rt.newDate(2024, 2, 29, 23, 59, 59);
  const double total = d.get("TotalSeconds").toDouble();
  d.set("Second", Value::integer(60));  // components are kept as set ...
  EXPECT_EQ(d.get("Second"), Value::integer(60));
  EXPECT_EQ(d.get("TotalSeconds"), Value::real(total + 1));  // ... and carry when read as a whole
  EXPECT_EQ(d.get("SQLDateTime"), Value::string("2024-03-01 00:00:00"));
  d.set("TotalSeconds", Value::real(total));
  EXPECT_EQ(d.get("Month"), Value::integer(2));
  EXPECT_EQ(d.get("DayOfWeek"), Value::integer(5));  // a Thursday
  auto three = args({Value::integer(2000), Value::integer(1), Value::integer(2)});
  Object c = rt.newInstance("Date", three);
  EXPECT_EQ(c.get("SQLDateTime"), Value::string("2000-01-02 00:00:00"));
}

// An instant keeps its fraction of a second through the Date, both ways, and
// moving a Date changes that object (its holders see the new instant).
TEST_F(ValuesTest, DateInstantsKeepFractionsAndMoveInPlace) {
  Object d = rt.newDate(1700000000.25);
  EXPECT_EQ(rt.dateUnixSeconds(d), 1700000000.25);
  Object same = d;
  rt.setDateUnixSeconds(d, 1700000100.5);
  EXPECT_EQ(rt.dateUnixSeconds(same), 1700000100.5);
  const double total = d.get("TotalSeconds").toDouble();
  EXPECT_EQ(total - std::floor(total), 0.5);
  d.set("TotalSeconds", Value::real(std::floor(total) + 0.75));
  EXPECT_EQ(rt.dateUnixSeconds(d), 1700000100.75);
  EXPECT_THROW(rt.setDateUnixSeconds(rt.newDictionary(), 0), HostError);
}

// An Opaque carries the program's own data through host objects (a
// Dictionary here) and releases it with its last reference.
TEST_F(ValuesTest, OpaqueCarriesDataAndReleasesItOnce) {
  static int released = 0;
  static int token = 7;
  released = 0;
  {
    Object carrier = rt.newOpaque(&token, [](void* p) {
      EXPECT_EQ(p, &token);
      ++released;
    });
    EXPECT_EQ(carrier.className(), "Opaque");
    EXPECT_EQ(rt.opaqueData(carrier), &token);
    Object d = rt.newDictionary();
    auto key = args({Value::string("k")});
    d.assign("Value", key, Value(carrier));
    carrier = Object();
    EXPECT_EQ(released, 0);  // the Dictionary holds it
    Object back = d.call("Value", key).object();
    EXPECT_EQ(rt.opaqueData(back), &token);
    EXPECT_EQ(rt.opaqueData(d), nullptr);
  }
  EXPECT_EQ(released, 1);
}

TEST_F(ValuesTest, MemoryBlocks) {
  Object b = newBase();
  Object m = b.call("NewBlock", {Value::integer(5)}).object();
  EXPECT_EQ(m.className(), "MemoryBlock");
  EXPECT_EQ(m.get("Size"), Value::integer(5));
  EXPECT_EQ(b.call("BlockInfo", {Value(m)}), Value::string("5:4"));
  auto at = args({Value::integer(4)});
  m.assign("Byte", at, Value::integer(200));
  EXPECT_EQ(b.call("BlockInfo", {Value(m)}), Value::string("5:200"));
  EXPECT_EQ(static_cast<unsigned char>(rt.memoryBlockBytes(m)[4]), 200);
  m.set("Size", Value::integer(8));
  EXPECT_EQ(b.call("BlockInfo", {Value(m)}), Value::string("8:0"));
  EXPECT_EQ(b.call("NewBlock", {Value::integer(-1)}), Value());
  EXPECT_EQ(b.call("IsMemoryBlock", {Value(m)}), Value::boolean(true));
  EXPECT_EQ(b.call("IsMemoryBlock", {Value(rt.newDictionary())}), Value::boolean(false));
  auto size = args({Value::integer(3)});
  EXPECT_EQ(rt.newInstance("MemoryBlock", size).get("Size"), Value::integer(3));
}

TEST_F(ValuesTest, WindowsHaveAnIntegerHandle) {
  Object w = rt.newInstance("Window");
  // The plug-ins read a window's native reference from its Handle.
  auto getInt = reinterpret_cast<unsigned char (*)(REALobjectStruct*, const char*, long*)>(
      rt.resolve("REALGetPropValueInt"));
  long handle = -1;
  EXPECT_TRUE(getInt(w.get(), "Handle", &handle));
  EXPECT_EQ(Value::integer(handle), w.get("Handle"));
  EXPECT_THROW(w.set("Handle", Value::integer(1)), HostError);  // the host's to set
  w.set("Title", Value::string("Pick"));
  EXPECT_EQ(w.get("Title"), Value::string("Pick"));
}

class FolderItemsTest : public ValuesTest {
 protected:
  void SetUp() override {
    ValuesTest::SetUp();
    char tmpl[] = "/tmp/xkt-host-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/file.txt") << "x";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ValuesTest::TearDown();
  }
  static std::string pathOf(const Object& refBlock) {
    UInt8 path[4096];
    auto* ref = reinterpret_cast<const FSRef*>(Runtime::shared().memoryBlockBytes(refBlock).data());
    if (FSRefMakePath(ref, path, sizeof path) != noErr) return "(none)";
    return reinterpret_cast<const char*>(path);
  }
  static std::string nameOf(const Object& refBlock) {
    auto* name = reinterpret_cast<const HFSUniStr255*>(Runtime::shared().memoryBlockBytes(refBlock).data() + 80);
    std::string out;
    for (int i = 0; i < name->length; ++i) out.push_back(static_cast<char>(name->unicode[i]));
    return out;
  }
  std::string dir_;
};

TEST_F(FolderItemsTest, ExistingAndNotYetExistingItems) {
  Object b = newBase();
  struct Case {
    std::string path;
    bool exists;
  };
  const Case cases[] = {{dir_ + "/file.txt", true}, {dir_ + "/later.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Object f = rt.newFolderItem(c.path);
    EXPECT_EQ(f.get("Exists"), Value::boolean(c.exists));
    EXPECT_EQ(b.call("IsFolderItem", {Value(f)}), Value::boolean(true));
    // Its own reference: only when it exists.
    Value own = b.call("FolderRef", {Value(f), Value::boolean(false)});
    if (c.exists) {
      EXPECT_EQ(pathOf(own.object()), c.path);
    } else {
      EXPECT_TRUE(own.isNil());
    }
    // With a name buffer: the parent's reference and the name, in both cases.
    Object withName = b.call("FolderRef", {Value(f), Value::boolean(true)}).object();
    ASSERT_TRUE(withName);
    EXPECT_EQ(pathOf(withName), dir_);
    EXPECT_EQ(nameOf(withName), std::filesystem::path(c.path).filename().string());
    Object back = b.call("FolderFromParent", {Value(withName)}).object();
    ASSERT_TRUE(back);
    EXPECT_EQ(rt.folderItemPath(back), c.path);
    // And through an FSSpec record.
    Object desc = b.call("FolderSpec", {Value(f)}).object();
    ASSERT_TRUE(desc);
    Object fromSpec = b.call("FolderFromSpec", {Value(desc)}).object();
    ASSERT_TRUE(fromSpec);
    EXPECT_EQ(rt.folderItemPath(fromSpec), c.path);
  }
  // Without an existing folder there is nothing to refer to.
  Object lost = rt.newFolderItem(dir_ + "/missing/item.txt");
  EXPECT_TRUE(b.call("FolderRef", {Value(lost), Value::boolean(true)}).isNil());
}

TEST_F(FolderItemsTest, FolderItemProperties) {
  Object d = rt.newFolderItem(dir_ + "/./sub/../");
  EXPECT_EQ(rt.folderItemPath(d), dir_);
  EXPECT_EQ(d.get("Directory"), Value::boolean(true));
  EXPECT_EQ(d.get("Count"), Value::integer(1));
  Object child = d.call("Item", {Value::integer(1)}).object();
  EXPECT_EQ(child.get("Name"), Value::string("file.txt"));
  EXPECT_EQ(child.get("Length"), Value::integer(1));
  EXPECT_EQ(child.get("Parent").object().get("NativePath"), Value::string(dir_));
  EXPECT_EQ(d.call("TrueItem", {Value::integer(2)}), Value());
  Object made = d.call("Child", {Value::string("new")}).object();
  EXPECT_EQ(made.call("CreateAsFolder"), Value::boolean(true));
  EXPECT_EQ(made.get("Directory"), Value::boolean(true));
  EXPECT_EQ(made.call("CreateAsFolder"), Value::boolean(true));  // a folder there already
}

// The item itself: a link whose target is gone exists (it is listed, and
// Delete removes it) though it is no folder and has no length to follow;
// a failure to delete or to make a folder raises IOException with the
// reason, besides answering false.
TEST_F(FolderItemsTest, LinksAndFailures) {
  ASSERT_EQ(symlink((dir_ + "/gone").c_str(), (dir_ + "/link").c_str()), 0);
  Object link = rt.newFolderItem(dir_ + "/link");
  EXPECT_EQ(link.get("Exists"), Value::boolean(true));
  EXPECT_EQ(link.get("Directory"), Value::boolean(false));
  Object d = rt.newFolderItem(dir_);
  EXPECT_EQ(d.get("Count"), Value::integer(2));
  EXPECT_EQ(link.call("Delete"), Value::boolean(true));
  EXPECT_EQ(link.get("Exists"), Value::boolean(false));
  EXPECT_EQ(d.call("Child", {Value::string("a/b")}), Value());
  EXPECT_EQ(rt.newFolderItem("/").get("Name"), Value::string("/"));
  struct Failure {
    std::string path;
    const char* method;
  };
  const Failure failures[] = {
      {dir_ + "/missing.txt", "Delete"},
      {dir_, "Delete"},  // not empty
      {dir_ + "/file.txt", "CreateAsFolder"},  // a file there
      {dir_ + "/missing/sub", "CreateAsFolder"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.path + " " + f.method);
    try {
      rt.newFolderItem(f.path).call(f.method);
      ADD_FAILURE() << "no exception";
    } catch (const ScriptException& e) {
      EXPECT_EQ(e.className(), "IOException");
      EXPECT_NE(e.message().find(f.path), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace xkt::host::testing

namespace xkt::host::testing {
namespace {

// Values lent to a call: no reference taken or given back for them, the
// same results as owned values, copies that own a reference, and a ByRef
// result that replaces a lent string owned as usual.
TEST_F(ValuesTest, BorrowedArgumentsTakeNoReferences) {
  Object b = newBase();
  const String text = String::fromUtf8("text");
  Object box = rt.box(Value::string("boxed"));
  const intptr_t boxRefs = box.refCount();
  {
    Value args[] = {Value::borrowedVariant(box)};
    EXPECT_EQ(args[0].kind(), Value::Kind::Variant);
    EXPECT_EQ(box.refCount(), boxRefs);
    EXPECT_EQ(b.call("VariantString", args), Value::string("boxed"));
    Value copy = args[0];
    EXPECT_EQ(box.refCount(), boxRefs + 1);
  }
  EXPECT_EQ(box.refCount(), boxRefs);
  {
    Value args[] = {Value::borrowed(text)};
    EXPECT_EQ(b.call("VarTypeOf", args), Value::int32(8));
    const size_t strings = Runtime::liveStringCount();
    Value args2[] = {Value::borrowed(text), Value::real(1.5), Value::boolean(false)};
    b.call("Bump", args2);
    EXPECT_EQ(args2[0], Value::string("text!"));  // the plug-in's new string, owned
    EXPECT_EQ(args2[0].toString(), "text!");
    EXPECT_EQ(Runtime::liveStringCount(), strings + 1);
  }
  EXPECT_EQ(Value::borrowed(Object()).kind(), Value::Kind::Nil);
  EXPECT_EQ(Value::borrowed(box).kind(), Value::Kind::Object);  // as Value(Object)
  // The lent string is untouched and still the caller's alone.
  EXPECT_EQ(text.refCount(), 1);
  EXPECT_EQ(Value(text).toString(), "text");
}

}  // namespace
}  // namespace xkt::host::testing
