// UTF-8 and UTF-16: checking, decoding and encoding, written once for every
// part of the tree (host, script runner, kit, platform, vCard).
//
// Well-formed UTF-8 is the shortest form of a Unicode scalar value: no
// overlong forms, no surrogates (U+D800...U+DFFF), nothing past U+10FFFF.
// The lenient conversions put U+FFFD in place of each byte that does not
// start a well-formed sequence, and of each unpaired surrogate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xkt::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The length (1...4) of the well-formed sequence at the start of the n
// bytes at p, with its code point in cp; 0 when they do not start one
// (cp is then unchanged).
size_t decodeUtf8(const unsigned char* p, size_t n, char32_t& cp) noexcept;
inline size_t decodeUtf8(std::string_view s, size_t at, char32_t& cp) noexcept {
  return decodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + at, s.size() - at, cp);
}

bool isValidUtf8(std::string_view s) noexcept;

// Bytes of the UTF-8 form of a code point below 0x110000 (a lone surrogate
// takes three bytes, as its unit value would).
constexpr size_t utf8Length(char32_t cp) noexcept {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}
// Writes the UTF-8 form of a code point into out (room for 4 bytes) and
// answers its length.
size_t encodeUtf8(char32_t cp, char* out) noexcept;
void appendUtf8(std::string& out, char32_t cp);
// One or two UTF-16 units.
void appendUtf16(std::u16string& out, char32_t cp);

// Lenient conversions (see above).
void appendUtf16FromUtf8(std::u16string& out, std::string_view utf8);
std::u16string utf16FromUtf8(std::string_view utf8);
void appendUtf8FromUtf16(std::string& out, std::u16string_view units);
std::string utf8FromUtf16(std::u16string_view units);

// The code point of a surrogate pair at units[i] (advancing i past it), the
// unit itself when it is not a surrogate, or U+FFFD for an unpaired one.
inline char32_t nextUtf16(std::u16string_view units, size_t& i) noexcept {
  const char32_t u = units[i++];
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u <= 0xDBFF && i < units.size() && units[i] >= 0xDC00 && units[i] <= 0xDFFF)
    return 0x10000 + ((u - 0xD800) << 10) + (units[i++] - 0xDC00);
  return kReplacementCharacter;
}

}  // namespace xkt::base
