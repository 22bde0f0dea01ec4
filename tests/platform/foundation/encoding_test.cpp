// Text encodings: round trips, text that does not convert, byte order
// marks, C string buffers, encoding numbers.
#include "foundation_test.h"

#include <vector>

namespace {

// The base fixture opens an autorelease pool before a test and drains it afterwards, so strings
// and data from the convenience constructors need no release here. Results of alloc and of the
// CFStringCreate functions belong to the test, which releases them itself.
class EncodingTest : public FoundationTest {};

// Turns a nil result into the bytes DE AD, so a failed conversion shows up as a mismatch in
// EXPECT_EQ instead of a call through a null pointer. No row that uses it expects those two bytes.
std::vector<uint8_t> bytesOf(NSData* d) {
  return d != nil ? d->byteVector() : std::vector<uint8_t>{0xDE, 0xAD};
}

// Each row is checked three ways: text to bytes, bytes back to text, and the same bytes through
// CoreFoundation. The NSUnicodeStringEncoding row expects the mark FF FE in front of its text,
// while the rows that name a byte order expect none.
TEST_F(EncodingTest, RoundTrips) {
  struct Case {
    NSStringEncoding enc;
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {NSUTF8StringEncoding, "é€😀", {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}},
      {NSASCIIStringEncoding, "Hi~", {0x48, 0x69, 0x7E}},
      {NSISOLatin1StringEncoding, "é\u00FF", {0xE9, 0xFF}},
      {NSWindowsCP1252StringEncoding, "€é\u0178\u017D", {0x80, 0xE9, 0x9F, 0x8E}},
      {NSMacOSRomanStringEncoding, "éÄ€\uF8FF\u00FF\u02C7", {0x8E, 0x80, 0xDB, 0xF0, 0xD8, 0xFF}},
      {NSUTF16BigEndianStringEncoding, "é😀", {0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}},
      {NSUTF16LittleEndianStringEncoding, "é", {0xE9, 0x00}},
      {NSUnicodeStringEncoding, "é", {0xFF, 0xFE, 0xE9, 0x00}},
      {NSUTF32BigEndianStringEncoding, "😀", {0x00, 0x01, 0xF6, 0x00}},
      {NSUTF32LittleEndianStringEncoding, "A", {0x41, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NSString* s = S(c.text);
    EXPECT_EQ(c.bytes, bytesOf(s->dataUsingEncoding(c.enc)));
    NSData* data = NSData::dataWithBytesLength(c.bytes.data(), c.bytes.size());
    NSString* back = NSString::alloc()->initWithDataEncoding(data, c.enc);
    // An ASSERT, because the next line calls through the pointer.
    ASSERT_NE(nil, back);
    EXPECT_TRUE(back->isEqualToString(s));
    back->release();
    // The CF view of the same conversion.
    CFStringEncoding cf = CFStringConvertNSStringEncodingToEncoding(c.enc);
    // The last argument says the bytes are no external representation. The leading FF FE of the
    // NSUnicodeStringEncoding row must be dropped all the same, since the result is compared with
    // the plain text.
    CFStringRef created = CFStringCreateWithBytes(nullptr, c.bytes.data(), static_cast<CFIndex>(c.bytes.size()),
                                                  cf, false);
    ASSERT_NE(nullptr, created);
    EXPECT_TRUE(CFEqual(created, s));
    CFRelease(created);
  }
}

// The strict calls must refuse the whole text over one character the encoding cannot hold, and the
// lossy call must still give data. The rows hold UTF-16 units because the lone surrogates D800 and
// DC00 have no UTF-8 form to write them in. The escape \xD800 ends where it does only because z is
// not a hex digit.
TEST_F(EncodingTest, TextThatDoesNotConvert) {
  struct Case {
    NSStringEncoding enc;
    std::u16string text;
  } cases[] = {
      {NSASCIIStringEncoding, u"caf\u00E9"},
      {NSISOLatin1StringEncoding, u"\u20AC"},
      {NSWindowsCP1252StringEncoding, u"\u0142"},
      {NSMacOSRomanStringEncoding, u"\u0142"},
      {NSMacOSRomanStringEncoding, u"\U0001F600"},
      {NSUTF8StringEncoding, u"a\xD800z"},
      {NSUTF32BigEndianStringEncoding, u"\xDC00"},
  };
  for (const Case& c : cases) {
    NSString* s = NSString::stringWithUnits(c.text);
    SCOPED_TRACE(c.enc);
    EXPECT_EQ(nil, s->dataUsingEncoding(c.enc));
    EXPECT_FALSE(s->canBeConvertedToEncoding(c.enc));
    EXPECT_EQ(nullptr, s->cStringUsingEncoding(c.enc));
    // Far larger than the text of any row, so a false answer below comes from the conversion and
    // not from a lack of room.
    char buf[64];
    EXPECT_FALSE(CFStringGetCString(s, buf, sizeof buf, CFStringConvertNSStringEncodingToEncoding(c.enc)));
    NSData* lossy = s->dataUsingEncodingAllowLossyConversion(c.enc, YES);
    ASSERT_NE(nil, lossy);
  }
  // The euro sign is one character and becomes one question mark, so three characters give three
  // bytes.
  NSData* lossy = NSSTR("a€b")->dataUsingEncodingAllowLossyConversion(NSASCIIStringEncoding, YES);
  EXPECT_EQ((std::vector<uint8_t>{'a', '?', 'b'}), lossy->byteVector());
}

// One bad sequence refuses the whole input: in the first row the valid 0x41 before 0x80 does not
// come back as a partial string.
TEST_F(EncodingTest, BytesThatDoNotConvert) {
  struct Case {
    CFStringEncoding enc;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {kCFStringEncodingASCII, {0x41, 0x80}},
      {kCFStringEncodingUTF8, {0xC3}},              // cut short
      {kCFStringEncodingUTF8, {0xC0, 0xAF}},        // overlong
      {kCFStringEncodingUTF8, {0xED, 0xA0, 0x80}},  // surrogate
      {kCFStringEncodingUTF8, {0xF4, 0x90, 0x80, 0x80}},  // above U+10FFFF
      {kCFStringEncodingWindowsLatin1, {0x81}},
      {kCFStringEncodingUTF16, {0x41}},  // odd length
      {kCFStringEncodingUTF32BE, {0x00, 0x11, 0x00, 0x00}},
      {0x0A01, {0x41}},  // an encoding this library does not convert
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enc);
    EXPECT_EQ(nullptr, CFStringCreateWithBytes(nullptr, c.bytes.data(), static_cast<CFIndex>(c.bytes.size()),
                                               c.enc, false));
  }
  // C3 opens a two-byte sequence, and the parenthesis after it is not a continuation byte.
  EXPECT_EQ(nil, NSString::stringWithUTF8String("\xC3("));
  EXPECT_EQ(nil, NSString::stringWithUTF8String(nullptr));
  EXPECT_EQ(nil, NSString::stringWithCStringEncoding("\x80", NSASCIIStringEncoding));
  // Every Mac Roman byte converts, to 128 distinct characters above ASCII.
  std::vector<uint8_t> all;
  // The counter is an int because a uint8_t would wrap from 0xFF to 0 and never reach 0x100.
  for (int b = 0x80; b < 0x100; ++b) all.push_back(static_cast<uint8_t>(b));
  CFStringRef roman = CFStringCreateWithBytes(nullptr, all.data(), 128, kCFStringEncodingMacRoman, false);
  ASSERT_NE(nullptr, roman);
  std::u16string u = static_cast<const NSString*>(roman)->units();
  // adjacent_find sees only equal neighbours, so the units are sorted first. Sorting also puts the
  // smallest one in front for the check against 0x80.
  std::sort(u.begin(), u.end());
  EXPECT_EQ(u.end(), std::adjacent_find(u.begin(), u.end()));
  EXPECT_GE(u.front(), 0x80);
  CFRelease(roman);
}

// Without a byte order in its name, an encoding takes the order from the mark and drops the mark.
// With UTF16BE the same bytes FE FF 00 41 keep it as the character U+FEFF before the A. The row
// without a mark reads 41 00 as A, which holds on a little-endian host.
TEST_F(EncodingTest, ByteOrderMarks) {
  struct Case {
    CFStringEncoding enc;
    std::vector<uint8_t> bytes;
    std::u16string text;
  } cases[] = {
      {kCFStringEncodingUTF16, {0xFE, 0xFF, 0x00, 0x41}, u"A"},
      {kCFStringEncodingUTF16, {0xFF, 0xFE, 0x41, 0x00}, u"A"},
      {kCFStringEncodingUTF16, {0x41, 0x00}, u"A"},  // host order without one
      {kCFStringEncodingUTF16BE, {0xFE, 0xFF, 0x00, 0x41}, u"\uFEFFA"},
      {kCFStringEncodingUTF32, {0x00, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x41}, u"A"},
  };
  for (const Case& c : cases) {
    CFStringRef s = CFStringCreateWithBytes(nullptr, c.bytes.data(), static_cast<CFIndex>(c.bytes.size()),
                                            c.enc, false);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(c.text, static_cast<const NSString*>(s)->units());
    CFRelease(s);
  }
}

TEST_F(EncodingTest, CStringBuffers) {
  char buf[8];
  // The capacity counts the terminating zero, so three characters need four bytes.
  EXPECT_FALSE(CFStringGetCString(CFSTR("abc"), buf, 3, kCFStringEncodingASCII));  // no room for the zero
  EXPECT_TRUE(CFStringGetCString(CFSTR("abc"), buf, 4, kCFStringEncodingASCII));
  EXPECT_STREQ("abc", buf);
  // In UTF-8 the letter takes two bytes and the zero a third, one more than the two offered. In
  // Mac Roman it takes one byte, so the same capacity is enough.
  EXPECT_FALSE(CFStringGetCString(CFSTR("é"), buf, 2, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(CFSTR("é"), buf, 2, kCFStringEncodingMacRoman));
  EXPECT_STREQ("\x8E", buf);
  EXPECT_FALSE(NSSTR("abc")->getCStringMaxLengthEncoding(buf, 3, NSUTF8StringEncoding));
  EXPECT_TRUE(NSSTR("abc")->getCStringMaxLengthEncoding(buf, 4, NSUTF8StringEncoding));

  EXPECT_STREQ("ab", CFStringGetCStringPtr(CFSTR("ab"), kCFStringEncodingUTF8));
  EXPECT_EQ(nullptr, CFStringGetCStringPtr(CFSTR("é"), kCFStringEncodingASCII));
  EXPECT_STREQ("\x8E", NSSTR("é")->cStringUsingEncoding(NSMacOSRomanStringEncoding));

  // GetBytes converts whole characters and stops where it must.
  UInt8 out[16];
  CFIndex used = 0;
  // The three characters take one, two and three bytes in UTF-8, which the counts below rely on.
  CFStringRef s = CFSTR("a\u00E9\u20AC");
  // The result counts characters, while used counts bytes. A loss byte of 0 means stop at the
  // first character that does not convert, here after the a.
  EXPECT_EQ(1, CFStringGetBytes(s, CFRangeMake(0, 3), kCFStringEncodingASCII, 0, false, out, 16, &used));
  EXPECT_EQ(1, used);
  EXPECT_EQ(3, CFStringGetBytes(s, CFRangeMake(0, 3), kCFStringEncodingASCII, '?', false, out, 16, &used));
  EXPECT_EQ(std::string("a??"), std::string(reinterpret_cast<char*>(out), static_cast<size_t>(used)));
  // Four bytes hold the a and the é, three bytes together. The euro sign needs three more and is
  // left out whole rather than cut.
  EXPECT_EQ(2, CFStringGetBytes(s, CFRangeMake(0, 3), kCFStringEncodingUTF8, 0, false, out, 4, &used));
  EXPECT_EQ(3, used);
  // A null buffer only measures: 1 + 2 + 3 = 6 bytes.
  EXPECT_EQ(3, CFStringGetBytes(s, CFRangeMake(0, 3), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used));
  EXPECT_EQ(6, used);
  // The worst case for UTF-8 is three bytes per UTF-16 unit; a surrogate pair needs only four
  // bytes for its two units.
  EXPECT_EQ(3 * 3, CFStringGetMaximumSizeForEncoding(3, kCFStringEncodingUTF8));
  EXPECT_EQ(12u, NSSTR("abc")->maximumLengthOfBytesUsingEncoding(NSUTF32BigEndianStringEncoding));
  // The exact length, 1 + 2 + 3 + 4 bytes, not an upper bound as in the line before.
  EXPECT_EQ(10u, NSSTR("a\u00E9\u20AC😀")->lengthOfBytesUsingEncoding(NSUTF8StringEncoding));
}

TEST_F(EncodingTest, UTF8StringIsOwnedByTheString) {
  // dataUsingEncoding gives nil for text with a lone surrogate, but UTF8String puts a replacement
  // character in its place.
  NSString* s = NSString::stringWithUnits(u"x\xD800y");
  const char* p = s->UTF8String();
  EXPECT_STREQ("x\xEF\xBF\xBDy", p);  // an unpaired surrogate shows as U+FFFD
  // EXPECT_EQ on char pointers compares addresses, so the second call must return the very same
  // buffer.
  EXPECT_EQ(p, s->UTF8String());
  NSMutableString* m = NSMutableString::stringWithString(NSSTR("ab"));
  EXPECT_STREQ("ab", m->UTF8String());
  // After an edit the pointer is asked for again, and the new text must not be a stale copy of the
  // old one.
  m->appendString(NSSTR("c"));
  EXPECT_STREQ("abc", m->UTF8String());
}

// The two number spaces map one to one over these rows, so each pair is checked in both
// directions. A number without a partner gives kCFStringEncodingInvalidId one way and 0 the other.
TEST_F(EncodingTest, EncodingNumbers) {
  struct Case {
    NSStringEncoding ns;
    CFStringEncoding cf;
  } cases[] = {
      {NSASCIIStringEncoding, kCFStringEncodingASCII},
      {NSUTF8StringEncoding, kCFStringEncodingUTF8},
      {NSISOLatin1StringEncoding, kCFStringEncodingISOLatin1},
      {NSWindowsCP1252StringEncoding, kCFStringEncodingWindowsLatin1},
      {NSMacOSRomanStringEncoding, kCFStringEncodingMacRoman},
      {NSUnicodeStringEncoding, kCFStringEncodingUTF16},
      {NSUTF16BigEndianStringEncoding, kCFStringEncodingUTF16BE},
      {NSUTF16LittleEndianStringEncoding, kCFStringEncodingUTF16LE},
      {NSUTF32StringEncoding, kCFStringEncodingUTF32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.cf, CFStringConvertNSStringEncodingToEncoding(c.ns));
    EXPECT_EQ(c.ns, CFStringConvertEncodingToNSStringEncoding(c.cf));
    EXPECT_TRUE(CFStringIsEncodingAvailable(c.cf));
  }
  EXPECT_EQ(kCFStringEncodingInvalidId, CFStringConvertNSStringEncodingToEncoding(12345));
  EXPECT_EQ(0u, CFStringConvertEncodingToNSStringEncoding(kCFStringEncodingInvalidId));
}

}  // namespace
