// Making property search elements (shared by ABPerson and ABGroup).
#pragma once

#include "../core/ids.h"

#include <AddressBook/ABSearchElement.h>

namespace abfw {

// Raises NSInvalidArgumentException for a comparison outside 0...24.
ABSearchElement* makePropertyElement(ab::RecordKind kind, NSString* property, NSString* label,
                                     NSString* key, id value, ABSearchComparison comparison);

}  // namespace abfw
