// The binary form of property values kept in the records table.
//
// A record's properties are one blob: a format byte, the number of
// properties, then per property its name and its encoded value, each
// length-prefixed so that a reader can pick one property without decoding
// the others. Values are tagged (string, integer, real, date, data, array,
// dictionary, date components, multi-value); multi-value identifiers of the
// UUID form take 16 bytes, and the usual property names, labels and keys
// one byte. Lengths and integers are LEB128 varints
// (integers zigzag-coded). Decoding checks every length against the blob
// and answers false for damaged data instead of reading past it.
#pragma once

#include "value.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ab::codec {

std::string encodeProperties(const Properties& props);
// The same into `out` (cleared first), so a caller can reuse one buffer.
void encodeProperties(const Properties& props, std::string& out);
bool decodeProperties(std::string_view blob, Properties& out);

// Calls fn(name, encodedValue) for each property of the blob in order; fn
// answers false to stop. False when the blob is damaged.
bool forEachProperty(std::string_view blob,
                     const std::function<bool(std::string_view, std::string_view)>& fn);
// The encoded value of one property; false when absent or damaged.
bool findProperty(std::string_view blob, std::string_view name, std::string_view& encoded);
// Whether the blob's directory (names and value lengths) reads to its end;
// the values themselves are checked when decoded.
bool directoryIntact(std::string_view blob);

// The properties applications read for every record of a list (names,
// organisation, department, job title, flags): the book keeps a blob of
// just these for each person, so that reading one of them for a whole book
// reads a few bytes a record instead of the whole record.
bool isListedProperty(std::string_view name);
// The listed properties of a blob, as a blob of the same form (their
// entries copied as they are, in order) into `out`; false when the blob's
// directory is damaged (out is then unusable).
bool listedProperties(std::string_view blob, std::string& out);

void encodeValue(const Value& v, std::string& out);
bool decodeValue(std::string_view encoded, Value& out);

std::string encodeExtras(const std::vector<ExtraLine>& extras);
bool decodeExtras(std::string_view blob, std::vector<ExtraLine>& out);
// Whether decodeExtras would succeed, without making the lines.
bool extrasIntact(std::string_view blob);

// Low-level readers shared with the search index, which walks encoded
// multi-values without building Value objects.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  explicit Reader(std::string_view s)
      : p(reinterpret_cast<const unsigned char*>(s.data())), end(p + s.size()) {}
  bool varint(uint64_t& v);
  bool bytes(size_t n, std::string_view& out);
  bool lengthPrefixed(std::string_view& out);
  bool identifier(std::string& out);
  bool symbol(std::string_view& out);  // a name, label or key
  bool skipIdentifier();
  bool skipValue();  // one tagged value
  bool atEnd() const { return p == end; }
};

// The writers matching Reader::varint and Reader::symbol.
void writeVarint(uint64_t v, std::string& out);
void writeSymbol(std::string_view text, std::string& out);

enum Tag : unsigned char {
  kTagNull = 0,
  kTagString = 1,
  kTagInteger = 2,
  kTagReal = 3,
  kTagDate = 4,
  kTagData = 5,
  kTagArray = 6,
  kTagDictionary = 7,
  kTagDateComponents = 8,
  kTagMulti = 9,
};

}  // namespace ab::codec
