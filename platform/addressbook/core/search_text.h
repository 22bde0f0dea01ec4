// The searchable text of records as the file keeps it, so that a search
// index column is read from a few large blobs instead of being built from a
// scan of every record's properties.
//
// The text of a property is its "entries": for a string value one entry,
// for a multi-value one per entry holding a string (with its label); the
// text is kept in canonical composition (NFC), the form the index compares.
//   entries      varint count, then per entry: [multi: label as a codec
//                symbol] the text, length-prefixed
//   record form  the text of one record: varint count of properties, then
//                per property: name (codec symbol), a byte 0 single / 1
//                multi, its entries
//   column form  the text of one property (name and multi flag) of many
//                records in rowid order: a byte 0 single / 1 multi, then
//                per record the rowid (varint, the difference to the
//                previous one in the same blob) and its entries,
//                length-prefixed
// search_columns holds column forms (in parts of about kColumnPart bytes),
// search_pending the record forms of records written since the columns were
// last rebuilt; a pending record's form replaces whatever the columns hold
// for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ab::detail {

class StringColumn;

namespace searchtext {

inline constexpr size_t kColumnPart = 1 << 20;

// Calls fn(label, text) for each string entry of one property's encoded
// value (codec.h): the string of a single value (label empty), the string
// entries of a multi-value; `multi` tells which it was. False when the
// value holds no such text (another type, or damaged).
bool forEachEncodedEntry(std::string_view encoded, bool& multi,
                         const std::function<void(std::string_view, std::string_view)>& fn);

// Appends the record form of a properties blob (codec.h) to `out`. False
// (and nothing appended) when the blob cannot be read.
bool appendRecordText(std::string_view propsBlob, std::string& out);

// Calls fn(name, multi, entries) for each property of a record form. False
// when the form is damaged.
bool forEachRecordProperty(std::string_view recordText,
                           const std::function<void(std::string_view, bool, std::string_view)>& fn);

// A LEB128 varint at p (codec.h's form); false at the end or when too long.
inline bool readVarint(const unsigned char*& p, const unsigned char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p != end; shift += 7) {
    unsigned char c = *p++;
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

// Calls fn(rowid, entries) for each record of a column form, in order.
// False when the form is damaged.
template <class F>
bool forEachColumnRecord(std::string_view columnText, F&& fn) {
  auto p = reinterpret_cast<const unsigned char*>(columnText.data());
  const unsigned char* end = p + columnText.size();
  if (p == end) return true;
  ++p;  // the multi flag
  uint64_t rowid = 0;  // unsigned: damaged differences wrap, never overflow
  while (p != end) {
    uint64_t delta, length;
    if (!readVarint(p, end, delta) || !readVarint(p, end, length) ||
        length > static_cast<uint64_t>(end - p))
      return false;
    rowid += delta;
    fn(static_cast<int64_t>(rowid), std::string_view(reinterpret_cast<const char*>(p), length));
    p += length;
  }
  return true;
}

// Appends one record to a column form (started when empty); `last` is the
// rowid appended before to the same blob and becomes `rowid`.
void appendColumnRecord(std::string& columnText, bool multi, int64_t& last, int64_t rowid,
                        std::string_view entries);

// The number of entries of an entries list and the room their text takes
// in a column (with a NUL each).
struct EntriesSize {
  size_t entries = 0, textBytes = 0;
};
EntriesSize sizeOfEntries(std::string_view entries, bool multi);

// Adds the entries to the current position of `col`.
void addEntries(StringColumn& col, std::string_view entries);

}  // namespace searchtext
}  // namespace ab::detail
