// UTF-8 checking, decoding and the lenient conversions, against the
// well-formed byte sequences of the Unicode standard (table 3-7) and
// RFC 3629.
#include <base/utf8.h>

#include <gtest/gtest.h>

#include <string>

using namespace xkt::base;

TEST(Utf8, DecodesWellFormedSequencesAtTheirBoundaries) {
  struct Case {
    const char* bytes;
    size_t length;
    char32_t cp;
  } cases[] = {
      {"\x00", 1, 0x0},          {"\x7F", 1, 0x7F},           {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},    {"\xE0\xA0\x80", 3, 0x800},  {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000}, {"\xEF\xBF\xBF", 3, 0xFFFF}, {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
  };
  for (const Case& c : cases) {
    const std::string s(c.bytes, c.length);
    char32_t cp = 0;
    EXPECT_EQ(decodeUtf8(s, 0, cp), c.length) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(static_cast<uint32_t>(cp), static_cast<uint32_t>(c.cp));
    EXPECT_TRUE(isValidUtf8(s));
    std::string encoded;
    appendUtf8(encoded, c.cp);
    EXPECT_EQ(encoded, s);
    EXPECT_EQ(utf8Length(c.cp), c.length);
  }
}

TEST(Utf8, RejectsIllFormedSequences) {
  const char* cases[] = {
      "\x80",              // a continuation byte alone
      "\xC0\x80",          // overlong U+0000
      "\xC1\xBF",          // overlong U+007F
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",  // a lead byte past U+10FFFF
      "\xFF",              // never in UTF-8
      "\xE2\x82",          // truncated
      "\xE2\x28\xA1",      // a non-continuation inside
  };
  for (const char* c : cases) {
    const std::string s(c);
    char32_t cp = 0x41;
    EXPECT_EQ(decodeUtf8(s, 0, cp), 0u) << s;
    EXPECT_EQ(static_cast<uint32_t>(cp), 0x41u) << "cp unchanged";
    EXPECT_FALSE(isValidUtf8(s)) << s;
  }
}

TEST(Utf8, LenientConversionsReplaceEachBadByteAndUnpairedSurrogate) {
  // One U+FFFD per byte that starts no well-formed sequence.
  EXPECT_EQ(utf16FromUtf8("a\xC0\x80z"), u"a\uFFFD\uFFFDz");
  EXPECT_EQ(utf16FromUtf8("\xE2\x82"), u"\uFFFD\uFFFD");
  EXPECT_EQ(utf16FromUtf8("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(utf16FromUtf8("Zo\xC3\xAB"), u"Zo\u00EB");

  EXPECT_EQ(utf8FromUtf16(u"\U0001F600x"), "\xF0\x9F\x98\x80x");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(utf8FromUtf16(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  const char16_t highAtEnd[] = {0xD83D, 0};
  EXPECT_EQ(utf8FromUtf16(highAtEnd), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8FromUtf16(utf16FromUtf8("na\xC3\xAFve \xE2\x82\xAC")), "na\xC3\xAFve \xE2\x82\xAC");
}
