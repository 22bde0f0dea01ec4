// The person and group schemas: the default properties of constants.h and
// the custom ones a user added, with their types, and the checks a value
// passes before it is set.
#pragma once

#include "constants.h"
#include "ids.h"
#include "status.h"
#include "value.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ab {

struct PropertyDef {
  std::string name;
  int32_t type = kErrorInProperty;
  bool readOnly = false;
  bool custom = false;
};

// True for the codes of PropertyType other than kErrorInProperty.
bool isValidPropertyType(int32_t type);

// A deep copy: multi-values (also inside arrays and dictionaries) are new
// objects, so editing the copy never changes the original.
Value cloneValue(const Value& v);

// Whether `v` is a value of property type `type` (multi-value entries
// checked one by one; an empty or untyped multi-value of the right base
// type is accepted). Integers are accepted for real properties.
bool valueHasType(const Value& v, int32_t type);

class Schema {
 public:
  // The default schema of a kind.
  explicit Schema(RecordKind kind);
  // A copy, or a schema moved to a new place, is a schema of its own: it
  // takes a version of its own (definitions found in another schema are not
  // its own).
  Schema(const Schema& other);
  Schema(Schema&& other) noexcept;
  Schema& operator=(const Schema& other);
  Schema& operator=(Schema&& other) noexcept;

  RecordKind kind() const { return kind_; }
  // Every property, default ones first in constants.h order, then custom
  // ones in the order they were added.
  const std::vector<PropertyDef>& properties() const { return props_; }
  const PropertyDef* find(std::string_view name) const;
  // The property's type; 0 for a name not in the schema.
  int32_t typeOf(std::string_view name) const;

  // Adds a custom property; false when the name exists or the type is not a
  // valid code.
  bool addCustom(const std::string& name, int32_t type);
  // Removes a custom property; false for a default or unknown name.
  bool removeCustom(std::string_view name);

  // Checks `v` for `name` and answers the value to store (a deep copy; an
  // integer for a real property becomes a real; a multi-value gets the
  // property's type and identifiers for entries that had none). Errors:
  // 1013 unknown property, 1014 read-only, 1012 type mismatch or no value.
  Status validate(std::string_view name, const Value& v, Value& stored) const;
  // The same for a property found already (one of this schema's).
  Status validate(const PropertyDef& d, const Value& v, Value& stored) const;

  // Changes with every property added or removed, and no two schemas of the
  // process share one: a definition found in this schema is still valid
  // while the schema (at the same address) has the same version.
  uint64_t version() const { return version_; }

 private:
  RecordKind kind_;
  uint64_t version_;
  std::vector<PropertyDef> props_;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
};

// Gives a UUID to every entry of `mv` whose identifier is empty,
// provisional (ids.h) or repeated, keeping the primary entry the primary
// one; a primary identifier that names no entry is cleared.
void settleIdentifiers(MultiValue& mv);

}  // namespace ab
