// NSAttributedString / NSMutableAttributedString: text with attribute
// dictionaries over runs of characters.
//
// Selector to C++ name: initWithString:attributes: ->
// initWithStringAttributes, attributesAtIndex:effectiveRange: ->
// attributesAtIndexEffectiveRange(NSUInteger, NSRange*), attribute:atIndex:effectiveRange:
// -> attributeAtIndexEffectiveRange(NSString*, NSUInteger, NSRange*),
// addAttribute:value:range: -> addAttributeValueRange, setAttributes:range:
// -> setAttributesRange, addAttributes:range: -> addAttributesRange,
// removeAttribute:range: -> removeAttributeRange, replaceCharactersInRange:withString:
// -> replaceCharactersInRangeWithString. mutableCopy answers NSObject* (an
// NSMutableAttributedString): cast it.
//
// Neighbouring runs with equal attributes are joined, so an effective range
// is the longest range with the same attributes. Indices and ranges outside
// the text raise NSRangeException. Every character has an attribute
// dictionary (empty when none was given).
#pragma once

#include <Foundation/NSObject.h>
#include <Foundation/NSRange.h>

#include <vector>

class NSDictionary;
class NSString;

class XKT_EXPORT NSAttributedString : public NSObject {
  XKT_OBJC_CLASS(NSAttributedString)
 public:
  NSAttributedString* init();
  NSAttributedString* initWithString(NSString* str);
  NSAttributedString* initWithStringAttributes(NSString* str, NSDictionary* attrs);
  NSAttributedString* initWithAttributedString(NSAttributedString* attrStr);

  // The text (borrowed; for a mutable string it changes with it).
  NSString* string() const;
  NSUInteger length() const;
  // Borrowed dictionary; effectiveRange (may be NULL) receives the run.
  NSDictionary* attributesAtIndexEffectiveRange(NSUInteger location, NSRange* range) const;
  // Borrowed value, nil when the attribute is absent at location.
  id attributeAtIndexEffectiveRange(NSString* attrName, NSUInteger location,
                                    NSRange* range) const;
  NSAttributedString* attributedSubstringFromRange(NSRange range) const;
  BOOL isEqualToAttributedString(NSAttributedString* other) const;

  // C++: the runs in order.
  struct Run {
    NSRange range;
    NSDictionary* attributes;  // borrowed
  };
  std::vector<Run> runs() const;

  // "text{\n    attr = value;\n}" for each run.
  NSString* description() const override;
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  NSAttributedString* copy() const override;
  NSObject* mutableCopy() const override;

 protected:
  NSAttributedString();
  ~NSAttributedString() override;
  struct RunStore {
    NSUInteger length;
    NSDictionary* attributes;  // owned
  };
  void checkRange_(NSRange range, const char* selector) const;
  void setRuns_(NSRange range, const std::vector<RunStore>& replacement);  // does not retain
  void coalesce_();
  NSUInteger runIndex_(NSUInteger location, NSUInteger* runStart) const;

  NSString* string_;  // owned; an NSMutableString in the mutable subclass
  std::vector<RunStore> runs_;
};

class XKT_EXPORT NSMutableAttributedString : public NSAttributedString {
  XKT_OBJC_CLASS(NSMutableAttributedString)
 public:
  NSMutableAttributedString* init();
  NSMutableAttributedString* initWithString(NSString* str);
  NSMutableAttributedString* initWithStringAttributes(NSString* str, NSDictionary* attrs);
  NSMutableAttributedString* initWithAttributedString(NSAttributedString* attrStr);

  void appendAttributedString(NSAttributedString* attrString);
  void insertAttributedStringAtIndex(NSAttributedString* attrString, NSUInteger loc);
  void addAttributeValueRange(NSString* name, id value, NSRange range);
  void addAttributesRange(NSDictionary* attrs, NSRange range);
  void removeAttributeRange(NSString* name, NSRange range);
  void setAttributesRange(NSDictionary* attrs, NSRange range);
  // New characters take the attributes of the first replaced character (or
  // of the character before when nothing is replaced).
  void replaceCharactersInRangeWithString(NSRange range, NSString* str);
  void deleteCharactersInRange(NSRange range);
  void setAttributedString(NSAttributedString* attrString);

 protected:
  NSMutableAttributedString() = default;
  ~NSMutableAttributedString() override;
};
