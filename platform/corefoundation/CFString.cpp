// CFString functions: the C interface over NSString / NSMutableString.
#include "foundation/foundation_private.h"

#include <base/utf8.h>

#include <unicode/uchar.h>

#include <cstring>

namespace {

using xkt::fnd::view;

const NSString* S(CFStringRef s) { return static_cast<const NSString*>(s); }

// Each mutator below calls this first, so an immutable string raises even when the rest of the
// call would change nothing, such as appending null.
NSMutableString* M(CFMutableStringRef s, const char* function) {
  NSMutableString* m = dynamic_cast<NSMutableString*>(static_cast<NSObject*>(s));
  if (m == nullptr)
    xkt::fnd::raise(NSInternalInconsistencyException,
                    "*** %s: mutating method sent to immutable object", function);
  return m;
}

// The NSString methods take non-const arguments; this removes the const for strings that are
// passed as such.
NSString* N(CFStringRef s) { return const_cast<NSString*>(S(s)); }

// Positions and lengths count UTF-16 units, not characters. For a string of 5 units {5, 0} passes
// and {4, 2} raises.
void checkRange(CFStringRef s, CFRange r, const char* function) {
  CFIndex len = static_cast<CFIndex>(S(s)->length());
  if (r.location < 0 || r.length < 0 || r.location + r.length > len)
    xkt::fnd::raise(NSRangeException, "*** %s: range {%ld, %ld} out of bounds; string length %ld",
                    function, r.location, r.length, len);
}

// Turns CF flags into NSString options. The masked bits are passed on with their values unchanged,
// which works because both sets use the same numbers for them.
NSStringCompareOptions nsOptions(CFStringCompareFlags flags) {
  NSStringCompareOptions o = flags & (kCFCompareCaseInsensitive | kCFCompareBackwards |
                                      kCFCompareAnchored | kCFCompareNumerically |
                                      kCFCompareDiacriticInsensitive | kCFCompareWidthInsensitive |
                                      kCFCompareForcedOrdering);
  // The two interfaces have opposite defaults: CF compares literally unless told otherwise, while
  // NSString needs NSLiteralSearch for that. Flags of 0 therefore become NSLiteralSearch alone.
  if ((flags & (kCFCompareNonliteral | kCFCompareLocalized)) == 0) o |= NSLiteralSearch;
  return o;
}

// These two encodings leave the byte order open, which is why they are singled out when an
// external representation is made.
bool isUtf16or32Host(CFStringEncoding e) {
  return e == kCFStringEncodingUTF16 || e == kCFStringEncodingUTF32;
}

// Takes the units by value on purpose: callers compute them from m itself, and a reference into m
// would be lost when the old text is deleted.
void setContents(NSMutableString* m, std::u16string units) {
  m->deleteCharactersInRange(NSMakeRange(0, m->length()));
  m->appendUnits(units);
}

}  // namespace

CFIndex CFStringGetLength(CFStringRef s) { return static_cast<CFIndex>(S(s)->length()); }

UniChar CFStringGetCharacterAtIndex(CFStringRef s, CFIndex idx) {
  // Only negative indices are caught here, before the cast would turn them into huge unsigned
  // ones. The upper bound is left to characterAtIndex.
  if (idx < 0)
    xkt::fnd::raise(NSRangeException, "*** CFStringGetCharacterAtIndex: index %ld out of bounds", idx);
  return S(s)->characterAtIndex(static_cast<NSUInteger>(idx));
}

void CFStringGetCharacters(CFStringRef s, CFRange range, UniChar* buffer) {
  checkRange(s, range, "CFStringGetCharacters");
  if (range.length > 0)
    std::memcpy(buffer, S(s)->units().data() + range.location,
                static_cast<size_t>(range.length) * sizeof(UniChar));
}

// The pointer leads into the string's own storage, so it must not be used after the string is
// changed or released.
const UniChar* CFStringGetCharactersPtr(CFStringRef s) {
  return reinterpret_cast<const UniChar*>(S(s)->units().data());
}

// bufferSize includes the terminating zero. UTF-8 is written directly as it is converted, so after
// a return of 0 the buffer may hold the start of the text without a terminator. In other encodings
// the buffer is touched only once the whole text is known to fit.
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (s == nullptr || buffer == nullptr || bufferSize <= 0) return 0;
  if (encoding == kCFStringEncodingUTF8) {
    // Straight into the caller's buffer; an unpaired surrogate does not
    // convert.
    const std::u16string_view units = view(S(s));
    CFIndex used = 0;
    for (size_t i = 0; i < units.size();) {
      // ASCII, the common case, is one byte as it stands.
      if (units[i] < 0x80) {
        // One byte for this character and one for the terminator must fit. With "abc" and a size
        // of 4, the last check is 2 + 2 > 4, which passes; with a size of 3 it fails.
        if (used + 2 > bufferSize) return 0;
        buffer[used++] = static_cast<char>(units[i++]);
        continue;
      }
      // nextUtf16 moves i past one or two units, so the start is kept for the check below.
      const size_t at = i;
      const char32_t cp = xkt::base::nextUtf16(units, i);
      // The decoder reports an unpaired surrogate as the replacement character. A string may also
      // really contain U+FFFD, and looking at the source unit tells the two apart.
      if (cp == xkt::base::kReplacementCharacter && units[at] != 0xFFFD) return 0;
      char bytes[4];
      const auto n = static_cast<CFIndex>(xkt::base::encodeUtf8(cp, bytes));
      // Here n is the byte count of this code point and the extra 1 is the terminator. For U+00E9
      // at the start of the text n is 2, so the buffer needs at least 3 bytes.
      if (used + n + 1 > bufferSize) return 0;
      for (CFIndex b = 0; b < n; ++b) buffer[used++] = bytes[b];
    }
    buffer[used] = '\0';
    return 1;
  }
  std::string out;
  // A loss byte of 0 means that no substitute is allowed, so a character the encoding lacks makes
  // the call fail.
  if (!xkt::fnd::encodeAll(view(S(s)), encoding, 0, false, out)) return 0;
  if (static_cast<CFIndex>(out.size()) + 1 > bufferSize) return 0;
  std::memcpy(buffer, out.data(), out.size());
  buffer[out.size()] = '\0';
  return 1;
}

// A null result is an ordinary answer meaning that no direct pointer is available; callers then go
// through CFStringGetCString. The caller does not own the pointer.
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding) {
  if (s == nullptr) return nullptr;
  if (encoding == kCFStringEncodingUTF8)
    return S(s)->canBeConvertedToEncoding(NSUTF8StringEncoding) ? S(s)->UTF8String() : nullptr;
  if (encoding == kCFStringEncodingASCII) {
    // ASCII text has the same bytes in UTF-8, so once no unit is 0x80 or above the UTF-8 form can
    // be returned.
    for (char16_t c : S(s)->units())
      if (c >= 0x80) return nullptr;
    return S(s)->UTF8String();
  }
  return nullptr;
}

// Returns how many UTF-16 units were converted, while usedBufLen receives the number of bytes.
// Comparing the result with range.length shows whether the whole range was handled.
CFIndex CFStringGetBytes(CFStringRef s, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                         Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen,
                         CFIndex* usedBufLen) {
  checkRange(s, range, "CFStringGetBytes");
  std::u16string_view u = view(S(s)).substr(static_cast<size_t>(range.location),
                                            static_cast<size_t>(range.length));
  std::string out;
  size_t used = 0;
  // A null buffer asks only for the size needed, so there is no limit in that case. With a buffer,
  // a negative maxBufLen counts as 0 instead of wrapping to a huge size.
  size_t max = buffer != nullptr ? static_cast<size_t>(std::max<CFIndex>(maxBufLen, 0)) : SIZE_MAX;
  size_t n = xkt::fnd::encode(u, encoding, lossByte, isExternalRepresentation && isUtf16or32Host(encoding),
                              buffer != nullptr ? &out : nullptr, max, &used);
  if (buffer != nullptr && !out.empty()) std::memcpy(buffer, out.data(), out.size());
  if (usedBufLen != nullptr) *usedBufLen = static_cast<CFIndex>(used);
  return static_cast<CFIndex>(n);
}

SInt32 CFStringGetIntValue(CFStringRef s) { return S(s)->intValue(); }

double CFStringGetDoubleValue(CFStringRef s) { return S(s)->doubleValue(); }

// ---- creating

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr) return nullptr;
  // The text ends at the first zero byte. The final 0 says that this is no external
  // representation, so a leading UTF-8 byte order mark is not removed.
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(cStr),
                                 static_cast<CFIndex>(std::strlen(cStr)), encoding, 0);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation) {
  // Null bytes are fine when the count is zero, which gives an empty string.
  if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
  size_t n = static_cast<size_t>(numBytes);
  // Only an external representation has its UTF-8 byte order mark dropped. The test n >= 3 comes
  // before the reads, so short input is not read past its end.
  if (isExternalRepresentation && encoding == kCFStringEncodingUTF8 && n >= 3 && bytes[0] == 0xEF &&
      bytes[1] == 0xBB && bytes[2] == 0xBF) {
    bytes += 3;
    n -= 3;
  }
  std::u16string u;
  if (!xkt::fnd::decode(bytes, n, encoding, u)) return nullptr;
  return xkt::fnd::newString(std::move(u));
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
  // Missing input gives an empty string, not null as in CFStringCreateWithBytes.
  if (numChars <= 0 || chars == nullptr) return xkt::fnd::newString(std::u16string());
  return xkt::fnd::newString(std::u16string(reinterpret_cast<const char16_t*>(chars),
                                            static_cast<size_t>(numChars)));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef s) { return S(s)->copy(); }

// The cut is made between UTF-16 units, so a range that ends inside a surrogate pair leaves half
// of it in the result.
CFStringRef CFStringCreateWithSubstring(CFAllocatorRef, CFStringRef s, CFRange range) {
  checkRange(s, range, "CFStringCreateWithSubstring");
  return xkt::fnd::newString(S(s)->units().substr(static_cast<size_t>(range.location),
                                                  static_cast<size_t>(range.length)));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef, CFDictionaryRef, CFStringRef format, ...) {
  va_list ap;
  va_start(ap, format);
  // The arguments must be consumed before va_end, so the string is built completely in between.
  CFStringRef r = CFStringCreateWithFormatAndArguments(nullptr, nullptr, format, ap);
  va_end(ap);
  return r;
}

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFDictionaryRef, CFStringRef format,
                                                 va_list arguments) {
  if (format == nullptr) return nullptr;
  return xkt::fnd::newString(xkt::fnd::format(view(S(format)), arguments));
}

// Returns null if the text cannot be encoded with the given lossByte. Otherwise the caller owns
// the new data object.
CFDataRef CFStringCreateExternalRepresentation(CFAllocatorRef, CFStringRef s, CFStringEncoding encoding,
                                               UInt8 lossByte) {
  std::string out;
  if (!xkt::fnd::encodeAll(view(S(s)), encoding, lossByte, isUtf16or32Host(encoding), out)) return nullptr;
  return NSData::alloc()->initWithBytesLength(out.data(), out.size());
}

CFStringRef CFStringCreateFromExternalRepresentation(CFAllocatorRef, CFDataRef data,
                                                     CFStringEncoding encoding) {
  const NSData* d = static_cast<const NSData*>(data);
  if (d == nullptr) return nullptr;
  // The final 1 marks the bytes as an external representation: EF BB BF 41 in UTF-8 becomes "A".
  return CFStringCreateWithBytes(nullptr, static_cast<const UInt8*>(d->bytes()),
                                 static_cast<CFIndex>(d->length()), encoding, 1);
}

// Yields one piece more than there are separators, keeping empty ones: "a,b,,c" split at "," gives
// "a", "b", "" and "c". An empty source gives one empty piece.
CFArrayRef CFStringCreateArrayBySeparatingStrings(CFAllocatorRef, CFStringRef s, CFStringRef sep) {
  NSArray* a = NSArray::alloc()->init();
  const std::u16string& u = S(s)->units();
  const std::u16string& p = S(sep)->units();
  auto add = [&](std::u16string part) {
    NSString* piece = xkt::fnd::newString(std::move(part));
    a->insertValue_(a->count(), piece);
    // The array holds its own reference after the insert, so the one from newString is given up
    // here.
    piece->release();
  };
  // An empty separator would be found at each position without moving at forward, and the loop
  // below would never end. The whole string is therefore returned as a single piece.
  if (p.empty()) {
    add(u);
  } else {
    size_t at = 0;
    for (;;) {
      size_t f = u.find(p, at);
      if (f == std::u16string::npos) break;
      add(u.substr(at, f - at));
      at = f + p.size();
    }
    // The text after the last separator, which is empty if the string ends with one. at never
    // exceeds the size, so substr does not throw.
    add(u.substr(at));
  }
  return a;
}

CFStringRef CFStringCreateByCombiningStrings(CFAllocatorRef, CFArrayRef array, CFStringRef sep) {
  const NSArray* a = static_cast<const NSArray*>(array);
  std::u16string out;
  for (NSUInteger i = 0; i < a->count(); ++i) {
    // The separator goes before each element but the first, so none trails at the end. Elements
    // that are not strings add no text but keep their separator: "a", a number and "b" joined with
    // "-" give "a--b".
    if (i > 0) out += S(sep)->units();
    const NSString* piece = dynamic_cast<const NSString*>(a->objects()[i]);
    if (piece != nullptr) out += piece->units();
  }
  return xkt::fnd::newString(std::move(out));
}

// The length argument is not used, so it sets no limit on the string.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) {
  return xkt::fnd::newMutableString(std::u16string());
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef s) {
  // A null source gives an empty mutable string.
  return xkt::fnd::newMutableString(s != nullptr ? S(s)->units() : std::u16string());
}

// ---- changing

void CFStringAppend(CFMutableStringRef m, CFStringRef appended) {
  NSMutableString* ms = M(m, "CFStringAppend");
  if (appended == nullptr) return;
  // A copy is taken because appended may be the same object as m, whose storage can move while it
  // grows.
  std::u16string u = S(appended)->units();
  ms->appendUnits(u);
}

void CFStringAppendCString(CFMutableStringRef m, const char* cStr, CFStringEncoding encoding) {
  NSMutableString* ms = M(m, "CFStringAppendCString");
  if (cStr == nullptr) return;
  std::u16string u;
  // Bytes that do not decode leave the string unchanged, and the caller is not told.
  if (xkt::fnd::decode(reinterpret_cast<const uint8_t*>(cStr), std::strlen(cStr), encoding, u))
    ms->appendUnits(u);
}

void CFStringAppendCharacters(CFMutableStringRef m, const UniChar* chars, CFIndex numChars) {
  NSMutableString* ms = M(m, "CFStringAppendCharacters");
  if (chars != nullptr && numChars > 0)
    ms->appendUnits(std::u16string_view(reinterpret_cast<const char16_t*>(chars),
                                        static_cast<size_t>(numChars)));
}

void CFStringAppendFormat(CFMutableStringRef m, CFDictionaryRef, CFStringRef format, ...) {
  NSMutableString* ms = M(m, "CFStringAppendFormat");
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  // The text is complete before m changes, so m itself may be one of the arguments.
  std::u16string u = xkt::fnd::format(view(S(format)), ap);
  va_end(ap);
  ms->appendUnits(u);
}

void CFStringInsert(CFMutableStringRef m, CFIndex idx, CFStringRef inserted) {
  NSMutableString* ms = M(m, "CFStringInsert");
  // An empty range at idx allows positions from 0 up to and including the length, so inserting at
  // the end works.
  checkRange(m, CFRangeMake(idx, 0), "CFStringInsert");
  ms->insertStringAtIndex(N(inserted), static_cast<NSUInteger>(idx));
}

void CFStringDelete(CFMutableStringRef m, CFRange range) {
  NSMutableString* ms = M(m, "CFStringDelete");
  checkRange(m, range, "CFStringDelete");
  ms->deleteCharactersInRange(NSMakeRange(range.location, range.length));
}

// The replacement may be longer or shorter than the range. The check runs first, so a bad range
// raises before the string is changed.
void CFStringReplace(CFMutableStringRef m, CFRange range, CFStringRef replacement) {
  NSMutableString* ms = M(m, "CFStringReplace");
  checkRange(m, range, "CFStringReplace");
  ms->replaceCharactersInRangeWithString(NSMakeRange(range.location, range.length), N(replacement));
}

void CFStringReplaceAll(CFMutableStringRef m, CFStringRef replacement) {
  M(m, "CFStringReplaceAll")->setString(N(replacement));
}

// Narrows [b, e) from both ends and keeps what is left. For "  hi " b stops at 2 and e at 4,
// leaving "hi". A string of white space only ends with b == e and becomes empty. Testing single
// units is enough, as no Unicode white space needs a surrogate pair.
void CFStringTrimWhitespace(CFMutableStringRef m) {
  NSMutableString* ms = M(m, "CFStringTrimWhitespace");
  const std::u16string& u = ms->units();
  size_t b = 0, e = u.size();
  while (b < e && u_isUWhiteSpace(u[b])) ++b;
  while (e > b && u_isUWhiteSpace(u[e - 1])) --e;
  // u refers to the string's own storage, so substr must make its copy before setContents deletes
  // the text. It does, because arguments are evaluated before the call.
  setContents(ms, u.substr(b, e - b));
}

// The locale is not used. The whole text is replaced because case mapping can change its length.
void CFStringLowercase(CFMutableStringRef m, CFLocaleRef) {
  NSMutableString* ms = M(m, "CFStringLowercase");
  setContents(ms, xkt::fnd::caseMap(ms->units(), 0));
}

void CFStringUppercase(CFMutableStringRef m, CFLocaleRef) {
  NSMutableString* ms = M(m, "CFStringUppercase");
  setContents(ms, xkt::fnd::caseMap(ms->units(), 1));
}

void CFStringNormalize(CFMutableStringRef m, CFStringNormalizationForm form) {
  NSMutableString* ms = M(m, "CFStringNormalize");
  setContents(ms, xkt::fnd::normalize(ms->units(), static_cast<int>(form)));
}

// ---- comparing and searching

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags flags) {
  // The range covers all of a; the second string is always compared whole.
  return CFStringCompareWithOptions(a, b, CFRangeMake(0, CFStringGetLength(a)), flags);
}

// The range applies to a only. Localized comparison needs a real NSString, so that branch creates
// a substring, while the other works on views without copying the text.
CFComparisonResult CFStringCompareWithOptions(CFStringRef a, CFStringRef b, CFRange range,
                                              CFStringCompareFlags flags) {
  checkRange(a, range, "CFStringCompareWithOptions");
  NSComparisonResult r;
  if ((flags & kCFCompareLocalized) != 0) {
    // The create function returns an owned reference; adopt takes it over so that it is released
    // when the block ends.
    Ref<NSString> sub = Ref<NSString>::adopt(N(CFStringCreateWithSubstring(nullptr, a, range)));
    // In this branch case insensitivity is the only other flag that has an effect.
    r = (flags & kCFCompareCaseInsensitive) != 0 ? sub->localizedCaseInsensitiveCompare(N(b))
                                                 : sub->localizedCompare(N(b));
  } else {
    r = xkt::fnd::compareUnits(view(S(a)).substr(static_cast<size_t>(range.location),
                                                 static_cast<size_t>(range.length)),
                               view(S(b)), nsOptions(flags));
  }
  return static_cast<CFComparisonResult>(static_cast<CFIndex>(r));
}

Boolean CFStringFindWithOptions(CFStringRef s, CFStringRef find, CFRange range, CFStringCompareFlags flags,
                                CFRange* result) {
  checkRange(s, range, "CFStringFindWithOptions");
  // The search sees only the part inside the range, so a match cannot reach beyond it.
  NSRange r = xkt::fnd::findUnits(view(S(s)).substr(static_cast<size_t>(range.location),
                                                    static_cast<size_t>(range.length)),
                                  view(S(find)), nsOptions(flags));
  if (r.location == NSNotFound) return 0;
  // The position found is relative to the range and is moved back to the whole string. Searching
  // "abcabc" for "abc" in {1, 5} finds it at 2 within "bcabc", so the result is {3, 3}. On failure
  // result is left untouched.
  if (result != nullptr) *result = CFRangeMake(range.location + r.location, r.length);
  return 1;
}

CFRange CFStringFind(CFStringRef s, CFStringRef find, CFStringCompareFlags flags) {
  // Left uninitialized because it is read only after a successful search has filled it.
  CFRange r;
  if (CFStringFindWithOptions(s, find, CFRangeMake(0, CFStringGetLength(s)), flags, &r)) return r;
  return CFRangeMake(kCFNotFound, 0);
}

Boolean CFStringHasPrefix(CFStringRef s, CFStringRef prefix) { return S(s)->hasPrefix(N(prefix)); }

Boolean CFStringHasSuffix(CFStringRef s, CFStringRef suffix) { return S(s)->hasSuffix(N(suffix)); }
