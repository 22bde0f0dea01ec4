// Identifiers made by the contacts store.
//
// Record unique ids have the form "<UUID>:ABPerson" or "<UUID>:ABGroup"
// (UUID in upper-case hexadecimal, 8-4-4-4-12), so the kind of a record can
// be told from its id alone. Multi-value entry identifiers are bare UUIDs.
#pragma once

#include <string>
#include <string_view>

namespace ab {

enum class RecordKind { Person, Group, Unknown };

std::string makeUUID();
std::string makeRecordId(RecordKind kind);
inline std::string makeIdentifier() { return makeUUID(); }
// A provisional entry identifier: what the vCard reader gives the entries
// it makes, so that reading a card costs no UUID (and no allocation) per
// entry. It is the control character U+001F and the entry's number, unique
// within its multi-value, and no identifier of the store has that form:
// the store gives each such entry a UUID when the value is set on a record
// (Schema::validate), keeping the primary entry.
std::string makeProvisionalIdentifier(size_t index);
// The same text written at the end of `buf`, without allocating; answers
// its view.
std::string_view writeProvisionalIdentifier(size_t index, char (&buf)[24]);
inline bool isProvisionalIdentifier(std::string_view id) {
  return !id.empty() && id.front() == '\x1f';
}
// The kind a unique id names; Unknown for text of no known form.
RecordKind recordKindFromId(std::string_view uid);

}  // namespace ab
