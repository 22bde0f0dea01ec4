// Contacts property values: script values to native values by the variant's
// kind, native values to script values by the property type.
#include "fixtures.h"

#include <AddressBook/ABMultiValue.h>
#include <AddressBook/ABPerson.h>
#include <Foundation/NSArray.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDate.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSString.h>
#include <Foundation/NSValue.h>

#include <gtest/gtest.h>

using namespace xkt::test;
using xkt::host::Object;
using xkt::host::Value;

// Registering in a static initializer puts the environment in place before main can run the tests.
// GoogleTest takes ownership of the pointer and deletes it, so nothing here may.
static auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FamilyEnvironment);

namespace {

class PropertyValuesTest : public BridgeTest {
 protected:
  // The multi-value comes back autoreleased: a test may use it while the current pool lives, and
  // must not release it.
  ABMutableMultiValue* NewMulti() {
    return static_cast<ABMutableMultiValue*>(ABMutableMultiValue::alloc()->init()->autorelease());
  }
};

}  // namespace

TEST_F(PropertyValuesTest, ScriptValuesByKindWhateverThePropertyType) {
  struct Case {
    const char* label;
    Value value;
    const char* objCType;
    double number;
  } cases[] = {
      {"Int32", Value::int32(9), "l", 9},
      // A Boolean becomes an integer number, not a Boolean one.
      {"Boolean", Value::boolean(true), "l", 1},
      {"Integer", Value::integer(-4), "q", -4},
      {"Single", Value::single(0.5f), "f", 0.5},
      {"Double", Value::real(6.5), "d", 6.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same boxed value is converted under four property types, and the number must come out
    // alike, so the type has no say in this direction. 257 is 256 + 1, the multi-value form of
    // type 1.
    for (long type : {0L, 1L, 3L, 257L}) {
      NSObject* native = NewValue(rt().box(c.value).get(), type);
      ASSERT_TRUE(native && native->isKindOfClass(NSNumber::class_()));
      // objCType is the number's type encoding and shows the width that was chosen, which
      // doubleValue alone would hide: 9 reads as 9 from "l" and from "q" alike.
      EXPECT_STREQ(static_cast<NSNumber*>(native)->objCType(), c.objCType);
      // Exact comparison holds because 0.5 and 6.5 have exact binary forms.
      EXPECT_EQ(static_cast<NSNumber*>(native)->doubleValue(), c.number);
    }
  }
  NSObject* text = NewValue(rt().box(Value::string("Ada")).get(), 1);
  ASSERT_TRUE(text && text->isKindOfClass(NSString::class_()));
  // An empty script string counts as no value, so it gives nil and not an empty NSString.
  EXPECT_EQ(NewValue(rt().box(Value::string("")).get(), 1), nil);
  NSObject* date = NewValue(rt().box(Value(rt().newDate(2001, 1, 1, 0, 0, 0))).get(), 4);
  ASSERT_TRUE(date && date->isKindOfClass(NSDate::class_()));
  EXPECT_EQ(NewValue(nullptr, 1), nil);
}

TEST_F(PropertyValuesTest, ScriptObjectsByTheObjectRule) {
  Object block = rt().newMemoryBlock(2);
  NSObject* data = NewValue(rt().box(Value(block)).get(), 7);
  ASSERT_TRUE(data && data->isKindOfClass(NSData::class_()));

  Object dictionary = rt().newDictionary();
  NSObject* native = NewValue(rt().box(Value(dictionary)).get(), 6);
  ASSERT_TRUE(native && native->isKindOfClass(NSDictionary::class_()));

  // A multi-value wrapper passes its native multi-value itself.
  ABMutableMultiValue* multi = NewMulti();
  Object wrapper = AdoptObject(NewABMutableMultiValueXKT(multi));
  // Comparing pointers shows that the wrapped object itself is passed on; a copy with equal
  // contents would fail.
  EXPECT_EQ(NewValue(rt().box(Value(wrapper)).get(), 257), multi);
  // An instance made without a native multi-value has nothing to pass on, so the result is nil.
  Object unset = rt().newInstance("ABMultiValueXKT");
  EXPECT_EQ(NewValue(rt().box(Value(unset)).get(), 257), nil);

  // Any other object, a person wrapper for one, has no value.
  ABPerson* person = static_cast<ABPerson*>(ABPerson::alloc()->init()->autorelease());
  Object personWrapper = AdoptObject(NewABPersonXKT(person));
  EXPECT_EQ(NewValue(rt().box(Value(personWrapper)).get(), 1), nil);
}

TEST_F(PropertyValuesTest, NativeValuesByPropertyType) {
  EXPECT_EQ(GetValue(nil, 1), nullptr);
  struct Case {
    long type;
    Value expected;
  } cases[] = {{3, Value::real(2.75)}, {259, Value::int32(2)}, {0, Value::int32(2)},
               {2, Value::int32(2)}};
  // Only type 3 keeps the fraction: 2.75 stays 2.75. Under 0, 2 and 259 it is cut to the Int32 2,
  // not rounded to 3. 259 is 256 + 3, yet a plain number under it is not read as a real.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Object v = AdoptObject(GetValue(NSNumber::numberWithDouble(2.75), c.type));
    EXPECT_EQ(rt().unbox(v), c.expected);
  }
  EXPECT_EQ(rt().unbox(AdoptObject(GetValue(NS("Ada"), 1))), Value::string("Ada"));
  // Empty text and, below, empty data come back as null, while the empty dictionary above still
  // becomes a Dictionary.
  EXPECT_EQ(GetValue(NS(""), 1), nullptr);
  Object date = AdoptObject(GetValue(NSDate::dateWithTimeIntervalSince1970(0), 4));
  EXPECT_TRUE(date.isA("Date"));
  Object dictionary = AdoptObject(GetValue(NSDictionary::dictionary(), 6));
  EXPECT_TRUE(dictionary.isA("Dictionary"));
  const char bytes[] = "ab";
  // The length 2 leaves out the terminating zero of the three-byte array.
  Object block = AdoptObject(GetValue(NSData::dataWithBytesLength(bytes, 2), 7));
  EXPECT_EQ(rt().memoryBlockBytes(block).size(), 2u);
  EXPECT_EQ(GetValue(NSData::data(), 7), nullptr);
  // Arrays and non-numeric NSValues have no script form here, so the answer is null.
  EXPECT_EQ(GetValue(NSArray::arrayWithObject(NS("x")), 5), nullptr);
  EXPECT_EQ(GetValue(NSValue::valueWithPoint(NSMakePoint(1, 1)), 0), nullptr);
}

TEST_F(PropertyValuesTest, MultiValuesBecomeRegisteredMultiValueWrappers) {
  ABMutableMultiValue* multi = NewMulti();
  Object first = AdoptObject(GetValue(multi, 257));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.className(), "ABMultiValueXKT");  // not the mutable class
  Object second = AdoptObject(GetValue(multi, 257));
  // Both calls find one wrapper for the one native object. Each hands over a reference that
  // AdoptObject takes, so the count is 2: one for first, one for second, and none for whatever
  // finds the wrapper again.
  EXPECT_EQ(second, first);
  EXPECT_EQ(first.refCount(), 2);
}

TEST_F(PropertyValuesTest, BaseTypeOfAMultiValue) {
  ABMutableMultiValue* reals = NewMulti();
  reals->addValueWithLabel(NSNumber::numberWithDouble(1.5), NS("one"));
  ASSERT_EQ(reals->propertyType(), 259);
  // The base type is the multi-value type less 256: 259 gives 3, and 257 below gives 1. A null
  // multi-value gives 0.
  EXPECT_EQ(GetDataPropertyType(reals), 3);
  ABMutableMultiValue* strings = NewMulti();
  strings->addValueWithLabel(NS("a"), NS("home"));
  ASSERT_EQ(strings->propertyType(), 257);
  EXPECT_EQ(GetDataPropertyType(strings), 1);
  EXPECT_EQ(GetDataPropertyType(nullptr), 0);
}
