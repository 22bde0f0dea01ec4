// Internals shared by the Foundation and CoreFoundation sources.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace xkt::fnd {

// ---- Text encodings (CoreFoundation numbers)

// Whether the encoding is one this library converts.
bool encodingSupported(CFStringEncoding enc);
// Decodes bytes; false when they do not convert. external: a byte order
// mark decides the order of UTF-16/32 and is dropped (host order without one).
bool decode(const uint8_t* bytes, size_t length, CFStringEncoding enc, std::u16string& out);
// Encodes units[0..) character by character into out (out may be null to
// measure). Stops before the first character that does not convert when
// lossByte is 0 (it is written instead otherwise) and before a character
// that would pass maxBytes. bom writes a byte order mark first (UTF-16/32).
// Answers the number of UTF-16 units converted; *usedBytes the bytes.
size_t encode(std::u16string_view units, CFStringEncoding enc, uint8_t lossByte, bool bom,
              std::string* out, size_t maxBytes, size_t* usedBytes);
// The whole text or nothing.
bool encodeAll(std::u16string_view units, CFStringEncoding enc, uint8_t lossByte, bool bom,
               std::string& out);
CFStringEncoding toCF(NSStringEncoding enc);
// Bytes per UTF-16 unit at most.
size_t maxBytesPerUnit(CFStringEncoding enc);

// UTF-8 <-> UTF-16. Lenient decoding replaces invalid sequences by U+FFFD.
bool utf8ToUnits(std::string_view utf8, std::u16string& out);
std::u16string utf8ToUnitsLenient(std::string_view utf8);
std::string unitsToUtf8Lenient(std::u16string_view units);
inline std::u16string asciiUnits(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// ---- Formatting (NSString formats)
std::u16string format(std::u16string_view fmt, va_list args);

// ---- Strings
// A new immutable string (owned by the caller / autoreleased).
NSString* newString(std::u16string units);
NSString* autoString(std::u16string units);
NSMutableString* newMutableString(std::u16string units);
inline std::u16string_view view(const NSString* s) {
  return s != nullptr ? std::u16string_view(s->units()) : std::u16string_view();
}
NSString* autoStringUTF8(std::string_view utf8);

// Comparison and search with NSStringCompareOptions.
NSComparisonResult compareUnits(std::u16string_view a, std::u16string_view b,
                                NSStringCompareOptions options);
// Answers {NSNotFound, 0} when absent; the range is relative to haystack.
NSRange findUnits(std::u16string_view haystack, std::u16string_view needle,
                  NSStringCompareOptions options);
// Case mapping (root locale): 0 lower, 1 upper, 2 title (capitalised words).
std::u16string caseMap(std::u16string_view units, int which);
// Normalisation form, CF numbering (D=0, KD=1, C=2, KC=3).
std::u16string normalize(std::u16string_view units, int form);

// ---- Exceptions
// Raises name with a printf-style reason.
[[noreturn]] void raise(NSString* name, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// ---- Descriptions of collection elements
// Appends obj as it appears inside an array or dictionary description:
// strings quoted when needed, nested collections indented to level.
void appendElementDescription(std::u16string& out, const NSObject* obj, unsigned level);
// Description of a CF value through a copyDescription callback ("<0x...>"
// without one).
void appendCallbackDescription(std::u16string& out, const void* value,
                               CFStringRef (*copyDescription)(const void*), unsigned level);
inline void appendIndent(std::u16string& out, unsigned level) { out.append(4 * level, u' '); }

// ---- Callbacks of the CF object types
const void* cfRetainCallBack(CFAllocatorRef, const void* value);
void cfReleaseCallBack(CFAllocatorRef, const void* value);
CFStringRef cfCopyDescriptionCallBack(const void* value);
Boolean cfEqualCallBack(const void* a, const void* b);
CFHashCode cfHashCallBack(const void* value);

inline NSObject* obj(const void* p) { return static_cast<NSObject*>(const_cast<void*>(p)); }

// Hash mixing for hash tables and hash methods.
inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace xkt::fnd
