/*
 * Turns the raw bytes of a card into UTF-8 text or binary data, and binary data back into base64.
 * For charsets toUtf8 is the hub: plain ASCII returns at once, a UTF-8 label goes through the
 * replacing copy, other names go to an ICU converter cached per thread, and windows-1252 is the
 * last resort because it has a reading for every byte. The decoders report no errors: they keep or
 * skip what is malformed. Functions that take an output argument append to it, so a caller can
 * gather several pieces in one buffer.
 */
#include "text.h"

#include <unicode/ucnv.h>

#include <cstring>
#include <memory>
#include <vector>

namespace ab::vcard_detail {

// Tests the first byte before comparing the whole candidate, so a position that cannot match costs
// one comparison. The early return for an empty needle also keeps needle[0] from reading an empty
// view.
size_t ifind(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  if (needle.size() > hay.size()) return std::string_view::npos;
  const char first = asciiUpper(needle[0]);
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (asciiUpper(hay[i]) != first) continue;
    if (iequals(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool isAscii(std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  // Eight bytes at a time.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Copying into w avoids an unaligned read, as p + i may have any alignment.
    std::memcpy(&w, p + i, 8);
    // The mask holds the top bit of each of the eight bytes, so the byte order of the machine does
    // not matter.
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

void appendUtf8Replacing(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size() + 8);
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    // Length 0 means that no well-formed sequence starts here. Only one byte is then skipped, so
    // the text after it is still read: 41 FF 42 gives A, U+FFFD, B.
    const size_t len = xkt::base::decodeUtf8(in, i, cp);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for the one byte that is no UTF-8
      ++i;
      continue;
    }
    out.append(in.data() + i, len);
    i += len;
  }
}

namespace {

// windows-1252 0x80..0x9F; the undefined bytes map to the C1 control of
// the same value so that nothing is lost.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Opened converters by charset name, per thread (a converter holds state
// and must not be shared between threads). Unknown names are remembered
// too, with a null converter, so that they are not looked up again.
UConverter* converterFor(std::string_view charset) {
  struct Entry {
    std::string name;
    ConverterPtr cnv;
  };
  thread_local std::vector<Entry> cache;
  for (auto& e : cache)
    if (iequals(e.name, charset)) {
      // The last conversion may have stopped in the middle of a sequence; the reset drops that
      // state before the converter is used for other text.
      if (e.cnv) ucnv_reset(e.cnv.get());
      return e.cnv.get();
    }
  // Dropping the oldest entry closes its converter, so a returned pointer must not be kept across
  // further calls on the same thread.
  if (cache.size() >= 32) cache.erase(cache.begin());
  std::string name(charset);
  UErrorCode err = U_ZERO_ERROR;
  // ICU would open its default converter for an empty name; toUtf8 deals with an empty charset
  // before it calls this.
  UConverter* c = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err)) c = nullptr;
  if (c) {
    // Stop at the first byte sequence that is not valid in the charset.
    err = U_ZERO_ERROR;
    // ICU's default callback substitutes a character and reports success. Stopping makes icuToUtf8
    // fail instead, which lets toUtf8 try another reading.
    ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  }
  cache.push_back({std::move(name), ConverterPtr(c)});
  return c;
}

bool icuToUtf8(UConverter* cnv, std::string_view bytes, std::string& out) {
  UErrorCode err = U_ZERO_ERROR;
  // UTF-8 needs at most three bytes per UTF-16 unit, and a charset byte
  // gives at most two units.
  out.resize(bytes.size() * 3 + 16);
  int32_t n = ucnv_toAlgorithmic(UCNV_UTF8, cnv, out.data(), int32_t(out.size()), bytes.data(),
                                 int32_t(bytes.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU answers the full length it needs, so the second attempt has enough room; the
    // extra byte is for the terminating NUL.
    out.resize(size_t(n) + 1);
    err = U_ZERO_ERROR;
    ucnv_reset(cnv);
    n = ucnv_toAlgorithmic(UCNV_UTF8, cnv, out.data(), int32_t(out.size()), bytes.data(),
                           int32_t(bytes.size()), &err);
  }
  if (U_FAILURE(err)) {
    // A failed conversion may leave partial text behind, which must not be taken for a result.
    out.clear();
    return false;
  }
  out.resize(size_t(n));
  return true;
}

bool isUtf8Name(std::string_view cs) { return iequals(cs, "UTF-8") || iequals(cs, "UTF8"); }
bool isAsciiName(std::string_view cs) {
  return iequals(cs, "US-ASCII") || iequals(cs, "ASCII") || iequals(cs, "ANSI_X3.4-1968");
}
// These names bypass ICU and go to appendCp1252AsUtf8. So a byte 0x80 labelled ISO-8859-1 becomes
// the euro sign, not a C1 control.
bool isLatin1Name(std::string_view cs) {
  return iequals(cs, "ISO-8859-1") || iequals(cs, "ISO8859-1") || iequals(cs, "ISO_8859-1") ||
         iequals(cs, "LATIN1") || iequals(cs, "WINDOWS-1252") || iequals(cs, "CP1252");
}

}  // namespace

// Only 0x80 to 0x9F need the table (0x80 is entry 0, U+20AC); from 0xA0 up the byte value is the
// code point itself.
void appendCp1252AsUtf8(std::string_view in, std::string& out) {
  for (unsigned char c : in) {
    if (c < 0x80)
      out.push_back(char(c));
    else if (c < 0xA0)
      xkt::base::appendUtf8(out, kCp1252High[c - 0x80]);
    else
      xkt::base::appendUtf8(out, c);
  }
}

std::string toUtf8(std::string_view bytes, std::string_view charset) {
  if (isAscii(bytes)) return std::string(bytes);
  std::string out;
  if (isUtf8Name(charset)) {
    // Labelled UTF-8 stays UTF-8: a broken byte becomes U+FFFD, the rest
    // is kept as written.
    appendUtf8Replacing(bytes, out);
    return out;
  }
  // The bytes are not all ASCII here, so an ASCII label is wrong and a missing one tells nothing;
  // the bytes themselves decide between UTF-8 and windows-1252.
  if (charset.empty() || isAsciiName(charset)) {
    if (isValidUtf8(bytes)) return std::string(bytes);
  } else if (!isLatin1Name(charset)) {
    if (UConverter* cnv = converterFor(charset)) {
      if (icuToUtf8(cnv, bytes, out)) return out;
    }
    // A wrong label: the bytes may still be UTF-8.
    if (isValidUtf8(bytes)) return std::string(bytes);
  }
  out.clear();
  out.reserve(bytes.size() + bytes.size() / 2);
  appendCp1252AsUtf8(bytes, out);
  return out;
}

// A byte order mark overrides bigEndian and is left out of the result. An odd byte at the end is
// ignored.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  size_t start = 0;
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFE && b1 == 0xFF) {
      bigEndian = true;
      start = 2;
    } else if (b0 == 0xFF && b1 == 0xFE) {
      bigEndian = false;
      start = 2;
    }
  }
  std::string out;
  out.reserve(bytes.size() / 2 + 16);
  size_t i = start;
  auto unit = [&](size_t at) -> uint32_t {
    auto hi = static_cast<unsigned char>(bytes[at]), lo = static_cast<unsigned char>(bytes[at + 1]);
    return bigEndian ? (uint32_t(hi) << 8 | lo) : (uint32_t(lo) << 8 | hi);
  };
  while (i + 1 < bytes.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        uint32_t u2 = unit(i);
        if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
          i += 2;
          // Each half of a surrogate pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10)
          // + 0x200 = U+1F600.
          xkt::base::appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
          continue;
        }
      }
      // Only the unpaired high half has been consumed, so the unit after it is read on its own in
      // the next round.
      xkt::base::appendUtf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      xkt::base::appendUtf8(out, 0xFFFD);
    } else {
      xkt::base::appendUtf8(out, u);
    }
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

void qpDecode(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == in.size()) break;  // soft break at the very end
    // Both digits must lie inside the input. For a cut "=4" at the end h stays -1, in[i + 2] is
    // not read, and both characters come out as text.
    int h = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
    int l = h >= 0 ? hexValue(in[i + 2]) : -1;
    if (h >= 0 && l >= 0) {
      out.push_back(char(h * 16 + l));
      i += 2;
    } else {
      out.push_back('=');
    }
  }
}

namespace {
struct Base64Table {
  int8_t v[256];
  constexpr Base64Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(a[i])] = int8_t(i);
    // The URL-safe symbols share the values of '+' and '/', so both alphabets decode alike, even
    // when mixed.
    v[static_cast<unsigned char>('-')] = 62;
    v[static_cast<unsigned char>('_')] = 63;
  }
};
constexpr Base64Table kB64;
constexpr char kB64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

void base64Decode(std::string_view in, Data& out) {
  size_t at = out.size();
  // Three bytes per four symbols plus three is an upper bound, so the loop writes through o
  // without checks; the final resize cuts what was not used.
  out.resize(at + in.size() * 3 / 4 + 3);
  uint8_t* o = out.data() + at;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    if (ch == '=') break;
    int v = kB64.v[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    // Old bits may run off the top of acc, as only the lowest ones are still needed. "TWE=" gives
    // 18 bits: the two bytes of "Ma", and two left-over bits that are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = uint8_t((acc >> bits) & 0xFF);
    }
  }
  out.resize(size_t(o - out.data()));
}

bool isBase64Text(std::string_view in) {
  size_t symbols = 0, pad = 0;
  for (char c : in) {
    if (kB64.v[static_cast<unsigned char>(c)] >= 0) {
      if (pad) return false;  // text after the padding
      ++symbols;
    } else if (c == '=') {
      if (++pad > 2) return false;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return false;
    }
  }
  // One symbol left over after groups of four holds six bits, too few for a byte. The number of
  // '=' is not compared with the symbol count.
  return symbols > 0 && symbols % 4 != 1;
}

void base64Encode(const uint8_t* data, size_t size, std::string& out) {
  out.reserve(out.size() + (size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out.push_back(kB64Chars[v >> 18]);
    out.push_back(kB64Chars[(v >> 12) & 63]);
    out.push_back(kB64Chars[(v >> 6) & 63]);
    out.push_back(kB64Chars[v & 63]);
  }
  if (size - i == 1) {
    // The missing bytes count as zero bits: the single byte 0x4D gives the values 19 and 16, so
    // "TQ==".
    uint32_t v = uint32_t(data[i]) << 16;
    out.push_back(kB64Chars[v >> 18]);
    out.push_back(kB64Chars[(v >> 12) & 63]);
    out.append("==");
  } else if (size - i == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out.push_back(kB64Chars[v >> 18]);
    out.push_back(kB64Chars[(v >> 12) & 63]);
    out.push_back(kB64Chars[(v >> 6) & 63]);
    out.push_back('=');
  }
}

void percentDecode(std::string_view in, Data& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    int h = -1, l = -1;
    // A '%' without two hex digits after it stays as it is, and a '+' is not turned into a blank.
    if (in[i] == '%' && i + 2 < in.size()) {
      h = hexValue(in[i + 1]);
      l = hexValue(in[i + 2]);
    }
    if (h >= 0 && l >= 0) {
      out.push_back(uint8_t(h * 16 + l));
      i += 2;
    } else {
      out.push_back(static_cast<uint8_t>(in[i]));
    }
  }
}

}  // namespace ab::vcard_detail
