// Text encodings: decoding bytes to UTF-16 and encoding UTF-16 to bytes for
// the encodings the platform strings support, and the mapping between the
// NS and CF encoding numbers.
#include "foundation/foundation_private.h"

#include <base/utf8.h>

#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace xkt::fnd {
namespace {

// Mac OS Roman, bytes 0x80..0xFF.
constexpr uint16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};

// Windows-1252, bytes 0x80..0x9F (0 = not defined); 0xA0..0xFF are Latin 1.
constexpr uint16_t kCP1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98
};

// Full 256-entry tables; -1 marks a byte that does not convert.
struct ByteTable {
  // Holds the UTF-16 unit for each byte. The entries are wider than a unit so that -1 can stand
  // beside every value from 0 to 0xFFFF.
  std::array<int32_t, 256> toUnit;
  // The reverse of toUnit, used when encoding. A unit without an entry does not exist in the
  // encoding.
  std::unordered_map<uint16_t, uint8_t> fromUnit;
};

// Builds the table on the first call and hands out the same one afterwards. C++ guarantees that a
// static local is initialised once even when several threads arrive together, and nothing changes
// the table later, so it needs no lock.
const ByteTable& macRoman() {
  static const ByteTable t = [] {
    ByteTable b;
    for (int i = 0; i < 128; ++i) b.toUnit[i] = i;
    for (int i = 0; i < 128; ++i) b.toUnit[128 + i] = kMacRomanHigh[i];
    // Runs downwards so that the lowest byte would win if two bytes shared a unit. No test for -1
    // is needed here, because every entry was filled from the ASCII range or from kMacRomanHigh.
    for (int i = 255; i >= 0; --i) b.fromUnit[static_cast<uint16_t>(b.toUnit[i])] = uint8_t(i);
    return b;
  }();
  return t;
}

const ByteTable& cp1252() {
  static const ByteTable t = [] {
    ByteTable b;
    for (int i = 0; i < 256; ++i) b.toUnit[i] = i;
    // Overrides the identity mapping for 0x80..0x9F only. Byte 0x80 becomes 0x20AC, while byte
    // 0x81 has a 0 in the table and becomes -1.
    for (int i = 0; i < 32; ++i) b.toUnit[0x80 + i] = kCP1252High[i] != 0 ? kCP1252High[i] : -1;
    // Undefined bytes must stay out of the reverse map: -1 cast to uint16_t would be 0xFFFF, and
    // that unit would then seem to have a byte.
    for (int i = 255; i >= 0; --i)
      if (b.toUnit[i] >= 0) b.fromUnit[static_cast<uint16_t>(b.toUnit[i])] = uint8_t(i);
    return b;
  }();
  return t;
}

enum class Kind { utf8, ascii, latin1, macRoman, cp1252, utf16, utf32, unsupported };

// What encode and decode need to know about an encoding number. Both switch on kind, so a new
// encoding needs a case in info and, if its kind is new, one in each of those switches, in
// encodeOne and perhaps in maxBytesPerUnit.
struct EncInfo {
  Kind kind;
  bool bigEndian;  // for utf16/utf32
  // Only decode looks at this. Encoding without an explicit order uses bigEndian, which info sets
  // to the host's order in that case.
  bool hostOrder;  // utf16/utf32 without explicit order: BOM decides
};

constexpr bool kHostBig = (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);

// Numbers not listed here come back as unsupported, which makes encodingSupported and decode
// answer false and encode convert nothing.
EncInfo info(CFStringEncoding enc) {
  switch (enc) {
    case kCFStringEncodingUTF8: return {Kind::utf8, false, false};
    case kCFStringEncodingASCII: return {Kind::ascii, false, false};
    case kCFStringEncodingISOLatin1: return {Kind::latin1, false, false};
    case kCFStringEncodingMacRoman: return {Kind::macRoman, false, false};
    case kCFStringEncodingWindowsLatin1: return {Kind::cp1252, false, false};
    case kCFStringEncodingUTF16: return {Kind::utf16, kHostBig, true};
    case kCFStringEncodingUTF16BE: return {Kind::utf16, true, false};
    case kCFStringEncodingUTF16LE: return {Kind::utf16, false, false};
    case kCFStringEncodingUTF32: return {Kind::utf32, kHostBig, true};
    case kCFStringEncodingUTF32BE: return {Kind::utf32, true, false};
    case kCFStringEncodingUTF32LE: return {Kind::utf32, false, false};
    default: return {Kind::unsupported, false, false};
  }
}

void putUnit16(std::string& out, uint16_t u, bool big) {
  if (big) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  } else {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
}

// Emits the four bytes from the top down for big endian (shifts 24, 16, 8, 0) and from the bottom
// up otherwise (0, 8, 16, 24).
void putUnit32(std::string& out, uint32_t u, bool big) {
  for (int i = 0; i < 4; ++i) {
    int shift = big ? 24 - 8 * i : 8 * i;
    out.push_back(static_cast<char>((u >> shift) & 0xFF));
  }
}

// Encodes one character (cp; unpaired surrogates arrive as themselves)
// into tmp; false when it does not convert.
bool encodeOne(uint32_t cp, const EncInfo& e, std::string& tmp) {
  // UTF-8 and UTF-32 have no form for a surrogate on its own, so those cases refuse it. UTF-16
  // writes it through unchanged.
  bool lone = cp >= 0xD800 && cp <= 0xDFFF;
  switch (e.kind) {
    case Kind::utf8:
      if (lone) return false;
      xkt::base::appendUtf8(tmp, cp);
      return true;
    case Kind::ascii:
      if (cp >= 0x80) return false;
      tmp.push_back(static_cast<char>(cp));
      return true;
    case Kind::latin1:
      if (cp >= 0x100) return false;
      tmp.push_back(static_cast<char>(cp));
      return true;
    case Kind::macRoman:
    case Kind::cp1252: {
      // Both byte encodings agree with ASCII below 0x80, so these characters skip the hash lookup.
      if (cp < 0x80) {
        tmp.push_back(static_cast<char>(cp));
        return true;
      }
      // The map is keyed by 16-bit units. Without this test the cast below would drop the high
      // bits, and U+10041 would be found as U+0041 and written as "A".
      if (cp >= 0x10000) return false;
      const ByteTable& t = e.kind == Kind::macRoman ? macRoman() : cp1252();
      auto it = t.fromUnit.find(static_cast<uint16_t>(cp));
      if (it == t.fromUnit.end()) return false;
      tmp.push_back(static_cast<char>(it->second));
      return true;
    }
    case Kind::utf16:
      if (cp >= 0x10000) {
        // Splits the 20 bits above 0x10000 into two halves of ten. For U+1F600, v is 0xF600; v >>
        // 10 is 0x3D and gives 0xD83D, and the low ten bits are 0x200 and give 0xDE00.
        uint32_t v = cp - 0x10000;
        putUnit16(tmp, static_cast<uint16_t>(0xD800 + (v >> 10)), e.bigEndian);
        putUnit16(tmp, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)), e.bigEndian);
      } else {
        putUnit16(tmp, static_cast<uint16_t>(cp), e.bigEndian);
      }
      return true;
    case Kind::utf32:
      if (lone) return false;
      putUnit32(tmp, cp, e.bigEndian);
      return true;
    case Kind::unsupported: return false;
  }
  return false;
}

}  // namespace

bool encodingSupported(CFStringEncoding enc) { return info(enc).kind != Kind::unsupported; }

// The UTF-8 bound is 3 although a character can take 4 bytes, because those characters occupy two
// units and so need only 2 bytes per unit.
size_t maxBytesPerUnit(CFStringEncoding enc) {
  switch (info(enc).kind) {
    case Kind::utf8: return 3;
    case Kind::utf16: return 2;
    case Kind::utf32: return 4;
    default: return 1;
  }
}

// Clears out first and fills it as it goes, so after a false answer it may hold the text before
// the bad byte. Callers must look at the result before using it.
bool decode(const uint8_t* p, size_t n, CFStringEncoding enc, std::u16string& out) {
  EncInfo e = info(enc);
  out.clear();
  switch (e.kind) {
    case Kind::utf8:
      return utf8ToUnits(std::string_view(reinterpret_cast<const char*>(p), n), out);
    case Kind::ascii:
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x80) return false;
        out.push_back(p[i]);
      }
      return true;
    case Kind::latin1:
      // Latin 1 bytes have the same numbers as the first 256 code points, so each byte is widened
      // as it is and no input can fail.
      out.assign(p, p + n);
      return true;
    case Kind::macRoman:
    case Kind::cp1252: {
      const ByteTable& t = e.kind == Kind::macRoman ? macRoman() : cp1252();
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        int32_t u = t.toUnit[p[i]];
        if (u < 0) return false;
        out.push_back(static_cast<char16_t>(u));
      }
      return true;
    }
    case Kind::utf16: {
      // An odd length would leave half a unit at the end, and the loop below would read one byte
      // past the input.
      if (n % 2 != 0) return false;
      bool big = e.bigEndian;
      size_t i = 0;
      // Only the encoding without an explicit order looks for a mark. FE FF 00 41 then decodes to
      // "A" alone; under the BE number the same bytes give U+FEFF followed by "A". The length test
      // keeps empty input from being read.
      if (e.hostOrder && n >= 2) {
        if (p[0] == 0xFE && p[1] == 0xFF) big = true, i = 2;
        else if (p[0] == 0xFF && p[1] == 0xFE) big = false, i = 2;
      }
      out.reserve((n - i) / 2);
      for (; i < n; i += 2)
        out.push_back(static_cast<char16_t>(big ? (p[i] << 8) | p[i + 1] : (p[i + 1] << 8) | p[i]));
      return true;
    }
    case Kind::utf32: {
      if (n % 4 != 0) return false;
      bool big = e.bigEndian;
      size_t i = 0;
      // Assembles four bytes in the given order. The casts come before the shifts because a byte
      // promoted to int and shifted by 24 could run into the sign bit.
      auto read = [&](size_t at, bool b) {
        return b ? (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) |
                       p[at + 3]
                 : (uint32_t(p[at + 3]) << 24) | (uint32_t(p[at + 2]) << 16) |
                       (uint32_t(p[at + 1]) << 8) | p[at];
      };
      if (e.hostOrder && n >= 4) {
        if (read(0, true) == 0xFEFF) big = true, i = 4;
        else if (read(0, false) == 0xFEFF) big = false, i = 4;
      }
      for (; i < n; i += 4) {
        uint32_t cp = read(i, big);
        // Code points beyond Unicode's range and surrogates are not valid UTF-32, and one of them
        // fails the whole decode. The UTF-16 case above makes no such check and passes unpaired
        // surrogates on.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        xkt::base::appendUtf16(out, cp);
      }
      return true;
    }
    case Kind::unsupported: return false;
  }
  return false;
}

// Works on whole characters, so neither a surrogate pair nor a multi-byte sequence is ever split
// at the limit. With "A" and U+20AC in UTF-8 and maxBytes 3, "A" brings used to 1, the next
// character would bring it to 4, and the answer is 1 unit and 1 byte.
size_t encode(std::u16string_view u, CFStringEncoding enc, uint8_t lossByte, bool bom,
              std::string* out, size_t maxBytes, size_t* usedBytes) {
  EncInfo e = info(enc);
  size_t used = 0;
  size_t i = 0;
  if (e.kind == Kind::unsupported) {
    if (usedBytes) *usedBytes = 0;
    return 0;
  }
  std::string tmp;
  if (bom && (e.kind == Kind::utf16 || e.kind == Kind::utf32)) {
    encodeOne(0xFEFF, e, tmp);
    // A mark that does not fit is left out and the text is still tried. When written, it counts in
    // used but not in the units answered.
    if (tmp.size() <= maxBytes) {
      if (out) out->append(tmp);
      used += tmp.size();
    }
  }
  while (i < u.size()) {
    uint32_t cp = u[i];
    size_t len = 1;
    // Joins a high surrogate with the low one after it. 0xD83D 0xDE00 gives 0x10000 + 0xF400 +
    // 0x200, which is 0x1F600. A surrogate without its partner keeps len 1 and goes to encodeOne
    // as it is.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      len = 2;
    }
    tmp.clear();
    if (!encodeOne(cp, e, tmp)) {
      // A lossByte of 0 means no substitute, so the loop stops with i at the offending character.
      // Otherwise one substitute replaces the whole character, even if it took two units.
      if (lossByte == 0) break;
      tmp.clear();
      if (e.kind == Kind::utf16) putUnit16(tmp, lossByte, e.bigEndian);
      else if (e.kind == Kind::utf32) putUnit32(tmp, lossByte, e.bigEndian);
      else tmp.push_back(static_cast<char>(lossByte));
    }
    // Checked before anything is appended, so out and used always agree and i advances only past
    // characters that were written.
    if (used + tmp.size() > maxBytes) break;
    if (out) out->append(tmp);
    used += tmp.size();
    i += len;
  }
  if (usedBytes) *usedBytes = used;
  return i;
}

bool encodeAll(std::u16string_view u, CFStringEncoding enc, uint8_t lossByte, bool bom,
               std::string& out) {
  out.clear();
  if (!encodingSupported(enc)) return false;
  // With SIZE_MAX as the limit, only a character that does not convert can stop encode early, and
  // only when lossByte is 0. Comparing the units consumed with the length therefore tells whether
  // the whole text went through.
  size_t n = encode(u, enc, lossByte, bom, &out, SIZE_MAX, nullptr);
  return n == u.size();
}

bool utf8ToUnits(std::string_view s, std::u16string& out) {
  out.clear();
  // The byte count is enough room: sequences of one to three bytes give one unit, and those of
  // four bytes give two.
  out.reserve(s.size());
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      out.push_back(p[i++]);
      continue;
    }
    char32_t cp;
    size_t len = xkt::base::decodeUtf8(p + i, n - i, cp);
    // A length of 0 marks a malformed sequence. Returning here also matters for the loop, which
    // would otherwise never move on.
    if (len == 0) return false;
    xkt::base::appendUtf16(out, cp);
    i += len;
  }
  return true;
}

std::u16string utf8ToUnitsLenient(std::string_view s) { return xkt::base::utf16FromUtf8(s); }

std::string unitsToUtf8Lenient(std::u16string_view u) { return xkt::base::utf8FromUtf16(u); }

// An NS number without a counterpart gives kCFStringEncodingInvalidId, which info then treats as
// unsupported.
CFStringEncoding toCF(NSStringEncoding enc) { return CFStringConvertNSStringEncodingToEncoding(enc); }

}  // namespace xkt::fnd

// ------------------------------------------------------ encoding numbers

namespace {
// One row serves both directions, each of which scans from the top and takes the first match. A
// number repeated in a column would make the later row unreachable in that direction.
struct EncodingPair {
  unsigned long ns;
  CFStringEncoding cf;
};
// NS numbers below 0x80000000 that have a CF counterpart.
constexpr EncodingPair kEncodingPairs[] = {
    {NSASCIIStringEncoding, kCFStringEncodingASCII},
    {NSNEXTSTEPStringEncoding, kCFStringEncodingNextStepLatin},
    {3, 0x0920},  // Japanese EUC
    {NSUTF8StringEncoding, kCFStringEncodingUTF8},
    {NSISOLatin1StringEncoding, kCFStringEncodingISOLatin1},
    {6, 0x0006},  // Symbol
    {7, kCFStringEncodingNonLossyASCII},
    {8, 0x0A01},  // Shift JIS
    {9, 0x0202},  // ISO Latin 2
    {NSUnicodeStringEncoding, kCFStringEncodingUnicode},
    {11, 0x0502},  // Windows Cyrillic
    {NSWindowsCP1252StringEncoding, kCFStringEncodingWindowsLatin1},
    {13, 0x0503},  // Windows Greek
    {14, 0x0504},  // Windows Turkish
    {15, 0x0501},  // Windows Latin 2
    {21, 0x0820},  // ISO 2022 JP
    {NSMacOSRomanStringEncoding, kCFStringEncodingMacRoman},
};
}  // namespace

// CF numbers outside the table are carried in the NS number with the top bit set: 0x0203 becomes
// 0x80000203, and the opposite function strips the bit again.
unsigned long CFStringConvertEncodingToNSStringEncoding(CFStringEncoding encoding) {
  for (const EncodingPair& p : kEncodingPairs)
    if (p.cf == encoding) return p.ns;
  if (encoding == kCFStringEncodingInvalidId) return 0;
  return 0x80000000UL | encoding;
}

CFStringEncoding CFStringConvertNSStringEncodingToEncoding(unsigned long encoding) {
  for (const EncodingPair& p : kEncodingPairs)
    if (p.ns == encoding) return p.cf;
  // The upper limit matters where unsigned long has 64 bits: a number with bits above the low 32
  // is rejected instead of being cut down to some other encoding.
  if ((encoding & 0x80000000UL) != 0 && encoding <= 0xFFFFFFFFUL)
    return static_cast<CFStringEncoding>(encoding & 0x7FFFFFFFUL);
  return kCFStringEncodingInvalidId;
}

Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding) {
  return xkt::fnd::encodingSupported(encoding) ? 1 : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return 0;
  return length * static_cast<CFIndex>(xkt::fnd::maxBytesPerUnit(encoding));
}
