/*
 * Converts between UTF-8 and UTF-16 and checks UTF-8. The strict decodeUtf8 carries both the
 * validity check and the lenient UTF-8 to UTF-16 direction: where it answers 0, the check fails,
 * while the conversion emits U+FFFD and moves on one byte. The other direction takes code points
 * from nextUtf16 and writes them through encodeUtf8. The append functions add to the caller's
 * string, and the functions that return a string wrap them.
 */
#include "base/utf8.h"

#include <cstring>

namespace xkt::base {

size_t decodeUtf8(const unsigned char* p, size_t n, char32_t& cp) noexcept {
  if (n == 0) return 0;
  const unsigned c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t v;
  // Lead bytes C0 and C1 could only start overlong forms and F5 and up would pass U+10FFFF, so
  // they fall through to 0, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned cc = p[k];
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    v = (v << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  cp = v;
  return len;
}

bool isValidUtf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Eight ASCII bytes at a time while there are.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // The mask picks the top bit of each byte, so byte order does not matter; memcpy allows any
      // alignment.
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = decodeUtf8(p + i, n - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t encodeUtf8(char32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void appendUtf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encodeUtf8(cp, bytes));
}

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void appendUtf16FromUtf8(std::u16string& out, std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      out.push_back(p[i++]);
      continue;
    }
    char32_t cp;
    const size_t len = decodeUtf8(p + i, n - i, cp);
    if (len == 0) {
      out.push_back(static_cast<char16_t>(kReplacementCharacter));
      // One byte only, so a sequence cut short to E2 82 yields two replacement characters.
      ++i;
    } else {
      appendUtf16(out, cp);
      i += len;
    }
  }
}

std::u16string utf16FromUtf8(std::string_view utf8) {
  std::u16string out;
  // Enough for any input, since no byte yields more than one unit.
  out.reserve(utf8.size());
  appendUtf16FromUtf8(out, utf8);
  return out;
}

void appendUtf8FromUtf16(std::string& out, std::u16string_view units) {
  for (size_t i = 0; i < units.size();) {
    if (units[i] < 0x80) {
      out.push_back(static_cast<char>(units[i++]));
      continue;
    }
    appendUtf8(out, nextUtf16(units, i));
  }
}

std::string utf8FromUtf16(std::u16string_view units) {
  std::string out;
  // A first guess: a unit can need up to three bytes, and the string then grows.
  out.reserve(units.size());
  appendUtf8FromUtf16(out, units);
  return out;
}

}  // namespace xkt::base
