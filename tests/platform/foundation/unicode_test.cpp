// Normalisation, case mapping, and comparison / search under the
// case-, diacritic- and width-insensitive, numeric, anchored and backwards
// options.
#include "foundation_test.h"

namespace {

// Adds nothing to FoundationTest; it only groups the tests. Most tests walk a table of inputs and
// expected results, and where Foundation and CoreFoundation both offer the operation, the same row
// goes through both so that the two cannot drift apart.
class UnicodeTest : public FoundationTest {};

// Takes raw UTF-16 units so that a table can spell precomposed, decomposed and surrogate sequences
// exactly, whatever form an editor would save a literal in.
NSString* W(std::u16string u) { return NSString::stringWithUnits(std::move(u)); }

TEST_F(UnicodeTest, NormalizationForms) {
  // In the KC row U+2460 turns into a plain 1 by compatibility, and x with U+0308 composes to
  // U+1E8D. In the last row the marks swap, because U+0323 (combining class 220) sorts before
  // U+0301 (class 230).
  struct Case {
    CFStringNormalizationForm form;
    std::u16string in, out;
  } cases[] = {
      {kCFStringNormalizationFormD, u"\u00E9", u"e\u0301"},
      {kCFStringNormalizationFormC, u"e\u0301", u"\u00E9"},
      {kCFStringNormalizationFormC, u"\u212B", u"\u00C5"},  // angstrom sign
      {kCFStringNormalizationFormD, u"\uFB01", u"\uFB01"},  // ligature kept by canonical forms
      {kCFStringNormalizationFormKD, u"\uFB01\u00E9", u"fie\u0301"},
      {kCFStringNormalizationFormKC, u"\u2460x\u0308", u"1\u1E8D"},
      {kCFStringNormalizationFormD, u"a\u0323\u0301", u"a\u0323\u0301"},
      {kCFStringNormalizationFormD, u"a\u0301\u0323", u"a\u0323\u0301"},  // canonical order
  };
  for (const Case& c : cases) {
    // CFStringNormalize rewrites its argument in place, so it needs a mutable copy; a maximum
    // length of 0 means no limit.
    CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, W(c.in));
    CFStringNormalize(m, c.form);
    // Compares units rather than strings: the default compare treats é and e with U+0301 as equal,
    // so it would pass even if nothing had been normalised.
    EXPECT_EQ(c.out, static_cast<NSString*>(m)->units());
    CFRelease(m);
    NSString* s = W(c.in);
    // The final branch takes whatever is not D, C or KD, so a form added to the table would
    // silently be checked as KC.
    NSString* viaNS = c.form == kCFStringNormalizationFormD    ? s->decomposedStringWithCanonicalMapping()
                      : c.form == kCFStringNormalizationFormC  ? s->precomposedStringWithCanonicalMapping()
                      : c.form == kCFStringNormalizationFormKD ? s->decomposedStringWithCompatibilityMapping()
                                                               : s->precomposedStringWithCompatibilityMapping();
    EXPECT_EQ(c.out, viaNS->units());
  }
}

TEST_F(UnicodeTest, CaseMapping) {
  // The sharp s has no one-letter result here: six letters become seven, so the mapping must be
  // able to grow the string.
  EXPECT_EQ("STRASSE", U(S("straße")->uppercaseString()));
  EXPECT_EQ("àb", U(S("ÀB")->lowercaseString()));
  EXPECT_EQ("Hello World", U(S("hello wORLD")->capitalizedString()));
  // Both CF calls change the same string in place, so the uppercase step starts from été, not from
  // the original text.
  CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, CFSTR("ÉtÉ"));
  CFStringLowercase(m, nullptr);
  EXPECT_EQ("été", U(m));
  CFStringUppercase(m, nullptr);
  EXPECT_EQ("ÉTÉ", U(m));
  CFRelease(m);
}

TEST_F(UnicodeTest, Compare) {
  // Each expected value is the order of a relative to b. For file10 and file9 the first difference
  // is 1 against 9, hence ascending; with NSNumericSearch the digit runs count as 10 and 9, hence
  // descending. The emoji starts with unit D83D, which is below FFFD although its code point is
  // higher.
  struct Case {
    std::u16string a, b;
    NSStringCompareOptions options;
    NSComparisonResult expected;
  } cases[] = {
      {u"abc", u"abc", 0, NSOrderedSame},
      {u"abc", u"abd", 0, NSOrderedAscending},
      {u"abc", u"ab", 0, NSOrderedDescending},
      {u"a", u"B", 0, NSOrderedDescending},  // by UTF-16 unit
      {u"a", u"B", NSCaseInsensitiveSearch, NSOrderedAscending},
      {u"stra\u00DFe", u"STRASSE", NSCaseInsensitiveSearch, NSOrderedSame},
      {u"stra\u00DFe", u"STRASSE", 0, NSOrderedDescending},
      {u"\u00E9", u"e\u0301", 0, NSOrderedSame},  // canonical equivalence
      {u"\u00E9", u"e\u0301", NSLiteralSearch, NSOrderedDescending},
      {u"\u00E9", u"e", 0, NSOrderedDescending},
      {u"\u00E9", u"e", NSDiacriticInsensitiveSearch, NSOrderedSame},
      {u"\u00C9cole", u"ecole", NSDiacriticInsensitiveSearch | NSCaseInsensitiveSearch, NSOrderedSame},
      {u"\uFF21\uFF22\uFF23", u"ABC", NSWidthInsensitiveSearch, NSOrderedSame},
      {u"\uFF21\uFF22\uFF23", u"abc", NSWidthInsensitiveSearch | NSCaseInsensitiveSearch, NSOrderedSame},
      {u"\uFF21", u"A", 0, NSOrderedDescending},
      {u"file10", u"file9", 0, NSOrderedAscending},
      {u"file10", u"file9", NSNumericSearch, NSOrderedDescending},
      {u"file007", u"file7", NSNumericSearch, NSOrderedSame},
      {u"v2.10", u"v2.9", NSNumericSearch, NSOrderedDescending},
      {u"\U0001F600", u"\uFFFD", 0, NSOrderedAscending},  // surrogates sort below U+E000..
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U(W(c.a)) + " vs " + U(W(c.b)));
    EXPECT_EQ(c.expected, W(c.a)->compare(W(c.b), c.options));
    // The two APIs have opposite defaults: NS compares by canonical equivalence unless told to be
    // literal, CF literally unless told not to. The literal bit is therefore dropped and its
    // absence becomes kCFCompareNonliteral; the other bits pass through unchanged.
    CFStringCompareFlags flags = c.options & ~NSStringCompareOptions(NSLiteralSearch);
    if ((c.options & NSLiteralSearch) == 0) flags |= kCFCompareNonliteral;
    EXPECT_EQ(static_cast<CFIndex>(c.expected), CFStringCompare(W(c.a), W(c.b), flags));
  }
  EXPECT_EQ(NSOrderedSame, S("HeLLo")->caseInsensitiveCompare(NSSTR("hello")));
  // The range applies to the receiver only: units 2 to 4 are Abc, compared with the whole
  // argument.
  EXPECT_EQ(NSOrderedSame, S("xxAbcxx")->compare(NSSTR("abc"), NSCaseInsensitiveSearch, NSMakeRange(2, 3)));
  // CF compares literally by default.
  EXPECT_NE(kCFCompareEqualTo, CFStringCompare(W(u"\u00E9"), W(u"e\u0301"), 0));
  // Plain compare puts a after B by unit value; the localised order puts it before.
  EXPECT_EQ(NSOrderedAscending, NSSTR("a")->localizedCompare(NSSTR("B")));
  EXPECT_EQ(NSOrderedSame, NSSTR("abc")->localizedCaseInsensitiveCompare(NSSTR("ABC")));
}

TEST_F(UnicodeTest, Search) {
  // Location and length count UTF-16 units of the haystack, not of the needle: SS matches the
  // single ß at 4 with length 1, and é matches e plus U+0301 with length 2. A match may not split
  // a base letter from its mark. Anchored and backwards together pin the match to the end, so bc
  // is found at 6 - 2 = 4.
  struct Case {
    std::u16string hay, needle;
    NSStringCompareOptions options;
    NSUInteger location, length;
  } cases[] = {
      {u"hello world", u"o", 0, 4, 1},
      {u"hello world", u"o", NSBackwardsSearch, 7, 1},
      {u"hello", u"xyz", 0, NSNotFound, 0},
      {u"hello", u"", 0, NSNotFound, 0},
      {u"Stra\u00DFe", u"SS", NSCaseInsensitiveSearch, 4, 1},
      {u"\u00DF", u"s", NSCaseInsensitiveSearch, NSNotFound, 0},  // half a character
      {u"caf\u00E9", u"e", 0, NSNotFound, 0},
      {u"caf\u00E9", u"e", NSDiacriticInsensitiveSearch, 3, 1},
      {u"cafe\u0301", u"e", 0, NSNotFound, 0},
      {u"cafe\u0301", u"\u00E9", 0, 3, 2},
      {u"cafe\u0301", u"e", NSDiacriticInsensitiveSearch, 3, 2},
      {u"caf\u00E9", u"e\u0301", NSLiteralSearch, NSNotFound, 0},
      {u"CAF\u00C9 noir", u"cafe", NSCaseInsensitiveSearch | NSDiacriticInsensitiveSearch, 0, 4},
      {u"abcabc", u"ab", NSAnchoredSearch, 0, 2},
      {u"abcabc", u"bc", NSAnchoredSearch, NSNotFound, 0},
      {u"abcabc", u"bc", NSAnchoredSearch | NSBackwardsSearch, 4, 2},
      {u"abcabc", u"ab", NSAnchoredSearch | NSBackwardsSearch, NSNotFound, 0},
      {u"x\uFF21\uFF22\uFF23", u"B", NSWidthInsensitiveSearch, 2, 1},
      {u"a\U0001F600b", u"b", 0, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U(W(c.hay)) + " / " + U(W(c.needle)));
    NSRange r = W(c.hay)->rangeOfString(W(c.needle), c.options);
    EXPECT_EQ(c.location, r.location);
    EXPECT_EQ(c.length, r.length);
  }
  // The range skips the a at 0, and the result still counts from the start of the whole string: 3,
  // not 2.
  NSRange r = NSSTR("abcabc")->rangeOfString(NSSTR("a"), 0, NSMakeRange(1, 5));
  EXPECT_EQ(3u, r.location);
  CFRange cr = CFStringFind(CFSTR("Hello"), CFSTR("LL"), kCFCompareCaseInsensitive);
  EXPECT_EQ(2, cr.location);
  EXPECT_EQ(2, cr.length);
  EXPECT_EQ(kCFNotFound, CFStringFind(CFSTR("Hello"), CFSTR("LL"), 0).location);
  EXPECT_EQ("NSInvalidArgumentException", raised([] { NSSTR("a")->rangeOfString(nil); }).first);
  // Range 2 + 5 ends at 7, past the length of 3, and raises instead of being clipped.
  EXPECT_EQ("NSRangeException",
            raised([] { NSSTR("abc")->rangeOfString(NSSTR("a"), 0, NSMakeRange(2, 5)); }).first);
}

}  // namespace
