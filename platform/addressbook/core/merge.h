// Three-way merge of one record: the version a book last read (the base),
// the version it is about to write (ours) and the version stored meanwhile
// by someone else (theirs). Pure functions over the value model; the store
// calls them at save (address_book.cpp), CardDAV sync can call them for a
// card changed on both the server and here.
//
// Rules, part by part:
// - Properties are merged one by one. A property only one side changed
//   takes that side's value (a removal is a change). A property both sides
//   changed to different values is a conflict and takes ours, except:
// - multi-values, which are merged entry by entry, entries matched by their
//   identifier. An entry only one side added, changed or removed takes that
//   side's change; an entry both sides changed differently takes ours (a
//   conflict). The result keeps our order; an entry only they added goes
//   after the nearest entry before it on their side that the result has,
//   else before the nearest one after it, else at the end. The type and
//   the primary identifier are merged as single values (the primary is
//   dropped when its entry is gone).
// - Extra vCard lines are one part, merged like a single value.
// - Group members are merged as sets of changes: our list, less the members
//   they removed, plus the members they added (in their order, at the end).
// - Distribution identifiers are merged per (property, person) like single
//   values; entries of persons no longer members are dropped.
// - The creation date is the base's; the modification date the later one.
// Removal of the whole record is not merged here: the store keeps a local
// removal, and writes back a record edited here but removed there.
#pragma once

#include "value.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ab::merge {

// (property, person uid) -> multi-value identifier.
using Distribution = std::map<std::pair<std::string, std::string>, std::string>;

// What of a record takes part in a merge.
struct Contents {
  Properties props;
  std::vector<ExtraLine> extras;
  std::vector<std::string> members;  // groups
  Distribution distribution;         // groups
  Date created, modified;
  bool operator==(const Contents&) const = default;
};

struct Result {
  Contents merged;
  // What both sides changed differently, where ours was kept: property
  // names (a multi-value with conflicting entries once), "extras" and
  // "distribution". Members never conflict.
  std::vector<std::string> conflicts;
};

// Merges one value: ours when theirs is unchanged from base or equal to
// ours, theirs when ours is unchanged, else ours and *conflict = true.
// Null values stand for "absent". Multi-values on all present sides are
// merged by entry (see above).
Value mergeValue(const Value& base, const Value& ours, const Value& theirs, bool* conflict);

Result mergeRecord(const Contents& base, const Contents& ours, const Contents& theirs);

}  // namespace ab::merge
