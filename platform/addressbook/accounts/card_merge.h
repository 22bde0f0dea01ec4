// Merging a card changed on both sides: property by property against the
// card as last synced (the base). A property changed on one side only takes
// that side's value; changed on both sides to different values, the
// source's value wins and the local one is reported as a conflict, so that
// it can be kept where the user sees it (the sync log and a note on the
// record). Multi-value entries are compared by label, value and order (their
// identifiers are the store's own and do not travel in cards).
#pragma once

#include "core/address_book.h"
#include "vcard/vcard.h"

#include <string>
#include <vector>

namespace ab::accounts {

struct MergeConflict {
  std::string property;
  std::string localText;  // the local value that lost, as text
  std::string message;    // one line for the sync log
};

struct MergeResult {
  VCardPerson merged;
  std::vector<MergeConflict> conflicts;
  bool sameAsRemote = false;  // nothing of the local side survived: no upload needed
};

// `base` null: no common version (two new cards met): properties present on
// one side only are kept, differing ones are conflicts.
MergeResult mergeCards(const VCardPerson* base, const VCardPerson& local, const VCardPerson& remote);

// Appends the conflicts to the record's note ("Sync conflict (<when>): ...").
void addConflictNote(const RecordPtr& record, const std::vector<MergeConflict>& conflicts, const std::string& when);

// A value as one line of text, for notes and the log.
std::string valueText(const Value& v);

}  // namespace ab::accounts
