// Small text helpers of the host: UTF-8 / UTF-16 conversion and validation,
// case-insensitive names.
#pragma once

#include <base/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace xkt::host::text {

// The conversions themselves live in the base library.
using xkt::base::isValidUtf8;
// UTF-16 units of UTF-8 text (invalid bytes become U+FFFD).
using xkt::base::utf16FromUtf8;
// Appends the UTF-8 form of UTF-16 units (unpaired surrogates become U+FFFD).
inline void appendUtf8FromUtf16(std::string& out, const uint16_t* units, size_t count) {
  xkt::base::appendUtf8FromUtf16(out, std::u16string_view(reinterpret_cast<const char16_t*>(units), count));
}

inline char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;
std::string lowered(std::string_view s);

// Case-insensitive (ASCII) hashing and equality for name tables; usable for
// heterogeneous look-up with string_view keys.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept;
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return equalsIgnoringCase(a, b);
  }
};

}  // namespace xkt::host::text
