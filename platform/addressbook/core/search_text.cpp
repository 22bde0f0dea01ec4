/*
 * Turns the string values of a properties blob into the record form, regroups record forms into
 * column forms, and feeds their entries to an index column. forEachEncodedEntry picks the strings
 * out of one encoded value, and appendRecordText normalizes and packs them. forEachRecordProperty
 * hands each property's entries on as one undecoded slice, which appendColumnRecord copies,
 * sizeOfEntries measures and addEntries decodes into a StringColumn.
 */
#include "search_text.h"

#include "codec.h"
#include "search_index.h"
#include "text.h"

namespace ab::detail::searchtext {

bool forEachEncodedEntry(std::string_view encoded, bool& multi,
                         const std::function<void(std::string_view, std::string_view)>& fn) {
  codec::Reader r(encoded);
  if (r.atEnd()) return false;
  unsigned char tag = *r.p++;
  std::string_view s;
  if (tag == codec::kTagString) {
    multi = false;
    if (!r.lengthPrefixed(s)) return false;
    fn({}, s);
    return true;
  }
  uint64_t type, n;
  if (tag != codec::kTagMulti || !r.varint(type) || !r.skipIdentifier() || !r.varint(n)) return false;
  multi = true;
  // A damaged entry ends the walk; the entries before it stay.
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view label;
    if (!r.skipIdentifier() || !r.symbol(label) || r.atEnd()) break;
    if (*r.p == codec::kTagString) {
      ++r.p;
      if (!r.lengthPrefixed(s)) break;
      fn(label, s);
    } else if (!r.skipValue()) {
      break;
    }
  }
  return true;
}

bool appendRecordText(std::string_view propsBlob, std::string& out) {
  // Kept per thread so their capacity is reused from record to record; each must be cleared before
  // use. The text gathers in `body` because the property count goes before it and is known only at
  // the end.
  thread_local std::string body, entries, nfc;
  body.clear();
  uint64_t properties = 0;
  bool ok = codec::forEachProperty(propsBlob, [&](std::string_view name, std::string_view value) {
    entries.clear();
    uint64_t count = 0;
    bool multi = false;
    bool text = forEachEncodedEntry(value, multi, [&](std::string_view label, std::string_view s) {
      // `multi` is already settled here: forEachEncodedEntry sets it before its first callback.
      if (multi) codec::writeSymbol(label, entries);
      // Composition can change the byte length, so the text is normalized apart and its final
      // length written first.
      nfc.clear();
      text::appendExact(s, nfc);
      codec::writeVarint(nfc.size(), entries);
      entries += nfc;
      ++count;
    });
    if (!text || count == 0) return true;
    codec::writeSymbol(name, body);
    body.push_back(multi ? 1 : 0);
    codec::writeVarint(count, body);
    body += entries;
    ++properties;
    return true;
  });
  if (!ok) return false;
  codec::writeVarint(properties, out);
  out += body;
  return true;
}

namespace {

// Skips one entries list; false when damaged.
bool skipEntries(codec::Reader& r, bool multi) {
  uint64_t n;
  if (!r.varint(n)) return false;
  std::string_view s;
  for (uint64_t i = 0; i < n; ++i)
    if ((multi && !r.symbol(s)) || !r.lengthPrefixed(s)) return false;
  return true;
}

std::string_view between(const unsigned char* a, const unsigned char* b) {
  return {reinterpret_cast<const char*>(a), static_cast<size_t>(b - a)};
}

}  // namespace

bool forEachRecordProperty(std::string_view recordText,
                           const std::function<void(std::string_view, bool, std::string_view)>& fn) {
  codec::Reader r(recordText);
  uint64_t n;
  // Empty text passes as a record without properties; a count that cannot be read in other text is
  // damage.
  if (!r.varint(n)) return recordText.empty();
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view name;
    if (!r.symbol(name) || r.atEnd()) return false;
    bool multi = *r.p++ != 0;
    const unsigned char* from = r.p;
    // The record form stores no total length for the entries, so they are walked to find where the
    // next property starts.
    if (!skipEntries(r, multi)) return false;
    fn(name, multi, between(from, r.p));
  }
  return r.atEnd();
}

void appendColumnRecord(std::string& columnText, bool multi, int64_t& last, int64_t rowid,
                        std::string_view entries) {
  // An emptied blob starts afresh with an absolute rowid: 5, 9 and 12 are stored as 5, 4 and 3.
  // Each part can thus be read alone, and rowids must ascend within it.
  if (columnText.empty()) {
    columnText.push_back(multi ? 1 : 0);
    last = 0;
  }
  codec::writeVarint(static_cast<uint64_t>(rowid - last), columnText);
  last = rowid;
  codec::writeVarint(entries.size(), columnText);
  columnText += entries;
}

// Entries "ab" and "c" give entries 2 and textBytes 5. On damage the totals so far are returned.
EntriesSize sizeOfEntries(std::string_view entries, bool multi) {
  EntriesSize out;
  codec::Reader r(entries);
  uint64_t n;
  if (!r.varint(n)) return out;
  std::string_view label, s;
  for (uint64_t i = 0; i < n; ++i) {
    if ((multi && !r.symbol(label)) || !r.lengthPrefixed(s)) break;
    ++out.entries;
    out.textBytes += s.size() + 1;
  }
  return out;
}

void addEntries(StringColumn& col, std::string_view entries) {
  codec::Reader r(entries);
  uint64_t n, length;
  if (!readVarint(r.p, r.end, n)) return;
  std::string_view label;
  bool multi = col.multi();
  for (uint64_t i = 0; i < n; ++i) {
    // The length is compared with the bytes left, not added to the pointer, so a huge damaged
    // length cannot overflow it. Entries added before the damage stay.
    if ((multi && !r.symbol(label)) || !readVarint(r.p, r.end, length) ||
        length > static_cast<uint64_t>(r.end - r.p))
      return;
    col.addExactEntry(label, std::string_view(reinterpret_cast<const char*>(r.p), length));
    r.p += length;
  }
}

}  // namespace ab::detail::searchtext
