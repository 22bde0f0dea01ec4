// ABMultiValue / ABMutableMultiValue: the value of a multi-value property,
// an ordered list of entries, each with an identifier (made by the framework
// and unique within the multi-value), a label and a value.
//
// - propertyType: the multi type of the values (kABMultiStringProperty, ...).
//   A multi-value read from a record has the property's type; one made with
//   init has the multi type of its values when they are all of one kind, and
//   kABErrorInProperty (0) while it is empty or mixed.
// - primaryIdentifier: the identifier set with setPrimaryIdentifier:, or the
//   first entry's until one is set (nil when empty). Removing the primary
//   entry makes the first entry primary again.
// - indexForIdentifier: answers NSNotFound (0x7fffffff) for an identifier
//   that is not present (or nil).
// - Index arguments beyond the last entry raise NSRangeException (insertion
//   accepts the index count).
// - copy answers an immutable ABMultiValue and mutableCopy a new
//   ABMutableMultiValue (cast the NSObject*): real copies whose entries no
//   longer follow the original. Values are stored as immutable copies.
#pragma once

#include <AddressBook/ABTypedefs.h>
#include <Foundation/NSObject.h>

#include <vector>

class NSString;

class XKT_EXPORT ABMultiValue : public NSObject {
  XKT_OBJC_CLASS(ABMultiValue)
 public:
  ABMultiValue* init();

  NSUInteger count() const noexcept { return items_.size(); }
  // Borrowed (the multi-value owns them).
  id valueAtIndex(NSUInteger index) const;
  NSString* labelAtIndex(NSUInteger index) const;
  NSString* identifierAtIndex(NSUInteger index) const;
  NSUInteger indexForIdentifier(NSString* identifier) const;
  NSString* primaryIdentifier() const;
  ABPropertyType propertyType() const;

  // "ABMultiValue (type N) { label: value (identifier) ... }"
  NSString* description() const override;
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  ABMultiValue* copy() const override;      // owned by the caller
  NSObject* mutableCopy() const override;   // an ABMutableMultiValue, owned

  // ---- C++ (framework internals)
  struct Entry {
    Ref<NSString> identifier;
    Ref<NSString> label;  // may be nil
    Ref<NSObject> value;
  };
  const std::vector<Entry>& entries_() const noexcept { return items_; }
  // The primary identifier as set (nil while the first entry's is used).
  NSString* explicitPrimary_() const noexcept { return primary_.get(); }
  // The type given when the multi-value was made from a record (0: none).
  ABPropertyType fixedType_() const noexcept { return type_; }
  // Filled by the framework when a multi-value is made from a stored value.
  void setContents_(std::vector<Entry> entries, NSString* primary, ABPropertyType type);

 protected:
  ABMultiValue() = default;
  ~ABMultiValue() override;
  void copyInto_(ABMultiValue* target) const;
  [[noreturn]] void raiseRange_(const char* selector, NSUInteger index) const;

  std::vector<Entry> items_;
  Ref<NSString> primary_;
  ABPropertyType type_ = kABErrorInProperty;
};

class XKT_EXPORT ABMutableMultiValue : public ABMultiValue {
  XKT_OBJC_CLASS(ABMutableMultiValue)
 public:
  ABMutableMultiValue* init();

  // Appends an entry; answers its new identifier (borrowed), or nil for a
  // nil value. The value is stored as an immutable copy.
  NSString* addValueWithLabel(id value, NSString* label);
  // Inserts at index (0...count); NSRangeException beyond. nil for a nil value.
  NSString* insertValueWithLabelAtIndex(id value, NSString* label, NSUInteger index);
  // NO for a nil value; NSRangeException for an index out of range.
  BOOL replaceValueAtIndexWithValue(NSUInteger index, id value);
  BOOL replaceLabelAtIndexWithLabel(NSUInteger index, NSString* label);
  BOOL removeValueAndLabelAtIndex(NSUInteger index);
  // NO for nil or an identifier that is not present.
  BOOL setPrimaryIdentifier(NSString* identifier);

 protected:
  ABMutableMultiValue() = default;
  ~ABMutableMultiValue() override;
};
