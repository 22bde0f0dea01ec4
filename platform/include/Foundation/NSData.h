// NSData / NSMutableData: byte buffers. The same objects are CFDataRef /
// CFMutableDataRef (CoreFoundation/CFData.h).
//
// Selector to C++ name: dataWithBytes:length: -> dataWithBytesLength,
// writeToFile:atomically: -> writeToFileAtomically, appendBytes:length: ->
// appendBytesLength, replaceBytesInRange:withBytes:length: ->
// replaceBytesInRangeWithBytesLength, getBytes:length: -> getBytesLength,
// getBytes:range: -> getBytesRange.
// Factories answer autoreleased objects; dataWithBytesLength copies.
// mutableCopy answers NSObject* (an NSMutableData): cast it.
// bytes() answers NULL for empty data; for mutable data the pointer is
// valid until the length next changes.
#pragma once

#include <CoreFoundation/CFData.h>
#include <Foundation/NSObject.h>
#include <Foundation/NSRange.h>

#include <cstdint>
#include <vector>

class NSString;

class XKT_EXPORT NSData : public __CFData {
  XKT_OBJC_CLASS(NSData)
 public:
  static NSData* data();
  static NSData* dataWithBytesLength(const void* bytes, NSUInteger length);
  static NSData* dataWithData(NSData* data);
  // nil when the file cannot be read.
  static NSData* dataWithContentsOfFile(NSString* path);
  // C++ convenience (autoreleased).
  static NSData* dataWithVector(std::vector<uint8_t> bytes);

  NSData* init();
  NSData* initWithBytesLength(const void* bytes, NSUInteger length);
  NSData* initWithData(NSData* data);
  // nil (receiver released) when the file cannot be read.
  NSData* initWithContentsOfFile(NSString* path);

  const void* bytes() const noexcept { return bytes_.empty() ? nullptr : bytes_.data(); }
  NSUInteger length() const noexcept { return bytes_.size(); }
  void getBytesLength(void* buffer, NSUInteger length) const;  // at most length bytes
  // Raises NSRangeException when range is not inside the data.
  void getBytesRange(void* buffer, NSRange range) const;
  BOOL isEqualToData(NSData* other) const;
  // Raises NSRangeException when range is not inside the data.
  NSData* subdataWithRange(NSRange range) const;
  // Atomically: writes a temporary file beside path and renames it.
  BOOL writeToFileAtomically(NSString* path, BOOL atomically) const;
  const std::vector<uint8_t>& byteVector() const noexcept { return bytes_; }

  // "<01020304 0506>": hex, a space after every four bytes.
  NSString* description() const override;
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  NSData* copy() const override;
  NSObject* mutableCopy() const override;

 protected:
  NSData() = default;
  ~NSData() override;
  std::vector<uint8_t> bytes_;
};

class XKT_EXPORT NSMutableData : public NSData {
  XKT_OBJC_CLASS(NSMutableData)
 public:
  static NSMutableData* data();
  static NSMutableData* dataWithCapacity(NSUInteger capacity);
  // length zero bytes.
  static NSMutableData* dataWithLength(NSUInteger length);
  static NSMutableData* dataWithBytesLength(const void* bytes, NSUInteger length);
  static NSMutableData* dataWithData(NSData* data);

  NSMutableData* init();
  NSMutableData* initWithCapacity(NSUInteger capacity);
  NSMutableData* initWithLength(NSUInteger length);

  void* mutableBytes() noexcept { return bytes_.empty() ? nullptr : bytes_.data(); }
  void appendBytesLength(const void* bytes, NSUInteger length);
  void appendData(NSData* other);
  // Grows with zero bytes or cuts.
  void setLength(NSUInteger length);
  void increaseLengthBy(NSUInteger extraLength);
  // Raises NSRangeException when range is not inside the data.
  void replaceBytesInRangeWithBytesLength(NSRange range, const void* bytes, NSUInteger length);
  void resetBytesInRange(NSRange range);  // zeroes
  void setData(NSData* data);
  std::vector<uint8_t>& mutableByteVector() noexcept { return bytes_; }

 protected:
  NSMutableData() = default;
  ~NSMutableData() override;
};
