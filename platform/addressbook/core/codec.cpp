/*
 * Turns property values, whole property sets and extra lines into compact bytes and back. A value
 * is a tag byte and its payload, and containers nest by recursion. A properties blob is a format
 * byte, a count and then name, length and value for each property, so walkDirectory can step over
 * values undecoded; look-up, filtering and full decoding all build on that walk. Reading goes
 * through a Reader that checks lengths against the bytes left, and the decoders return false on
 * damaged input. Each writer has a reader that takes the fields in the same order, so the two must
 * change together.
 */
#include "codec.h"

#include <array>
#include <cstring>
#include <unordered_map>

namespace ab::codec {

namespace {

// First byte of every properties blob that is not empty; walkDirectory refuses a blob that starts
// with another value.
constexpr unsigned char kFormat = 1;
// Bounds the recursion of readValue, so that damaged input cannot exhaust the stack. The outermost
// value has depth 0, and a value at depth 65 is refused.
constexpr int kMaxDepth = 64;

// Names, labels and dictionary keys that most values carry, written as one
// byte (code + 1) instead of their text. The codes are part of the file
// format: append only, never reorder.
constexpr std::string_view kSymbols[] = {
    // Property names.
    "First", "Last", "FirstPhonetic", "LastPhonetic", "Middle", "MiddlePhonetic", "Nickname",
    "MaidenName", "Title", "Suffix", "Birthday", "BirthdayComponents", "Organization",
    "ABDepartment", "JobTitle", "HomePage", "URLs", "calendarURIs", "Email", "Address", "Phone",
    "ABDate", "ABDateComponents", "ABRelatedNames", "ABPersonFlags", "AIMInstant", "JabberInstant",
    "MSNInstant", "YahooInstant", "ICQInstant", "InstantMessage", "socialProfile", "Note",
    "GroupName",
    // Labels.
    "_$!<Work>!$_", "_$!<Home>!$_", "_$!<Other>!$_", "_$!<MobileMe>!$_", "_$!<HomePage>!$_",
    "_$!<Anniversary>!$_", "_$!<Mobile>!$_", "_$!<Main>!$_", "_$!<HomeFAX>!$_", "_$!<WorkFAX>!$_",
    "_$!<Pager>!$_", "iPhone", "_$!<Father>!$_", "_$!<Mother>!$_", "_$!<Parent>!$_",
    "_$!<Brother>!$_", "_$!<Sister>!$_", "_$!<Child>!$_", "_$!<Friend>!$_", "_$!<Spouse>!$_",
    "_$!<Partner>!$_", "_$!<Assistant>!$_", "_$!<Manager>!$_", "",
    // Dictionary keys and service names.
    "Street", "City", "State", "ZIP", "Country", "CountryCode", "username", "service", "url",
    "identifier", "twitter", "facebook", "linkedin", "flickr", "myspace", "sinaweibo",
    "FacebookInstant", "GaduGaduInstant", "GoogleTalkInstant", "QQInstant", "SkypeInstant",
};
constexpr size_t kSymbolCount = sizeof kSymbols / sizeof kSymbols[0];
static_assert(kSymbolCount < 127, "symbol codes are one byte");

// Returns the index in kSymbols, or -1 for other text. The map is built at the first call, and its
// keys point into the table itself.
int symbolCode(std::string_view s) {
  static const std::unordered_map<std::string_view, int> codes = [] {
    std::unordered_map<std::string_view, int> m;
    for (size_t i = 0; i < kSymbolCount; ++i) m.emplace(kSymbols[i], static_cast<int>(i));
    return m;
  }();
  // Spares long text the hashing. A symbol of more than 20 characters added to the table would
  // never be found until this limit is raised.
  if (s.size() > 20) return -1;  // longer than every symbol
  auto it = codes.find(s);
  return it == codes.end() ? -1 : it->second;
}

// Writes seven bits a byte, lowest first, with the high bit set on all but the last. 300 becomes
// AC 02: its low seven bits are 2C, plus 80, and then 2 remains. The largest values take ten
// bytes.
void putVarint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Maps small numbers of either sign to small codes: 0, -1, 1, -2 become 0, 1, 2, 3. Written as
// plain unsigned, -1 would take ten varint bytes instead of one.
uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
// The low bit carries the sign: 3 gives 1 xor -1, which is -2.
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

void putBytes(std::string_view s, std::string& out) {
  putVarint(s.size(), out);
  out.append(s);
}

// Copies the eight bytes bit for bit in the machine's own byte order; readDouble does the reverse.
void putDouble(double d, std::string& out) {
  char b[8];
  std::memcpy(b, &d, 8);
  out.append(b, 8);
}

// Lower-case digits are refused on purpose: unpackUUID writes upper case, so a lower-case id
// packed to bytes would come back changed. Such an id is stored as text instead.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "8-4-4-4-12" upper-case hex: 16 bytes.
bool packUUID(std::string_view s, unsigned char out[16]) {
  if (s.size() != 36) return false;
  int k = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      continue;
    }
    // Every group between dashes has an even number of digits, so a pair never spans a dash, and
    // the last pair is at 34 and 35, inside the string.
    int hi = hexValue(s[i]);
    int lo = hexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[k++] = static_cast<unsigned char>(hi << 4 | lo);
    ++i;
  }
  return k == 16;
}

// Rebuilds the exact text packUUID accepted, with dashes before bytes 4, 6, 8 and 10.
void unpackUUID(const unsigned char* b, std::string& out) {
  static const char* kHex = "0123456789ABCDEF";
  out.clear();
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
}

// A name, label or key: 0 and the text, or code + 1.
void putSymbol(std::string_view text, std::string& out) {
  // Codes are written one higher because byte 0 announces plain text. "First" has code 0 and
  // becomes the single byte 01, while "Fax", not in the table, becomes 00 03 and its three
  // letters.
  int code = symbolCode(text);
  if (code >= 0) {
    out.push_back(static_cast<char>(code + 1));
    return;
  }
  out.push_back(0);
  putVarint(text.size(), out);
  out.append(text);
}

// A UUID is written as 0 and 16 bytes, 17 in place of 37. Other ids get their length plus one,
// which keeps 0 free as the mark, so even an empty id is distinct from a UUID.
void putIdentifier(std::string_view id, std::string& out) {
  unsigned char b[16];
  if (packUUID(id, b)) {
    out.push_back(0);
    out.append(reinterpret_cast<const char*>(b), 16);
  } else {
    putVarint(id.size() + 1, out);
    out.append(id);
  }
}

// Declared ahead because Reader::skipValue needs it before its definition below.
bool readValue(Reader& r, Value& out, int depth);

}  // namespace

// Fails at the end of the input, or when the tenth byte still asks for another. On failure v may
// hold part of a number and must not be used.
bool Reader::varint(uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    unsigned char c = *p++;
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

bool Reader::bytes(size_t n, std::string_view& out) {
  // The length is compared with what is left, not added to p first, so a huge damaged length
  // cannot carry the pointer past the buffer. The view handed out points into the input and lasts
  // only as long as it does.
  if (static_cast<size_t>(end - p) < n) return false;
  out = {reinterpret_cast<const char*>(p), n};
  p += n;
  return true;
}

bool Reader::lengthPrefixed(std::string_view& out) {
  uint64_t n;
  return varint(n) && bytes(n, out);
}

bool Reader::symbol(std::string_view& out) {
  if (p == end) return false;
  unsigned char c = *p++;
  if (c == 0) return lengthPrefixed(out);
  // A code beyond this table cannot be turned into a name, so the input counts as damaged. A known
  // code yields a view of the table, literal text a view of the input.
  if (c > kSymbolCount) return false;
  out = kSymbols[c - 1];
  return true;
}

bool Reader::identifier(std::string& out) {
  uint64_t n;
  if (!varint(n)) return false;
  std::string_view s;
  if (n == 0) {
    if (!bytes(16, s)) return false;
    unpackUUID(reinterpret_cast<const unsigned char*>(s.data()), out);
    return true;
  }
  if (!bytes(n - 1, s)) return false;
  out.assign(s);
  return true;
}

// Steps over an id without building its string; 0 stands for the 16 packed bytes, as in
// identifier().
bool Reader::skipIdentifier() {
  uint64_t n;
  std::string_view s;
  if (!varint(n)) return false;
  return bytes(n == 0 ? 16 : n - 1, s);
}

// Values carry no overall length, so skipping one means decoding it and dropping the result.
bool Reader::skipValue() {
  Value ignored;
  return readValue(*this, ignored, 0);
}

// Appends to out without clearing it, which lets containers write their elements by calling this
// again. The variant's current type picks the overload, and each must write just what readValue
// reads for that tag.
void encodeValue(const Value& v, std::string& out) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out.push_back(kTagNull); }
    void operator()(const std::string& s) {
      out.push_back(kTagString);
      putBytes(s, out);
    }
    void operator()(int64_t i) {
      out.push_back(kTagInteger);
      putVarint(zigzag(i), out);
    }
    void operator()(double d) {
      out.push_back(kTagReal);
      putDouble(d, out);
    }
    void operator()(Date d) {
      out.push_back(kTagDate);
      putDouble(d.seconds, out);
    }
    void operator()(const Data& d) {
      out.push_back(kTagData);
      putBytes({reinterpret_cast<const char*>(d.data()), d.size()}, out);
    }
    void operator()(const Array& a) {
      out.push_back(kTagArray);
      putVarint(a.size(), out);
      for (const auto& e : a) encodeValue(e, out);
    }
    void operator()(const Dictionary& d) {
      out.push_back(kTagDictionary);
      putVarint(d.size(), out);
      for (const auto& [k, e] : d) {
        putSymbol(k, out);
        encodeValue(e, out);
      }
    }
    void operator()(DateComponents c) {
      out.push_back(kTagDateComponents);
      putVarint(zigzag(c.year), out);
      putVarint(zigzag(c.month), out);
      putVarint(zigzag(c.day), out);
    }
    void operator()(const MultiValuePtr& m) {
      // A null pointer is written as the null tag, so it reads back as an empty value and not as a
      // multi-value without entries.
      if (!m) {
        out.push_back(kTagNull);
        return;
      }
      out.push_back(kTagMulti);
      // Going through uint32_t keeps a negative type to five bytes at most instead of ten; the
      // cast to int32_t in readValue restores it.
      putVarint(static_cast<uint32_t>(m->type), out);
      putIdentifier(m->primaryIdentifier, out);
      putVarint(m->entries.size(), out);
      for (const auto& e : m->entries) {
        putIdentifier(e.identifier, out);
        putSymbol(e.label, out);
        encodeValue(e.value, out);
      }
    }
  };
  std::visit(Visitor{out}, v.v);
}

namespace {

bool readDouble(Reader& r, double& d) {
  std::string_view s;
  if (!r.bytes(8, s)) return false;
  std::memcpy(&d, s.data(), 8);
  return true;
}

// Decodes one value at the reader's place and leaves the reader just after it. out is assigned
// only once its value has been read completely; after a failure the reader may stand anywhere
// within the value.
bool readValue(Reader& r, Value& out, int depth) {
  if (depth > kMaxDepth || r.p == r.end) return false;
  unsigned char tag = *r.p++;
  switch (tag) {
    case kTagNull:
      out = Value();
      return true;
    case kTagString: {
      std::string_view s;
      if (!r.lengthPrefixed(s)) return false;
      out = Value(std::string(s));
      return true;
    }
    case kTagInteger: {
      uint64_t v;
      if (!r.varint(v)) return false;
      out = Value(unzigzag(v));
      return true;
    }
    case kTagReal:
    case kTagDate: {
      double d;
      if (!readDouble(r, d)) return false;
      out = tag == kTagReal ? Value(d) : Value(Date{d});
      return true;
    }
    case kTagData: {
      std::string_view s;
      if (!r.lengthPrefixed(s)) return false;
      out = Value(Data(s.begin(), s.end()));
      return true;
    }
    case kTagArray: {
      uint64_t n;
      // Each element takes at least its tag byte, so a count above the bytes left must be damage.
      // Checking it before resize keeps a false count from asking for a huge allocation.
      if (!r.varint(n) || n > static_cast<uint64_t>(r.end - r.p)) return false;
      Array a;
      a.resize(n);
      for (auto& e : a)
        if (!readValue(r, e, depth + 1)) return false;
      out = Value(std::move(a));
      return true;
    }
    case kTagDictionary: {
      uint64_t n;
      // The same bound protects the reserve below; entries take at least two bytes, so a count
      // that is too high can pass here and then fails in the loop.
      if (!r.varint(n) || n > static_cast<uint64_t>(r.end - r.p)) return false;
      Dictionary d;
      d.reserve(n);
      for (uint64_t i = 0; i < n; ++i) {
        std::string_view k;
        if (!r.symbol(k)) return false;
        Value e;
        if (!readValue(r, e, depth + 1)) return false;
        d.emplace_back(std::string(k), std::move(e));
      }
      out = Value(std::move(d));
      return true;
    }
    case kTagDateComponents: {
      uint64_t y, m, d;
      if (!r.varint(y) || !r.varint(m) || !r.varint(d)) return false;
      out = Value(DateComponents{static_cast<int32_t>(unzigzag(y)),
                                 static_cast<int32_t>(unzigzag(m)),
                                 static_cast<int32_t>(unzigzag(d))});
      return true;
    }
    case kTagMulti: {
      uint64_t type, n;
      auto mv = std::make_shared<MultiValue>();
      // The order of the tests matters: the count is compared with the bytes left only after it
      // has been read, and before entries is resized to it.
      if (!r.varint(type) || !r.identifier(mv->primaryIdentifier) || !r.varint(n) ||
          n > static_cast<uint64_t>(r.end - r.p))
        return false;
      mv->type = static_cast<int32_t>(type);
      mv->entries.resize(n);
      for (auto& e : mv->entries) {
        std::string_view label;
        if (!r.identifier(e.identifier) || !r.symbol(label) ||
            !readValue(r, e.value, depth + 1))
          return false;
        e.label.assign(label);
      }
      out = Value(std::move(mv));
      return true;
    }
    // An unknown tag gives no hint of how long its payload is, so nothing after it could be read.
    default:
      return false;
  }
}

}  // namespace

// Bytes left over after the value count as damage, so the input must be exactly one value.
bool decodeValue(std::string_view encoded, Value& out) {
  Reader r(encoded);
  return readValue(r, out, 0) && r.atEnd();
}

// Replaces out with the whole blob. With "First" set to "Ann" it is 01 for the format, 01 for the
// count, 01 for the name, 05 for the length, then the string tag, 03 and the three letters.
void encodeProperties(const Properties& props, std::string& out) {
  out.clear();
  out.push_back(static_cast<char>(kFormat));
  putVarint(props.size(), out);
  // The length goes before the value and is known only once it is encoded, so each value is built
  // here first. One buffer per thread is enough because encodeValue never calls back into this
  // function.
  thread_local std::string value;
  for (const auto& [name, v] : props) {
    putSymbol(name, out);
    value.clear();
    encodeValue(v, value);
    putBytes(value, out);
  }
}

std::string encodeProperties(const Properties& props) {
  std::string out;
  encodeProperties(props, out);
  return out;
}

namespace {

// Walks the directory of a properties blob, inline (it runs for record
// after record): entry(code, text, value) for each property, where code is
// the well-known name's code (text empty) or -1 (text the name); entry
// answers whether to go on. False when the blob is damaged.
template <class F>
bool walkDirectory(std::string_view blob, F&& entry) {
  if (blob.empty()) return true;  // no properties
  Reader r(blob);
  if (*r.p++ != kFormat) return false;
  uint64_t n;
  if (!r.varint(n)) return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (r.p == r.end) return false;
    unsigned char c = *r.p;
    int code = -1;
    std::string_view text;
    // The one-byte name is handled here without a call; only a name written as text goes through
    // symbol(), which reads the 0 byte again itself.
    if (c != 0) {
      if (c > kSymbolCount) return false;
      ++r.p;
      code = c - 1;
    } else if (!r.symbol(text)) {
      return false;
    }
    uint64_t len;
    // A length below 128 is a single byte, and reading it directly gives the same result as
    // varint().
    if (r.p != r.end && *r.p < 0x80) {
      len = *r.p++;
    } else if (!r.varint(len)) {
      return false;
    }
    if (static_cast<uint64_t>(r.end - r.p) < len) return false;
    std::string_view value(reinterpret_cast<const char*>(r.p), static_cast<size_t>(len));
    r.p += len;
    // Stopping early still answers true, and the rest of the blob is then unchecked. Callers that
    // stop because of a failure have to remember it themselves.
    if (!entry(code, text, value)) return true;
  }
  return r.atEnd();
}

}  // namespace

// The name view points into the symbol table or the blob, and the value view, still encoded, into
// the blob.
bool forEachProperty(std::string_view blob,
                     const std::function<bool(std::string_view, std::string_view)>& fn) {
  return walkDirectory(blob, [&](int code, std::string_view text, std::string_view value) {
    return fn(code >= 0 ? kSymbols[code] : text, value);
  });
}

// Checks names, lengths and the end of the blob but decodes no value, so decodeProperties can
// still fail on a blob that passes.
bool directoryIntact(std::string_view blob) {
  return walkDirectory(blob, [](int, std::string_view, std::string_view) { return true; });
}

namespace {

// The listed properties, by symbol code: the indices of kSymbols.
constexpr std::string_view kListed[] = {"First",        "Last",         "FirstPhonetic", "LastPhonetic",
                                        "Middle",       "MiddlePhonetic", "Nickname",    "MaidenName",
                                        "Title",        "Suffix",       "Organization",  "ABDepartment",
                                        "JobTitle",     "ABPersonFlags"};

const bool* listedCodes() {
  static const auto table = [] {
    std::array<bool, kSymbolCount> t{};
    // Every name in kListed must also be in kSymbols: a code of -1 would index outside the table.
    for (std::string_view n : kListed) t[static_cast<size_t>(symbolCode(n))] = true;
    return t;
  }();
  return table.data();
}

}  // namespace

bool isListedProperty(std::string_view name) {
  // Asked for one property of record after record: the answer for the
  // last name is kept.
  thread_local std::string lastName;
  thread_local bool lastListed = false;
  if (name != lastName) {
    lastName.assign(name);
    int code = symbolCode(name);
    lastListed = code >= 0 && listedCodes()[code];
  }
  return lastListed;
}

// Makes a blob of the listed properties alone, copying their values without decoding them. On
// damage it returns false and leaves out empty.
bool listedProperties(std::string_view blob, std::string& out) {
  out.clear();
  const bool* listed = listedCodes();
  // Entries are copied with their name and length as written; the count
  // goes first, so the entries are gathered before it is known.
  thread_local std::string entries;
  entries.clear();
  uint64_t count = 0;
  bool intact = walkDirectory(blob, [&](int code, std::string_view text, std::string_view value) {
    // A name stored as text may still be a symbol, so it is looked up before it is passed over;
    // putSymbol then writes it in its short form.
    if (code >= 0 ? !listed[code] : symbolCode(text) < 0 || !listed[symbolCode(text)]) return true;
    if (code >= 0)
      entries.push_back(static_cast<char>(code + 1));
    else
      putSymbol(text, entries);
    putBytes(value, entries);
    ++count;
    return true;
  });
  if (!intact) return false;
  if (count == 0) return true;  // no properties: the empty blob
  out.push_back(static_cast<char>(kFormat));
  putVarint(count, out);
  out += entries;
  return true;
}

bool findProperty(std::string_view blob, std::string_view name, std::string_view& encoded) {
  // Called for one property of record after record: a well-known name is
  // matched by its one-byte code (looked up once for a run of calls).
  thread_local std::string lastName;
  thread_local int lastCode = -1;
  if (name != lastName) {
    lastName.assign(name);
    lastCode = symbolCode(name);
  }
  const int wanted = lastCode;
  bool found = false;
  walkDirectory(blob, [&](int code, std::string_view text, std::string_view value) {
    // Coded names compare by code and literal ones by text, so a well-known name is found in
    // either form. When the wanted name is no symbol, wanted is -1 and equals no code.
    if (code >= 0 ? code != wanted : text != name) return true;
    encoded = value;
    found = true;
    // The first match ends the walk, so later damage goes unnoticed. A false result can mean that
    // the property is absent or that the blob broke before it; encoded is then left as it was.
    return false;
  });
  return found;
}

// On failure out keeps the properties decoded before the damage, so callers must look at the
// result before using it.
bool decodeProperties(std::string_view blob, Properties& out) {
  out.clear();
  bool ok = true;
  bool walked = forEachProperty(blob, [&](std::string_view name, std::string_view v) {
    Value value;
    if (!decodeValue(v, value)) {
      ok = false;
      return false;
    }
    // Names arrive in the order encodeProperties took them from its container, so the end is the
    // likely place for the next. A wrong hint costs time, not correctness.
    out.emplace_hint(out.end(), std::string(name), std::move(value));
    return true;
  });
  // Both are needed: stopping at a bad value makes the walk itself answer true.
  return ok && walked;
}

// Writes a count and then each line with its length, with no format byte. No lines at all become
// an empty string, which walkExtras reads back as none.
std::string encodeExtras(const std::vector<ExtraLine>& extras) {
  std::string out;
  if (extras.empty()) return out;
  putVarint(extras.size(), out);
  for (const auto& e : extras) putBytes(e.line, out);
  return out;
}

namespace {

// Walks the extra lines of a blob: line(text) for each; false when damaged.
template <class F>
bool walkExtras(std::string_view blob, F&& line) {
  if (blob.empty()) return true;
  Reader r(blob);
  uint64_t n;
  // Each line takes at least its length byte, so a count above the blob's size is damage. Lines
  // are handed over as they are read, so decodeExtras can leave some in out even when it returns
  // false.
  if (!r.varint(n) || n > blob.size()) return false;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view s;
    if (!r.lengthPrefixed(s)) return false;
    line(s);
  }
  return r.atEnd();
}

}  // namespace

bool decodeExtras(std::string_view blob, std::vector<ExtraLine>& out) {
  out.clear();
  return walkExtras(blob, [&](std::string_view s) { out.push_back(ExtraLine{std::string(s)}); });
}

// Runs the same checks as decodeExtras without copying the lines.
bool extrasIntact(std::string_view blob) {
  return walkExtras(blob, [](std::string_view) {});
}

// These two give code outside this unit the same encoding that Reader::varint and Reader::symbol
// read.
void writeVarint(uint64_t v, std::string& out) { putVarint(v, out); }
void writeSymbol(std::string_view text, std::string& out) { putSymbol(text, out); }

}  // namespace ab::codec
