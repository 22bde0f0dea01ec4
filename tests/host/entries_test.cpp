// Host entries called the way plug-ins call them: through the resolver, with
// their C signatures.
#include "host_test_support.h"

#include <cmath>
#include <cstring>

namespace xkt::host::testing {
namespace {

// Calls the host's C entries as a plug-in would: entry looks a name up through the resolver and
// casts the address to the signature the test states. The tests pass raw pointers taken from
// Object, Array and String handles, and adopt returned pointers that carry a reference, so that it
// is given back. Where an entry is to raise a script exception, it is called from an event handler
// inside a plug-in method, because the exception has to come out of that method's call. Results
// are checked against handles, raw element storage and reference counts.
class EntriesTest : public HostTest {
 protected:
  // F must match the host entry exactly, since the cast checks nothing and a wrong signature would
  // put arguments in the wrong registers. The check does not stop the test, because googletest's
  // ASSERT macros need a function returning void; it names the missing entry in the output.
  template <class F>
  F entry(const char* name) {
    auto f = reinterpret_cast<F>(rt.resolve(name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
};

TEST_F(EntriesTest, PropertiesByNameInEveryForm) {
  Object b = newBase();
  REALobjectStruct* o = b.get();
  auto getInt = entry<unsigned char (*)(REALobjectStruct*, const char*, long*)>("REALGetPropValueInt");
  auto getInt64 = entry<unsigned char (*)(REALobjectStruct*, const char*, long long*)>("REALGetPropValueInt64");
  auto getDouble = entry<unsigned char (*)(REALobjectStruct*, const char*, double*)>("REALGetPropValueDouble");
  auto getBool = entry<unsigned char (*)(REALobjectStruct*, const char*, unsigned char*)>("REALGetPropValueBoolean");
  auto getString =
      entry<unsigned char (*)(REALobjectStruct*, const char*, REALstringStruct**)>("REALGetPropValueString");
  auto getObject =
      entry<unsigned char (*)(REALobjectStruct*, const char*, REALobjectStruct**)>("REALGetPropValueObject");
  auto setInt = entry<unsigned char (*)(REALobjectStruct*, const char*, long)>("REALSetPropValueInt");
  auto setInt64 = entry<unsigned char (*)(REALobjectStruct*, const char*, long long)>("REALSetPropValueInt64");
  auto setDouble = entry<unsigned char (*)(REALobjectStruct*, const char*, double)>("REALSetPropValueDouble");
  auto setBool = entry<unsigned char (*)(REALobjectStruct*, const char*, unsigned char)>("REALSetPropValueBoolean");
  auto setString =
      entry<unsigned char (*)(REALobjectStruct*, const char*, REALstringStruct*)>("REALSetPropValueString");

  long l = 0;
  long long ll = 0;
  double d = 0;
  // 9 is neither 0 nor 1, so a getter that wrote nothing would show.
  unsigned char flag = 9;
  EXPECT_TRUE(setInt(o, "Counter", 41));  // Int32 property, converted
  EXPECT_TRUE(getInt(o, "counter", &l));
  EXPECT_EQ(l, 41);
  EXPECT_TRUE(setInt64(o, "Handle", 1LL << 50));
  EXPECT_TRUE(getInt64(o, "Handle", &ll));
  EXPECT_EQ(ll, 1LL << 50);
  EXPECT_TRUE(setDouble(o, "Precise", 0.125));
  EXPECT_TRUE(getDouble(o, "Precise", &d));
  EXPECT_EQ(d, 0.125);
  // 0.125 is cut to 0, and l held 41 before, so the 0 was written by this call.
  EXPECT_TRUE(getInt(o, "Precise", &l));  // a real read as an integer
  EXPECT_EQ(l, 0);
  EXPECT_TRUE(setBool(o, "Enabled", 1));
  EXPECT_TRUE(getBool(o, "Enabled", &flag));
  EXPECT_EQ(flag, 1);
  EXPECT_TRUE(getInt(o, "Enabled", &l));
  EXPECT_EQ(l, 1);

  String title = String::fromUtf8("headline");
  EXPECT_TRUE(setString(o, "Title", title.get()));
  EXPECT_EQ(title.refCount(), 2);  // the property took a reference of its own
  REALstringStruct* s = nullptr;
  EXPECT_TRUE(getString(o, "Title", &s));
  EXPECT_EQ(s, title.get());
  String::adopt(s);  // the read came with a reference

  // A property that is no object reads as a variant holding its value.
  REALobjectStruct* v = nullptr;
  EXPECT_TRUE(getObject(o, "Counter", &v));
  // The variant comes as a host object with a reference, which the temporary handle gives back
  // once the value is out.
  EXPECT_EQ(Runtime::shared().unbox(Object::adopt(v)), Value::int32(41));

  // Refusals: no such property, read-only, a value of another kind. The
  // out-argument keeps what it had.
  l = -1;
  EXPECT_FALSE(getInt(o, "NoSuchProperty", &l));
  EXPECT_EQ(l, -1);
  EXPECT_FALSE(setInt(o, "Doubled", 1));
  EXPECT_FALSE(setString(o, "Counter", title.get()));
  EXPECT_FALSE(getInt(o, "Title", &l));
  EXPECT_FALSE(getInt(nullptr, "Counter", &l));
  // The reverse of the read above is refused: a Boolean property reads as Integer 1, but an Int32
  // property takes no Boolean.
  EXPECT_FALSE(setBool(o, "Counter", 1));
}

TEST_F(EntriesTest, ArraysThroughTheirProcedures) {
  // The second parameter is the last index, so -1 asks for an empty array.
  auto create = entry<REALarrayStruct* (*)(int32_t, long)>("RuntimeArrayCreateSingleDimBoundedArray");
  auto ubound = entry<long (*)(void*)>("RuntimeUBound");
  auto insertProc = entry<void* (*)(REALarrayStruct*)>("RuntimeArrayDirectGetInsertProc");
  auto getProc = entry<void* (*)(REALarrayStruct*)>("RuntimeArrayDirectGetGetProc");

  struct Case {
    int32_t type;
    size_t elementSize;
    double values[3];
  };
  // The values are whole numbers or binary fractions that float and double hold exactly, which
  // lets all types be compared as double with plain equality. Negative values show lost signs in
  // the signed types.
  const Case cases[] = {
      {kREALArrayTypeInteger, 8, {1, -2, 3}}, {kREALArrayTypeInt64, 8, {4, 5, -6}},
      {kREALArrayTypeInt32, 4, {7, -8, 9}},   {kREALArrayTypeSingle, 4, {0.5, 1.5, -2.5}},
      {kREALArrayTypeDouble, 8, {0.25, 2, -4}}, {kREALArrayTypeBoolean, 1, {1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    REALarrayStruct* a = create(c.type, -1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ubound(a), -1);
    // The procedure fits the array's element type, so its address has to be cast per type before
    // use: a float or double travels in another register than an integer.
    void* ins = insertProc(a);
    // Appending at the count, then inserting at the front.
    for (int i : {1, 2, 0}) {
      // With 7, -8, 9 the array grows as [-8], [-8, 9], [7, -8, 9]: the second value goes to index
      // 0, the third to index 1, and the first is then put in front.
      const long at = i == 0 ? 0 : i - 1;
      switch (c.type) {
        case kREALArrayTypeInteger:
        case kREALArrayTypeInt64:
          reinterpret_cast<void (*)(REALarrayStruct*, long, long long)>(ins)(a, at, static_cast<long long>(c.values[i]));
          break;
        case kREALArrayTypeInt32:
          reinterpret_cast<void (*)(REALarrayStruct*, long, int32_t)>(ins)(a, at, static_cast<int32_t>(c.values[i]));
          break;
        case kREALArrayTypeSingle:
          reinterpret_cast<void (*)(REALarrayStruct*, long, float)>(ins)(a, at, static_cast<float>(c.values[i]));
          break;
        case kREALArrayTypeDouble:
          reinterpret_cast<void (*)(REALarrayStruct*, long, double)>(ins)(a, at, c.values[i]);
          break;
        case kREALArrayTypeBoolean:
          reinterpret_cast<void (*)(REALarrayStruct*, long, unsigned char)>(ins)(a, at, c.values[i] != 0);
          break;
      }
    }
    ASSERT_EQ(ubound(a), 2);
    void* get = getProc(a);
    for (int i = 0; i < 3; ++i) {
      double got = 0;
      // Elements lie without gaps, so the third Int32 starts at byte 8 and the third Boolean at
      // byte 2.
      const char* storage = static_cast<const char*>(a->elements) + i * c.elementSize;
      double stored = 0;
      switch (c.type) {
        case kREALArrayTypeInteger:
        case kREALArrayTypeInt64: {
          got = static_cast<double>(reinterpret_cast<long long (*)(REALarrayStruct*, long)>(get)(a, i));
          long long x;
          std::memcpy(&x, storage, 8);
          stored = static_cast<double>(x);
          break;
        }
        case kREALArrayTypeInt32: {
          // The result arrives as a 64-bit long, so -8 must be sign-extended; filled up with zeros
          // it would read 4294967288.
          got = static_cast<double>(reinterpret_cast<long (*)(REALarrayStruct*, long)>(get)(a, i));
          int32_t x;
          std::memcpy(&x, storage, 4);
          stored = x;
          break;
        }
        case kREALArrayTypeSingle: {
          got = reinterpret_cast<float (*)(REALarrayStruct*, long)>(get)(a, i);
          float x;
          std::memcpy(&x, storage, 4);
          stored = x;
          break;
        }
        case kREALArrayTypeDouble: {
          got = reinterpret_cast<double (*)(REALarrayStruct*, long)>(get)(a, i);
          std::memcpy(&stored, storage, 8);
          break;
        }
        case kREALArrayTypeBoolean:
          got = reinterpret_cast<unsigned char (*)(REALarrayStruct*, long)>(get)(a, i);
          stored = static_cast<unsigned char>(*storage);
          break;
      }
      EXPECT_EQ(got, c.values[i]) << i;
      EXPECT_EQ(stored, c.values[i]) << i;  // the element storage, word 2
    }
    Object::adopt(reinterpret_cast<REALobjectStruct*>(a));  // give the array back
  }
}

// Object arrays as plug-ins fill them: appended, put in front and in the
// middle, null entries kept; each element holds one reference while in the
// array. An array of a named class still refuses an object of another.
TEST_F(EntriesTest, ObjectArraysThroughTheInsertProcedure) {
  auto create = entry<REALarrayStruct* (*)(int32_t, long)>("RuntimeArrayCreateSingleDimBoundedArray");
  auto insertProc = entry<void* (*)(REALarrayStruct*)>("RuntimeArrayDirectGetInsertProc");
  auto read = entry<REALobjectStruct* (*)(REALobjectArrayStruct*, int)>("RuntimeDirectReadObjectArray");
  using Insert = void (*)(REALarrayStruct*, long, REALobjectStruct*);

  Object first = newBase(), second = newBase(), third = rt.newInstance("HostTestDerived");
  const intptr_t before = first.refCount();
  {
    REALarrayStruct* a = create(kREALArrayTypeObject, -1);
    ASSERT_NE(a, nullptr);
    auto insert = reinterpret_cast<Insert>(insertProc(a));
    insert(a, 0, second.get());   // [second]
    insert(a, 0, first.get());    // [first, second]
    insert(a, 2, nullptr);        // [first, second, null]
    insert(a, 2, third.get());    // [first, second, third, null]
    // The handle takes over the reference from create before the next ASSERT, which could leave
    // the function early. The raw pointer stays usable while the handle lives.
    Array array(Object::adopt(reinterpret_cast<REALobjectStruct*>(a)));
    ASSERT_EQ(array.ubound(), 3);
    REALobjectStruct* expected[] = {first.get(), second.get(), third.get(), nullptr};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(static_cast<REALobjectStruct**>(a->elements)[i], expected[i]) << i;  // word 2
      REALobjectStruct* got = read(static_cast<REALobjectArrayStruct*>(a), i);
      EXPECT_EQ(got, expected[i]) << i;
      if (got != nullptr) Object::adopt(got);  // the read came with a reference
      EXPECT_EQ(array.at(size_t(i)).object().get(), expected[i]) << i;
    }
    // Just the array's own reference is left, because each read above gave its reference back.
    EXPECT_EQ(first.refCount(), before + 1);
  }
  EXPECT_EQ(first.refCount(), before) << "the array gave its references back";

  Array typed = Array::create(ElementType::Object, -1, "HostTestDerived");
  auto* raw = reinterpret_cast<REALarrayStruct*>(typed.get());
  auto insert = reinterpret_cast<Insert>(insertProc(raw));
  Object b = newBase();
  // The insertions run while the plug-in's Ask method waits for its Answer event, as a plug-in's
  // own would; the exception for the refused one has to come out of b.call.
  b.setEventHandler("Answer", [&](const Object&, std::span<Value>) {
    insert(raw, 0, third.get());
    insert(raw, 1, first.get());  // a HostTestBase is no HostTestDerived
    return Value::string("ok");
  });
  try {
    b.call("Ask", {Value::string("q")});
    FAIL() << "no exception";
  } catch (const ScriptException& e) {
    EXPECT_EQ(e.className(), "TypeMismatchException");
  }
  // Index 0 was filled before the refusal and stays; the refused object neither took a place nor,
  // as the count below shows, kept a reference.
  ASSERT_EQ(typed.ubound(), 0);
  EXPECT_EQ(typed.at(0).object().get(), third.get());
  EXPECT_EQ(first.refCount(), before);
}

// Objects made in numbers, dropped and made again (as a plug-in fills lists
// of records) start as new every time: the fields their constructor leaves
// alone cleared, the constructor's own values set.
TEST_F(EntriesTest, ObjectsMadeAgainAfterOthersDiedStartAsNew) {
  auto newInstance = entry<REALobjectStruct* (*)(const char*)>("PluginNewInstance");
  auto setInt = entry<unsigned char (*)(REALobjectStruct*, const char*, long)>("REALSetPropValueInt");
  auto getInt = entry<unsigned char (*)(REALobjectStruct*, const char*, long*)>("REALGetPropValueInt");
  auto getInt64 = entry<unsigned char (*)(REALobjectStruct*, const char*, long long*)>("REALGetPropValueInt64");
  auto setInt64 = entry<unsigned char (*)(REALobjectStruct*, const char*, long long)>("REALSetPropValueInt64");
  auto getString =
      entry<unsigned char (*)(REALobjectStruct*, const char*, REALstringStruct**)>("REALGetPropValueString");
  auto setString =
      entry<unsigned char (*)(REALobjectStruct*, const char*, REALstringStruct*)>("REALSetPropValueString");
  // Baseline for the leak checks: each turn must stand 2000 above it, and the end back on it.
  const size_t live = Runtime::liveObjectCount();
  String taken = String::fromUtf8("taken");
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    std::vector<Object> made;
    for (int i = 0; i < 2000; ++i) {
      // The two classes alternate, so memory given back by one may serve the other in the next
      // turn.
      Object o = Object::adopt(newInstance(i % 2 ? "HostTestBase" : "HostTestDerived"));
      ASSERT_TRUE(o);
      // The outputs start with values the checks would reject, so a getter that reports success
      // without writing fails the test.
      long counter = -1;
      long long handle = -1;
      REALstringStruct* title = taken.get();
      ASSERT_TRUE(getInt(o.get(), "Counter", &counter));
      ASSERT_TRUE(getInt64(o.get(), "Handle", &handle));
      ASSERT_TRUE(getString(o.get(), "Title", &title));
      EXPECT_EQ(counter, 7) << i;  // set by the constructor
      EXPECT_EQ(handle, 0) << i;
      EXPECT_EQ(title, nullptr) << i;
      if (title != nullptr) String::adopt(title);
      // The fields are left dirty: 1000 + i is never 7, and -1 sets all bits of Handle, so
      // leftovers in reused memory would show in the next turn.
      EXPECT_TRUE(setInt(o.get(), "Counter", 1000 + i));
      EXPECT_TRUE(setInt64(o.get(), "Handle", -1));
      EXPECT_TRUE(setString(o.get(), "Title", taken.get()));
      // Held until the end of the turn, so 2000 objects are alive together and die together before
      // the next turn starts.
      made.push_back(std::move(o));
    }
    EXPECT_EQ(Runtime::liveObjectCount(), live + 2000);
  }
  EXPECT_EQ(Runtime::liveObjectCount(), live);
}

TEST_F(EntriesTest, ArrayIndexesOutOfRangeRaiseOutOfBounds) {
  Array a = Array::create(ElementType::String, 1);
  auto* raw = reinterpret_cast<REALarrayStruct*>(a.get());
  auto insert = reinterpret_cast<void (*)(REALarrayStruct*, long, void*)>(
      entry<void* (*)(REALarrayStruct*)>("RuntimeArrayDirectGetInsertProc")(raw));
  auto read = entry<REALstringStruct* (*)(REALstringArrayStruct*, int)>("RuntimeDirectReadStringArray");
  EXPECT_EQ(read(static_cast<REALstringArrayStruct*>(raw), 1), nullptr);  // a cleared element
  // Out of range from C++: the exception a plug-in would see after its return.
  Object b = newBase();
  b.setEventHandler("Answer", [&](const Object&, std::span<Value>) {
    // An insertion may go up to the count, here 2, where it appends; 5 lies beyond.
    insert(raw, 5, nullptr);
    return Value::string("ok");
  });
  try {
    b.call("Ask", {Value::string("q")});
    FAIL() << "no exception";
  } catch (const ScriptException& e) {
    EXPECT_EQ(e.className(), "OutOfBoundsException");
  }
  EXPECT_EQ(a.ubound(), 1);
}

TEST_F(EntriesTest, ClassesByNameAndMethodsByDeclaration) {
  auto newInstance = entry<REALobjectStruct* (*)(const char*)>("PluginNewInstance");
  auto classRef = entry<REALclassRefStruct* (*)(const char*)>("pluginObjectType");
  auto isa = entry<unsigned char (*)(REALobjectStruct*, REALclassRefStruct*)>("RuntimeObjectIsa");
  auto load = entry<void* (*)(REALobjectStruct*, const char*)>("REALLoadObjectMethod");

  EXPECT_EQ(newInstance("NoSuchClass"), nullptr);
  // Array cannot be made by name here; like an unknown class it gives null instead of an
  // exception.
  EXPECT_EQ(newInstance("Array"), nullptr);
  EXPECT_EQ(classRef("NoSuchClass"), nullptr);
  Object d = Object::adopt(newInstance("HostTestDerived"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d.refCount(), 1);
  EXPECT_TRUE(isa(d.get(), classRef("HostTestBase")));
  EXPECT_FALSE(isa(d.get(), classRef("HostTestWidget")));
  EXPECT_FALSE(isa(nullptr, classRef("HostTestBase")));

  // The expected addresses come from the plug-in's own static tables by position, so an entry
  // added ahead of index 0, 1 or 16 there means changing the indexes below.
  REALclassDefinition* base = pluginRecord("HostTestBase");
  REALclassDefinition* derived = pluginRecord("HostTestDerived");
  struct Case {
    const char* declaration;
    void* expected;
  };
  // Matching is on parameter types, Assigns and result type. No conversion takes place here,
  // unlike in calls by value: Single finds nothing although a one-argument Integer form exists.
  const Case cases[] = {
      {"Add(a As Integer) As Integer", derived->methods[0].function},  // the override
      {"add(x as integer, y as integer) as integer", base->methods[0].function},  // names and case do not count
      {"Add(a As Double, b As Double) As Double", base->methods[1].function},
      {"Label(index As Integer) As String", base->methods[16].function},
      {"Label(index As Integer, Assigns value As String)", base->methods[16].setter},  // the setter
      {"Add(a As Single) As Integer", nullptr},
      {"Add(a As Integer)", nullptr},  // the result counts
      {"not a declaration (", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(d.get(), c.declaration), c.expected) << c.declaration;
  }
  // The first argument names a module; null means the global methods, where VarType is found.
  auto global = entry<void* (*)(const char*, const char*)>("REALLoadGlobalMethod");
  auto varType = reinterpret_cast<int32_t (*)(REALobjectStruct*)>(global(nullptr, "VarType(v As Variant) As Int32"));
  ASSERT_NE(varType, nullptr);
  EXPECT_EQ(varType(d.get()), 9);
  EXPECT_EQ(global("SomeModule", "VarType(v As Variant) As Int32"), nullptr);
  // Int32 and Integer are different result types, so the declaration does not match.
  EXPECT_EQ(global(nullptr, "VarType(v As Variant) As Integer"), nullptr);
}

TEST_F(EntriesTest, StringsBuiltAndConverted) {
  auto build = entry<REALstringStruct* (*)(const char*, int)>("REALBuildString");
  auto setEncoding = entry<void (*)(REALstringStruct*, unsigned long)>("REALSetStringEncoding");
  auto getEncoding = entry<unsigned long (*)(REALstringStruct*)>("REALGetStringEncoding");
  // A negative length or a null source gives null rather than an empty string.
  EXPECT_EQ(build("x", -1), nullptr);
  EXPECT_EQ(build(nullptr, 3), nullptr);
  String s = String::adopt(build("ab\0c", 4));  // bytes as they are, a zero included
  ASSERT_TRUE(s.get());
  EXPECT_EQ(s.bytes(), std::string_view("ab\0c", 4));
  // Text starts at buffer + 1, so its four bytes fill indexes 1 to 4 and the terminating zero is
  // at 5.
  EXPECT_EQ(s.get()->buffer[5], '\0');
  EXPECT_EQ(getEncoding(s.get()), 0xFFFFu);
  // 0x08000100 is kREALEncodingUTF8; until it is set, the string answers 0xFFFF, none set.
  setEncoding(s.get(), 0x08000100);
  EXPECT_EQ(s.encoding(), 0x08000100u);
  EXPECT_EQ(getEncoding(nullptr), 0xFFFFu);
}

}  // namespace
}  // namespace xkt::host::testing
