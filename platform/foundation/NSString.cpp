// NSString / NSMutableString: UTF-16 text, constant strings, conversions,
// comparison, search and derived strings.
#include "foundation/foundation_private.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

// Lets the helpers below set the contents of new strings.
struct NSStringAccess {
  // Going through setUnits_ also drops C strings cached for the old contents.
  static void set(NSString* s, std::u16string u) { s->setUnits_(std::move(u)); }
};

namespace {

// C strings made from a string, kept until the string changes or goes.
struct CStringCache {
  // Points into utf8Storage once that is filled, and is null before. Being atomic, it lets
  // UTF8String return a finished conversion without taking the lock.
  std::atomic<const char*> utf8{nullptr};
  // Must not be modified once utf8 points into it, since callers hold that pointer.
  std::string utf8Storage;
  // An empty optional records that the text cannot be converted to that encoding. Map nodes do not
  // move, so pointers handed out for one encoding survive the insertion of others.
  std::map<CFStringEncoding, std::optional<std::string>> others;
};

// One lock serves the caches of all strings. It is allocated and not deleted, so strings used
// while static objects are being destroyed can still lock it.
std::mutex& cacheLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

using xkt::fnd::view;

[[noreturn]] void raiseNil(const char* cls, const char* sel) {
  xkt::fnd::raise(NSInvalidArgumentException, "*** -[%s %s]: nil argument", cls, sel);
}

// allowEnd is for positions between characters, where the end counts as valid. With length 5,
// index 5 passes when allowEnd is true and raises when it is false.
void checkIndex(const NSString* s, const char* cls, const char* sel, NSUInteger index, bool allowEnd) {
  NSUInteger len = s->length();
  if (allowEnd ? index > len : index >= len)
    xkt::fnd::raise(NSRangeException, "*** -[%s %s]: Index %lu out of bounds; string length %lu", cls,
                    sel, static_cast<unsigned long>(index), static_cast<unsigned long>(len));
}

void checkRange(const NSString* s, const char* cls, const char* sel, NSRange r) {
  NSUInteger len = s->length();
  // The end of the range is what is tested. With length 5, {5, 0} passes as an empty range at the
  // end, while {4, 2} ends at 6 and raises.
  if (NSMaxRange(r) > len)
    xkt::fnd::raise(NSRangeException, "*** -[%s %s]: Range {%u, %u} out of bounds; string length %lu",
                    cls, sel, r.location, r.length, static_cast<unsigned long>(len));
}

// Each collator is opened on first use and kept for the life of the process. The result is null
// when ICU could not open one, and collate handles that case.
UCollator* collator(bool caseless) {
  static UCollator* plain = [] {
    UErrorCode e = U_ZERO_ERROR;
    return ucol_open("", &e);
  }();
  static UCollator* folded = [] {
    UErrorCode e = U_ZERO_ERROR;
    UCollator* c = ucol_open("", &e);
    // Secondary strength ignores case differences but still tells accented letters from plain
    // ones.
    if (c != nullptr) ucol_setStrength(c, UCOL_SECONDARY);
    return c;
  }();
  return caseless ? folded : plain;
}

bool isSpace(char16_t c) { return u_isUWhiteSpace(c) != 0; }

// Leading white space, sign and digits; saturates to [lo, hi].
long long parseInteger(std::u16string_view u, long long lo, long long hi) {
  // Reading stops at the first character that does not fit, so "-42abc" gives -42, and text
  // without digits gives 0.
  size_t i = 0;
  while (i < u.size() && isSpace(u[i])) ++i;
  bool neg = false;
  if (i < u.size() && (u[i] == u'+' || u[i] == u'-')) neg = u[i++] == u'-';
  __int128 v = 0;
  // Once v reaches 2^64 it is past either limit a caller can pass as long long, so further digits
  // are skipped over without being added. The largest v is below 2^68, well within 128 bits.
  const __int128 cap = static_cast<__int128>(1) << 64;
  while (i < u.size() && u[i] >= u'0' && u[i] <= u'9') {
    if (v < cap) v = v * 10 + (u[i] - u'0');
    ++i;
  }
  // The sign is applied in 128 bits, so the most negative long long can be reached without
  // overflow. For intValue, "99999999999" is then clamped to 2147483647.
  if (neg) v = -v;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<long long>(v);
}

double parseDouble(std::u16string_view u) {
  size_t i = 0;
  while (i < u.size() && isSpace(u[i])) ++i;
  // Collects the characters that can belong to a decimal number. A sign is accepted here only
  // straight after an e or E, so "1.5e+3x" collects "1.5e+3" and gives 1500. Words such as "inf"
  // collect nothing and give 0.
  std::string s;
  bool neg = false;
  // The leading sign is taken off here because from_chars does not accept a plus sign.
  if (i < u.size() && (u[i] == u'+' || u[i] == u'-')) neg = u[i++] == u'-';
  while (i < u.size() && u[i] < 0x80 &&
         ((u[i] >= u'0' && u[i] <= u'9') || u[i] == u'.' || u[i] == u'e' || u[i] == u'E' ||
          ((u[i] == u'+' || u[i] == u'-') && !s.empty() && (s.back() == 'e' || s.back() == 'E'))))
    s.push_back(static_cast<char>(u[i++]));
  double d = 0;
  // from_chars parses the longest valid prefix and ignores the rest, so "1.2.3" gives 1.2.
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // from_chars leaves d unchanged when the value is out of range, so overflow and underflow have
  // to be told apart by strtod.
  if (r.ec == std::errc::result_out_of_range) {
    d = std::strtod(s.c_str(), nullptr);  // gives HUGE_VAL or 0 as the C library does
  } else if (r.ec != std::errc()) {
    d = 0;
  }
  return neg ? -d : d;
}

// Path helpers on '/'-separated text.
std::u16string stripTrailingSlashes(std::u16string p) {
  while (p.size() > 1 && p.back() == u'/') p.pop_back();
  // One character is kept even if it is a slash: "a//" becomes "a", "///" becomes "/", and an
  // empty path stays empty.
  return p;
}

// Index of the extension dot in the last component, npos when none.
size_t extensionDot(const std::u16string& p) {
  size_t slash = p.rfind(u'/');
  size_t compStart = slash == std::u16string::npos ? 0 : slash + 1;
  size_t dot = p.rfind(u'.');
  // A dot that starts the component or ends the path does not count, so ".profile" and "file."
  // have no extension. In "a.b/c" the dot at 1 lies before the component start at 4 and is
  // rejected. "a.tar.gz" gives the last dot, at 5.
  if (dot == std::u16string::npos || dot <= compStart || dot + 1 == p.size()) return std::u16string::npos;
  return dot;
}

// Returns nil so that a failing factory can report and return in one statement. Nothing is built
// when the caller passed no error pointer.
NSString* makeError(NSError** error, NSInteger code, NSString* path) {
  if (error != nullptr)
    *error = NSError::errorWithDomainCodeUserInfo(
        NSCocoaErrorDomain, code, NSDictionary::dictionaryWithObjectForKey(path, NSFilePathErrorKey));
  return nil;
}

// Variadic selectors need a plain C function taking self and the selector, so these three wrappers
// collect the arguments into a va_list for the shared formatting code.
id initWithFormatImp(id self, SEL, NSString* format, ...) {
  va_list ap;
  va_start(ap, format);
  NSString* r = static_cast<NSString*>(self)->initWithFormatArguments(format, ap);
  va_end(ap);
  return r;
}

id stringByAppendingFormatImp(id self, SEL, NSString* format, ...) {
  // Checked before va_start, so the raise does not jump over a matching va_end.
  if (format == nil) raiseNil("NSString", "stringByAppendingFormat:");
  va_list ap;
  va_start(ap, format);
  std::u16string u = static_cast<NSString*>(self)->units() + xkt::fnd::format(view(format), ap);
  va_end(ap);
  return xkt::fnd::autoString(std::move(u));
}

void appendFormatImp(id self, SEL, NSString* format, ...) {
  va_list ap;
  va_start(ap, format);
  static_cast<NSMutableString*>(self)->appendFormatArguments(format, ap);
  va_end(ap);
}

}  // namespace

// ------------------------------------------------------------ helpers

namespace xkt::fnd {

// which is 0 for lower case, 1 for upper case and anything else for title case. When ICU reports a
// failure other than lack of room, the text comes back unchanged.
std::u16string caseMap(std::u16string_view u, int which) {
  const UChar* src = reinterpret_cast<const UChar*>(u.data());
  int32_t len = static_cast<int32_t>(u.size());
  // Case mapping can lengthen text, as when U+00DF becomes "SS", so a little spare room avoids a
  // second pass for most short growth.
  std::u16string out(u.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode e = U_ZERO_ERROR;
    UChar* dst = reinterpret_cast<UChar*>(out.data());
    int32_t cap = static_cast<int32_t>(out.size());
    int32_t n = which == 0   ? u_strToLower(dst, cap, src, len, "", &e)
                : which == 1 ? u_strToUpper(dst, cap, src, len, "", &e)
                             : u_strToTitle(dst, cap, src, len, nullptr, "", &e);
    // On overflow ICU returns the length it needs, and the second attempt uses exactly that.
    // Twenty U+00DF characters start with room for 28 units, need 40, and succeed on the retry. An
    // exact fit leaves no room for a terminator, which ICU reports as a warning and not as a
    // failure.
    if (e == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(e)) return std::u16string(u);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::u16string(u);
}

// The caller owns the returned reference and must release or autorelease it; autoString does the
// latter.
NSString* newString(std::u16string units) {
  NSString* s = NSString::alloc()->init();
  NSStringAccess::set(s, std::move(units));
  return s;
}

NSString* autoString(std::u16string units) { return newString(std::move(units))->autorelease(); }

NSMutableString* newMutableString(std::u16string units) {
  NSMutableString* s = NSMutableString::alloc()->init();
  NSStringAccess::set(s, std::move(units));
  return s;
}

NSString* autoStringUTF8(std::string_view utf8) { return autoString(utf8ToUnitsLenient(utf8)); }

}  // namespace xkt::fnd

// ------------------------------------------------------------- NSString

XKT_OBJC_CLASS_IMPL(
    NSString, NSObject,
    {"init", objc::imp<&NSString::init>()},
    {"initWithString:", objc::imp<&NSString::initWithString>()},
    {"initWithUTF8String:", objc::imp<&NSString::initWithUTF8String>()},
    {"initWithCharacters:length:", objc::imp<&NSString::initWithCharacters>()},
    {"initWithCString:encoding:", objc::imp<&NSString::initWithCStringEncoding>()},
    {"initWithBytes:length:encoding:", objc::imp<&NSString::initWithBytesLengthEncoding>()},
    {"initWithData:encoding:", objc::imp<&NSString::initWithDataEncoding>()},
    {"initWithFormat:", reinterpret_cast<IMP>(&initWithFormatImp)},
    {"initWithFormat:arguments:", objc::imp<&NSString::initWithFormatArguments>()},
    {"length", objc::imp<&NSString::length>()},
    {"characterAtIndex:", objc::imp<&NSString::characterAtIndex>()},
    {"getCharacters:", objc::imp<&NSString::getCharacters>()},
    {"getCharacters:range:", objc::imp<&NSString::getCharactersRange>()},
    {"UTF8String", objc::imp<&NSString::UTF8String>()},
    {"cStringUsingEncoding:", objc::imp<&NSString::cStringUsingEncoding>()},
    {"getCString:maxLength:encoding:", objc::imp<&NSString::getCStringMaxLengthEncoding>()},
    {"lengthOfBytesUsingEncoding:", objc::imp<&NSString::lengthOfBytesUsingEncoding>()},
    {"maximumLengthOfBytesUsingEncoding:", objc::imp<&NSString::maximumLengthOfBytesUsingEncoding>()},
    {"canBeConvertedToEncoding:", objc::imp<&NSString::canBeConvertedToEncoding>()},
    {"dataUsingEncoding:", objc::imp<&NSString::dataUsingEncoding>()},
    {"dataUsingEncoding:allowLossyConversion:",
     objc::imp<&NSString::dataUsingEncodingAllowLossyConversion>()},
    {"isEqualToString:", objc::imp<&NSString::isEqualToString>()},
    {"compare:", objc::imp<static_cast<NSComparisonResult (NSString::*)(NSString*) const>(
                     &NSString::compare)>()},
    {"compare:options:",
     objc::imp<static_cast<NSComparisonResult (NSString::*)(NSString*, NSStringCompareOptions) const>(
         &NSString::compare)>()},
    {"compare:options:range:",
     objc::imp<static_cast<NSComparisonResult (NSString::*)(NSString*, NSStringCompareOptions, NSRange)
                               const>(&NSString::compare)>()},
    {"caseInsensitiveCompare:", objc::imp<&NSString::caseInsensitiveCompare>()},
    {"localizedCompare:", objc::imp<&NSString::localizedCompare>()},
    {"localizedCaseInsensitiveCompare:", objc::imp<&NSString::localizedCaseInsensitiveCompare>()},
    {"hasPrefix:", objc::imp<&NSString::hasPrefix>()},
    {"hasSuffix:", objc::imp<&NSString::hasSuffix>()},
    {"rangeOfString:",
     objc::imp<static_cast<NSRange (NSString::*)(NSString*) const>(&NSString::rangeOfString)>()},
    {"rangeOfString:options:",
     objc::imp<static_cast<NSRange (NSString::*)(NSString*, NSStringCompareOptions) const>(
         &NSString::rangeOfString)>()},
    {"rangeOfString:options:range:",
     objc::imp<static_cast<NSRange (NSString::*)(NSString*, NSStringCompareOptions, NSRange) const>(
         &NSString::rangeOfString)>()},
    {"substringFromIndex:", objc::imp<&NSString::substringFromIndex>()},
    {"substringToIndex:", objc::imp<&NSString::substringToIndex>()},
    {"substringWithRange:", objc::imp<&NSString::substringWithRange>()},
    {"stringByAppendingString:", objc::imp<&NSString::stringByAppendingString>()},
    {"stringByAppendingFormat:", reinterpret_cast<IMP>(&stringByAppendingFormatImp)},
    {"stringByReplacingOccurrencesOfString:withString:",
     objc::imp<&NSString::stringByReplacingOccurrencesOfStringWithString>()},
    {"componentsSeparatedByString:", objc::imp<&NSString::componentsSeparatedByString>()},
    {"stringByTrimmingWhitespace", objc::imp<&NSString::stringByTrimmingWhitespace>()},
    {"lowercaseString", objc::imp<&NSString::lowercaseString>()},
    {"uppercaseString", objc::imp<&NSString::uppercaseString>()},
    {"capitalizedString", objc::imp<&NSString::capitalizedString>()},
    {"decomposedStringWithCanonicalMapping",
     objc::imp<&NSString::decomposedStringWithCanonicalMapping>()},
    {"precomposedStringWithCanonicalMapping",
     objc::imp<&NSString::precomposedStringWithCanonicalMapping>()},
    {"decomposedStringWithCompatibilityMapping",
     objc::imp<&NSString::decomposedStringWithCompatibilityMapping>()},
    {"precomposedStringWithCompatibilityMapping",
     objc::imp<&NSString::precomposedStringWithCompatibilityMapping>()},
    {"lastPathComponent", objc::imp<&NSString::lastPathComponent>()},
    {"pathExtension", objc::imp<&NSString::pathExtension>()},
    {"stringByDeletingLastPathComponent", objc::imp<&NSString::stringByDeletingLastPathComponent>()},
    {"stringByDeletingPathExtension", objc::imp<&NSString::stringByDeletingPathExtension>()},
    {"stringByAppendingPathComponent:", objc::imp<&NSString::stringByAppendingPathComponent>()},
    {"stringByAppendingPathExtension:", objc::imp<&NSString::stringByAppendingPathExtension>()},
    {"stringByExpandingTildeInPath", objc::imp<&NSString::stringByExpandingTildeInPath>()},
    {"isAbsolutePath", objc::imp<&NSString::isAbsolutePath>()},
    {"fileSystemRepresentation", objc::imp<&NSString::fileSystemRepresentation>()},
    {"intValue", objc::imp<&NSString::intValue>()},
    {"integerValue", objc::imp<&NSString::integerValue>()},
    {"longLongValue", objc::imp<&NSString::longLongValue>()},
    {"floatValue", objc::imp<&NSString::floatValue>()},
    {"doubleValue", objc::imp<&NSString::doubleValue>()},
    {"boolValue", objc::imp<&NSString::boolValue>()},
    {"writeToFile:atomically:encoding:error:",
     objc::imp<&NSString::writeToFileAtomicallyEncodingError>()},
    {"description", objc::imp<&NSString::description>()},
    {"isEqual:", objc::imp<&NSString::isEqual>()},
    {"hash", objc::imp<&NSString::hash>()},
    {"copy", objc::imp<&NSString::copy>()},
    {"mutableCopy", objc::imp<&NSString::mutableCopy>()})

namespace {
NSString* stringClassString() { return NSString::string(); }
// The constructor of the global object below adds the class-level selectors during static
// initialisation.
struct NSStringClassMethods {
  NSStringClassMethods() {
    objc::addClassMethods(
        NSString::class_(),
        {{"string", objc::classImp<&stringClassString>()},
         {"stringWithUTF8String:", objc::classImp<&NSString::stringWithUTF8String>()},
         {"stringWithString:", objc::classImp<&NSString::stringWithString>()},
         {"stringWithCharacters:length:", objc::classImp<&NSString::stringWithCharacters>()},
         {"stringWithCString:encoding:", objc::classImp<&NSString::stringWithCStringEncoding>()}});
  }
} gNSStringClassMethods;
}  // namespace

NSString::~NSString() { delete static_cast<CStringCache*>(cstrings_.load(std::memory_order_acquire)); }

// Frees the cached C strings, so pointers returned earlier by UTF8String or cStringUsingEncoding
// are invalid afterwards. The argument is passed by value, so text taken from this same string is
// already copied when units_ is replaced.
void NSString::setUnits_(std::u16string units) {
  delete static_cast<CStringCache*>(cstrings_.exchange(nullptr, std::memory_order_acq_rel));
  units_ = std::move(units);
}

// The cache is dropped when the reference is handed out, before the caller edits. Fetch the
// reference anew for each edit: a C string made between this call and a later write through the
// reference would keep the old text.
std::u16string& NSString::mutableUnits_() {
  delete static_cast<CStringCache*>(cstrings_.exchange(nullptr, std::memory_order_acq_rel));
  return units_;
}

// Equal bytes give the same object, so constants with the same text share one pointer. The lock
// and table are created on first use, which lets other files call this from their static
// initialisers, and they are not destroyed at exit. The length is part of the key, so embedded
// zero bytes are kept.
NSString* NSString::constantString_(const char* utf8, size_t length) {
  static std::mutex* lock = new std::mutex();
  static auto* table = new std::unordered_map<std::string, NSString*>();
  std::string key(utf8, length);
  // Held from the lookup to the insertion, so two threads asking for the same new text cannot
  // create two objects.
  std::lock_guard<std::mutex> g(*lock);
  auto it = table->find(key);
  if (it != table->end()) return it->second;
  NSString* s = new NSString();
  s->units_ = xkt::fnd::utf8ToUnitsLenient(key);
  // Callers get the pointer without a reference of their own, and the table keeps it for the life
  // of the process.
  s->makeImmortal_();
  table->emplace(std::move(key), s);
  return s;
}

CFStringRef xkt::constantCFString(const char* utf8, size_t length) {
  return NSString::constantString_(utf8, length);
}

// ---- factories

NSString* NSString::string() { return (new NSString())->autorelease(); }

NSString* NSString::stringWithUTF8String(const char* s) {
  // Null or malformed UTF-8 makes the initialiser release the object and return nil, so
  // autorelease must not be called unconditionally.
  NSString* r = alloc()->initWithUTF8String(s);
  return r != nil ? r->autorelease() : nil;
}

NSString* NSString::stringWithCharacters(const unichar* chars, NSUInteger length) {
  return alloc()->initWithCharacters(chars, length)->autorelease();
}

NSString* NSString::stringWithString(NSString* s) { return alloc()->initWithString(s)->autorelease(); }

NSString* NSString::stringWithCStringEncoding(const char* s, NSStringEncoding enc) {
  NSString* r = alloc()->initWithCStringEncoding(s, enc);
  return r != nil ? r->autorelease() : nil;
}

NSString* NSString::stringWithFormat(NSString* format, ...) {
  va_list ap;
  va_start(ap, format);
  NSString* r = alloc()->initWithFormatArguments(format, ap);
  va_end(ap);
  return r->autorelease();
}

NSString* NSString::stringWithContentsOfFileEncodingError(NSString* path, NSStringEncoding enc,
                                                          NSError** error) {
  // Cleared first, so a caller does not see a stale error after success.
  if (error != nullptr) *error = nil;
  if (path == nil) return makeError(error, NSFileReadNoSuchFileError, path);
  NSData* data = NSData::dataWithContentsOfFile(path);
  if (data == nil) {
    // Read at once, because building the error object could change errno.
    int err = errno;
    return makeError(error,
                     err == ENOENT   ? NSFileReadNoSuchFileError
                     : err == EACCES ? NSFileReadNoPermissionError
                                     : NSFileReadUnknownError,
                     path);
  }
  NSString* s = alloc()->initWithDataEncoding(data, enc);
  // The file was read, but its bytes are not valid in the requested encoding.
  if (s == nil) return makeError(error, NSFileReadInapplicableStringEncodingError, path);
  return s->autorelease();
}

NSString* NSString::stringWithUnits(std::u16string units) {
  return xkt::fnd::autoString(std::move(units));
}

NSString* NSString::stringWithStdString(std::string_view utf8) {
  return xkt::fnd::autoStringUTF8(utf8);
}

// ---- initialisers

NSString* NSString::init() { return this; }

NSString* NSString::initWithString(NSString* s) {
  if (s == nil) {
    // Raising leaves the function without returning the object, so the reference from alloc is
    // dropped first. The other initialisers that reject an argument also release before they raise
    // or return nil.
    release();
    raiseNil("NSString", "initWithString:");
  }
  setUnits_(s->units_);
  return this;
}

NSString* NSString::initWithUTF8String(const char* s) {
  std::u16string u;
  // Conversion is strict here, unlike in newString's UTF-8 callers: malformed input yields nil. As
  // the receiver has then been released, callers must go on with the returned value and not the
  // object they allocated.
  if (s == nullptr || !xkt::fnd::utf8ToUnits(s, u)) {
    release();
    return nil;
  }
  setUnits_(std::move(u));
  return this;
}

NSString* NSString::initWithCharacters(const unichar* chars, NSUInteger length) {
  // Null chars leave a new string empty, whatever length says.
  if (chars != nullptr) setUnits_(std::u16string(reinterpret_cast<const char16_t*>(chars), length));
  return this;
}

NSString* NSString::initWithCStringEncoding(const char* s, NSStringEncoding enc) {
  if (s == nullptr) {
    release();
    return nil;
  }
  return initWithBytesLengthEncoding(s, std::strlen(s), enc);
}

NSString* NSString::initWithBytesLengthEncoding(const void* bytes, NSUInteger length,
                                                NSStringEncoding enc) {
  std::u16string u;
  // A null pointer is accepted with length 0, which is how an empty buffer may arrive.
  if ((bytes == nullptr && length != 0) ||
      !xkt::fnd::decode(static_cast<const uint8_t*>(bytes), length, xkt::fnd::toCF(enc), u)) {
    release();
    return nil;
  }
  setUnits_(std::move(u));
  return this;
}

NSString* NSString::initWithDataEncoding(NSData* data, NSStringEncoding enc) {
  if (data == nil) {
    release();
    return nil;
  }
  return initWithBytesLengthEncoding(data->bytes(), data->length(), enc);
}

NSString* NSString::initWithFormat(NSString* format, ...) {
  va_list ap;
  va_start(ap, format);
  NSString* r = initWithFormatArguments(format, ap);
  va_end(ap);
  return r;
}

NSString* NSString::initWithFormatArguments(NSString* format, va_list args) {
  if (format == nil) {
    release();
    raiseNil("NSString", "initWithFormat:arguments:");
  }
  // The list is consumed by format. The caller that started it also ends it.
  setUnits_(xkt::fnd::format(format->units_, args));
  return this;
}

// ---- contents

unichar NSString::characterAtIndex(NSUInteger index) const {
  checkIndex(this, "NSString", "characterAtIndex:", index, false);
  return units_[index];
}

void NSString::getCharacters(unichar* buffer) const {
  // The buffer needs room for length units and gets no terminator. An empty string does not touch
  // it.
  if (!units_.empty()) std::memcpy(buffer, units_.data(), units_.size() * sizeof(unichar));
}

void NSString::getCharactersRange(unichar* buffer, NSRange range) const {
  checkRange(this, "NSString", "getCharacters:range:", range);
  if (range.length != 0)
    std::memcpy(buffer, units_.data() + range.location, range.length * sizeof(unichar));
}

// Converts on the first call and returns the same pointer until the string changes or is
// destroyed. The first check takes no lock; on a miss the lock is taken and the cache read again,
// since another thread may have filled it in between.
const char* NSString::UTF8String() const {
  auto* c = static_cast<CStringCache*>(cstrings_.load(std::memory_order_acquire));
  if (c != nullptr)
    if (const char* p = c->utf8.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> g(cacheLock());
  c = static_cast<CStringCache*>(cstrings_.load(std::memory_order_acquire));
  if (c == nullptr) {
    // The cache may already exist without UTF-8 text, because cStringUsingEncoding creates it too.
    // Creation and filling are therefore tested separately.
    c = new CStringCache();
    cstrings_.store(c, std::memory_order_release);
  }
  if (c->utf8.load(std::memory_order_acquire) == nullptr) {
    c->utf8Storage = xkt::fnd::unitsToUtf8Lenient(units_);
    // Stored after utf8Storage is complete. The release store pairs with the acquire load above,
    // so a reader that sees the pointer also sees the finished bytes.
    c->utf8.store(c->utf8Storage.c_str(), std::memory_order_release);
  }
  return c->utf8.load(std::memory_order_acquire);
}

const char* NSString::cStringUsingEncoding(NSStringEncoding encoding) const {
  CFStringEncoding cf = xkt::fnd::toCF(encoding);
  if (cf == kCFStringEncodingUTF8) {
    // UTF8String is lenient; this one answers NULL for unpaired surrogates.
    return canBeConvertedToEncoding(encoding) ? UTF8String() : nullptr;
  }
  // Taken after the UTF-8 branch, because UTF8String locks the same non-recursive mutex and would
  // deadlock if called with it held.
  std::lock_guard<std::mutex> g(cacheLock());
  auto* c = static_cast<CStringCache*>(cstrings_.load(std::memory_order_acquire));
  if (c == nullptr) {
    c = new CStringCache();
    cstrings_.store(c, std::memory_order_release);
  }
  auto it = c->others.find(cf);
  if (it == c->others.end()) {
    std::string out;
    std::optional<std::string> v;
    if (xkt::fnd::encodeAll(units_, cf, 0, false, out)) {
      out.append(3, '\0');  // with the string's own zero: terminated for 8, 16 and 32-bit units
      v = std::move(out);
    }
    // A failed conversion is stored as well, so later calls answer NULL without encoding the text
    // again.
    it = c->others.emplace(cf, std::move(v)).first;
  }
  return it->second ? it->second->c_str() : nullptr;
}

BOOL NSString::getCStringMaxLengthEncoding(char* buffer, NSUInteger maxBufferCount,
                                           NSStringEncoding encoding) const {
  std::string out;
  if (!xkt::fnd::encodeAll(units_, xkt::fnd::toCF(encoding), 0, false, out)) return NO;
  // Room is needed for the bytes and one zero: "abc" in ASCII needs a count of at least 4. On
  // either failure the buffer is left untouched.
  if (out.size() + 1 > maxBufferCount) return NO;
  std::memcpy(buffer, out.data(), out.size());
  buffer[out.size()] = '\0';
  return YES;
}

NSUInteger NSString::lengthOfBytesUsingEncoding(NSStringEncoding encoding) const {
  std::string out;
  // A result of 0 means either an empty string or text that the encoding cannot represent.
  if (!xkt::fnd::encodeAll(units_, xkt::fnd::toCF(encoding), 0, false, out)) return 0;
  return out.size();
}

NSUInteger NSString::maximumLengthOfBytesUsingEncoding(NSStringEncoding encoding) const {
  // An upper bound computed without encoding, so it can exceed the real size but costs no
  // conversion.
  return units_.size() * xkt::fnd::maxBytesPerUnit(xkt::fnd::toCF(encoding));
}

BOOL NSString::canBeConvertedToEncoding(NSStringEncoding encoding) const {
  CFStringEncoding cf = xkt::fnd::toCF(encoding);
  if (!xkt::fnd::encodingSupported(cf)) return NO;
  // Runs the encoder without an output buffer or substitute byte. The text is convertible when the
  // returned count covers all its units.
  return xkt::fnd::encode(units_, cf, 0, false, nullptr, SIZE_MAX, nullptr) == units_.size() ? YES : NO;
}

NSData* NSString::dataUsingEncoding(NSStringEncoding encoding) const {
  return dataUsingEncodingAllowLossyConversion(encoding, NO);
}

NSData* NSString::dataUsingEncodingAllowLossyConversion(NSStringEncoding encoding, BOOL lossy) const {
  CFStringEncoding cf = xkt::fnd::toCF(encoding);
  // A byte order mark is requested for the UTF-16 and UTF-32 constants that do not name a byte
  // order, so that a reader can tell which was used.
  bool bom = cf == kCFStringEncodingUTF16 || cf == kCFStringEncodingUTF32;
  std::string out;
  // With lossy set, a question mark stands in for what the encoding lacks. Otherwise such text
  // gives nil.
  if (!xkt::fnd::encodeAll(units_, cf, lossy ? '?' : 0, bom, out)) return nil;
  return NSData::dataWithBytesLength(out.data(), out.size());
}

std::string NSString::stdString() const { return xkt::fnd::unitsToUtf8Lenient(units_); }

// ---- comparing

BOOL NSString::isEqualToString(NSString* other) const {
  if (other == this) return YES;
  // Compares code units without normalising, so U+00E9 and an e followed by U+0301 are different
  // strings here.
  return (other != nil && other->units_ == units_) ? YES : NO;
}

NSComparisonResult NSString::compare(NSString* other) const { return compare(other, 0); }

NSComparisonResult NSString::compare(NSString* other, NSStringCompareOptions mask) const {
  // Nil sorts before any string, including an empty one.
  if (other == nil) return NSOrderedDescending;
  return xkt::fnd::compareUnits(units_, other->units_, mask);
}

NSComparisonResult NSString::compare(NSString* other, NSStringCompareOptions mask, NSRange range) const {
  // The range is checked before other, so a bad range raises even when other is nil. The range
  // applies to the receiver alone; other is compared whole.
  checkRange(this, "NSString", "compare:options:range:", range);
  if (other == nil) return NSOrderedDescending;
  return xkt::fnd::compareUnits(std::u16string_view(units_).substr(range.location, range.length),
                                other->units_, mask);
}

NSComparisonResult NSString::caseInsensitiveCompare(NSString* other) const {
  return compare(other, NSCaseInsensitiveSearch);
}

namespace {
NSComparisonResult collate(const std::u16string& a, NSString* b, bool caseless) {
  if (b == nil) return NSOrderedDescending;
  UCollator* c = collator(caseless);
  // Without a collator the order falls back to comparing code units, keeping the choice of case
  // handling.
  if (c == nullptr) return xkt::fnd::compareUnits(a, b->units(), caseless ? NSStringCompareOptions(NSCaseInsensitiveSearch) : NSStringCompareOptions(0));
  UCollationResult r = ucol_strcoll(c, reinterpret_cast<const UChar*>(a.data()),
                                    static_cast<int32_t>(a.size()),
                                    reinterpret_cast<const UChar*>(b->units().data()),
                                    static_cast<int32_t>(b->units().size()));
  return r == UCOL_LESS ? NSOrderedAscending : r == UCOL_GREATER ? NSOrderedDescending : NSOrderedSame;
}
}  // namespace

NSComparisonResult NSString::localizedCompare(NSString* other) const {
  return collate(units_, other, false);
}

NSComparisonResult NSString::localizedCaseInsensitiveCompare(NSString* other) const {
  return collate(units_, other, true);
}

BOOL NSString::hasPrefix(NSString* s) const {
  // An empty prefix answers NO, and hasSuffix follows the same rule.
  if (s == nil || s->units_.empty()) return NO;
  // substr stops at the end of the text, so a prefix longer than the string compares unequal and
  // needs no length check.
  return std::u16string_view(units_).substr(0, s->units_.size()) == s->units_ ? YES : NO;
}

BOOL NSString::hasSuffix(NSString* s) const {
  // The length test must come first, because the unsigned subtraction below would wrap if s were
  // longer than the receiver.
  if (s == nil || s->units_.empty() || s->units_.size() > units_.size()) return NO;
  return std::u16string_view(units_).substr(units_.size() - s->units_.size()) == s->units_ ? YES : NO;
}

// ---- searching

NSRange NSString::rangeOfString(NSString* s) const { return rangeOfString(s, 0); }

NSRange NSString::rangeOfString(NSString* s, NSStringCompareOptions mask) const {
  return rangeOfString(s, mask, NSMakeRange(0, units_.size()));
}

NSRange NSString::rangeOfString(NSString* s, NSStringCompareOptions mask, NSRange range) const {
  if (s == nil) raiseNil("NSString", "rangeOfString:options:range:");
  checkRange(this, "NSString", "rangeOfString:options:range:", range);
  NSRange r = xkt::fnd::findUnits(std::u16string_view(units_).substr(range.location, range.length),
                                  s->units_, mask);
  // findUnits reports a position within the searched slice. With range {3, 4} and a hit at 1 the
  // result is location 4. NSNotFound must not be shifted, or callers could not recognise it.
  if (r.location != NSNotFound) r.location += range.location;
  return r;
}

// ---- deriving

NSString* NSString::substringFromIndex(NSUInteger from) const {
  // An index equal to the length is allowed and gives an empty string.
  checkIndex(this, "NSString", "substringFromIndex:", from, true);
  return xkt::fnd::autoString(units_.substr(from));
}

NSString* NSString::substringToIndex(NSUInteger to) const {
  checkIndex(this, "NSString", "substringToIndex:", to, true);
  return xkt::fnd::autoString(units_.substr(0, to));
}

NSString* NSString::substringWithRange(NSRange range) const {
  checkRange(this, "NSString", "substringWithRange:", range);
  return xkt::fnd::autoString(units_.substr(range.location, range.length));
}

NSString* NSString::stringByAppendingString(NSString* s) const {
  if (s == nil) raiseNil("NSString", "stringByAppendingString:");
  return xkt::fnd::autoString(units_ + s->units_);
}

NSString* NSString::stringByAppendingFormat(NSString* format, ...) const {
  if (format == nil) raiseNil("NSString", "stringByAppendingFormat:");
  va_list ap;
  va_start(ap, format);
  std::u16string u = units_ + xkt::fnd::format(format->units_, ap);
  va_end(ap);
  return xkt::fnd::autoString(std::move(u));
}

NSString* NSString::stringByReplacingOccurrencesOfStringWithString(NSString* target,
                                                                   NSString* replacement) const {
  if (target == nil || replacement == nil)
    raiseNil("NSString", "stringByReplacingOccurrencesOfString:withString:");
  // An empty target would be found at every position without moving at forward, so the loop below
  // would not end.
  if (target->units_.empty()) return xkt::fnd::autoString(units_);
  std::u16string out;
  size_t at = 0;
  for (;;) {
    size_t p = units_.find(target->units_, at);
    if (p == std::u16string::npos) break;
    out.append(units_, at, p - at);
    out.append(replacement->units_);
    // Continues after the match in the original text, so matches do not overlap and replacements
    // are not searched. Replacing "aa" with "b" in "aaa" gives "ba".
    at = p + target->units_.size();
  }
  out.append(units_, at, std::u16string::npos);
  return xkt::fnd::autoString(std::move(out));
}

NSArray* NSString::componentsSeparatedByString(NSString* separator) const {
  if (separator == nil) raiseNil("NSString", "componentsSeparatedByString:");
  NSMutableArray* parts = NSMutableArray::array();
  // The array keeps its own reference, so the one from newString is released here.
  auto add = [&](std::u16string u) {
    NSString* s = xkt::fnd::newString(std::move(u));
    parts->addObject(s);
    s->release();
  };
  const std::u16string& sep = separator->units_;
  // An empty separator cannot advance the search, so the whole text becomes the single part.
  if (sep.empty()) {
    add(units_);
  } else {
    size_t at = 0;
    for (;;) {
      size_t p = units_.find(sep, at);
      if (p == std::u16string::npos) break;
      add(units_.substr(at, p - at));
      at = p + sep.size();
    }
    // The text after the last separator is added even if empty, so n separators give n + 1 parts.
    // "a,,b" gives "a", "" and "b", and an empty receiver gives one empty part.
    add(units_.substr(at));
  }
  // Copied so that callers get an array separate from the mutable one used for building.
  NSArray* r = parts->copy();
  return r->autorelease();
}

NSString* NSString::stringByTrimmingWhitespace() const {
  // The second scan stops at b, so text made entirely of white space ends with b equal to e and
  // gives an empty string.
  size_t b = 0, e = units_.size();
  while (b < e && isSpace(units_[b])) ++b;
  while (e > b && isSpace(units_[e - 1])) --e;
  return xkt::fnd::autoString(units_.substr(b, e - b));
}

NSString* NSString::lowercaseString() const { return xkt::fnd::autoString(xkt::fnd::caseMap(units_, 0)); }
NSString* NSString::uppercaseString() const { return xkt::fnd::autoString(xkt::fnd::caseMap(units_, 1)); }
NSString* NSString::capitalizedString() const { return xkt::fnd::autoString(xkt::fnd::caseMap(units_, 2)); }

// The canonical pair splits or joins accented letters: U+00E9 becomes e plus U+0301 in form D and
// is joined again in form C. The compatibility pair further below also replaces presentation
// variants, such as the single-character fi ligature with two letters.
NSString* NSString::decomposedStringWithCanonicalMapping() const {
  return xkt::fnd::autoString(xkt::fnd::normalize(units_, kCFStringNormalizationFormD));
}
NSString* NSString::precomposedStringWithCanonicalMapping() const {
  return xkt::fnd::autoString(xkt::fnd::normalize(units_, kCFStringNormalizationFormC));
}
NSString* NSString::decomposedStringWithCompatibilityMapping() const {
  return xkt::fnd::autoString(xkt::fnd::normalize(units_, kCFStringNormalizationFormKD));
}
NSString* NSString::precomposedStringWithCompatibilityMapping() const {
  return xkt::fnd::autoString(xkt::fnd::normalize(units_, kCFStringNormalizationFormKC));
}

// ---- paths

NSString* NSString::lastPathComponent() const {
  std::u16string p = stripTrailingSlashes(units_);
  // The root is its own last component. Otherwise trailing slashes are ignored, so "/a/b/" gives
  // "b", and a path without a slash is returned whole.
  if (p == u"/") return xkt::fnd::autoString(p);
  size_t slash = p.rfind(u'/');
  return xkt::fnd::autoString(slash == std::u16string::npos ? p : p.substr(slash + 1));
}

NSString* NSString::pathExtension() const {
  std::u16string p = stripTrailingSlashes(units_);
  size_t dot = extensionDot(p);
  // The dot itself is left out, so "/a/b.txt/" gives "txt" and a path without an extension gives
  // an empty string.
  return xkt::fnd::autoString(dot == std::u16string::npos ? std::u16string() : p.substr(dot + 1));
}

NSString* NSString::stringByDeletingLastPathComponent() const {
  std::u16string p = stripTrailingSlashes(units_);
  if (p == u"/") return xkt::fnd::autoString(p);
  size_t slash = p.rfind(u'/');
  // "b" has no parent part and gives an empty string, while "/b" gives "/" through the next test.
  if (slash == std::u16string::npos) return xkt::fnd::autoString(std::u16string());
  if (slash == 0) return xkt::fnd::autoString(u"/");
  // Stripped again because several slashes may separate the components: "a//b" is cut to "a/" and
  // then becomes "a".
  return xkt::fnd::autoString(stripTrailingSlashes(p.substr(0, slash)));
}

NSString* NSString::stringByDeletingPathExtension() const {
  std::u16string p = stripTrailingSlashes(units_);
  size_t dot = extensionDot(p);
  // Trailing slashes go even when there is no extension, so "dir/" gives "dir". Only the last
  // extension is removed: "b.tar.gz" gives "b.tar".
  return xkt::fnd::autoString(dot == std::u16string::npos ? p : p.substr(0, dot));
}

NSString* NSString::stringByAppendingPathComponent(NSString* component) const {
  if (component == nil) raiseNil("NSString", "stringByAppendingPathComponent:");
  std::u16string c = component->units_;
  // Leading slashes of the component are skipped so that the join has one slash: "/a/" and "/b/"
  // give "/a/b".
  size_t b = 0;
  while (b < c.size() && c[b] == u'/') ++b;
  c = stripTrailingSlashes(c.substr(b));
  if (c == u"/") c.clear();
  std::u16string p = stripTrailingSlashes(units_);
  // With an empty receiver no slash is added, so the result stays relative: "/b" appended to an
  // empty path gives "b".
  if (p.empty()) return xkt::fnd::autoString(c);
  if (c.empty()) return xkt::fnd::autoString(p);
  // stripTrailingSlashes leaves "/" as it is, so the root must not get a second slash.
  if (p.back() != u'/') p.push_back(u'/');
  return xkt::fnd::autoString(p + c);
}

NSString* NSString::stringByAppendingPathExtension(NSString* extension) const {
  if (extension == nil) raiseNil("NSString", "stringByAppendingPathExtension:");
  // Slashes are stripped first so that the extension joins the last component: "/a/b/" with "txt"
  // gives "/a/b.txt".
  std::u16string p = stripTrailingSlashes(units_);
  return xkt::fnd::autoString(p + u"." + extension->units_);
}

NSString* NSString::stringByExpandingTildeInPath() const {
  // A lone tilde or one followed by a slash is expanded. Forms that name a user, such as
  // "~name/x", are returned unchanged.
  if (units_.empty() || units_[0] != u'~' || (units_.size() > 1 && units_[1] != u'/'))
    return xkt::fnd::autoString(units_);
  const char* home = std::getenv("HOME");
  // With HOME set to "/h", "~/docs/" becomes "/h/docs". When HOME is unset the tilde is simply
  // removed, so "~/x" gives "/x".
  std::u16string h = xkt::fnd::utf8ToUnitsLenient(home != nullptr ? home : "");
  return xkt::fnd::autoString(stripTrailingSlashes(h + units_.substr(1)));
}

BOOL NSString::isAbsolutePath() const {
  // A leading tilde counts as absolute although the path has not been expanded.
  return (!units_.empty() && (units_[0] == u'/' || units_[0] == u'~')) ? YES : NO;
}

// ---- numeric values

int NSString::intValue() const { return static_cast<int>(parseInteger(units_, INT_MIN, INT_MAX)); }
// Saturates at the limits of long where intValue saturates at those of int, all through
// parseInteger.
NSInteger NSString::integerValue() const { return parseInteger(units_, LONG_MIN, LONG_MAX); }
long long NSString::longLongValue() const { return parseInteger(units_, LLONG_MIN, LLONG_MAX); }
float NSString::floatValue() const { return static_cast<float>(parseDouble(units_)); }
double NSString::doubleValue() const { return parseDouble(units_); }

BOOL NSString::boolValue() const {
  // White space, one sign and leading zeros are skipped, and the next character alone decides. "
  // +007" stops at 7 and gives YES, "0" runs out and gives NO, "0.5" stops at the dot and gives
  // NO, and "true" gives YES from its first letter.
  size_t i = 0;
  while (i < units_.size() && isSpace(units_[i])) ++i;
  if (i < units_.size() && (units_[i] == u'+' || units_[i] == u'-')) ++i;
  while (i < units_.size() && units_[i] == u'0') ++i;
  if (i >= units_.size()) return NO;
  char16_t c = units_[i];
  return (c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9')) ? YES : NO;
}

// ---- files

BOOL NSString::writeToFileAtomicallyEncodingError(NSString* path, BOOL useAuxiliaryFile,
                                                  NSStringEncoding enc, NSError** error) const {
  if (error != nullptr) *error = nil;
  // Encoding comes before any file access, so text that cannot be encoded leaves an existing file
  // as it was.
  NSData* data = dataUsingEncoding(enc);
  if (data == nil) {
    makeError(error, NSFileWriteInapplicableStringEncodingError, path);
    return NO;
  }
  if (path == nil || !data->writeToFileAtomically(path, useAuxiliaryFile)) {
    makeError(error, errno == EACCES ? NSFileWriteNoPermissionError : NSFileWriteUnknownError, path);
    return NO;
  }
  return YES;
}

// ---- NSObject

NSString* NSString::description() const { return const_cast<NSString*>(this); }

BOOL NSString::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  // The cast gives null for nil and for objects that are not strings. Mutable and immutable
  // strings with the same units are equal.
  const NSString* s = dynamic_cast<const NSString*>(other);
  return (s != nullptr && s->units_ == units_) ? YES : NO;
}

// Depends on the units alone, so strings that isEqual accepts hash alike whatever their class. The
// multiplication wraps, which is defined for unsigned values. Editing a mutable string changes its
// hash, so it must not be edited while a hashed collection relies on it.
NSUInteger NSString::hash() const {
  uint64_t h = 1469598103934665603ULL;
  for (char16_t c : units_) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<NSUInteger>(h);
}

NSString* NSString::copy() const {
  // A mutable string gives an independent immutable snapshot; an immutable one can share itself
  // with one more reference. Either way the caller owns the result.
  if (dynamic_cast<const NSMutableString*>(this) != nullptr) return xkt::fnd::newString(units_);
  return const_cast<NSString*>(this)->retain();
}

NSObject* NSString::mutableCopy() const { return xkt::fnd::newMutableString(units_); }

// ------------------------------------------------------- NSMutableString

namespace {
NSMutableString* mutableStringClassString() { return NSMutableString::string(); }
NSMutableString* mutableStringWithCapacity(NSUInteger n) { return NSMutableString::stringWithCapacity(n); }
}  // namespace

// Lists the initialisers that have a mutable-typed version and the editing methods. NSString is
// named as the superclass for the rest.
XKT_OBJC_CLASS_IMPL(
    NSMutableString, NSString,
    {"init", objc::imp<&NSMutableString::init>()},
    {"initWithCapacity:", objc::imp<&NSMutableString::initWithCapacity>()},
    {"initWithString:", objc::imp<&NSMutableString::initWithString>()},
    {"initWithUTF8String:", objc::imp<&NSMutableString::initWithUTF8String>()},
    {"initWithCharacters:length:", objc::imp<&NSMutableString::initWithCharacters>()},
    {"appendString:", objc::imp<&NSMutableString::appendString>()},
    {"appendFormat:", reinterpret_cast<IMP>(&appendFormatImp)},
    {"appendCharacters:length:", objc::imp<&NSMutableString::appendCharacters>()},
    {"deleteCharactersInRange:", objc::imp<&NSMutableString::deleteCharactersInRange>()},
    {"insertString:atIndex:", objc::imp<&NSMutableString::insertStringAtIndex>()},
    {"replaceCharactersInRange:withString:",
     objc::imp<&NSMutableString::replaceCharactersInRangeWithString>()},
    {"replaceOccurrencesOfString:withString:options:range:",
     objc::imp<&NSMutableString::replaceOccurrencesOfStringWithStringOptionsRange>()},
    {"setString:", objc::imp<&NSMutableString::setString>()})

namespace {
struct NSMutableStringClassMethods {
  NSMutableStringClassMethods() {
    objc::addClassMethods(NSMutableString::class_(),
                          {{"string", objc::classImp<&mutableStringClassString>()},
                           {"stringWithCapacity:", objc::classImp<&mutableStringWithCapacity>()}});
  }
} gNSMutableStringClassMethods;
}  // namespace

NSMutableString::~NSMutableString() = default;

NSMutableString* NSMutableString::string() { return (new NSMutableString())->autorelease(); }

NSMutableString* NSMutableString::stringWithCapacity(NSUInteger capacity) {
  return alloc()->initWithCapacity(capacity)->autorelease();
}

NSMutableString* NSMutableString::stringWithString(NSString* s) {
  return alloc()->initWithString(s)->autorelease();
}

NSMutableString* NSMutableString::stringWithUTF8String(const char* s) {
  NSMutableString* r = alloc()->initWithUTF8String(s);
  return r != nil ? r->autorelease() : nil;
}

NSMutableString* NSMutableString::stringWithCharacters(const unichar* chars, NSUInteger length) {
  return alloc()->initWithCharacters(chars, length)->autorelease();
}

NSMutableString* NSMutableString::stringWithFormat(NSString* format, ...) {
  NSMutableString* r = alloc();
  // Tested here and not left to initWithFormatArguments, so the message names NSMutableString. The
  // new object is released before the raise.
  if (format == nil) {
    r->release();
    raiseNil("NSMutableString", "initWithFormat:");
  }
  va_list ap;
  va_start(ap, format);
  r->setUnits_(xkt::fnd::format(format->units(), ap));
  va_end(ap);
  return r->autorelease();
}

NSMutableString* NSMutableString::init() { return this; }

NSMutableString* NSMutableString::initWithCapacity(NSUInteger capacity) {
  // Reserves storage and leaves the length at 0. The capacity is a hint and not a limit.
  mutableUnits_().reserve(capacity);
  return this;
}

NSMutableString* NSMutableString::initWithString(NSString* s) {
  // The base initialiser returns the receiver itself, so the downcast keeps the type right. The
  // same holds for the other forwarding initialisers, and the cast passes on a nil result
  // unchanged.
  return static_cast<NSMutableString*>(NSString::initWithString(s));
}

NSMutableString* NSMutableString::initWithUTF8String(const char* s) {
  return static_cast<NSMutableString*>(NSString::initWithUTF8String(s));
}

NSMutableString* NSMutableString::initWithCharacters(const unichar* chars, NSUInteger length) {
  return static_cast<NSMutableString*>(NSString::initWithCharacters(chars, length));
}

NSMutableString* NSMutableString::initWithFormat(NSString* format, ...) {
  va_list ap;
  va_start(ap, format);
  NSString* r = initWithFormatArguments(format, ap);
  va_end(ap);
  return static_cast<NSMutableString*>(r);
}

void NSMutableString::appendString(NSString* s) {
  if (s == nil) raiseNil("NSMutableString", "appendString:");
  // Appending a string to itself goes through a copy, so the source is not the buffer that is
  // growing.
  if (s == this) {
    std::u16string copy = units();
    mutableUnits_().append(copy);
  } else {
    mutableUnits_().append(s->units());
  }
}

void NSMutableString::appendFormat(NSString* format, ...) {
  va_list ap;
  va_start(ap, format);
  appendFormatArguments(format, ap);
  va_end(ap);
}

void NSMutableString::appendFormatArguments(NSString* format, va_list args) {
  if (format == nil) raiseNil("NSMutableString", "appendFormat:");
  // The text is finished before the buffer is touched, because an argument may be this very
  // string. Its old contents are what gets formatted in.
  std::u16string text = xkt::fnd::format(format->units(), args);
  mutableUnits_().append(text);
}

void NSMutableString::appendCharacters(const unichar* chars, NSUInteger length) {
  // Tested before the pointer, so null chars with length 0 do nothing, while null with a real
  // length raises.
  if (length == 0) return;
  if (chars == nullptr) raiseNil("NSMutableString", "appendCharacters:length:");
  mutableUnits_().append(reinterpret_cast<const char16_t*>(chars), length);
}

void NSMutableString::appendUnits(std::u16string_view u) { mutableUnits_().append(u); }

void NSMutableString::deleteCharactersInRange(NSRange range) {
  checkRange(this, "NSMutableString", "deleteCharactersInRange:", range);
  mutableUnits_().erase(range.location, range.length);
}

void NSMutableString::insertStringAtIndex(NSString* s, NSUInteger loc) {
  if (s == nil) raiseNil("NSMutableString", "insertString:atIndex:");
  // The end is a valid position, so inserting at the length appends.
  checkIndex(this, "NSMutableString", "insertString:atIndex:", loc, true);
  // Copied because s may be the receiver, whose buffer is about to change.
  std::u16string ins = s->units();
  mutableUnits_().insert(loc, ins);
}

void NSMutableString::replaceCharactersInRangeWithString(NSRange range, NSString* s) {
  if (s == nil) raiseNil("NSMutableString", "replaceCharactersInRange:withString:");
  checkRange(this, "NSMutableString", "replaceCharactersInRange:withString:", range);
  std::u16string ins = s->units();
  // The two lengths may differ: replacing {1, 3} of "hello" with "i" gives "hio".
  mutableUnits_().replace(range.location, range.length, ins);
}

// Works in two phases: all matches are located in the unchanged text, then replaced. Inserted text
// is therefore not searched, and the result is the number of replacements made.
NSUInteger NSMutableString::replaceOccurrencesOfStringWithStringOptionsRange(
    NSString* target, NSString* replacement, NSStringCompareOptions options, NSRange searchRange) {
  if (target == nil || replacement == nil)
    raiseNil("NSMutableString", "replaceOccurrencesOfString:withString:options:range:");
  checkRange(this, "NSMutableString", "replaceOccurrencesOfString:withString:options:range:",
             searchRange);
  // Copied because replacement may be the receiver. The target can stay a view, since it is not
  // read after editing starts.
  std::u16string rep = replacement->units();
  std::u16string_view tgt = target->units();
  std::vector<NSRange> found;
  NSUInteger start = searchRange.location, end = NSMaxRange(searchRange);
  bool backwards = (options & NSBackwardsSearch) != 0;
  // The scan runs forwards even for a backwards search, which keeps found in ascending order. With
  // target "aa" in "aaa" it finds the match at 0 in both cases.
  NSStringCompareOptions o = options & ~static_cast<NSStringCompareOptions>(NSBackwardsSearch);
  while (start < end) {
    NSRange r = xkt::fnd::findUnits(std::u16string_view(units()).substr(start, end - start), tgt, o);
    if (r.location == NSNotFound) break;
    // Positions from findUnits are relative to start, so they are shifted to the whole string
    // before being stored.
    r.location += start;
    found.push_back(r);
    start = NSMaxRange(r);
    // An empty match would leave start where it is and loop for ever. An anchored search may match
    // only at the edge of the range, so one hit is enough.
    if (r.length == 0 || (options & NSAnchoredSearch) != 0) break;
  }
  // Anchored and backwards together mean a match at the end of the range, which the forward scan
  // did not look for. Its result is dropped and the search repeated once with the full options.
  if (backwards && (options & NSAnchoredSearch) != 0) {
    found.clear();
    NSRange r = xkt::fnd::findUnits(std::u16string_view(units()).substr(searchRange.location,
                                                                        searchRange.length),
                                    tgt, options);
    if (r.location != NSNotFound) found.push_back(NSMakeRange(r.location + searchRange.location, r.length));
  }
  std::u16string& u = mutableUnits_();
  // Goes from last to first so that the stored positions of earlier matches stay valid. In
  // "a-b-c", replacing "-" with "--" edits position 3 first, giving "a-b--c", then position 1,
  // giving "a--b--c", and returns 2.
  for (size_t k = found.size(); k-- > 0;) u.replace(found[k].location, found[k].length, rep);
  return found.size();
}

void NSMutableString::setString(NSString* s) {
  if (s == nil) raiseNil("NSMutableString", "setString:");
  // Setting a string to itself changes nothing and so keeps its cached C strings valid.
  if (s != this) setUnits_(s->units());
}

// ------------------------------------------------------------ ranges

NSString* NSStringFromRange(NSRange range) {
  // Location 3 with length 4 gives "{3, 4}". The result is autoreleased.
  return NSString::stringWithFormat(NSSTR("{%u, %u}"), range.location, range.length);
}
