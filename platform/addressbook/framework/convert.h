// Conversion between the store's value model (ab::Value) and platform
// objects, by property type.
#pragma once

#include "../core/value.h"

#include <Foundation/NSObject.h>

#include <string>
#include <string_view>

class NSString;
class ABMultiValue;

namespace abfw {

// An autoreleased NSString of UTF-8 text.
NSString* str(std::string_view utf8);
// UTF-8 of a string (empty for nil).
std::string utf8(const NSString* s);

// The platform object for a stored value (autoreleased; nil for an empty
// value). type is the property type: it picks the multi-value's type and
// turns integers of a real property into doubles.
id objectFromValue(const ab::Value& value, int32_t type);
// An immutable multi-value with the stored entries (autoreleased).
ABMultiValue* multiValueFromValue(const ab::MultiValue& mv, int32_t type);

// The stored value for a platform object, checked against the property
// type; false when the object is not of a kind the type takes. A
// kErrorInProperty type takes any supported kind.
bool valueFromObject(id object, int32_t type, ab::Value& out);
// The kind of stored value a platform object makes without a type (used for
// array elements and dictionary values); false for unsupported objects.
bool untypedValueFromObject(id object, ab::Value& out);

}  // namespace abfw
