// NSValue: a boxed C value with its type code; NSNumber: a boxed number.
// NSNumber objects are also CFNumberRef, and the two booleans (numberWithBool)
// are kCFBooleanTrue / kCFBooleanFalse (CoreFoundation/CFNumber.h).
//
// Selector to C++ name: valueWithBytes:objCType: -> valueWithBytesObjCType,
// numberWithInt: -> numberWithInt, initWithInt: -> initWithInt, and so on.
// The factories answer autoreleased objects (the booleans are immortal).
//
// Type codes (objCType): numberWithBool "c", Char "c", UnsignedChar "C",
// Short "s", UnsignedShort "S", Int "i", UnsignedInt "I", Long "l",
// UnsignedLong "L", LongLong "q", UnsignedLongLong "Q", Float "f", Double
// "d", Integer "q", UnsignedInteger "Q". The accessors convert the stored
// value as a C cast would (a stored 3.7 gives intValue 3). Numbers compare
// and hash by value across types (numberWithInt:3 equals numberWithDouble:3.0).
// NSValue's geometry codes: "{_NSPoint=ff}", "{_NSSize=ff}",
// "{_NSRect={_NSPoint=ff}{_NSSize=ff}}", "{_NSRange=II}".
#pragma once

#include <CoreFoundation/CFBase.h>
#include <Foundation/NSGeometry.h>
#include <Foundation/NSObject.h>
#include <Foundation/NSRange.h>

#include <string>

class NSString;

class XKT_EXPORT NSValue : public NSObject {
  XKT_OBJC_CLASS(NSValue)
 public:
  static NSValue* valueWithPoint(NSPoint point);
  static NSValue* valueWithSize(NSSize size);
  static NSValue* valueWithRect(NSRect rect);
  static NSValue* valueWithRange(NSRange range);
  // Copies as many bytes as the type code describes (its C size, aligned as
  // the compiler lays out structures). A type code it cannot size raises
  // NSInvalidArgumentException.
  static NSValue* valueWithBytesObjCType(const void* value, const char* type);
  static NSValue* valueWithPointer(const void* pointer);  // "^v"
  NSValue* initWithBytesObjCType(const void* value, const char* type);

  // The stored bytes read as the structure (zero-filled when the stored
  // value is smaller).
  NSPoint pointValue() const;
  NSSize sizeValue() const;
  NSRect rectValue() const;
  NSRange rangeValue() const;
  void* pointerValue() const;
  // Copies the stored bytes to value.
  void getValue(void* value) const;
  const char* objCType() const noexcept { return type_.c_str(); }
  BOOL isEqualToValue(NSValue* value) const;

  NSString* description() const override;
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  NSValue* copy() const override;  // the receiver, retained

  // The size in bytes a type code describes, 0 when it cannot be sized.
  static size_t sizeOfObjCType(const char* type);

 protected:
  NSValue() = default;
  ~NSValue() override;
  void set_(const void* bytes, size_t size, const char* type);
  const unsigned char* bytes_() const noexcept {
    return reinterpret_cast<const unsigned char*>(bytes_str_.data());
  }

 private:
  std::string type_;
  std::string bytes_str_;  // the stored bytes
};

// Toll-free bases of NSNumber (see CoreFoundation/CFNumber.h).
class XKT_EXPORT __CFNumber : public NSValue {
 protected:
  __CFNumber() = default;
  ~__CFNumber() override = default;
};
class XKT_EXPORT __CFBoolean : public __CFNumber {
 protected:
  __CFBoolean() = default;
  ~__CFBoolean() override = default;
};

class XKT_EXPORT NSNumber : public __CFBoolean {
  XKT_OBJC_CLASS(NSNumber)
 public:
  static NSNumber* numberWithBool(BOOL value);
  static NSNumber* numberWithChar(char value);
  static NSNumber* numberWithUnsignedChar(unsigned char value);
  static NSNumber* numberWithShort(short value);
  static NSNumber* numberWithUnsignedShort(unsigned short value);
  static NSNumber* numberWithInt(int value);
  static NSNumber* numberWithUnsignedInt(unsigned int value);
  static NSNumber* numberWithLong(long value);
  static NSNumber* numberWithUnsignedLong(unsigned long value);
  static NSNumber* numberWithLongLong(long long value);
  static NSNumber* numberWithUnsignedLongLong(unsigned long long value);
  static NSNumber* numberWithFloat(float value);
  static NSNumber* numberWithDouble(double value);
  static NSNumber* numberWithInteger(NSInteger value);
  static NSNumber* numberWithUnsignedInteger(NSUInteger value);

  // Initialisers (send to alloc()). initWithBool releases the receiver and
  // answers one of the two immortal booleans.
  NSNumber* initWithBool(BOOL value);
  NSNumber* initWithChar(char value);
  NSNumber* initWithUnsignedChar(unsigned char value);
  NSNumber* initWithShort(short value);
  NSNumber* initWithUnsignedShort(unsigned short value);
  NSNumber* initWithInt(int value);
  NSNumber* initWithUnsignedInt(unsigned int value);
  NSNumber* initWithLong(long value);
  NSNumber* initWithUnsignedLong(unsigned long value);
  NSNumber* initWithLongLong(long long value);
  NSNumber* initWithUnsignedLongLong(unsigned long long value);
  NSNumber* initWithFloat(float value);
  NSNumber* initWithDouble(double value);
  NSNumber* initWithInteger(NSInteger value);
  NSNumber* initWithUnsignedInteger(NSUInteger value);

  BOOL boolValue() const;
  char charValue() const;
  unsigned char unsignedCharValue() const;
  short shortValue() const;
  unsigned short unsignedShortValue() const;
  int intValue() const;
  unsigned int unsignedIntValue() const;
  long longValue() const;
  unsigned long unsignedLongValue() const;
  long long longLongValue() const;
  unsigned long long unsignedLongLongValue() const;
  float floatValue() const;
  double doubleValue() const;
  NSInteger integerValue() const;
  NSUInteger unsignedIntegerValue() const;

  // Integers in decimal, floats with %.7g, doubles with %.16g (autoreleased).
  NSString* stringValue() const;
  NSComparisonResult compare(NSNumber* other) const;
  BOOL isEqualToNumber(NSNumber* other) const;

  NSString* description() const override;  // the stringValue
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  NSNumber* copy() const override;  // the receiver, retained

  // C++: whether the stored type is float or double; whether it is unsigned.
  bool isFloatType_() const noexcept;
  bool isUnsignedType_() const noexcept;
  // True for the two immortal booleans.
  bool isBoolean_() const noexcept;

 protected:
  NSNumber() = default;
  ~NSNumber() override;

 private:
  friend struct NSNumberAccess;
  char code_ = 'i';  // objCType()[0]
};
