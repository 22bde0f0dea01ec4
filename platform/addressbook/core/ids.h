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
// The kind a unique id names; Unknown for text of no known form.
RecordKind recordKindFromId(std::string_view uid);

}  // namespace ab
