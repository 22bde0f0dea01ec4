// Merging a card changed on both sides, against the card as last synced
// (the base), with the store's three-way merge (core/merge.h): properties
// one by one, multi-value entries one by one, other vCard lines as one
// part, group members as sets of changes. The source's card takes the
// store merge's "ours" side, so where both sides changed a part
// differently the source's value wins; the local one is reported as a
// conflict, to be kept where the user sees it (the sync log and a note on
// the record). Entries of the base and the source's card get the
// identifiers of the local entries they match (same label and value, else
// same value): the store's identifiers do not travel in cards. The picture
// is merged as one value here.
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
