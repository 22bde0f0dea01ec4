/*
 * Turns UTF-8 text into the forms under which strings are compared, one that keeps case and one
 * that folds it. Both test for ASCII first and handle it bytewise; other text goes through ICU's
 * UTF-16 strings and back. The append functions do the work and leave what the output already
 * holds untouched, and the returning forms wrap them.
 */
#include "text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstring>

namespace ab::text {

bool isAscii(std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  // Eight bytes at a time.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Copying avoids an unaligned read, as p + i may have any alignment.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

namespace {

const icu::Normalizer2& nfc() {
  UErrorCode ec = U_ZERO_ERROR;
  static const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(ec);
  return *n;
}
const icu::Normalizer2& nfd() {
  UErrorCode ec = U_ZERO_ERROR;
  static const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(ec);
  return *n;
}

icu::UnicodeString fromUtf8(std::string_view s) {
  // fromUTF8 replaces ill-formed sequences with U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

void appendUtf8(const icu::UnicodeString& u, std::string& out) { u.toUTF8String(out); }

}  // namespace

void appendExact(std::string_view s, std::string& out) {
  if (isAscii(s)) {
    out.append(s);
    return;
  }
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeString u = fromUtf8(s);
  if (nfc().isNormalized(u, ec) && U_SUCCESS(ec)) {
    // Already composed; still re-encode so bad sequences become U+FFFD.
    appendUtf8(u, out);
    return;
  }
  ec = U_ZERO_ERROR;
  icu::UnicodeString n = nfc().normalize(u, ec);
  appendUtf8(U_SUCCESS(ec) ? n : u, out);
}

void appendFolded(std::string_view s, std::string& out) {
  if (isAscii(s)) {
    size_t at = out.size();
    out.append(s);
    // Starts at the old end, so a prefix already in out keeps its case.
    for (size_t i = at; i < out.size(); ++i) {
      char c = out[i];
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
    }
    return;
  }
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeString u = nfd().normalize(fromUtf8(s), ec);
  if (U_FAILURE(ec)) u = fromUtf8(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  ec = U_ZERO_ERROR;
  // Folding can leave text that is not normalized, so it is composed last: É is split into E and
  // U+0301, folded to e and U+0301, and joined to é here.
  icu::UnicodeString n = nfc().normalize(u, ec);
  appendUtf8(U_SUCCESS(ec) ? n : u, out);
}

std::string exactForm(std::string_view s) {
  std::string out;
  appendExact(s, out);
  return out;
}

std::string foldedForm(std::string_view s) {
  std::string out;
  appendFolded(s, out);
  return out;
}

}  // namespace ab::text
