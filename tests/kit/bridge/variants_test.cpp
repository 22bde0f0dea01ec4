// Host variants to platform objects and back, host dictionaries and lists.
#include "fixtures.h"

#include <AddressBook/ABPerson.h>
#include <AppKit/NSImage.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSAttributedString.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDate.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSError.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>
#include <Foundation/NSURL.h>
#include <Foundation/NSValue.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

using namespace xkt::test;
using xkt::host::Array;
using xkt::host::ElementType;
using xkt::host::Object;
using xkt::host::Runtime;
using xkt::host::String;
using xkt::host::Value;

namespace {

// Fixture for the conversions in both directions. Its helpers box plain values into host variants,
// check that a native result is a number, and give a host wrapper a native object to hold for the
// length of a check.
class VariantsTest : public BridgeTest {
 protected:
  Object Box(const Value& v) { return rt().box(v); }
  // The checks are EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value. A nil argument is recorded as a failure and then returned as nil, so a caller has to
  // test the result before using it in a loop over cases.
  NSNumber* AsNumber(id o) {
    EXPECT_NE(o, nil);
    EXPECT_TRUE(o && o->isKindOfClass(NSNumber::class_()));
    return static_cast<NSNumber*>(o);
  }
  // A wrapper of the class holding the native object (one retain).
  Object Wrap(const char* className, NSObject* native) {
    Object o = rt().newInstance(className);
    // The retain is the reference that the handle stands for. Unwrap has to give it back, so the
    // two calls come in pairs.
    SetHandle(o.get(), native->retain());
    return o;
  }
  // Releases the handle's reference and then clears the handle, so the wrapper is not left
  // pointing at an object it no longer holds.
  void Unwrap(const Object& o) {
    GetHandle(o.get())->release();
    SetHandle(o.get(), nil);
  }
};

}  // namespace

// ---- GetVariantAsNSObject: scalar kinds ---------------------------------------

TEST_F(VariantsTest, ScalarVariantsBecomeNumbersAndStrings) {
  // The type code shows which native number was made: Int32 becomes a long, Integer and Int64 both
  // become a long long. The values are compared as doubles, which is exact here because even 2^40
  // = 1099511627776 lies far below 2^53.
  struct Case {
    const char* label;
    Value value;
    const char* objCType;
    double number;
  } cases[] = {
      {"Int32", Value::int32(-12), "l", -12},
      {"Integer", Value::integer(1LL << 40), "q", 1099511627776.0},
      {"Int64", Value::int64(-5), "q", -5},
      {"Single", Value::single(1.5f), "f", 1.5},
      {"Double", Value::real(2.25), "d", 2.25},
      {"Boolean", Value::boolean(true), "c", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Object variant = Box(c.value);
    NSNumber* n = AsNumber(GetVariantAsNSObject(variant.get()));
    if (!n) continue;
    EXPECT_STREQ(n->objCType(), c.objCType);
    EXPECT_EQ(n->doubleValue(), c.number);
  }
  // The code "c" is also that of a plain char, so the type code alone does not prove that a
  // Boolean was made.
  EXPECT_TRUE(AsNumber(GetVariantAsNSObject(Box(Value::boolean(true)).get()))->isBoolean_());

  // The boxed variant is a temporary that goes at the end of this statement, so the native string
  // has to be usable without it.
  NSObject* text = GetVariantAsNSObject(Box(Value::string("plain")).get());
  ASSERT_TRUE(text && text->isKindOfClass(NSString::class_()));
  EXPECT_EQ(static_cast<NSString*>(text)->stdString(), "plain");
  // The empty script string becomes the empty native string, not nil.
  NSObject* empty = GetVariantAsNSObject(Box(Value::string("")).get());
  ASSERT_TRUE(empty && empty->isKindOfClass(NSString::class_()));
  EXPECT_EQ(static_cast<NSString*>(empty)->length(), 0u);

  EXPECT_EQ(GetVariantAsNSObject(nullptr), nil);
}

TEST_F(VariantsTest, DateVariantsBecomeCalendarDates) {
  Object date = rt().newDate(2021, 6, 7, 8, 9, 10);
  NSObject* native = GetVariantAsNSObject(Box(Value(date)).get());
  ASSERT_TRUE(native && native->isKindOfClass(NSDate::class_()));
  // The components are wall-clock values without a zone, so the expected instant is asked from the
  // runtime and not written down as a number.
  EXPECT_EQ(static_cast<NSDate*>(native)->timeIntervalSince1970(), rt().dateUnixSeconds(date));
}

// ---- GetVariantAsNSObject: the object chain -----------------------------------

TEST_F(VariantsTest, ObjectChainKinds) {
  // Blocks, folder items and dictionaries are passed as they are, without Box, because the
  // function takes plain host objects as well as boxed values.
  Object block = rt().newMemoryBlock(3);
  std::memcpy(rt().memoryBlockBytes(block).data(), "abc", 3);
  NSObject* data = GetVariantAsNSObject(block.get());
  ASSERT_TRUE(data && data->isKindOfClass(NSData::class_()));
  EXPECT_EQ(static_cast<NSData*>(data)->length(), 3u);

  Object item = rt().newFolderItem("/tmp/xkt-chain-item");
  NSObject* url = GetVariantAsNSObject(item.get());
  ASSERT_TRUE(url && url->isKindOfClass(NSURL::class_()));
  EXPECT_EQ(static_cast<NSURL*>(url)->path()->stdString(), "/tmp/xkt-chain-item");

  Object dictionary = rt().newDictionary();
  // The key travels as the argument of the "Value" property and the stored value follows it, so
  // this sets the entry "k" to 1.
  dictionary.assign("Value", Args{Value::string("k")}, Value::int32(1));
  NSObject* native = GetVariantAsNSObject(dictionary.get());
  ASSERT_TRUE(native && native->isKindOfClass(NSDictionary::class_()));
  EXPECT_EQ(static_cast<NSDictionary*>(native)->count(), 1u);
}

TEST_F(VariantsTest, ObjectChainSiblingWrappersGiveTheirHandle) {
  std::vector<std::string> classes = {"NSImageXKT", "NSAttributedStringXKT"};
  for (const std::string& name : ProbeHandleClassNames()) classes.push_back(name);
  // One plain string serves as the handle of every wrapper class. That is enough because the
  // result is compared by address, and the conversion has to return the handle whatever it points
  // to.
  NSObject* native = NS("the native object");
  for (const std::string& name : classes) {
    SCOPED_TRACE(name);
    Object wrapper = Wrap(name.c_str(), native);
    // The count is read after wrapping, so it already includes the handle's reference. It must be
    // the same after the conversion: the caller gets a borrowed pointer and must not release it.
    NSUInteger retains = native->retainCount();
    EXPECT_EQ(GetVariantAsNSObject(wrapper.get()), native);  // itself, not a copy
    EXPECT_EQ(native->retainCount(), retains);
    // Each round adds a retain in Wrap, so it has to be undone before the next class is tried.
    Unwrap(wrapper);
  }
}

TEST_F(VariantsTest, ObjectChainGeometryBecomesBoxedValues) {
  Object size = AdoptObject(NewNSSizeXKT(NSMakeSize(1, 2)));
  Object rect = AdoptObject(NewNSRectXKT(NSMakeRect(1, 2, 3, 4)));
  Object range = AdoptObject(NewNSRangeXKT(NSMakeRange(7, 8)));
  Object point = AdoptObject(NewNSPointXKT(NSMakePoint(-1, -2)));
  // The cases hold references to the four objects above, which therefore have to live as long as
  // the loop. In the type codes "f" is a float and "I" an unsigned int, so the expected strings
  // fit a platform whose geometry and ranges use these 32-bit types.
  struct Case {
    const Object& object;
    const char* objCType;
  } cases[] = {{size, "{_NSSize=ff}"},
               {rect, "{_NSRect={_NSPoint=ff}{_NSSize=ff}}"},
               {range, "{_NSRange=II}"},
               {point, "{_NSPoint=ff}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objCType);
    NSObject* value = GetVariantAsNSObject(c.object.get());
    ASSERT_TRUE(value && value->isKindOfClass(NSValue::class_()));
    EXPECT_STREQ(static_cast<NSValue*>(value)->objCType(), c.objCType);
  }
  // The type code proves only the shape of the value, so a rectangle and a range are read back to
  // check that the fields arrive in the right order.
  EXPECT_TRUE(NSEqualRects(static_cast<NSValue*>(GetVariantAsNSObject(rect.get()))->rectValue(),
                           NSMakeRect(1, 2, 3, 4)));
  EXPECT_TRUE(NSEqualRanges(static_cast<NSValue*>(GetVariantAsNSObject(range.get()))->rangeValue(),
                            NSMakeRange(7, 8)));
}

TEST_F(VariantsTest, ObjectChainEndsInTheVariantsString) {
  // The plug-in's own wrappers are not in the chain.
  Object person = rt().newInstance("ABPersonXKT");
  NSObject* native = GetVariantAsNSObject(person.get());
  // Only the class is checked. The wrapper has no handle set here, and what the string says is
  // left open.
  ASSERT_TRUE(native && native->isKindOfClass(NSString::class_()));
}

// ---- GetVariantAsNSObject: arrays ---------------------------------------------

TEST_F(VariantsTest, ArraysOfEveryElementType) {
  struct Case {
    ElementType type;
    std::vector<Value> elements;
    std::vector<double> numbers;  // expected, for number arrays
  } cases[] = {
      {ElementType::Int32, {Value::int32(7), Value::int32(-8)}, {7, -8}},
      {ElementType::Integer, {Value::integer(1LL << 40)}, {1099511627776.0}},
      {ElementType::Int64, {Value::int64(-3), Value::int64(4)}, {-3, 4}},
      {ElementType::Single, {Value::single(0.5f)}, {0.5}},
      {ElementType::Double, {Value::real(1e10), Value::real(-0.25)}, {1e10, -0.25}},
      {ElementType::Boolean, {Value::boolean(true), Value::boolean(false)}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Array array = Array::create(c.type);
    // The array is converted while still empty, and must give an empty list and not nil.
    NSObject* emptyList = GetVariantAsNSObject(array.get());
    ASSERT_TRUE(emptyList && emptyList->isKindOfClass(NSArray::class_()));
    EXPECT_EQ(static_cast<NSArray*>(emptyList)->count(), 0u);
    for (const Value& v : c.elements) array.append(v);
    // The same array is converted again after it has grown, so the list must show its present
    // elements and not the earlier empty result.
    NSObject* list = GetVariantAsNSObject(array.get());
    ASSERT_TRUE(list && list->isKindOfClass(NSArray::class_()));
    auto* a = static_cast<NSArray*>(list);
    // This has to stop the test on a wrong count, because the loop below indexes the list up to
    // the expected size.
    ASSERT_EQ(a->count(), c.numbers.size());
    for (size_t i = 0; i < c.numbers.size(); ++i)
      EXPECT_EQ(static_cast<NSNumber*>(a->objectAtIndex(i))->doubleValue(), c.numbers[i]);
  }
}

TEST_F(VariantsTest, ArraysOfStringsDatesAndObjects) {
  Array strings = Array::create(ElementType::String);
  strings.append(Value::string("a"));
  // An empty string keeps its place in the list as an empty native string, so indexes agree on
  // both sides.
  strings.append(Value::string(""));
  auto* s = static_cast<NSArray*>(GetVariantAsNSObject(strings.get()));
  ASSERT_EQ(s->count(), 2u);
  EXPECT_EQ(static_cast<NSString*>(s->objectAtIndex(0))->stdString(), "a");
  EXPECT_EQ(static_cast<NSString*>(s->objectAtIndex(1))->length(), 0u);

  Array dates = Array::create(ElementType::Object, -1, "Date");
  dates.append(Value(rt().newDate(2000, 1, 2, 3, 4, 5)));
  auto* d = static_cast<NSArray*>(GetVariantAsNSObject(dates.get()));
  ASSERT_EQ(d->count(), 1u);
  EXPECT_TRUE(d->objectAtIndex(0)->isKindOfClass(NSDate::class_()));

  Array objects = Array::create(ElementType::Object);
  // Elements of one array may be of different kinds, and each is converted by its own: the block
  // becomes data, the point a boxed value.
  objects.append(Value(rt().newMemoryBlock(2)));
  objects.append(Value(AdoptObject(NewNSPointXKT(NSMakePoint(1, 1)))));
  auto* o = static_cast<NSArray*>(GetVariantAsNSObject(objects.get()));
  ASSERT_EQ(o->count(), 2u);
  EXPECT_TRUE(o->objectAtIndex(0)->isKindOfClass(NSData::class_()));
  EXPECT_TRUE(o->objectAtIndex(1)->isKindOfClass(NSValue::class_()));

  // An element without a native form is refused by the platform.
  Array withNil = Array::create(ElementType::Object);
  withNil.append(Value());
  // A native array cannot hold nil, so the conversion ends in an exception. It is thrown as a
  // pointer, which is why the expected type is one.
  EXPECT_THROW(GetVariantAsNSObject(withNil.get()), NSException*);
}

// ---- NewNSDictionary and the list functions -----------------------------------

TEST_F(VariantsTest, HostDictionariesToNative) {
  EXPECT_EQ(NewNSDictionary(nullptr), nil);
  Object empty = rt().newDictionary();
  // An empty dictionary gives an empty native one, while a null pointer gives nil, so a caller can
  // tell the two apart.
  NSDictionary* none = NewNSDictionary(empty.get());
  ASSERT_NE(none, nil);
  EXPECT_EQ(none->count(), 0u);
  EXPECT_FALSE(none->isKindOfClass(NSMutableDictionary::class_()));
  // An object without a readable "Count".
  Object block = rt().newMemoryBlock(1);
  EXPECT_EQ(NewNSDictionary(block.get()), nil);

  Object d = rt().newDictionary();
  d.assign("Value", Args{Value::string("name")}, Value::string("Ada"));
  // The number key becomes a native number made from an Int32, yet the lookup below uses one made
  // from an int. It is found because native numbers compare equal by value, not by type code.
  d.assign("Value", Args{Value::int32(2)}, Value::real(0.5));
  NSDictionary* native = NewNSDictionary(d.get());
  ASSERT_NE(native, nil);
  EXPECT_EQ(native->count(), 2u);
  EXPECT_EQ(static_cast<NSString*>(native->objectForKey(NS("name")))->stdString(), "Ada");
  EXPECT_EQ(static_cast<NSNumber*>(native->objectForKey(NSNumber::numberWithInt(2)))->doubleValue(),
            0.5);
}

TEST_F(VariantsTest, ListsOfStringsAndObjects) {
  // The cast picks the overload that takes a single host string. That string becomes a list of
  // one, and a null string gives nil.
  EXPECT_EQ(CreateNSStringArray(static_cast<REALstringStruct*>(nullptr)), nil);
  String one = String::fromUtf8("solo");
  NSArray* single = CreateNSStringArray(one.get());
  ASSERT_EQ(single->count(), 1u);

  Array strings = Array::create(ElementType::String);
  for (const char* t : {"a", "", "b"}) strings.append(Value::string(t));
  auto* raw = reinterpret_cast<REALstringArrayStruct*>(strings.get());
  // Empty strings are left out here, so "a", "", "b" gives two entries and "b" moves to index 1.
  // GetVariantAsNSObject differs, as it keeps them in place.
  NSMutableArray* list = CreateNSStringArray(raw, 0);
  ASSERT_EQ(list->count(), 2u);
  EXPECT_EQ(static_cast<NSString*>(list->objectAtIndex(1))->stdString(), "b");

  Array none = Array::create(ElementType::String);
  auto* rawNone = reinterpret_cast<REALstringArrayStruct*>(none.get());
  // The second argument decides what an empty list gives: with 1 it is nil, with 0 an empty native
  // array. A null array gives nil even with 0.
  EXPECT_EQ(CreateNSStringArray(rawNone, 1), nil);
  ASSERT_NE(CreateNSStringArray(rawNone, 0), nil);
  EXPECT_EQ(CreateNSStringArray(rawNone, 0)->count(), 0u);
  EXPECT_EQ(CreateNSStringArray(static_cast<REALstringArrayStruct*>(nullptr), 0), nil);

  ABPerson* person = static_cast<ABPerson*>(ABPerson::alloc()->init()->autorelease());
  Object wrapped = AdoptObject(NewABPersonXKT(person));
  Object empty = rt().newInstance("ABRecordXKT");  // no native record
  Array objects = Array::create(ElementType::Object);
  objects.append(Value(wrapped));
  objects.append(Value());
  objects.append(Value(empty));
  auto* rawObjects = reinterpret_cast<REALobjectArrayStruct*>(objects.get());
  // Of the three elements only the wrapped person has a native object. The nil element and the
  // wrapper without a record are skipped, where GetVariantAsNSObject would throw on the nil.
  NSMutableArray* handles = CreateNSObjectArray(rawObjects, 1);
  ASSERT_EQ(handles->count(), 1u);
  // The list holds the very object the wrapper was made from, not a copy.
  EXPECT_EQ(handles->objectAtIndex(0), person);
  Array noObjects = Array::create(ElementType::Object);
  // As with the string list, 1 as the second argument turns an empty result into nil.
  EXPECT_EQ(CreateNSObjectArray(reinterpret_cast<REALobjectArrayStruct*>(noObjects.get()), 1), nil);
}

// ---- NewVariantFromNSObject ----------------------------------------------------

TEST_F(VariantsTest, NumbersByTheirTypeCode) {
  // Any signed char is read as a Boolean, since it shares its code with one: -3 gives true and 0
  // gives false. The other 8-bit and 16-bit kinds widen to Int32. 4000000000 is above the signed
  // 32-bit limit of 2147483647 and so needs UInt32, and 2^63 + 5 is above the signed 64-bit limit
  // and needs UInt64.
  struct Case {
    const char* label;
    NSNumber* number;
    Value expected;
  } cases[] = {
      {"c (Boolean)", NSNumber::numberWithBool(YES), Value::boolean(true)},
      {"c (char)", NSNumber::numberWithChar(-3), Value::boolean(true)},
      {"c (zero char)", NSNumber::numberWithChar(0), Value::boolean(false)},
      {"C", NSNumber::numberWithUnsignedChar(200), Value::int32(200)},
      {"s", NSNumber::numberWithShort(-300), Value::int32(-300)},
      {"S", NSNumber::numberWithUnsignedShort(65000), Value::int32(65000)},
      {"i", NSNumber::numberWithInt(-5), Value::int32(-5)},
      {"I", NSNumber::numberWithUnsignedInt(4000000000u), Value::uint32(4000000000u)},
      {"l", NSNumber::numberWithLong(-7), Value::int32(-7)},
      {"L", NSNumber::numberWithUnsignedLong(4000000000ul), Value::uint32(4000000000u)},
      {"q", NSNumber::numberWithLongLong(1LL << 40), Value::int64(1LL << 40)},
      {"Q", NSNumber::numberWithUnsignedLongLong((1ULL << 63) + 5), Value::uint64((1ULL << 63) + 5)},
      {"f", NSNumber::numberWithFloat(1.5f), Value::single(1.5f)},
      {"d", NSNumber::numberWithDouble(2.75), Value::real(2.75)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Object variant = AdoptObject(NewVariantFromNSObject(c.number));
    ASSERT_TRUE(variant);
    EXPECT_EQ(rt().unbox(variant), c.expected) << rt().unbox(variant).describe();
  }
}

TEST_F(VariantsTest, BoxedValuesByTheirTypeCode) {
  // A null class name marks a boxed value that has no host form. A boxed pointer is such a case
  // and must give no object.
  struct Case {
    NSValue* value;
    const char* className;
  } cases[] = {
      {NSValue::valueWithRect(NSMakeRect(1, 2, 3, 4)), "NSRectXKT"},
      {NSValue::valueWithSize(NSMakeSize(5, 6)), "NSSizeXKT"},
      {NSValue::valueWithRange(NSMakeRange(7, 8)), "NSRangeXKT"},
      {NSValue::valueWithPoint(NSMakePoint(9, 10)), "NSPointXKT"},
      {NSValue::valueWithPointer(nullptr), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value->objCType());
    Object wrapper = AdoptObject(NewVariantFromNSObject(c.value));
    if (c.className == nullptr) {
      EXPECT_FALSE(wrapper);
      continue;
    }
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper.className(), c.className);
  }
  Object rect = AdoptObject(NewVariantFromNSObject(NSValue::valueWithRect(NSMakeRect(1, 2, 3, 4))));
  // The class name says nothing about the contents, so one rectangle is read back field by field
  // through its wrapper.
  EXPECT_TRUE(NSEqualRects(GetNSRect(rect.get()), NSMakeRect(1, 2, 3, 4)));
}

TEST_F(VariantsTest, ObjectsOfEveryClass) {
  EXPECT_EQ(NewVariantFromNSObject(nil), nullptr);

  Object text = AdoptObject(NewVariantFromNSObject(NS("words")));
  EXPECT_EQ(rt().unbox(text), Value::string("words"));
  // An empty native string becomes a variant holding the empty string, not a null object.
  // NSStringRB, by contrast, returns null for the same input.
  Object emptyText = AdoptObject(NewVariantFromNSObject(NS("")));
  ASSERT_TRUE(emptyText);
  EXPECT_EQ(rt().unbox(emptyText), Value::string(""));

  const char bytes[] = "xyz";
  Object data = AdoptObject(NewVariantFromNSObject(NSData::dataWithBytesLength(bytes, 3)));
  ASSERT_TRUE(data);
  EXPECT_EQ(rt().memoryBlockBytes(data).size(), 3u);
  // Empty data gives no object at all, unlike empty text.
  EXPECT_EQ(NewVariantFromNSObject(NSData::data()), nullptr);

  // 86400 is one day after the start of 1970. Being whole seconds, it survives the trip through
  // host date components, which carry no fractions.
  Object date = AdoptObject(NewVariantFromNSObject(NSDate::dateWithTimeIntervalSince1970(86400)));
  ASSERT_TRUE(date);
  EXPECT_TRUE(date.isA("Date"));
  EXPECT_EQ(rt().dateUnixSeconds(date), 86400);

  // File URLs become folder items, whereas other URLs become their text.
  Object file = AdoptObject(NewVariantFromNSObject(NSURL::fileURLWithPath(NS("/tmp"))));
  ASSERT_TRUE(file);
  EXPECT_EQ(std::filesystem::path(rt().folderItemPath(file)), std::filesystem::path("/tmp"));
  Object web = AdoptObject(NewVariantFromNSObject(NSURL::URLWithString(NS("https://example.org/x"))));
  EXPECT_EQ(rt().unbox(web), Value::string("https://example.org/x"));

  Object error = AdoptObject(
      NewVariantFromNSObject(NSError::errorWithDomainCodeUserInfo(NS("Domain"), 1, nil)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error.className(), "NSErrorXKT");
  // An object of a class with no matching host form gives null, so callers have to expect that for
  // a non-nil argument too.
  EXPECT_EQ(NewVariantFromNSObject(NSObject::alloc()->init()->autorelease()), nullptr);
}

TEST_F(VariantsTest, ListsBecomeObjectArrays) {
  NSArray* inner = NSArray::arrayWithObject(NSNumber::numberWithInt(1));
  // The trailing nil ends the argument list and is not an element, so this list has three entries,
  // the last of them a list itself.
  NSArray* outer = NSArray::arrayWithObjects(NS("a"), NS("b"), inner, nil);
  Object converted = AdoptObject(NewVariantFromNSObject(outer));
  ASSERT_TRUE(converted);
  Array array(converted);
  EXPECT_EQ(array.elementType(), ElementType::Object);
  ASSERT_EQ(array.size(), 3u);
  // Elements arrive as boxed variants and have to be unboxed before they can be compared. The
  // nested list is converted as well and is stored directly as an array.
  EXPECT_EQ(rt().unbox(array.at(0).object()), Value::string("a"));
  EXPECT_EQ(rt().unbox(array.at(1).object()), Value::string("b"));
  ASSERT_TRUE(array.at(2).isArray());
  EXPECT_EQ(array.at(2).array().size(), 1u);

  Array strings = Array::create(ElementType::String);
  // The array is filled in place. It starts empty, so its size afterwards is the number of native
  // strings, with the empty one counted.
  FillStringArray(reinterpret_cast<REALarrayStruct*>(strings.get()),
                  NSArray::arrayWithObjects(NS("x"), NS(""), NS("z"), nil));
  ASSERT_EQ(strings.size(), 3u);
  EXPECT_EQ(strings.at(0).toString(), "x");
  EXPECT_EQ(strings.at(1).rawString(), nullptr);  // the absent string
  EXPECT_EQ(strings.at(2).toString(), "z");
  // A nil list neither adds nor clears anything, so the three strings from before remain. The
  // element type of the array plays no part because nothing is stored.
  FillVariantArray(reinterpret_cast<REALarrayStruct*>(strings.get()), nil);
  EXPECT_EQ(strings.size(), 3u);
}

// ---- Host dictionaries --------------------------------------------------------

TEST_F(VariantsTest, NativeDictionariesToHostDictionaries) {
  EXPECT_EQ(NSDictionaryRB(nil), nullptr);
  // Only nil gives a null result. An empty native dictionary becomes a real host dictionary with a
  // count of 0.
  Object empty = AdoptObject(NSDictionaryRB(NSDictionary::dictionary()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(IsDictionary(empty.get()));
  EXPECT_EQ(empty.get("Count").toInteger(), 0);

  // This constructor takes each value before its key and stops at nil, so "Ada" is stored under
  // "name" and 36 under "age".
  NSDictionary* native = NSDictionary::dictionaryWithObjectsAndKeys(
      NS("Ada"), NS("name"), NSNumber::numberWithInt(36), NS("age"), nil);
  Object host = AdoptObject(NSDictionaryRB(native));
  ASSERT_TRUE(host);
  EXPECT_EQ(host.get("Count").toInteger(), 2);
  EXPECT_EQ(host.call("Value", {Value::string("name")}), Value::string("Ada"));
  // The number was made from an int, so by the type code rules it comes back as Int32.
  EXPECT_EQ(host.call("Value", {Value::string("age")}), Value::int32(36));
  EXPECT_FALSE(IsDictionary(nullptr));
  EXPECT_FALSE(IsDictionary(rt().newMemoryBlock(1).get()));
}

// LastDictionary remembers which object the cached dictionary methods were looked up for. These
// globals outlive a single call, so every access with another dictionary has to move the cache to
// it first.
TEST_F(VariantsTest, TheMethodCacheFollowsTheDictionaryPassed) {
  Object a = rt().newDictionary();
  Object b = rt().newDictionary();
  // Keys and values go to the accessors as boxed variants, and one key is used for both
  // dictionaries so that only the dictionary passed can explain a different result.
  Object key = rt().box(Value::string("x"));
  Object one = rt().box(Value::int32(1));
  Object two = rt().box(Value::int32(2));
  SetDictionaryValue(a.get(), key.get(), one.get());
  EXPECT_EQ(LastDictionary, a.get());
  SetDictionaryValue(b.get(), key.get(), two.get());
  EXPECT_EQ(LastDictionary, b.get());
  // Every round goes from a to b and back to a for the key, so the cache has to move on each
  // switch. If a lookup stayed with the earlier dictionary, it would return 1 where 2 is expected,
  // or the reverse.
  for (int round = 0; round < 3; ++round) {
    Object fromA = AdoptObject(GetDictionaryValue(a.get(), key.get()));
    EXPECT_EQ(LastDictionary, a.get());
    EXPECT_EQ(rt().unbox(fromA), Value::int32(1));
    Object fromB = AdoptObject(GetDictionaryValue(b.get(), key.get()));
    EXPECT_EQ(LastDictionary, b.get());
    EXPECT_EQ(rt().unbox(fromB), Value::int32(2));
    // The key is fetched by position, counted from 0, and each dictionary holds just one entry.
    Object keyOfA = AdoptObject(GetDictionaryKey(a.get(), 0));
    EXPECT_EQ(rt().unbox(keyOfA), Value::string("x"));
  }
  EXPECT_NE(LastDictionarySetter, nullptr);
  EXPECT_NE(LastDictionaryGetter, nullptr);
  EXPECT_NE(LastDictionaryKeyGetter, nullptr);

  // An object without the methods reads nothing and stores nothing.
  Object block = rt().newMemoryBlock(1);
  EXPECT_EQ(GetDictionaryValue(block.get(), key.get()), nullptr);
  // The failed lookup clears the cached getter, so the one found for the earlier dictionary is not
  // kept for an object that has no such method.
  EXPECT_EQ(LastDictionaryGetter, nullptr);
  // There is no result to check here: the call only has to return without storing anything.
  SetDictionaryValue(block.get(), key.get(), one.get());
  EXPECT_EQ(GetDictionaryKey(nullptr, 0), nullptr);
  // Leave the cache on no dictionary, so no later test sees a stale one.
  GetDictionaryKey(nullptr, 0);
}
