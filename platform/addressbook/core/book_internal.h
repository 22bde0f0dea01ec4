// What the parts of the address book (opening and records, saving, search,
// syncing with other processes, Record) share: a record's content in memory,
// the cache slots, and small helpers on the schema and search elements.
#pragma once

#include "address_book.h"
#include "codec.h"
#include "directory.h"
#include "merge.h"

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ab {

namespace detail {

// A record's values in memory.
struct Content {
  Properties props;
  std::vector<ExtraLine> extras;
  Date created, modified;
  std::vector<std::string> members;  // groups: persons and subgroups, in order
  DistributionMap distribution;      // groups
  bool imageLoaded = false;
  std::optional<Data> image;
  // What changed since the last save (for the records' writes).
  bool propsChanged = false, imageChanged = false, membersChanged = false,
       distributionChanged = false;
  // A changed record of the file: its contents as last read, which save
  // merges with the stored ones when another writer changed them since.
  std::shared_ptr<const merge::Contents> base;
  // The stored properties or extras could not be decoded: they are not
  // answered, not changed and never written back.
  bool damaged = false;
  void markAllChanged() {
    propsChanged = imageChanged = membersChanged = distributionChanged = true;
  }
};

enum SlotState : int { kClean = 0, kNew = 1, kModified = 2, kDeleted = 3 };

// A record of the book that is in memory: cached (clean), or pinned by an
// unsaved change.
struct Slot {
  int state = kClean;
  RecordKind kind = RecordKind::Person;
  int64_t rowid = 0;  // 0 until first saved
  std::shared_ptr<Content> content;  // null when deleted
  std::list<std::string>::iterator lru;
  bool inLru = false;
  size_t bytes = 0;  // its estimate while in the LRU list
  uint64_t tick = 0;  // when it was last used (the book's clock of recency)
};

// The memory a record's contents hold, estimated (what the cache budget
// counts): strings and containers by their sizes plus a fixed cost per
// record for the slot, the list entry and the map node.
size_t contentBytes(const Content& c);

}  // namespace detail

using detail::Content;
using detail::Directory;
using detail::Slot;

struct Record::Detached {
  std::shared_ptr<Content> content;
  BookPtr schemaBook;
  bool fresh = false;  // made by create(): its id is in no book
};

namespace {

inline int kindIndex(RecordKind k) { return k == RecordKind::Group ? 1 : 0; }

inline const Schema& defaultSchema(RecordKind k) {
  static const Schema person(RecordKind::Person), group(RecordKind::Group);
  return k == RecordKind::Group ? group : person;
}

inline bool isSpecial(std::string_view name) {
  return name == prop::UID || name == prop::Creation || name == prop::Modification;
}

// Values of properties that are not in the schema (or no longer of their
// type) are not answered.
inline void filterBySchema(Properties& props, const Schema& schema) {
  for (auto it = props.begin(); it != props.end();) {
    const PropertyDef* d = schema.find(it->first);
    if (!d || d->readOnly || !valueHasType(it->second, d->type))
      it = props.erase(it);
    else
      ++it;
  }
}

inline std::shared_ptr<Content> contentFromStored(detail::StoredRecord&& r, const Schema& schema) {
  auto c = std::make_shared<Content>();
  c->props = std::move(r.props);
  filterBySchema(c->props, schema);
  c->extras = std::move(r.extras);
  c->created = r.created;
  c->modified = r.modified;
  c->members = std::move(r.members);
  c->distribution = std::move(r.distribution);
  c->damaged = r.damaged;
  return c;
}

inline std::shared_ptr<Content> copyContent(const Content& c) {
  auto out = std::make_shared<Content>(c);
  for (auto& [k, v] : out->props) v = cloneValue(v);
  out->base.reset();
  return out;
}

// The parts of a record the merge works on (deep copies).
inline merge::Contents mergeContents(const Content& c) {
  merge::Contents m;
  for (const auto& [k, v] : c.props) m.props.emplace(k, cloneValue(v));
  m.extras = c.extras;
  m.members = c.members;
  m.distribution = c.distribution;
  m.created = c.created;
  m.modified = c.modified;
  return m;
}

inline Status notInBook() { return {kInvalidOperation, "the record is not in an address book"}; }

inline int kindMask(const SearchElement& e) {
  if (!e.isConjunction()) return e.kind() == RecordKind::Group ? 2 : 1;
  if (e.children().empty()) return e.conjunction() == kSearchAnd ? 3 : 0;
  int m = 0;
  for (const auto& c : e.children()) m |= kindMask(*c);
  return m;
}

inline bool isStringCode(int positive) {
  switch (positive) {
    case kEqual:
    case kLessThan:
    case kLessThanOrEqual:
    case kGreaterThan:
    case kGreaterThanOrEqual:
    case kEqualCaseInsensitive:
    case kContainsSubString:
    case kContainsSubStringCaseInsensitive:
    case kPrefixMatch:
    case kPrefixMatchCaseInsensitive:
    case kSuffixMatch:
    case kSuffixMatchCaseInsensitive: return true;
    default: return false;
  }
}

}  // namespace

}  // namespace ab
