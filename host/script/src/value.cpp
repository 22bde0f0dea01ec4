/*
 * Implements the text side of script values: comparing and folding strings without regard to case,
 * counting in code points, and turning numbers into text. The folding and counting functions all
 * step through a string with decode, so they agree on where characters begin, even in bytes that
 * are not well-formed UTF-8. Comparison and hash keys share foldCp, so strings that compare equal
 * also get equal keys. The upper and lower case conversions go through ICU instead, and
 * formatNumber works in passes over one section of its pattern.
 */
#include "value.h"

#include <base/utf8.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>

namespace xkt::script {

namespace {

// Decodes one code point; a byte that starts no well-formed sequence reads
// as itself (Latin-1), so that every byte counts as one character.
uint32_t decode(std::string_view s, size_t& i) {
  // Moves i forward by at least one byte whatever the input, which is what ends the loops of the
  // callers. i must be below s.size().
  char32_t cp;
  const size_t len = xkt::base::decodeUtf8(s, i, cp);
  if (len == 0) return static_cast<unsigned char>(s[i++]);
  i += len;
  return cp;
}

// ASCII is folded by hand, which spares the ICU call for common text. The simple folding maps one
// code point to one, so compareFold can go pair by pair.
uint32_t foldCp(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return uint32_t(u_foldCase(UChar32(cp), U_FOLD_CASE_DEFAULT));
}

}  // namespace

Value Value::str(std::string s) { return object(new StrObj(std::move(s))); }

// Orders by the first differing folded code point; when one string is a prefix of the other, the
// shorter comes first. "ABC" against "abcd" gives -1.
int compareFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t x = foldCp(decode(a, i));
    uint32_t y = foldCp(decode(b, j));
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool equalFold(std::string_view a, std::string_view b) { return compareFold(a, b) == 0; }

// Changes only the bytes A to Z, so the length stays the same and the bytes of longer UTF-8
// sequences are untouched.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return r;
}

std::string foldKey(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) appendUtf8(r, foldCp(decode(s, i)));
  return r;
}

// Folding can change the byte length, so offsets in the result do not fit s. The Kelvin sign
// (three bytes) followed by "b" folds to "kb" with origin 0, 3, 4.
std::string foldKeyMapped(std::string_view s, std::vector<size_t>& origin) {
  std::string r;
  r.reserve(s.size());
  origin.clear();
  size_t i = 0;
  while (i < s.size()) {
    size_t from = i;
    appendUtf8(r, foldCp(decode(s, i)));
    // Grows origin to the length of r, which gives every byte just appended the start of its
    // source character.
    origin.resize(r.size(), from);
  }
  origin.push_back(s.size());
  return r;
}

// Uses full case mapping, so the text can grow: "ß" becomes "SS". ICU replaces ill-formed bytes
// with U+FFFD, whereas decode keeps them as characters.
std::string upperUnicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toUpper().toUTF8String(out);
  return out;
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size()))).toLower().toUTF8String(out);
  return out;
}

size_t utf8Length(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    decode(s, i);
    ++n;
  }
  return n;
}

// Stops at the end of s, so a cp beyond the last character gives s.size(). In "aé", code point 2
// is at byte 3.
size_t utf8Offset(std::string_view s, size_t cp) {
  size_t i = 0;
  while (cp > 0 && i < s.size()) {
    decode(s, i);
    --cp;
  }
  return i;
}

uint32_t firstCodePoint(std::string_view s) {
  size_t i = 0;
  return s.empty() ? 0 : decode(s, i);
}

void appendUtf8(std::string& out, uint32_t cp) { xkt::base::appendUtf8(out, cp); }

std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  char buf[64];
  // A value that came from a Single shows as a Single (0.1, not
  // 0.100000001490116).
  float f = float(d);
  if (double(f) == d && std::fabs(d) < 1e7 && d != std::trunc(d)) {
    std::snprintf(buf, sizeof buf, "%.7g", d);
    // Seven digits are kept only if they read back as the same Single; otherwise the 15-digit form
    // below is used.
    if (float(std::strtod(buf, nullptr)) == f) return buf;
  }
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return buf;
}

// Format(number, typeRef): sections "positive;negative;zero"; in a section
// '#' is an optional digit, '0' a required one, '.' the decimal point, ','
// turns on thousands grouping, '%' multiplies by 100, '+' and '-' place the
// sign, '\' takes the next character literally, anything else is literal.
std::string formatNumber(double d, std::string_view typeRef) {
  std::vector<std::string_view> sections;
  {
    size_t st = 0;
    // Runs one step past the end so that the last section is stored as well. An escaped ';' is
    // jumped over and does not split.
    for (size_t i = 0; i <= typeRef.size(); ++i) {
      if (i < typeRef.size() && typeRef[i] == '\\') {
        ++i;
        continue;
      }
      if (i == typeRef.size() || typeRef[i] == ';') {
        sections.push_back(typeRef.substr(st, i - st));
        st = i + 1;
      }
    }
  }
  std::string_view sec = sections[0];
  bool negative = d < 0;
  bool autoMinus = negative;
  if (negative && sections.size() > 1) {
    // The section for negatives brings its own marking, so no minus is added: -5 with "0;(0)"
    // gives "(5)".
    sec = sections[1];
    autoMinus = false;
  } else if (d == 0 && sections.size() > 2) {
    sec = sections[2];
  }
  double v = std::fabs(d);
  bool grouping = false, percent = false, hasSignSlot = false, hasDigits = sec.empty();
  for (size_t i = 0; i < sec.size(); ++i) {
    if (sec[i] == '\\') {
      ++i;
      continue;
    }
    if (sec[i] == '#' || sec[i] == '0') hasDigits = true;
  }
  int intZeros = 0, decZeros = 0, decHashes = 0;
  bool inDec = false;
  for (size_t i = 0; i < sec.size(); ++i) {
    char c = sec[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '.') inDec = true;
    else if (c == ',') grouping = true;
    else if (c == '%') percent = true;
    else if (c == '+' || c == '-') hasSignSlot = true;
    else if (c == '0') (inDec ? decZeros : intZeros)++;
    else if (c == '#') {
      if (inDec) decHashes++;
    }
  }
  if (percent) v *= 100;
  int decimals = decZeros + decHashes;
  char buf[400];
  if (!std::isfinite(v)) return formatDouble(d);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // For 1234.5 and "#,##0.00" this is "1234.50"; grouping makes the integer part "1,234" and the
  // result "1,234.50".
  std::string num = buf;
  std::string ip = num, dp;
  if (size_t dot = num.find('.'); dot != std::string::npos) {
    ip = num.substr(0, dot);
    dp = num.substr(dot + 1);
  }
  // Trim optional decimals.
  while (int(dp.size()) > decZeros && !dp.empty() && dp.back() == '0') dp.pop_back();
  // Without a required integer digit the lone zero goes: 0.5 with "#.##" gives ".5".
  if (ip == "0" && intZeros == 0) ip.clear();
  if (int(ip.size()) < intZeros) ip = std::string(size_t(intZeros) - ip.size(), '0') + ip;
  if (grouping && ip.size() > 3) {
    std::string g;  // built backwards
    int cnt = 0;
    for (size_t i = ip.size(); i-- > 0;) {
      g.push_back(ip[i]);
      if (++cnt % 3 == 0 && i > 0) g.push_back(',');
    }
    ip.assign(g.rbegin(), g.rend());
  }
  std::string number = ip;
  if (!dp.empty()) number += "." + dp;
  if (number.empty()) number = "0";
  // Judged after rounding, so -0.001 with "0.00" shows as "0.00" without a minus.
  bool zeroResult = number.find_first_not_of("0.,") == std::string::npos;
  if (zeroResult) autoMinus = false;
  // Emit: literals before the first placeholder, the number, literals after.
  std::string out;
  bool placed = false;
  for (size_t i = 0; i < sec.size(); ++i) {
    char c = sec[i];
    if (c == '\\') {
      if (i + 1 < sec.size()) out.push_back(sec[++i]);
      continue;
    }
    if (c == '#' || c == '0' || c == '.' || c == ',') {
      // The whole number goes out at the first placeholder and later placeholders print nothing,
      // so literals between them end up after the number.
      if (!placed) {
        if (autoMinus && !hasSignSlot) out.push_back('-');
        out += number;
        placed = true;
      }
      continue;
    }
    if (c == '+') {
      out.push_back(negative && !zeroResult ? '-' : '+');
      continue;
    }
    if (c == '-') {
      if (negative && !zeroResult) out.push_back('-');
      continue;
    }
    out.push_back(c);
  }
  // Reached only for an empty section, which has no placeholder: the number is printed rounded to
  // an integer.
  if (!placed && hasDigits) {
    if (autoMinus && !hasSignSlot) out.push_back('-');
    out += number;
  }
  return out;
}

}  // namespace xkt::script
