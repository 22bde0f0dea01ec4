// NSString / NSMutableString: immutable and mutable Unicode text, stored as
// UTF-16 code units. The same objects are CFStringRef / CFMutableStringRef
// (CoreFoundation/CFString.h).
//
// Selector to C++ name: the colons are dropped and the first keyword kept;
// further keywords are appended to the name where an overload would be
// ambiguous or unclear. For example
//   stringWithUTF8String:              -> stringWithUTF8String(const char*)
//   stringWithCharacters:length:       -> stringWithCharacters(const unichar*, NSUInteger)
//   stringWithCString:encoding:        -> stringWithCStringEncoding(const char*, NSStringEncoding)
//   initWithData:encoding:             -> initWithDataEncoding(NSData*, NSStringEncoding)
//   initWithBytes:length:encoding:     -> initWithBytesLengthEncoding(...)
//   initWithFormat:arguments:          -> initWithFormatArguments(NSString*, va_list)
//   compare:options:range:             -> compare(NSString*, options, NSRange)  (overloads)
//   rangeOfString:options:range:       -> rangeOfString(NSString*, options, NSRange)
//   getCharacters:range:               -> getCharactersRange(unichar*, NSRange)
//   getCString:maxLength:encoding:     -> getCStringMaxLengthEncoding(char*, NSUInteger, enc)
//   dataUsingEncoding:allowLossyConversion: -> dataUsingEncodingAllowLossyConversion
//   stringByReplacingOccurrencesOfString:withString:
//                                      -> stringByReplacingOccurrencesOfStringWithString
//   insertString:atIndex:              -> insertStringAtIndex(NSString*, NSUInteger)
//   replaceCharactersInRange:withString: -> replaceCharactersInRangeWithString(NSRange, NSString*)
//   stringWithContentsOfFile:encoding:error: -> stringWithContentsOfFileEncodingError
//   writeToFile:atomically:encoding:error:   -> writeToFileAtomicallyEncodingError
// mutableCopy answers NSObject* (C++ cannot make it covariant here): cast it,
// static_cast<NSMutableString*>(s->mutableCopy()).
//
// Ownership: alloc/init, copy and mutableCopy are owned by the caller; the
// class factories (string, stringWithFormat, ...) and every derived string
// (substringFromIndex, lowercaseString, ...) are autoreleased. An init that
// fails (bytes that do not convert) releases the receiver and answers nil.
//
// Formats (stringWithFormat, initWithFormat, appendFormat, CFStringCreateWith
// Format): %@ (the object's description, "(null)" for nil), %d %i %u %x %X %o
// with h/hh/l/ll/q/z/t/j sizes, %f %F %e %E %g %G %a %A, %c, %C (unichar),
// %s (UTF-8 C string, "(null)" for NULL), %S (zero-terminated unichar*),
// %p, %%, flags "-+ #0", width and precision (numbers or *), and positional
// arguments (%1$@). Width and precision of %@ %S %s count UTF-16 units.
//
// Comparing and searching (compare:options:, rangeOfString:options:):
// without NSLiteralSearch canonically equivalent text is equal ("é" and
// "e" + U+0301); NSCaseInsensitiveSearch uses full Unicode case folding
// ("straße" equals "STRASSE"); NSDiacriticInsensitiveSearch drops combining
// marks after canonical decomposition; NSWidthInsensitiveSearch maps wide
// and narrow forms to their plain forms; NSNumericSearch compares runs of
// digits by value. Order is by UTF-16 unit of the folded text. A search
// matches whole characters only and answers {NSNotFound, 0} when absent.
//
// UTF8String answers a pointer owned by the string, valid while the string
// lives (for a mutable string: until it next changes). Unpaired surrogates
// appear as U+FFFD there; the strict conversions (dataUsingEncoding,
// getCString..., CFStringGetCString) report them as not convertible.
#pragma once

#include <CoreFoundation/CFString.h>
#include <Foundation/NSObject.h>
#include <Foundation/NSRange.h>

#include <atomic>
#include <cstdarg>
#include <string>
#include <string_view>

class NSArray;
class NSData;
class NSError;
class NSMutableString;

typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding {
  NSASCIIStringEncoding = 1,
  NSNEXTSTEPStringEncoding = 2,
  NSUTF8StringEncoding = 4,
  NSISOLatin1StringEncoding = 5,
  NSUTF16StringEncoding = 10,
  NSUnicodeStringEncoding = 10,
  NSWindowsCP1252StringEncoding = 12,
  NSMacOSRomanStringEncoding = 30,
  NSUTF16BigEndianStringEncoding = 0x90000100,
  NSUTF16LittleEndianStringEncoding = 0x94000100,
  NSUTF32StringEncoding = 0x8c000100,
  NSUTF32BigEndianStringEncoding = 0x98000100,
  NSUTF32LittleEndianStringEncoding = 0x9c000100
};

typedef NSUInteger NSStringCompareOptions;
enum : NSStringCompareOptions {
  NSCaseInsensitiveSearch = 1,
  NSLiteralSearch = 2,
  NSBackwardsSearch = 4,
  NSAnchoredSearch = 8,
  NSNumericSearch = 64,
  NSDiacriticInsensitiveSearch = 128,
  NSWidthInsensitiveSearch = 256,
  NSForcedOrderingSearch = 512
};

class XKT_EXPORT NSString : public __CFString {
  XKT_OBJC_CLASS(NSString)
 public:
  // ---- Class factories (autoreleased; nil when the input does not convert)
  static NSString* string();
  static NSString* stringWithUTF8String(const char* nullTerminatedCString);
  static NSString* stringWithCharacters(const unichar* characters, NSUInteger length);
  static NSString* stringWithString(NSString* aString);
  static NSString* stringWithCStringEncoding(const char* cString, NSStringEncoding encoding);
  static NSString* stringWithFormat(NSString* format, ...);
  static NSString* stringWithContentsOfFileEncodingError(NSString* path, NSStringEncoding enc,
                                                         NSError** error);
  // C++ conveniences (autoreleased): UTF-16 units as they are; UTF-8 text
  // with invalid sequences replaced by U+FFFD.
  static NSString* stringWithUnits(std::u16string units);
  static NSString* stringWithStdString(std::string_view utf8);

  // ---- Initialisers (send to alloc(); answer this, or nil after releasing it)
  NSString* init();
  NSString* initWithString(NSString* aString);
  NSString* initWithUTF8String(const char* nullTerminatedCString);
  NSString* initWithCharacters(const unichar* characters, NSUInteger length);
  NSString* initWithCStringEncoding(const char* cString, NSStringEncoding encoding);
  NSString* initWithBytesLengthEncoding(const void* bytes, NSUInteger length,
                                        NSStringEncoding encoding);
  NSString* initWithDataEncoding(NSData* data, NSStringEncoding encoding);
  NSString* initWithFormat(NSString* format, ...);
  NSString* initWithFormatArguments(NSString* format, va_list arguments);

  // ---- Contents
  NSUInteger length() const noexcept { return units_.size(); }
  // Raises NSRangeException past the end.
  unichar characterAtIndex(NSUInteger index) const;
  void getCharacters(unichar* buffer) const;
  // Raises NSRangeException when the range is not inside the string.
  void getCharactersRange(unichar* buffer, NSRange range) const;
  const char* UTF8String() const;
  // Pointer owned by the string (as UTF8String), NULL when it does not convert.
  const char* cStringUsingEncoding(NSStringEncoding encoding) const;
  // Text plus terminating zero into buffer; NO when it does not fit or convert.
  BOOL getCStringMaxLengthEncoding(char* buffer, NSUInteger maxBufferCount,
                                   NSStringEncoding encoding) const;
  // 0 when the text does not convert.
  NSUInteger lengthOfBytesUsingEncoding(NSStringEncoding encoding) const;
  NSUInteger maximumLengthOfBytesUsingEncoding(NSStringEncoding encoding) const;
  BOOL canBeConvertedToEncoding(NSStringEncoding encoding) const;
  // NSUnicodeStringEncoding / NSUTF32StringEncoding data starts with a byte
  // order mark. nil when the text does not convert.
  NSData* dataUsingEncoding(NSStringEncoding encoding) const;
  // Lossy: characters that do not convert become '?'.
  NSData* dataUsingEncodingAllowLossyConversion(NSStringEncoding encoding, BOOL lossy) const;
  const std::u16string& units() const noexcept { return units_; }
  // UTF-8 copy of the contents (unpaired surrogates as U+FFFD).
  std::string stdString() const;

  // ---- Comparing
  BOOL isEqualToString(NSString* aString) const;
  NSComparisonResult compare(NSString* aString) const;
  NSComparisonResult compare(NSString* aString, NSStringCompareOptions mask) const;
  // Compares the receiver's characters in range with the whole of aString.
  NSComparisonResult compare(NSString* aString, NSStringCompareOptions mask, NSRange range) const;
  NSComparisonResult caseInsensitiveCompare(NSString* aString) const;
  // Unicode collation (root locale).
  NSComparisonResult localizedCompare(NSString* aString) const;
  NSComparisonResult localizedCaseInsensitiveCompare(NSString* aString) const;
  BOOL hasPrefix(NSString* aString) const;
  BOOL hasSuffix(NSString* aString) const;

  // ---- Searching
  NSRange rangeOfString(NSString* aString) const;
  NSRange rangeOfString(NSString* aString, NSStringCompareOptions mask) const;
  NSRange rangeOfString(NSString* aString, NSStringCompareOptions mask, NSRange searchRange) const;

  // ---- Deriving new strings (autoreleased)
  // Out of range raises NSRangeException.
  NSString* substringFromIndex(NSUInteger from) const;
  NSString* substringToIndex(NSUInteger to) const;
  NSString* substringWithRange(NSRange range) const;
  NSString* stringByAppendingString(NSString* aString) const;
  NSString* stringByAppendingFormat(NSString* format, ...) const;
  NSString* stringByReplacingOccurrencesOfStringWithString(NSString* target,
                                                           NSString* replacement) const;
  NSArray* componentsSeparatedByString(NSString* separator) const;
  // Removes white space and line ends (Unicode White_Space) at both ends.
  NSString* stringByTrimmingWhitespace() const;
  NSString* lowercaseString() const;
  NSString* uppercaseString() const;
  NSString* capitalizedString() const;
  NSString* decomposedStringWithCanonicalMapping() const;
  NSString* precomposedStringWithCanonicalMapping() const;
  NSString* decomposedStringWithCompatibilityMapping() const;
  NSString* precomposedStringWithCompatibilityMapping() const;

  // ---- Paths ('/' separated)
  NSString* lastPathComponent() const;
  NSString* pathExtension() const;
  NSString* stringByDeletingLastPathComponent() const;
  NSString* stringByDeletingPathExtension() const;
  NSString* stringByAppendingPathComponent(NSString* component) const;
  NSString* stringByAppendingPathExtension(NSString* extension) const;
  // "~" and "~/..." with $HOME.
  NSString* stringByExpandingTildeInPath() const;
  BOOL isAbsolutePath() const;
  const char* fileSystemRepresentation() const { return UTF8String(); }

  // ---- Numeric values: leading white space skipped, then an optional sign
  // and digits; 0 when there is no number; integers saturate on overflow.
  int intValue() const;
  NSInteger integerValue() const;
  long long longLongValue() const;
  float floatValue() const;
  double doubleValue() const;
  // YES for a leading Y, y, T, t or non-zero digit (after white space, sign, zeros).
  BOOL boolValue() const;

  // ---- Files
  BOOL writeToFileAtomicallyEncodingError(NSString* path, BOOL useAuxiliaryFile,
                                          NSStringEncoding enc, NSError** error) const;

  // ---- NSObject
  NSString* description() const override;  // the receiver itself
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;
  // Immutable strings answer themselves retained; a mutable one an immutable copy.
  NSString* copy() const override;
  NSObject* mutableCopy() const override;  // an NSMutableString

  // The interned immortal string behind NSSTR.
  static NSString* constantString_(const char* utf8, size_t length);

 protected:
  NSString() = default;
  ~NSString() override;
  // Replaces the contents (drops cached C strings).
  void setUnits_(std::u16string units);
  std::u16string& mutableUnits_();

 private:
  friend struct NSStringAccess;
  std::u16string units_;
  mutable std::atomic<void*> cstrings_{nullptr};  // cached C strings by encoding
};

class XKT_EXPORT NSMutableString : public NSString {
  XKT_OBJC_CLASS(NSMutableString)
 public:
  // ---- Class factories (autoreleased)
  static NSMutableString* string();
  static NSMutableString* stringWithCapacity(NSUInteger capacity);
  static NSMutableString* stringWithString(NSString* aString);
  static NSMutableString* stringWithUTF8String(const char* nullTerminatedCString);
  static NSMutableString* stringWithCharacters(const unichar* characters, NSUInteger length);
  static NSMutableString* stringWithFormat(NSString* format, ...);

  // ---- Initialisers
  NSMutableString* init();
  NSMutableString* initWithCapacity(NSUInteger capacity);
  NSMutableString* initWithString(NSString* aString);
  NSMutableString* initWithUTF8String(const char* nullTerminatedCString);
  NSMutableString* initWithCharacters(const unichar* characters, NSUInteger length);
  NSMutableString* initWithFormat(NSString* format, ...);

  // ---- Changing (ranges outside the string raise NSRangeException; a nil
  // string argument raises NSInvalidArgumentException)
  void appendString(NSString* aString);
  void appendFormat(NSString* format, ...);
  void appendFormatArguments(NSString* format, va_list arguments);
  void appendCharacters(const unichar* characters, NSUInteger length);  // appendCharacters:length:
  void deleteCharactersInRange(NSRange range);
  void insertStringAtIndex(NSString* aString, NSUInteger loc);
  void replaceCharactersInRangeWithString(NSRange range, NSString* aString);
  // replaceOccurrencesOfString:withString:options:range: -> number replaced.
  NSUInteger replaceOccurrencesOfStringWithStringOptionsRange(NSString* target,
                                                              NSString* replacement,
                                                              NSStringCompareOptions options,
                                                              NSRange searchRange);
  void setString(NSString* aString);
  // C++: appends UTF-16 units.
  void appendUnits(std::u16string_view units);

 protected:
  NSMutableString() = default;
  ~NSMutableString() override;
};

// A constant string for a literal, as the platform's @"..." literals:
// immortal (retain/release do nothing), interned (equal literals anywhere in
// the process give the same object), created once per use site.
#define NSSTR(literal)                                                                 \
  ([]() -> NSString* {                                                                 \
    static NSString* const xkt_nsstr_ = NSString::constantString_("" literal,         \
                                                                  sizeof(literal) - 1); \
    return xkt_nsstr_;                                                                 \
  }())
