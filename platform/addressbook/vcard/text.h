// Byte- and text-level helpers of the vCard reader and writer: UTF-8
// checks, charset conversion, quoted-printable, base64, case-insensitive
// comparison and calendar arithmetic. Private to the vcard library.
#pragma once

#include "core/value.h"

#include <base/civil_date.h>
#include <base/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ab::vcard_detail {

inline constexpr char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// ASCII case-insensitive equality.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  return true;
}
inline bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}
// Position of `needle` in `hay` ignoring ASCII case, or npos.
size_t ifind(std::string_view hay, std::string_view needle);

// `s` without the spaces and tabs around it.
inline std::string_view trimSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool isAscii(std::string_view s);
using xkt::base::isValidUtf8;

// Appends `in` as UTF-8, each byte that starts no well-formed sequence
// replaced by U+FFFD.
void appendUtf8Replacing(std::string_view in, std::string& out);

// Appends the windows-1252 bytes `in` as UTF-8 (ISO-8859-1 is read the same
// way, as every printable ISO-8859-1 byte means the same in windows-1252).
void appendCp1252AsUtf8(std::string_view in, std::string& out);

// Converts `bytes` from `charset` to UTF-8. UTF-8 keeps its bytes, with
// U+FFFD for each byte that is no UTF-8; an empty or ASCII charset keeps
// valid UTF-8 as it is; bytes that are not valid in the named charset
// (or a charset nobody knows) fall back to windows-1252, so the result is
// always valid UTF-8.
std::string toUtf8(std::string_view bytes, std::string_view charset);

// UTF-16 input (with or without a byte order mark) as UTF-8; `bigEndian`
// picks the byte order when there is no mark.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);

// Quoted-printable: =XX is one byte, a lone '=' at the end is a soft break,
// anything malformed is kept literally.
void qpDecode(std::string_view in, std::string& out);

// Base64, ignoring whitespace and any other character outside the alphabet
// (also the URL-safe '-' and '_'); stops at padding.
void base64Decode(std::string_view in, Data& out);
// True when `in` is base64 text: the alphabet (also '-' and '_'),
// whitespace, at most two '=' at the end, and a length that whole bytes
// can have.
bool isBase64Text(std::string_view in);
void base64Encode(const uint8_t* data, size_t size, std::string& out);

// Percent-decoding of a URI part (data: URIs without base64).
void percentDecode(std::string_view in, Data& out);


// Seconds from 1970-01-01 to 2001-01-01, the platform's reference date.
inline constexpr int64_t kUnixToReference = xkt::civil::kReferenceDateUnix;

}  // namespace ab::vcard_detail
