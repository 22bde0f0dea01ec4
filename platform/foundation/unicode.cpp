// Unicode-aware comparison, search and normalisation of UTF-16 text (ICU).
//
// Both texts are turned into a sequence of "folded" code points according
// to the options (canonical decomposition unless literal, case folding,
// dropping of combining marks, width folding); each folded code point
// remembers the range of the original character it came from, so that a
// match found in folded text maps back to whole original characters.
#include "foundation/foundation_private.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <vector>

namespace xkt::fnd {
namespace {

// Compares, searches and normalises UTF-16 text with ICU. compareUnits and findUnits first test
// whether raw units will do; if not, both texts go through fold, which yields code points tagged
// with the original range they came from. compareSeq walks either kind of sequence, while
// findUnits slides the folded needle along the folded text and turns a hit back into a range of
// original units. normalize stands apart and needs only the normalizer getters. Those keep ICU's
// shared instances in function-local statics, so each is looked up once and must not be freed.
const UNormalizer2* nfd() {
  static const UNormalizer2* n = [] {
    UErrorCode e = U_ZERO_ERROR;
    return unorm2_getNFDInstance(&e);
  }();
  return n;
}
const UNormalizer2* nfkd() {
  static const UNormalizer2* n = [] {
    UErrorCode e = U_ZERO_ERROR;
    return unorm2_getNFKDInstance(&e);
  }();
  return n;
}
const UNormalizer2* nfc() {
  static const UNormalizer2* n = [] {
    UErrorCode e = U_ZERO_ERROR;
    return unorm2_getNFCInstance(&e);
  }();
  return n;
}
const UNormalizer2* nfkc() {
  static const UNormalizer2* n = [] {
    UErrorCode e = U_ZERO_ERROR;
    return unorm2_getNFKCInstance(&e);
  }();
  return n;
}

// Several entries can share one range: U+00DF folds without case to "ss", giving two entries with
// start 0 and end 1, first set on one and last on the other. A match must begin on first and end
// on last, so "s" is not found inside it.
struct Folded {
  UChar32 cp;
  uint32_t start, end;  // original units of the character it came from
  bool first, last;     // first / last folded code point of that character
};

// Order of code points as their UTF-16 units order.
inline uint32_t unitOrder(UChar32 c) {
  // Code points above U+FFFF are stored as surrogates, whose units sort below E000 to FFFF. Adding
  // 0x200000 lifts that block past 0x10FFFF: U+FF21 becomes 0x20FF21 and sorts after U+1F600, as
  // its units do.
  return (c >= 0xE000 && c <= 0xFFFF) ? static_cast<uint32_t>(c) + 0x200000u
                                      : static_cast<uint32_t>(c);
}

// Appends to out without clearing it. A negative length is ICU's answer for a character with no
// decomposition, and c itself is appended then.
void decomposeInto(const UNormalizer2* n, UChar32 c, std::vector<UChar32>& out) {
  UChar buf[32];
  UErrorCode e = U_ZERO_ERROR;
  int32_t len = unorm2_getDecomposition(n, c, buf, 32, &e);
  if (len < 0 || U_FAILURE(e)) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 d;
    U16_NEXT(buf, i, len, d);
    out.push_back(d);
  }
}

// Limits the compatibility decomposition in fold to full-width and half-width forms, so that
// others, such as ligatures, stay as they are.
bool isWidthVariant(UChar32 c) {
  int t = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
  return t == U_DT_WIDE || t == U_DT_NARROW;
}

// Whether the options leave the text exactly as it is.
bool plainOptions(NSStringCompareOptions o) {
  return (o & (NSCaseInsensitiveSearch | NSDiacriticInsensitiveSearch | NSWidthInsensitiveSearch)) == 0;
}

// Text that canonical decomposition leaves alone, with no combining marks.
bool simpleText(std::u16string_view u) {
  for (char16_t c : u)
    if (c >= 0xC0) return false;
  return true;
}

// The steps run in a fixed order, decomposition, width, case, then removal of marks, because each
// one works on what the last left in piece. A character whose code points are all dropped leaves
// no entry, which findUnits has to allow for.
std::vector<Folded> fold(std::u16string_view u, NSStringCompareOptions o) {
  const bool literal = (o & NSLiteralSearch) != 0;
  const bool caseless = (o & NSCaseInsensitiveSearch) != 0;
  const bool diacritic = (o & NSDiacriticInsensitiveSearch) != 0;
  const bool width = (o & NSWidthInsensitiveSearch) != 0;
  std::vector<Folded> out;
  out.reserve(u.size());
  std::vector<UChar32> piece, next;
  const int32_t n = static_cast<int32_t>(u.size());
  const UChar* p = reinterpret_cast<const UChar*>(u.data());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U16_NEXT(p, i, n, c);
    piece.clear();
    // ASCII has no decomposition, width variant or mark, so it skips the ICU calls.
    if (c < 0x80 && !caseless) {
      piece.push_back(c);
    } else if (c < 0x80) {
      piece.push_back((c >= 'A' && c <= 'Z') ? c + 32 : c);
    } else {
      // Marks can only be dropped once they stand apart from their base, so ignoring diacritics
      // forces decomposition even in a literal search.
      if (!literal || diacritic) decomposeInto(nfd(), c, piece);
      else piece.push_back(c);
      if (width) {
        next.clear();
        for (UChar32 d : piece) {
          if (isWidthVariant(d)) decomposeInto(nfkd(), d, next);
          else next.push_back(d);
        }
        piece.swap(next);
      }
      if (caseless) {
        next.clear();
        for (UChar32 d : piece) {
          UChar src[2], dst[8];
          int32_t sl = 0;
          U16_APPEND_UNSAFE(src, sl, d);
          UErrorCode e = U_ZERO_ERROR;
          int32_t dl = u_strFoldCase(dst, 8, src, sl, U_FOLD_CASE_DEFAULT, &e);
          // A code point ICU cannot fold is kept as it stands rather than lost.
          if (U_FAILURE(e)) {
            next.push_back(d);
            continue;
          }
          for (int32_t k = 0; k < dl;) {
            UChar32 f;
            U16_NEXT(dst, k, dl, f);
            // Folding may give composed text again; keep it decomposed.
            if (!literal || diacritic) decomposeInto(nfd(), f, next);
            else next.push_back(f);
          }
        }
        piece.swap(next);
      }
      if (diacritic) {
        piece.erase(std::remove_if(piece.begin(), piece.end(),
                                   [](UChar32 d) { return u_charType(d) == U_NON_SPACING_MARK; }),
                    piece.end());
      }
    }
    for (size_t k = 0; k < piece.size(); ++k)
      out.push_back(Folded{piece[k], static_cast<uint32_t>(start), static_cast<uint32_t>(i), k == 0,
                           k + 1 == piece.size()});
  }
  if (!literal) {
    // Canonical ordering of combining marks; a run that had to be reordered
    // counts as one character spanning its originals.
    size_t k = 0;
    while (k < out.size()) {
      if (u_getCombiningClass(out[k].cp) == 0) {
        ++k;
        continue;
      }
      size_t e = k;
      while (e < out.size() && u_getCombiningClass(out[e].cp) != 0) ++e;
      if (e - k > 1) {
        bool sorted = true;
        for (size_t j = k + 1; j < e; ++j)
          if (u_getCombiningClass(out[j - 1].cp) > u_getCombiningClass(out[j].cp)) sorted = false;
        if (!sorted) {
          // For "a", U+0301 (class 230), U+0323 (class 220) this swaps the marks, so the text
          // equals one typed the other way round. The sort must be stable, as the order of marks
          // of equal class carries meaning.
          std::stable_sort(out.begin() + k, out.begin() + e, [](const Folded& a, const Folded& b) {
            return u_getCombiningClass(a.cp) < u_getCombiningClass(b.cp);
          });
          uint32_t lo = UINT32_MAX, hi = 0;
          for (size_t j = k; j < e; ++j) lo = std::min(lo, out[j].start), hi = std::max(hi, out[j].end);
          for (size_t j = k; j < e; ++j) {
            out[j].start = lo;
            out[j].end = hi;
            out[j].first = j == k;
            out[j].last = j + 1 == e;
          }
        }
      }
      k = e;
    }
  }
  return out;
}

bool asciiDigit(UChar32 c) { return c >= '0' && c <= '9'; }

// Reads elements through get so that raw units and Folded entries share one routine. If one
// sequence ends first, it is the smaller.
template <class Seq, class Get>
NSComparisonResult compareSeq(const Seq& a, const Seq& b, bool numeric, Get get) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    UChar32 x = get(a[i]), y = get(b[j]);
    if (numeric && asciiDigit(x) && asciiDigit(y)) {
      size_t i2 = i, j2 = j;
      while (i2 < a.size() && asciiDigit(get(a[i2]))) ++i2;
      while (j2 < b.size() && asciiDigit(get(b[j2]))) ++j2;
      // Skip leading zeros but keep the last digit, so "000" becomes "0". The longer run is then
      // the larger number, and equal lengths compare digit by digit, so no number is built that
      // could overflow: "file10" beats "file9" by 2 digits to 1, and "007" equals "7".
      size_t si = i, sj = j;
      while (si + 1 < i2 && get(a[si]) == '0') ++si;
      while (sj + 1 < j2 && get(b[sj]) == '0') ++sj;
      size_t la = i2 - si, lb = j2 - sj;
      if (la != lb) return la < lb ? NSOrderedAscending : NSOrderedDescending;
      for (size_t k = 0; k < la; ++k) {
        UChar32 dx = get(a[si + k]), dy = get(b[sj + k]);
        if (dx != dy) return dx < dy ? NSOrderedAscending : NSOrderedDescending;
      }
      i = i2;
      j = j2;
      continue;
    }
    if (x != y) return unitOrder(x) < unitOrder(y) ? NSOrderedAscending : NSOrderedDescending;
    ++i;
    ++j;
  }
  if (i < a.size()) return NSOrderedDescending;
  if (j < b.size()) return NSOrderedAscending;
  return NSOrderedSame;
}

}  // namespace

NSComparisonResult compareUnits(std::u16string_view a, std::u16string_view b,
                                NSStringCompareOptions o) {
  const bool numeric = (o & NSNumericSearch) != 0;
  // Raw units give the right answer only if no folding is asked for and the search is literal or
  // both texts stay below U+00C0.
  if (plainOptions(o) && ((o & NSLiteralSearch) != 0 || (simpleText(a) && simpleText(b))))
    return compareSeq(a, b, numeric, [](char16_t c) { return static_cast<UChar32>(c); });
  std::vector<Folded> fa = fold(a, o), fb = fold(b, o);
  return compareSeq(fa, fb, numeric, [](const Folded& f) { return f.cp; });
}

// Answers a range in original units, or NSNotFound with length 0, also when either text is empty.
// Its length can differ from the needle's: U+00E9 is 1 unit but matches the 2 units "e", U+0301
// unless the search is literal.
NSRange findUnits(std::u16string_view hay, std::u16string_view needle, NSStringCompareOptions o) {
  const NSRange notFound = NSMakeRange(NSNotFound, 0);
  if (needle.empty() || hay.empty()) return notFound;
  const bool backwards = (o & NSBackwardsSearch) != 0;
  const bool anchored = (o & NSAnchoredSearch) != 0;
  if (plainOptions(o) && ((o & NSLiteralSearch) != 0 || (simpleText(hay) && simpleText(needle)))) {
    if (needle.size() > hay.size()) return notFound;
    size_t pos;
    if (anchored) {
      // Anchored means the start of the text, or its end when searching backwards. The size test
      // above keeps this subtraction from wrapping.
      size_t at = backwards ? hay.size() - needle.size() : 0;
      pos = hay.compare(at, needle.size(), needle) == 0 ? at : std::u16string_view::npos;
    } else {
      pos = backwards ? hay.rfind(needle) : hay.find(needle);
    }
    return pos == std::u16string_view::npos ? notFound : NSMakeRange(pos, needle.size());
  }
  std::vector<Folded> fh = fold(hay, o), fn = fold(needle, o);
  // A needle made only of dropped marks folds to nothing. The length test also keeps the
  // subtraction for last from wrapping.
  if (fn.empty() || fn.size() > fh.size()) return notFound;
  const bool literal = (o & NSLiteralSearch) != 0;
  const bool dropsMarks = (o & NSDiacriticInsensitiveSearch) != 0;
  // Original characters that left nothing in the folded text (dropped marks).
  std::vector<bool> produced(hay.size() + 1, false);
  for (const Folded& f : fh) produced[f.start] = true;

  // Tests the folded needle at position s of the folded text. s must not exceed last, since the
  // loop checks no bounds.
  auto tryAt = [&](size_t s) -> NSRange {
    if (!fh[s].first) return notFound;
    for (size_t k = 0; k < fn.size(); ++k)
      if (fh[s + k].cp != fn[k].cp) return notFound;
    const Folded& lastF = fh[s + fn.size() - 1];
    if (!lastF.last) return notFound;
    uint32_t begin = fh[s].start, end = lastF.end;
    if (dropsMarks) {
      // Take in marks that were dropped after the match.
      while (end < hay.size() && !produced[end]) {
        // Step over both units of a surrogate pair, so that the range does not end inside a
        // character.
        uint32_t e2 = end + ((end + 1 < hay.size() && U16_IS_LEAD(hay[end]) && U16_IS_TRAIL(hay[end + 1])) ? 2 : 1);
        end = e2;
      }
    }
    if (!literal && s + fn.size() < fh.size()) {
      // A combining mark right after would make the match part of a character.
      const Folded& after = fh[s + fn.size()];
      // So "e" is not found in "e", U+0301, unless the search is literal or drops marks.
      if (after.start == end && u_getCombiningClass(after.cp) != 0) return notFound;
    }
    return NSMakeRange(begin, end - begin);
  };

  const size_t last = fh.size() - fn.size();
  if (anchored) {
    if (!backwards) return tryAt(0);
    // Only a match in the last folded position can end the text.
    NSRange r = tryAt(last);
    // tryAt may have widened r over dropped marks, so its end is checked against the original text
    // rather than the folded one.
    return (r.location != NSNotFound && NSMaxRange(r) == hay.size()) ? r : notFound;
  }
  if (backwards) {
    // The test comes before the decrement, so s runs from last down to 0 without the unsigned
    // index wrapping.
    for (size_t s = last + 1; s-- > 0;) {
      NSRange r = tryAt(s);
      if (r.location != NSNotFound) return r;
    }
    return notFound;
  }
  for (size_t s = 0; s <= last; ++s) {
    NSRange r = tryAt(s);
    if (r.location != NSNotFound) return r;
  }
  return notFound;
}

// form 0 is NFD, 1 NFKD, 2 NFC and any other value NFKC. Text already in that form is copied, and
// the input also comes back unchanged when ICU fails on the final pass.
std::u16string normalize(std::u16string_view u, int form) {
  const UNormalizer2* n = form == 0 ? nfd() : form == 1 ? nfkd() : form == 2 ? nfc() : nfkc();
  UErrorCode e = U_ZERO_ERROR;
  const UChar* src = reinterpret_cast<const UChar*>(u.data());
  int32_t len = static_cast<int32_t>(u.size());
  if (unorm2_isNormalized(n, src, len, &e) && U_SUCCESS(e)) return std::u16string(u);
  e = U_ZERO_ERROR;
  // This pass has no buffer and only measures. ICU reports that as an overflow error, so e must be
  // reset or the second pass would return at once.
  int32_t need = unorm2_normalize(n, src, len, nullptr, 0, &e);
  std::u16string out(static_cast<size_t>(need), u'\0');
  e = U_ZERO_ERROR;
  unorm2_normalize(n, src, len, reinterpret_cast<UChar*>(out.data()), need, &e);
  if (U_FAILURE(e)) return std::u16string(u);
  return out;
}

}  // namespace xkt::fnd
