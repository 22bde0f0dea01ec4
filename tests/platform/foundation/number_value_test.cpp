// NSNumber / CFNumber / CFBoolean and NSValue: type codes, conversions,
// value equality across types, boxed structures.
#include "foundation_test.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Numbers from the numberWith constructors live in the fixture's pool; those from alloc or
// CFNumberCreate are released by hand.
class NumberTest : public FoundationTest {};

// The code records which constructor made the number, not its value. A boolean shares c with a
// char, and the NSInteger constructors answer q and Q like the long long ones.
TEST_F(NumberTest, TypeCodes) {
  struct Case {
    NSNumber* n;
    const char* code;
  } cases[] = {
      {NSNumber::numberWithBool(YES), "c"},
      {NSNumber::numberWithChar('x'), "c"},
      {NSNumber::numberWithUnsignedChar(200), "C"},
      {NSNumber::numberWithShort(-3), "s"},
      {NSNumber::numberWithUnsignedShort(60000), "S"},
      {NSNumber::numberWithInt(-5), "i"},
      {NSNumber::numberWithUnsignedInt(4000000000u), "I"},
      {NSNumber::numberWithLong(-6), "l"},
      {NSNumber::numberWithUnsignedLong(6), "L"},
      {NSNumber::numberWithLongLong(-7), "q"},
      {NSNumber::numberWithUnsignedLongLong(7), "Q"},
      {NSNumber::numberWithFloat(1.5f), "f"},
      {NSNumber::numberWithDouble(2.5), "d"},
      {NSNumber::numberWithInteger(-8), "q"},
      {NSNumber::numberWithUnsignedInteger(8), "Q"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.code, c.n->objCType());
  NSNumber* owned = NSNumber::alloc()->initWithUnsignedShort(9);
  EXPECT_STREQ("S", owned->objCType());
  owned->release();
}

// Doubles are cut toward zero, so 3.7 gives 3 and -3.7 gives -3, and they stop at the limits of
// the target type. Integers instead keep their low bits when the target is narrower.
TEST_F(NumberTest, ConversionsFollowTheStoredType) {
  NSNumber* d = NSNumber::numberWithDouble(3.7);
  EXPECT_EQ(3, d->intValue());
  EXPECT_EQ(3, d->longLongValue());
  EXPECT_TRUE(d->boolValue());
  EXPECT_FLOAT_EQ(3.7f, d->floatValue());
  EXPECT_EQ(-3, NSNumber::numberWithDouble(-3.7)->intValue());
  EXPECT_EQ(INT_MAX, NSNumber::numberWithDouble(1e20)->intValue());  // saturates, defined
  // NaN has no integer value, and a plain C++ cast of it would be undefined; the answer here is
  // fixed as 0.
  EXPECT_EQ(0, NSNumber::numberWithDouble(NAN)->longLongValue());

  // Just above the signed range. The signed getter must return the same bits as a negative number,
  // while the text must still come from the unsigned value: 9223372036854775808 + 5.
  unsigned long long big = (1ULL << 63) + 5;
  NSNumber* u = NSNumber::numberWithUnsignedLongLong(big);
  EXPECT_EQ(big, u->unsignedLongLongValue());
  EXPECT_EQ(static_cast<long long>(big), u->longLongValue());
  EXPECT_DOUBLE_EQ(static_cast<double>(big), u->doubleValue());
  EXPECT_EQ("9223372036854775813", U(u->stringValue()));

  NSNumber* i = NSNumber::numberWithInt(300);
  // 300 is 256 + 44, so the low byte is 44 whether it is read as signed or unsigned.
  EXPECT_EQ(44, i->charValue());
  EXPECT_EQ(44, i->unsignedCharValue());
  EXPECT_EQ(300, i->shortValue());
  EXPECT_TRUE(i->boolValue());
  // All bits of -1 are set, which gives the largest value of each unsigned type.
  EXPECT_EQ(65535, NSNumber::numberWithInt(-1)->unsignedShortValue());
  EXPECT_EQ(4294967295u, NSNumber::numberWithInt(-1)->unsignedIntValue());
  EXPECT_FALSE(NSNumber::numberWithInt(0)->boolValue());
  EXPECT_DOUBLE_EQ(1.5, NSNumber::numberWithFloat(1.5f)->doubleValue());
  EXPECT_EQ(-1, NSNumber::numberWithChar(-1)->integerValue());
  EXPECT_EQ(255u, NSNumber::numberWithUnsignedChar(255)->unsignedIntegerValue());
}

// Values are compared as mathematical numbers, without forcing one operand into the type of the
// other. Read as unsigned, -1 would equal ULLONG_MAX. Turned into a double, ULLONG_MAX would round
// up to 2^64, the value of the double in its row, and the two would wrongly compare as the same.
TEST_F(NumberTest, EqualityAcrossTypes) {
  struct Case {
    NSNumber *a, *b;
    NSComparisonResult order;
  } cases[] = {
      {NSNumber::numberWithInt(3), NSNumber::numberWithDouble(3.0), NSOrderedSame},
      {NSNumber::numberWithChar(1), NSNumber::numberWithBool(YES), NSOrderedSame},
      {NSNumber::numberWithUnsignedLongLong(7), NSNumber::numberWithShort(7), NSOrderedSame},
      {NSNumber::numberWithInt(3), NSNumber::numberWithDouble(3.5), NSOrderedAscending},
      {NSNumber::numberWithInt(-1), NSNumber::numberWithUnsignedLongLong(ULLONG_MAX), NSOrderedAscending},
      {NSNumber::numberWithUnsignedLongLong(ULLONG_MAX), NSNumber::numberWithDouble(1.8446744073709552e19),
       NSOrderedAscending},
      {NSNumber::numberWithDouble(-0.5), NSNumber::numberWithInt(0), NSOrderedAscending},
      {NSNumber::numberWithFloat(0.5f), NSNumber::numberWithDouble(0.5), NSOrderedSame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U(c.a->stringValue()) + " vs " + U(c.b->stringValue()));
    EXPECT_EQ(c.order, c.a->compare(c.b));
    // Swapping the operands must flip the sign, as the ordered results are -1, 0 and 1.
    EXPECT_EQ(-c.order, c.b->compare(c.a));
    EXPECT_EQ(c.order == NSOrderedSame, c.a->isEqual(c.b) == YES);
    EXPECT_EQ(c.order == NSOrderedSame, c.a->isEqualToNumber(c.b) == YES);
    if (c.order == NSOrderedSame) {
      // Equal objects need equal hashes, or a dictionary could miss a key stored as another number
      // type.
      EXPECT_EQ(c.a->hash(), c.b->hash());
    }
    EXPECT_EQ(static_cast<CFIndex>(c.order), CFNumberCompare(c.a, c.b, nullptr));
  }
  EXPECT_FALSE(NSNumber::numberWithInt(1)->isEqual(NSSTR("1")));
}

// The text is shorter than the full precision: 0.1 + 0.2 is stored as 0.30000000000000004 but
// prints as 0.3, and the float 0.1 does not show its rounding error. A char prints as its number,
// so 'a' gives 97.
TEST_F(NumberTest, Descriptions) {
  struct Case {
    NSNumber* n;
    const char* text;
  } cases[] = {
      {NSNumber::numberWithDouble(3.7), "3.7"},
      {NSNumber::numberWithDouble(0.1 + 0.2), "0.3"},
      {NSNumber::numberWithFloat(0.1f), "0.1"},
      {NSNumber::numberWithDouble(1e100), "1e+100"},
      {NSNumber::numberWithBool(YES), "1"},
      {NSNumber::numberWithChar('a'), "97"},
      {NSNumber::numberWithLongLong(LLONG_MIN), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, U(c.n->stringValue()));
    EXPECT_EQ(c.text, U(c.n->description()));
  }
}

// There are two shared boolean objects, and the checks compare pointers with them.
// numberWithChar(1) has the same type code c, yet its CF type is number, so the type ID is what
// tells the two apart.
TEST_F(NumberTest, BooleansAreTheCFBooleans) {
  EXPECT_EQ(static_cast<CFBooleanRef>(NSNumber::numberWithBool(YES)), kCFBooleanTrue);
  EXPECT_EQ(static_cast<CFBooleanRef>(NSNumber::numberWithBool(NO)), kCFBooleanFalse);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_EQ(CFBooleanGetTypeID(), CFGetTypeID(kCFBooleanTrue));
  EXPECT_EQ(CFNumberGetTypeID(), CFGetTypeID(NSNumber::numberWithChar(1)));
  // init answers the shared object and not a new one.
  NSNumber* b = NSNumber::alloc()->initWithBool(YES);
  EXPECT_EQ(static_cast<CFBooleanRef>(b), kCFBooleanTrue);
  b->release();  // immortal: nothing happens
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
}

// CFNumberGetValue answers whether the value arrived unchanged. The variable n is used for three
// numbers in turn, each released before the next one is stored.
TEST_F(NumberTest, CFNumber) {
  int32_t i32 = -42;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &i32);
  EXPECT_EQ(kCFNumberSInt32Type, CFNumberGetType(n));
  EXPECT_FALSE(CFNumberIsFloatType(n));
  int64_t i64 = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &i64));
  EXPECT_EQ(-42, i64);
  // The SInt8 type writes one byte, and the unsigned variable shows the bits of -42 as 214.
  uint8_t i8 = 0;
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt8Type, &i8));
  EXPECT_EQ(static_cast<uint8_t>(-42), i8);
  CFRelease(n);

  double d = 2.75;
  n = CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
  EXPECT_TRUE(CFNumberIsFloatType(n));
  int iv = 0;
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberIntType, &iv));  // not exact
  // The truncated value is written even though the call answered false.
  EXPECT_EQ(2, iv);
  float f = 0;
  // 2.75 is a sum of powers of two, so the narrower float holds it exactly and the call answers
  // true.
  EXPECT_TRUE(CFNumberGetValue(n, kCFNumberFloat32Type, &f));
  EXPECT_FLOAT_EQ(2.75f, f);
  EXPECT_EQ(CFNumberGetTypeID(), CFGetTypeID(n));
  CFRelease(n);

  int big = 100000;
  n = CFNumberCreate(nullptr, kCFNumberIntType, &big);
  short sv = 0;
  // 100000 lies above 32767, the largest short.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberShortType, &sv));
  CFRelease(n);
}

// The type code says how the bytes are laid out: points and sizes are two floats, and a range is
// two unsigned ints. isEqual looks at the code as well as the bytes.
TEST_F(NumberTest, ValuesKeepTheirTypeCodes) {
  NSValue* p = NSValue::valueWithPoint(NSMakePoint(1, 2.5f));
  NSValue* s = NSValue::valueWithSize(NSMakeSize(3, 4));
  NSValue* r = NSValue::valueWithRect(NSMakeRect(1, 2, 3, 4));
  NSValue* g = NSValue::valueWithRange(NSMakeRange(5, 6));
  EXPECT_STREQ("{_NSPoint=ff}", p->objCType());
  EXPECT_STREQ("{_NSSize=ff}", s->objCType());
  EXPECT_STREQ("{_NSRect={_NSPoint=ff}{_NSSize=ff}}", r->objCType());
  EXPECT_STREQ("{_NSRange=II}", g->objCType());
  EXPECT_TRUE(NSEqualPoints(NSMakePoint(1, 2.5f), p->pointValue()));
  EXPECT_TRUE(NSEqualSizes(NSMakeSize(3, 4), s->sizeValue()));
  EXPECT_TRUE(NSEqualRects(NSMakeRect(1, 2, 3, 4), r->rectValue()));
  EXPECT_TRUE(NSEqualRanges(NSMakeRange(5, 6), g->rangeValue()));
  EXPECT_EQ("NSPoint: {1, 2.5}", U(p->description()));
  EXPECT_EQ("NSRect: {{1, 2}, {3, 4}}", U(r->description()));
  EXPECT_EQ("NSRange: {5, 6}", U(g->description()));
  EXPECT_TRUE(p->isEqual(NSValue::valueWithPoint(NSMakePoint(1, 2.5f))));
  EXPECT_FALSE(p->isEqual(s));  // same bytes would not matter: the types differ
  EXPECT_EQ("{1, 2.5}", U(NSStringFromPoint(NSMakePoint(1, 2.5f))));
  EXPECT_EQ("{{0, 0}, {10, 20}}", U(NSStringFromRect(NSMakeRect(0, 0, 10, 20))));
  EXPECT_EQ("{3, 4}", U(NSStringFromRange(NSMakeRange(3, 4))));

  struct Pair {
    int a;
    double b;
  } pair{7, 1.25};
  // Only a pointer is passed, so the number of bytes to copy has to come from the type string,
  // which must match the struct: an int, four bytes of padding and a double, 16 in all.
  NSValue* v = NSValue::valueWithBytesObjCType(&pair, "{Pair=id}");
  Pair back{};
  // getValue is told no size either, so the target must be at least as large as the stored value.
  v->getValue(&back);
  EXPECT_EQ(7, back.a);
  EXPECT_EQ(1.25, back.b);
  // getValue on a number gives the stored C value.
  short sh = 0;
  NSNumber::numberWithShort(-9)->getValue(&sh);
  EXPECT_EQ(-9, sh);

  // A struct code without fields has no size, as the TypeSizes table shows, so there is nothing to
  // copy and the call raises.
  auto [name, reason] = raised([] { NSValue::valueWithBytesObjCType("x", "{Opaque}"); });
  EXPECT_EQ("NSInvalidArgumentException", name);
}

// Sizes follow C layout with padding: {X=cd} is 1 + 7 + 8 = 16, {Y=ci} is 1 + 3 + 4 = 8, and
// {Z=c[3s]} is 1 + 1 + 6 = 8. A union takes its largest member. Pointers are 8 bytes even to an
// opaque struct, while 0 marks a code without a usable size, including two types in a row.
TEST_F(NumberTest, TypeSizes) {
  struct Case {
    const char* type;
    size_t size;
  } cases[] = {
      {"c", 1}, {"s", 2}, {"i", 4}, {"q", 8}, {"d", 8}, {"@", 8}, {"^v", 8}, {"^{Opaque}", 8},
      {"{_NSRect={_NSPoint=ff}{_NSSize=ff}}", 16}, {"{X=cd}", 16}, {"{Y=ci}", 8}, {"[4s]", 8},
      {"{Z=c[3s]}", 8}, {"(U=cd)", 8}, {"{Opaque}", 0}, {"x", 0}, {"ii", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.size, NSValue::sizeOfObjCType(c.type)) << c.type;
}

}  // namespace
