// CFString: the C interface to platform strings. A CFStringRef is an
// NSString (Foundation/NSString.h); every function here works on the same
// UTF-16 contents. Functions with Create or Copy in their name give an owned
// reference (CFRelease it); the others give borrowed results.
//
// Encodings supported for creating and getting bytes: UTF-8, ASCII (bytes
// >= 0x80 do not convert), Mac Roman, ISO Latin 1, Windows Latin 1 (the five
// bytes Windows-1252 leaves undefined do not convert), UTF-16 in host order
// (a leading byte order mark is honoured and dropped), UTF-16BE/LE, and the
// same three for UTF-32. Text that does not convert makes the Create
// functions answer NULL and the Get functions answer false.
//
// CF comparisons are literal unless kCFCompareNonliteral is given (the NS
// methods are non-literal unless NSLiteralSearch is given).
#pragma once

#include <CoreFoundation/CFBase.h>

#include <cstdarg>
#include <cstddef>

class XKT_EXPORT __CFString : public NSObject {
 protected:
  __CFString() = default;
  ~__CFString() override = default;
};

typedef UInt32 CFStringEncoding;
enum : CFStringEncoding {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingWindowsLatin1 = 0x0500,
  kCFStringEncodingISOLatin1 = 0x0201,
  kCFStringEncodingNextStepLatin = 0x0B01,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUnicode = 0x0100,
  kCFStringEncodingUTF8 = 0x08000100,
  kCFStringEncodingNonLossyASCII = 0x0BFF,
  kCFStringEncodingUTF16 = 0x0100,
  kCFStringEncodingUTF16BE = 0x10000100,
  kCFStringEncodingUTF16LE = 0x14000100,
  kCFStringEncodingUTF32 = 0x0c000100,
  kCFStringEncodingUTF32BE = 0x18000100,
  kCFStringEncodingUTF32LE = 0x1c000100,
  kCFStringEncodingInvalidId = 0xffffffffU
};

typedef CFOptionFlags CFStringCompareFlags;
enum : CFStringCompareFlags {
  kCFCompareCaseInsensitive = 1,
  kCFCompareBackwards = 4,
  kCFCompareAnchored = 8,
  kCFCompareNonliteral = 16,
  kCFCompareLocalized = 32,
  kCFCompareNumerically = 64,
  kCFCompareDiacriticInsensitive = 128,
  kCFCompareWidthInsensitive = 256,
  kCFCompareForcedOrdering = 512
};

typedef enum : CFIndex {
  kCFStringNormalizationFormD = 0,
  kCFStringNormalizationFormKD = 1,
  kCFStringNormalizationFormC = 2,
  kCFStringNormalizationFormKC = 3
} CFStringNormalizationForm;

namespace xkt {
// The interned, immortal string behind CFSTR and NSSTR.
XKT_EXPORT CFStringRef constantCFString(const char* utf8, size_t length);
}  // namespace xkt

// A constant string for a literal: immortal, interned (equal literals give
// the same object), CFRelease on it does nothing.
#define CFSTR(literal)                                                              \
  ([]() -> CFStringRef {                                                            \
    static const CFStringRef xkt_cfstr_ = ::xkt::constantCFString("" literal,       \
                                                                  sizeof(literal) - 1); \
    return xkt_cfstr_;                                                              \
  }())

extern "C" {

XKT_EXPORT CFIndex CFStringGetLength(CFStringRef theString);
// Out of range raises NSRangeException.
XKT_EXPORT UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx);
XKT_EXPORT void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer);
// Pointer to the UTF-16 contents (valid while the string is not changed).
XKT_EXPORT const UniChar* CFStringGetCharactersPtr(CFStringRef theString);
// Writes the text and a terminating zero; false when they do not fit in
// bufferSize bytes or the text does not convert.
XKT_EXPORT Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                                      CFStringEncoding encoding);
// The contents in the encoding without copying, or NULL (UTF-8 always
// answers; ASCII answers for ASCII text).
XKT_EXPORT const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);
// Converts the characters of range; lossByte (non-zero) replaces characters
// that do not convert, otherwise conversion stops before the first one.
// buffer NULL measures. Answers the number of characters converted.
XKT_EXPORT CFIndex CFStringGetBytes(CFStringRef theString, CFRange range,
                                    CFStringEncoding encoding, UInt8 lossByte,
                                    Boolean isExternalRepresentation, UInt8* buffer,
                                    CFIndex maxBufLen, CFIndex* usedBufLen);
XKT_EXPORT SInt32 CFStringGetIntValue(CFStringRef str);
XKT_EXPORT double CFStringGetDoubleValue(CFStringRef str);

XKT_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                                 CFStringEncoding encoding);
XKT_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes,
                                               CFIndex numBytes, CFStringEncoding encoding,
                                               Boolean isExternalRepresentation);
XKT_EXPORT CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars,
                                                    CFIndex numChars);
XKT_EXPORT CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef theString);
XKT_EXPORT CFStringRef CFStringCreateWithSubstring(CFAllocatorRef alloc, CFStringRef str,
                                                   CFRange range);
// %@ and the C conversions, as NSString's stringWithFormat. formatOptions is ignored.
XKT_EXPORT CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                                CFStringRef format, ...);
XKT_EXPORT CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc,
                                                            CFDictionaryRef formatOptions,
                                                            CFStringRef format, va_list arguments);
// The bytes in the encoding (UTF-16/32 with a byte order mark); NULL when
// the text does not convert and lossByte is 0.
XKT_EXPORT CFDataRef CFStringCreateExternalRepresentation(CFAllocatorRef alloc, CFStringRef theString,
                                                          CFStringEncoding encoding, UInt8 lossByte);
XKT_EXPORT CFStringRef CFStringCreateFromExternalRepresentation(CFAllocatorRef alloc, CFDataRef data,
                                                                CFStringEncoding encoding);
XKT_EXPORT CFArrayRef CFStringCreateArrayBySeparatingStrings(CFAllocatorRef alloc,
                                                             CFStringRef theString,
                                                             CFStringRef separatorString);
XKT_EXPORT CFStringRef CFStringCreateByCombiningStrings(CFAllocatorRef alloc, CFArrayRef theArray,
                                                        CFStringRef separatorString);

// maxLength 0 means unlimited; a limit is accepted and not enforced.
XKT_EXPORT CFMutableStringRef CFStringCreateMutable(CFAllocatorRef alloc, CFIndex maxLength);
XKT_EXPORT CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength,
                                                        CFStringRef theString);
XKT_EXPORT void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString);
XKT_EXPORT void CFStringAppendCString(CFMutableStringRef theString, const char* cStr,
                                      CFStringEncoding encoding);
XKT_EXPORT void CFStringAppendCharacters(CFMutableStringRef theString, const UniChar* chars,
                                         CFIndex numChars);
XKT_EXPORT void CFStringAppendFormat(CFMutableStringRef theString, CFDictionaryRef formatOptions,
                                     CFStringRef format, ...);
XKT_EXPORT void CFStringInsert(CFMutableStringRef str, CFIndex idx, CFStringRef insertedStr);
XKT_EXPORT void CFStringDelete(CFMutableStringRef theString, CFRange range);
XKT_EXPORT void CFStringReplace(CFMutableStringRef theString, CFRange range,
                                CFStringRef replacement);
XKT_EXPORT void CFStringReplaceAll(CFMutableStringRef theString, CFStringRef replacement);
XKT_EXPORT void CFStringTrimWhitespace(CFMutableStringRef theString);
XKT_EXPORT void CFStringLowercase(CFMutableStringRef theString, CFLocaleRef locale);
XKT_EXPORT void CFStringUppercase(CFMutableStringRef theString, CFLocaleRef locale);
XKT_EXPORT void CFStringNormalize(CFMutableStringRef theString,
                                  CFStringNormalizationForm theForm);

XKT_EXPORT CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                              CFStringCompareFlags compareOptions);
XKT_EXPORT CFComparisonResult CFStringCompareWithOptions(CFStringRef theString1,
                                                         CFStringRef theString2,
                                                         CFRange rangeToCompare,
                                                         CFStringCompareFlags compareOptions);
// {kCFNotFound, 0} when absent.
XKT_EXPORT CFRange CFStringFind(CFStringRef theString, CFStringRef stringToFind,
                                CFStringCompareFlags compareOptions);
XKT_EXPORT Boolean CFStringFindWithOptions(CFStringRef theString, CFStringRef stringToFind,
                                           CFRange rangeToSearch, CFStringCompareFlags searchOptions,
                                           CFRange* result);
XKT_EXPORT Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix);
XKT_EXPORT Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix);

// Bytes needed at most for length UTF-16 units in the encoding (no terminator).
XKT_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
XKT_EXPORT Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding);
// kCFStringEncodingInvalidId / 0 for encodings without a counterpart.
XKT_EXPORT unsigned long CFStringConvertEncodingToNSStringEncoding(CFStringEncoding encoding);
XKT_EXPORT CFStringEncoding CFStringConvertNSStringEncodingToEncoding(unsigned long encoding);

}  // extern "C"
