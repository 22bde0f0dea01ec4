// Multi-values: entries of identifier, label and value.
#include <AddressBook/ABMultiValue.h>

#include "../core/ids.h"
#include "convert.h"

#include <Foundation/NSArray.h>
#include <Foundation/NSData.h>
#include <Foundation/NSDate.h>
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSString.h>
#include <Foundation/NSValue.h>

namespace {

// An immutable copy of a value where the class offers one; the value itself
// (retained) for classes that cannot be copied.
Ref<NSObject> frozen(id value) {
  // An empty reference for nil; the two editing methods that call this turn nil away beforehand.
  if (value == nullptr) return {};
  try {
    // copy() hands over a reference the caller owns, so it is adopted; retaining it as well would
    // leak the copy.
    return Ref<NSObject>::adopt(value->copy());
  } catch (NSException*) {
    // Here the object stays shared with the caller, so later changes to it show up in the entry.
    return Ref<NSObject>::retain(value);
  }
}

// Matches by kind of class, so subclasses such as mutable strings count as their base type. nil
// and classes not listed give kABErrorInProperty.
ABPropertyType baseTypeOfObject(id value) {
  if (value == nullptr) return kABErrorInProperty;
  if (value->isKindOfClass(NSString::class_())) return kABStringProperty;
  if (value->isKindOfClass(NSNumber::class_()))
    return static_cast<NSNumber*>(value)->isFloatType_() ? kABRealProperty : kABIntegerProperty;
  if (value->isKindOfClass(NSDate::class_())) return kABDateProperty;
  if (value->isKindOfClass(NSArray::class_())) return kABArrayProperty;
  if (value->isKindOfClass(NSDictionary::class_())) return kABDictionaryProperty;
  if (value->isKindOfClass(NSData::class_())) return kABDataProperty;
  return kABErrorInProperty;
}

}  // namespace

// Both classes work on the same three pieces of state: the entries in items_, the chosen primary_
// identifier and a fixed type_. The mutable class registers only its own init and the editing
// selectors; reading, comparing and copying are inherited from ABMultiValue.
XKT_OBJC_CLASS_IMPL(ABMultiValue, NSObject,
                    {"init", objc::imp<&ABMultiValue::init>()},
                    {"count", objc::imp<&ABMultiValue::count>()},
                    {"valueAtIndex:", objc::imp<&ABMultiValue::valueAtIndex>()},
                    {"labelAtIndex:", objc::imp<&ABMultiValue::labelAtIndex>()},
                    {"identifierAtIndex:", objc::imp<&ABMultiValue::identifierAtIndex>()},
                    {"indexForIdentifier:", objc::imp<&ABMultiValue::indexForIdentifier>()},
                    {"primaryIdentifier", objc::imp<&ABMultiValue::primaryIdentifier>()},
                    {"propertyType", objc::imp<&ABMultiValue::propertyType>()},
                    {"description", objc::imp<&ABMultiValue::description>()},
                    {"isEqual:", objc::imp<&ABMultiValue::isEqual>()},
                    {"hash", objc::imp<&ABMultiValue::hash>()},
                    {"copy", objc::imp<&ABMultiValue::copy>()},
                    {"mutableCopy", objc::imp<&ABMultiValue::mutableCopy>()})

XKT_OBJC_CLASS_IMPL(ABMutableMultiValue, ABMultiValue,
                    {"init", objc::imp<&ABMutableMultiValue::init>()},
                    {"addValue:withLabel:", objc::imp<&ABMutableMultiValue::addValueWithLabel>()},
                    {"insertValue:withLabel:atIndex:",
                     objc::imp<&ABMutableMultiValue::insertValueWithLabelAtIndex>()},
                    {"replaceValueAtIndex:withValue:",
                     objc::imp<&ABMutableMultiValue::replaceValueAtIndexWithValue>()},
                    {"replaceLabelAtIndex:withLabel:",
                     objc::imp<&ABMutableMultiValue::replaceLabelAtIndexWithLabel>()},
                    {"removeValueAndLabelAtIndex:",
                     objc::imp<&ABMutableMultiValue::removeValueAndLabelAtIndex>()},
                    {"setPrimaryIdentifier:", objc::imp<&ABMutableMultiValue::setPrimaryIdentifier>()})

ABMultiValue::~ABMultiValue() = default;
ABMutableMultiValue::~ABMutableMultiValue() = default;

ABMultiValue* ABMultiValue::init() { return this; }
// Redeclared for its return type: mutableCopy assigns the result of alloc()->init() to an
// ABMutableMultiValue pointer.
ABMutableMultiValue* ABMutableMultiValue::init() { return this; }

// Raises NSRangeException and so does not return; callers index items_ right after it without
// another test. With three entries, index 3 reports "beyond bounds [0 .. 2]". The empty case needs
// its own text because items_.size() - 1 would wrap around to a huge number.
void ABMultiValue::raiseRange_(const char* selector, NSUInteger index) const {
  NSString* reason =
      items_.empty()
          ? NSString::stringWithFormat(NSSTR("*** -[%s %s]: index %lu beyond bounds for empty multi-value"),
                                       getClass() == ABMutableMultiValue::class_() ? "ABMutableMultiValue" : "ABMultiValue",
                                       selector, static_cast<unsigned long>(index))
          : NSString::stringWithFormat(NSSTR("*** -[%s %s]: index %lu beyond bounds [0 .. %lu]"),
                                       getClass() == ABMutableMultiValue::class_() ? "ABMutableMultiValue" : "ABMultiValue",
                                       selector, static_cast<unsigned long>(index),
                                       static_cast<unsigned long>(items_.size() - 1));
  NSException::exceptionWithNameReasonUserInfo(NSRangeException, reason, nullptr)->raise();
}

id ABMultiValue::valueAtIndex(NSUInteger index) const {
  // The index is unsigned, so a negative number passed by a caller arrives as a huge one and is
  // caught by this single test.
  if (index >= items_.size()) raiseRange_("valueAtIndex:", index);
  return items_[index].value.get();
}

NSString* ABMultiValue::labelAtIndex(NSUInteger index) const {
  if (index >= items_.size()) raiseRange_("labelAtIndex:", index);
  // May be nil, since an entry can be stored without a label.
  return items_[index].label.get();
}

NSString* ABMultiValue::identifierAtIndex(NSUInteger index) const {
  if (index >= items_.size()) raiseRange_("identifierAtIndex:", index);
  return items_[index].identifier.get();
}

// Searches from the front and compares text, not pointers. An unknown or nil identifier gives
// NSNotFound and raises nothing, which lets other methods use this as a membership test.
NSUInteger ABMultiValue::indexForIdentifier(NSString* identifier) const {
  if (identifier == nullptr) return NSNotFound;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].identifier->isEqualToString(identifier)) return i;
  return NSNotFound;
}

NSString* ABMultiValue::primaryIdentifier() const {
  // The stored choice counts only while some entry carries it. Otherwise the first entry is
  // primary, and an empty list has none.
  if (primary_ && indexForIdentifier(primary_.get()) != NSNotFound) return primary_.get();
  return items_.empty() ? nullptr : items_.front().identifier.get();
}

ABPropertyType ABMultiValue::propertyType() const {
  // A type set through setContents_ or taken over by a copy wins; the entries are inspected only
  // when there is none.
  if (type_ != kABErrorInProperty) return type_;
  if (items_.empty()) return kABErrorInProperty;
  ABPropertyType base = baseTypeOfObject(items_.front().value.get());
  for (const auto& e : items_) {
    ABPropertyType t = baseTypeOfObject(e.value.get());
    // Integers and reals mixed make a real-valued list.
    if (t != base) {
      // For the values 1, 2.5 and 7 the base starts as integer, turns real at 2.5 and stays real
      // at 7, because both types are numeric. A string among them ends the search with
      // kABErrorInProperty.
      bool numbers = (t == kABIntegerProperty || t == kABRealProperty) &&
                     (base == kABIntegerProperty || base == kABRealProperty);
      if (!numbers) return kABErrorInProperty;
      base = kABRealProperty;
    }
  }
  // Entries that are all of an unlisted class agree with each other, so the error has to be caught
  // here; with the mask added it would no longer equal kABErrorInProperty.
  return base == kABErrorInProperty ? kABErrorInProperty : (base | kABMultiValueMask);
}

NSString* ABMultiValue::description() const {
  NSMutableString* s = NSMutableString::string();
  s->appendFormat(NSSTR("%s (type %ld, primary %@) {"), getClass() == ABMutableMultiValue::class_() ? "ABMutableMultiValue" : "ABMultiValue",
                  static_cast<long>(propertyType()), primaryIdentifier());
  for (const auto& e : items_)
    s->appendFormat(NSSTR("\n    %@: %@ (%@)"), e.label.get(), e.value.get(), e.identifier.get());
  // An empty list closes its brace on the same line; otherwise the brace follows the last entry on
  // a line of its own.
  s->appendString(items_.empty() ? NSSTR("}") : NSSTR("\n}"));
  return s;
}

// Entries must agree in order, identifier, label and value. A mutable and an immutable multi-value
// can be equal, and type_ is not compared.
BOOL ABMultiValue::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  if (other == nullptr || !other->isKindOfClass(ABMultiValue::class_())) return NO;
  auto* o = static_cast<const ABMultiValue*>(other);
  if (o->items_.size() != items_.size()) return NO;
  auto same = [](NSObject* a, NSObject* b) {
    // Two nil labels count as the same; nil against a label does not.
    return a == b || (a != nullptr && b != nullptr && a->isEqual(b));
  };
  for (size_t i = 0; i < items_.size(); ++i) {
    const auto& a = items_[i];
    const auto& b = o->items_[i];
    if (!same(a.identifier.get(), b.identifier.get()) || !same(a.label.get(), b.label.get()) ||
        !same(a.value.get(), b.value.get()))
      return NO;
  }
  // Compares the effective primaries, so a list with no choice made equals one where the first
  // entry was chosen explicitly.
  return same(primaryIdentifier(), o->primaryIdentifier()) ? YES : NO;
}

// Equal lists have equal counts, so they hash alike as isEqual: requires. Lists of one length
// collide, which is allowed, but adding or removing an entry changes the hash of an object already
// held in a set.
NSUInteger ABMultiValue::hash() const { return items_.size(); }

// Replaces the target's whole state. The target gets its own vector, so later edits there swap
// references without reaching this object.
void ABMultiValue::copyInto_(ABMultiValue* target) const {
  target->items_ = items_;  // the entries' objects are immutable and shared
  target->primary_ = primary_;
  target->type_ = type_;
}

// Makes a new immutable object even when the receiver is immutable already; the caller owns it.
ABMultiValue* ABMultiValue::copy() const {
  ABMultiValue* c = ABMultiValue::alloc()->init();
  copyInto_(c);
  return c;
}

NSObject* ABMultiValue::mutableCopy() const {
  ABMutableMultiValue* c = ABMutableMultiValue::alloc()->init();
  copyInto_(c);
  return c;
}

// Takes the entries as given: values are not frozen and identifiers are not checked for
// duplicates. A primary that matches no entry does no harm, as primaryIdentifier falls back to the
// first one.
void ABMultiValue::setContents_(std::vector<Entry> entries, NSString* primary, ABPropertyType type) {
  items_ = std::move(entries);
  primary_ = Ref<NSString>::retain(primary);
  type_ = type;
}

// ------------------------------------------------------------ mutable

NSString* ABMutableMultiValue::insertValueWithLabelAtIndex(id value, NSString* label,
                                                           NSUInteger index) {
  // An index equal to the count is allowed and appends: with two entries, 2 is valid and 3 raises.
  // This runs before the nil test, so a bad index raises even without a value.
  if (index > items_.size()) raiseRange_("insertValue:withLabel:atIndex:", index);
  if (value == nullptr) return nullptr;
  std::string ident;
  // Draws again until the identifier is new to this list, because indexForIdentifier finds only
  // the first match.
  do {
    ident = ab::makeIdentifier();
  } while (indexForIdentifier(abfw::str(ident)) != NSNotFound);
  Entry e;
  e.identifier = Ref<NSString>::retain(abfw::str(ident));
  // Copied so that a mutable string changed later by the caller cannot alter the label.
  e.label = label != nullptr ? Ref<NSString>::adopt(label->copy()) : Ref<NSString>();
  e.value = frozen(value);
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(e));
  // Read back from the list because e has been moved from. The entry keeps ownership of the
  // string.
  return items_[index].identifier.get();
}

NSString* ABMutableMultiValue::addValueWithLabel(id value, NSString* label) {
  return insertValueWithLabelAtIndex(value, label, items_.size());
}

BOOL ABMutableMultiValue::replaceValueAtIndexWithValue(NSUInteger index, id value) {
  if (index >= items_.size()) raiseRange_("replaceValueAtIndex:withValue:", index);
  if (value == nullptr) return NO;
  // Identifier and label stay as they were, so a primary choice pointing at this entry still
  // holds.
  items_[index].value = frozen(value);
  return YES;
}

BOOL ABMutableMultiValue::replaceLabelAtIndexWithLabel(NSUInteger index, NSString* label) {
  if (index >= items_.size()) raiseRange_("replaceLabelAtIndex:withLabel:", index);
  items_[index].label = label != nullptr ? Ref<NSString>::adopt(label->copy()) : Ref<NSString>();
  return YES;
}

BOOL ABMutableMultiValue::removeValueAndLabelAtIndex(NSUInteger index) {
  if (index >= items_.size()) raiseRange_("removeValueAndLabelAtIndex:", index);
  // Has to happen before the erase, after which this index means the following entry or none. With
  // entries A and B and B as primary, removing index 1 makes A primary.
  if (primary_ && items_[index].identifier->isEqualToString(primary_.get())) primary_.reset();
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  return YES;
}

BOOL ABMutableMultiValue::setPrimaryIdentifier(NSString* identifier) {
  if (identifier == nullptr || indexForIdentifier(identifier) == NSNotFound) return NO;
  // Only an identifier found in the list gets this far, and a private copy of it is kept.
  primary_ = Ref<NSString>::adopt(identifier->copy());
  return YES;
}
