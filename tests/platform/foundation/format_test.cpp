// NSString formats: the C conversions, %@, %S, %C, widths, precisions,
// positional arguments.
#include "foundation_test.h"

#include <climits>

namespace {

// __VA_OPT__ drops the comma when no arguments follow the format, as in the row with the unknown
// %k.
#define F(fmt, ...) NSString::stringWithFormat(NSSTR(fmt) __VA_OPT__(, ) __VA_ARGS__)

class FormatTest : public FoundationTest {};

TEST_F(FormatTest, Conversions) {
  // %S gets no length and reads up to the zero, so the array has to end with one.
  const unichar wide[] = {u'w', 0x00E9, u'!', 0};
  NSArray* arr = NSArray::arrayWithObjects(NSSTR("a"), NSSTR("b c"), nil);
  // The narrow conversions keep the low bits: 300 - 256 = 44 for %hhd and 70000 - 65536 = 4464 for
  // %hd. A star takes its width or precision from the arguments ahead of the value, and a negative
  // width, as in -4, means left alignment in 4 columns. An unknown conversion and a lone percent
  // sign at the end are copied as they stand.
  struct Case {
    const char* expected;
    NSString* actual;
  } cases[] = {
      {"42", F("%d", 42)},
      {"-7", F("%i", -7)},
      {"   42|42   |00042|+5", F("%5d|%-5d|%05d|%+d", 42, 42, 42, 5)},
      {"4294967295", F("%u", 4294967295u)},
      {"-9223372036854775808", F("%ld", LONG_MIN)},
      {"18446744073709551615", F("%lu", ULONG_MAX)},
      {"-9223372036854775807", F("%lld", -LLONG_MAX)},
      {"18446744073709551615", F("%llu", ULLONG_MAX)},
      {"12", F("%qd", 12LL)},
      {"7", F("%zu", static_cast<size_t>(7))},
      {"ff FF 0xff 10", F("%x %X %#x %o", 255, 255, 255, 8)},
      {"ffffffff", F("%x", -1)},
      {"44 4464", F("%hhd %hd", 300, 70000)},
      {"3.500000", F("%f", 3.5)},
      {"3.14|   3.142", F("%.2f|%8.3f", 3.14159, 3.14159)},
      {"1.234568e+04", F("%e", 12345.678)},
      {"0.0001 1e+20", F("%g %g", 0.0001, 1e20)},
      {"1.5", F("%g", 1.5f)},
      {"héllo", F("%s", "héllo")},
      {"(null)", F("%s", static_cast<const char*>(nullptr))},
      {"ab|   ab|ab   |", F("%.2s|%5s|%-5s|", "abc", "ab", "ab")},
      {"A", F("%c", 'A')},
      {"é", F("%C", 0x00E9)},
      {"0x1234 0x0", F("%p %p", reinterpret_cast<void*>(0x1234), static_cast<void*>(nullptr))},
      {"100% done", F("100%% %s", "done")},
      {"obj", F("%@", NSSTR("obj"))},
      {"(null)", F("%@", static_cast<id>(nil))},
      {"       obj|obj   |abc", F("%10@|%-6@|%.3@", NSSTR("obj"), NSSTR("obj"), NSSTR("abcdef"))},
      {"42 3.7", F("%@ %@", NSNumber::numberWithInt(42), NSNumber::numberWithDouble(3.7))},
      {"(\n    a,\n    \"b c\"\n)", F("%@", arr)},
      {"wé!|(null)", F("%S|%S", wide, static_cast<const unichar*>(nullptr))},
      {"b a", F("%2$@ %1$@", NSSTR("a"), NSSTR("b"))},
      {"5-x", F("%2$d-%1$s", "x", 5)},
      {"    42|42    |3.14", F("%*d|%-*d|%.*f", 6, 42, 6, 42, 2, 3.14159)},
      {"42  |", F("%*d|", -4, 42)},
      {"%k trailing %", F("%k trailing %")},
      {"ünïcödé 1", F("ünïcödé %d", 1)},
  };
  // The expected C string is compared as text, because the other side is a std::string.
  for (const Case& c : cases) EXPECT_EQ(c.expected, U(c.actual));
}

TEST_F(FormatTest, InitAppendAndCFVariants) {
  NSString* s = NSString::alloc()->initWithFormat(NSSTR("%@-%d"), NSSTR("x"), 3);
  EXPECT_EQ("x-3", U(s));
  s->release();

  // Called on the mutable class, the constructor gives a string that appendFormat can change.
  NSMutableString* m = NSMutableString::stringWithFormat(NSSTR("%d"), 1);
  m->appendFormat(NSSTR(", %@"), NSSTR("two"));
  EXPECT_EQ("1, two", U(m));
  EXPECT_EQ("1, two!", U(m->stringByAppendingFormat(NSSTR("%c"), '!')));

  CFStringRef cf = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@=%ld"), CFSTR("k"), 9L);
  EXPECT_EQ("k=9", U(cf));
  // A maximum length of 0 means no limit, so the copy can grow in the append below.
  CFMutableStringRef cm = CFStringCreateMutableCopy(nullptr, 0, cf);
  CFStringAppendFormat(cm, nullptr, CFSTR(" (%s)"), "ok");
  EXPECT_EQ("k=9 (ok)", U(cm));
  CFRelease(cm);
  CFRelease(cf);
}

// A nil format raises instead of giving nil or an empty string, unlike a null text passed to
// stringWithUTF8String.
TEST_F(FormatTest, NilFormatRaises) {
  auto [name, reason] = raised([] { NSString::stringWithFormat(nil); });
  EXPECT_EQ("NSInvalidArgumentException", name);
  EXPECT_NE(std::string::npos, reason.find("nil argument"));
}

}  // namespace
