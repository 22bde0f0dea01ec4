// NSValue (boxed C values with their type code) and NSNumber.
#include "foundation/foundation_private.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

// ---------------------------------------------------------- type codes

namespace {

// Result of sizing one type encoding. The ok flag is separate from size because "v" parses
// successfully with size 0, so a zero size alone does not mean failure. A default-constructed
// value is the failure result.
struct SizeAlign {
  size_t size = 0, align = 1;
  bool ok = false;
};

SizeAlign parseType(const char*& p);

// Treats a scalar as aligned to its own size. Alignment stays at least 1 even for size 0, because
// the struct layout code divides by it.
SizeAlign scalar(size_t s) { return SizeAlign{s, s == 0 ? 1 : s, true}; }

// Skips a struct or union name up to '=' (answers false when there is none).
bool skipName(const char*& p, char close) {
  while (*p != '\0' && *p != '=' && *p != close) ++p;
  // On failure p is left on the closing bracket or the terminator, so the caller can step over the
  // rest of the type.
  if (*p != '=') return false;
  ++p;
  return true;
}

// Sizes the one type that starts at p by recursive descent and, on success, leaves p just past it.
// Leading qualifier letters do not affect the size and are skipped. The explicit test for the
// terminator in that loop matters: strchr also finds the '\0' that ends its own string, so without
// it the loop would run off the end of the encoding.
SizeAlign parseType(const char*& p) {
  while (*p != '\0' && std::strchr("rnNoORV", *p) != nullptr) ++p;
  char c = *p;
  if (c == '\0') return SizeAlign{};
  ++p;
  switch (c) {
    case 'c': case 'C': case 'B': return scalar(1);
    case 's': case 'S': return scalar(2);
    case 'i': case 'I': case 'f': return scalar(4);
    case 'l': case 'L': return scalar(sizeof(long));
    case 'q': case 'Q': case 'd': return scalar(8);
    // Size and alignment come from the compiler here, because a long double's size need not equal
    // its alignment.
    case 'D': return SizeAlign{sizeof(long double), alignof(long double), true};
    case '*': case '@': case '#': case ':': case '?': return scalar(sizeof(void*));
    case 'v': return SizeAlign{0, 1, true};
    case '^': {
      // A bare "^" with nothing after it is malformed. It has to be caught here, since the result
      // of the nested parse is ignored below.
      if (*p == '\0') return SizeAlign{};
      SizeAlign inner = parseType(p);
      (void)inner;  // pointee type need not be sizeable ("^v", "^{Opaque}")
      return scalar(sizeof(void*));
    }
    // An array is written as count, element type, closing bracket. "[3s]" reads n = 3 and an
    // element of 2 bytes, giving size 6 with the element's alignment of 2.
    case '[': {
      size_t n = 0;
      while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<size_t>(*p++ - '0');
      SizeAlign e = parseType(p);
      if (!e.ok || *p != ']') return SizeAlign{};
      ++p;
      return SizeAlign{n * e.size, e.align, true};
    }
    case '{':
    case '(': {
      char close = c == '{' ? '}' : ')';
      if (!skipName(p, close)) {
        // "{Name}": a structure without its fields cannot be sized.
        while (*p != '\0' && *p != close) ++p;
        // Consumes the closing bracket although the type has failed, so that a pointer to it still
        // parses: for "^{Opaque}" p ends up after '}' and the pointer case returns the size of a
        // pointer.
        if (*p == close) ++p;
        return SizeAlign{};
      }
      size_t size = 0, align = 1;
      while (*p != '\0' && *p != close) {
        SizeAlign f = parseType(p);
        // One field that cannot be sized makes the whole aggregate unsizeable, since later offsets
        // depend on it.
        if (!f.ok) return SizeAlign{};
        align = std::max(align, f.align);
        if (c == '{') {
          // Rounds the running size up to the field's alignment, then adds the field. For "{x=ci}"
          // the char brings size to 1, then the int gives (1 + 3) / 4 * 4 + 4 = 8.
          size = (size + f.align - 1) / f.align * f.align + f.size;
        } else {
          // Union members share offset 0, so the largest one sets the size.
          size = std::max(size, f.size);
        }
      }
      // The loop also stops at the end of the string, so an aggregate with no closing bracket is
      // rejected here.
      if (*p != close) return SizeAlign{};
      ++p;
      // Adds tail padding so that array elements stay aligned: "{x=ic}" reaches 5 bytes and is
      // rounded up to 8.
      size = (size + align - 1) / align * align;
      return SizeAlign{size, align, true};
    }
    default: return SizeAlign{};
  }
}

// These encodings do two jobs. The valueWith... factories pass them to the initializer, which
// works out from them how many bytes to copy, so they have to follow the fields of the matching
// struct. description() also compares the stored type with them to choose a format; the same
// struct boxed under another spelling of its encoding is printed as hex instead.
constexpr const char* kPointType = "{_NSPoint=ff}";
constexpr const char* kSizeType = "{_NSSize=ff}";
constexpr const char* kRectType = "{_NSRect={_NSPoint=ff}{_NSSize=ff}}";
constexpr const char* kRangeType = "{_NSRange=II}";

// Formats with %g, so at most six significant digits and no trailing zeros: 1.5 gives "1.5" and
// 1000000 gives "1e+06". The text is therefore not a lossless form of the float.
std::u16string gfloat(float f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
  return xkt::fnd::asciiUnits(buf);
}

}  // namespace

// Returns 0 for null, malformed or unsizeable encodings, and also for "v", so a caller that
// accepts void has to tell the two apart itself. The whole string must be one type: "ii" leaves a
// character over and gives 0.
size_t NSValue::sizeOfObjCType(const char* type) {
  if (type == nullptr) return 0;
  const char* p = type;
  SizeAlign s = parseType(p);
  return (s.ok && *p == '\0') ? s.size : 0;
}

// ------------------------------------------------------------- NSValue

XKT_OBJC_CLASS_IMPL(NSValue, NSObject,
                    {"initWithBytes:objCType:", objc::imp<&NSValue::initWithBytesObjCType>()},
                    {"pointValue", objc::imp<&NSValue::pointValue>()},
                    {"sizeValue", objc::imp<&NSValue::sizeValue>()},
                    {"rectValue", objc::imp<&NSValue::rectValue>()},
                    {"rangeValue", objc::imp<&NSValue::rangeValue>()},
                    {"pointerValue", objc::imp<&NSValue::pointerValue>()},
                    {"getValue:", objc::imp<&NSValue::getValue>()},
                    {"objCType", objc::imp<&NSValue::objCType>()},
                    {"isEqualToValue:", objc::imp<&NSValue::isEqualToValue>()},
                    {"description", objc::imp<&NSValue::description>()},
                    {"isEqual:", objc::imp<&NSValue::isEqual>()},
                    {"hash", objc::imp<&NSValue::hash>()},
                    {"copy", objc::imp<&NSValue::copy>()})

NSValue::~NSValue() = default;

// Common storage step for NSValue and the NSNumber initializers. The bytes are copied into a
// std::string used as a plain buffer; passing the length keeps embedded zero bytes. The caller's
// memory need not outlive the call, which is why the factories below can pass the address of a
// parameter.
void NSValue::set_(const void* bytes, size_t size, const char* type) {
  type_ = type;
  bytes_str_.assign(static_cast<const char*>(bytes), size);
}

NSValue* NSValue::valueWithPoint(NSPoint point) {
  return alloc()->initWithBytesObjCType(&point, kPointType)->autorelease();
}
NSValue* NSValue::valueWithSize(NSSize size) {
  return alloc()->initWithBytesObjCType(&size, kSizeType)->autorelease();
}
NSValue* NSValue::valueWithRect(NSRect rect) {
  return alloc()->initWithBytesObjCType(&rect, kRectType)->autorelease();
}
NSValue* NSValue::valueWithRange(NSRange range) {
  return alloc()->initWithBytesObjCType(&range, kRangeType)->autorelease();
}
// Passes the address of the parameter, so what gets boxed is the pointer itself and not the memory
// it points to.
NSValue* NSValue::valueWithPointer(const void* pointer) {
  return alloc()->initWithBytesObjCType(&pointer, "^v")->autorelease();
}
NSValue* NSValue::valueWithBytesObjCType(const void* value, const char* type) {
  return alloc()->initWithBytesObjCType(value, type)->autorelease();
}

// Boxes as many bytes as the encoding describes, so value must point to at least that many. "v" is
// the one encoding accepted with size 0; others that size to 0, such as "{E=}", are refused.
NSValue* NSValue::initWithBytesObjCType(const void* value, const char* type) {
  size_t size = sizeOfObjCType(type);
  if (type == nullptr || (size == 0 && std::strcmp(type, "v") != 0) || (size != 0 && value == nullptr)) {
    // The receiver is given up before raising, because the caller never gets it back and could not
    // release it.
    release();
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[NSValue initWithBytes:objCType:]: cannot compute size of type '%s'",
                    type != nullptr ? type : "(null)");
  }
  set_(value, size, type);
  return this;
}

namespace {
// Reads the leading bytes as a T without checking the stored type. A shorter payload leaves the
// rest of T zero and a longer one is cut off: pointValue on a boxed rect yields its origin, and on
// a boxed 4-byte int it fills x with the raw bits and leaves y at 0. Using memcpy avoids any
// alignment demand on the string's buffer.
template <class T>
T readAs(const std::string& bytes) {
  T v{};
  std::memcpy(&v, bytes.data(), std::min(sizeof(T), bytes.size()));
  return v;
}
}  // namespace

NSPoint NSValue::pointValue() const { return readAs<NSPoint>(bytes_str_); }
NSSize NSValue::sizeValue() const { return readAs<NSSize>(bytes_str_); }
NSRect NSValue::rectValue() const { return readAs<NSRect>(bytes_str_); }
NSRange NSValue::rangeValue() const { return readAs<NSRange>(bytes_str_); }
void* NSValue::pointerValue() const { return readAs<void*>(bytes_str_); }

// Copies out the full stored size, which the caller's buffer must be able to hold. A null
// destination or an empty (void) value is a no-op.
void NSValue::getValue(void* value) const {
  if (value != nullptr && !bytes_str_.empty()) std::memcpy(value, bytes_str_.data(), bytes_str_.size());
}

BOOL NSValue::isEqualToValue(NSValue* value) const { return isEqual(value); }

// The four known struct encodings get a readable form; other types are dumped as hex in memory
// order, so the text depends on the machine's byte order.
NSString* NSValue::description() const {
  std::u16string out;
  if (type_ == kPointType) {
    NSPoint p = pointValue();
    out = u"NSPoint: {" + gfloat(p.x) + u", " + gfloat(p.y) + u"}";
  } else if (type_ == kSizeType) {
    NSSize s = sizeValue();
    out = u"NSSize: {" + gfloat(s.width) + u", " + gfloat(s.height) + u"}";
  } else if (type_ == kRectType) {
    NSRect r = rectValue();
    out = u"NSRect: {{" + gfloat(r.origin.x) + u", " + gfloat(r.origin.y) + u"}, {" +
          gfloat(r.size.width) + u", " + gfloat(r.size.height) + u"}}";
  } else if (type_ == kRangeType) {
    NSRange r = rangeValue();
    out = u"NSRange: {" + xkt::fnd::asciiUnits(std::to_string(r.location)) + u", " +
          xkt::fnd::asciiUnits(std::to_string(r.length)) + u"}";
  } else {
    static const char hex[] = "0123456789abcdef";
    out = u"<";
    for (size_t i = 0; i < bytes_str_.size(); ++i) {
      // Puts a space between groups of four bytes: the bytes 1 to 5 print as "<01020304 05>".
      if (i > 0 && i % 4 == 0) out.push_back(u' ');
      // The cast keeps bytes of 0x80 and above from becoming negative indexes into the digit
      // table.
      unsigned char b = static_cast<unsigned char>(bytes_str_[i]);
      out.push_back(static_cast<char16_t>(hex[b >> 4]));
      out.push_back(static_cast<char16_t>(hex[b & 15]));
    }
    out.push_back(u'>');
  }
  return xkt::fnd::autoString(std::move(out));
}

// Equality needs the same encoding and identical bytes, so boxed floats 0.0 and -0.0 differ here
// although they compare equal as numbers.
BOOL NSValue::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  const NSValue* v = dynamic_cast<const NSValue*>(other);
  // A null or unrelated object fails the first cast. Numbers are refused to keep equality
  // symmetric, since NSNumber::isEqual in turn refuses a plain NSValue.
  if (v == nullptr || dynamic_cast<const NSNumber*>(other) != nullptr) return NO;
  return (v->type_ == type_ && v->bytes_str_ == bytes_str_) ? YES : NO;
}

// Hashes the bytes and leaves the type out. Equal values have equal bytes, so they still hash
// alike; values that differ in type alone collide and are told apart by isEqual.
NSUInteger NSValue::hash() const {
  uint64_t h = 1469598103934665603ULL;
  for (char c : bytes_str_) {
    // Going through unsigned char stops sign extension from flipping the upper bits of h for bytes
    // of 0x80 and above.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return static_cast<NSUInteger>(h);
}

// Shares the object instead of duplicating it, so the caller owns one more reference to the same
// instance. This relies on the contents staying fixed after initialization.
NSValue* NSValue::copy() const { return const_cast<NSValue*>(this)->retain(); }

// ------------------------------------------------------------ NSNumber

namespace {

// A stored number read back in one of three widest forms.
struct Wide {
  // Tells which of s, u and d holds the number; wideOf sets the other two to 0.
  enum Kind { sint, uint, flt } kind;
  long long s;
  unsigned long long u;
  double d;
};

// Floating to integer as a C cast for values in range; NaN gives 0 and
// values out of range saturate (a C cast would be undefined there).
template <class T>
T fromDouble(double d) {
  // Must come before the range tests: every comparison with NaN is false, so it would otherwise
  // fall through to the final cast.
  if (std::isnan(d)) return T(0);
  if constexpr (std::is_unsigned_v<T>) {
    if (d < 0) {
      // Negative values pass through the signed type, as compilers do.
      if (d <= static_cast<double>(std::numeric_limits<long long>::min())) return T(std::numeric_limits<long long>::min());
      // Truncates as signed, then wraps to the width of T: -1.5 becomes -1, which is 255 as an
      // unsigned char.
      return static_cast<T>(static_cast<long long>(d));
    }
  }
  // The comparison is >= because the largest 64-bit integers have no exact double and round up.
  // For long long the limit becomes 2^63, which is itself out of range; with > that value would
  // reach the cast.
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(d);
}

}  // namespace

namespace {

// getValue writes all the stored bytes, so T has to be at least as large as the stored number.
// wideOf ensures this by choosing T from the type code.
template <class T>
T stored(const NSNumber* n) {
  T v{};
  n->getValue(&v);
  return v;
}

// Widens the stored number without losing value or sign, so that conversion, comparison and
// hashing deal with three forms instead of twelve codes. An unknown code reads as integer 0.
Wide wideOf(const NSNumber* n) {
  switch (n->objCType()[0]) {
    // Read as signed char, so a stored 0xFF is -1 even on platforms where plain char is unsigned.
    case 'c': return {Wide::sint, stored<signed char>(n), 0, 0};
    case 'C': return {Wide::uint, 0, stored<unsigned char>(n), 0};
    case 's': return {Wide::sint, stored<short>(n), 0, 0};
    case 'S': return {Wide::uint, 0, stored<unsigned short>(n), 0};
    case 'i': return {Wide::sint, stored<int>(n), 0, 0};
    case 'I': return {Wide::uint, 0, stored<unsigned int>(n), 0};
    case 'l': return {Wide::sint, stored<long>(n), 0, 0};
    case 'L': return {Wide::uint, 0, stored<unsigned long>(n), 0};
    case 'q': return {Wide::sint, stored<long long>(n), 0, 0};
    case 'Q': return {Wide::uint, 0, stored<unsigned long long>(n), 0};
    case 'f': return {Wide::flt, 0, 0, static_cast<double>(stored<float>(n))};
    case 'd': return {Wide::flt, 0, 0, stored<double>(n)};
    default: return {Wide::sint, 0, 0, 0};
  }
}

// Backs the typed getters. Integers wrap when narrowed while floating values saturate: for
// unsigned char, integer 300 gives 44 but 300.0 gives 255.
template <class T>
T convert(const NSNumber* n) {
  Wide w = wideOf(n);
  switch (w.kind) {
    case Wide::sint: return static_cast<T>(w.s);
    case Wide::uint: return static_cast<T>(w.u);
    case Wide::flt:
      if constexpr (std::is_floating_point_v<T>) return static_cast<T>(w.d);
      else return fromDouble<T>(w.d);
  }
  return T(0);
}

// Exact comparison of a double with an integer.
int compareDoubleInt(double d, long long s, unsigned long long u, bool isUnsigned) {
  // NaN sorts below every integer. compareWide keeps the same rule between two floating numbers.
  if (std::isnan(d)) return -1;
  if (isUnsigned) {
    if (d < 0) return -1;
    // The limit is 2^64. Rejecting it and anything above keeps the cast below defined; the signed
    // branch does the same with -2^63 and 2^63.
    if (d >= 18446744073709551616.0) return 1;
    double t = std::trunc(d);
    unsigned long long ti = static_cast<unsigned long long>(t);
    // Compares as integers because converting the integer to double could round it:
    // 9007199254740993 would become 9007199254740992.0 and look equal to that double.
    if (ti != u) return ti < u ? -1 : 1;
    return d > t ? 1 : 0;
  }
  if (d < -9223372036854775808.0) return -1;
  if (d >= 9223372036854775808.0) return 1;
  double t = std::trunc(d);
  long long ti = static_cast<long long>(t);
  if (ti != s) return ti < s ? -1 : 1;
  // With equal whole parts the fraction decides. 2.5 against 2 gives 1; -2.5 against -2 truncates
  // to -2, lies below it and gives -1.
  return d > t ? 1 : d < t ? -1 : 0;
}

// Orders two numbers by value whatever their stored types, returning -1, 0 or 1. compare:,
// isEqualToNumber: and isEqual: all rest on it.
int compareWide(const Wide& a, const Wide& b) {
  if (a.kind == Wide::flt && b.kind == Wide::flt) {
    if (a.d < b.d) return -1;
    if (a.d > b.d) return 1;
    // Reached when the values are equal or at least one is NaN. A single NaN sorts first and two
    // NaNs count as equal.
    if (std::isnan(a.d) != std::isnan(b.d)) return std::isnan(a.d) ? -1 : 1;
    return 0;
  }
  if (a.kind == Wide::flt) return compareDoubleInt(a.d, b.s, b.u, b.kind == Wide::uint);
  if (b.kind == Wide::flt) return -compareDoubleInt(b.d, a.s, a.u, a.kind == Wide::uint);
  if (a.kind == Wide::sint && b.kind == Wide::sint) return a.s < b.s ? -1 : a.s > b.s ? 1 : 0;
  if (a.kind == Wide::uint && b.kind == Wide::uint) return a.u < b.u ? -1 : a.u > b.u ? 1 : 0;
  if (a.kind == Wide::sint) {
    // A negative number is below any unsigned one. It must be settled before the cast, which would
    // turn -1 into the largest unsigned value.
    if (a.s < 0) return -1;
    unsigned long long x = static_cast<unsigned long long>(a.s);
    return x < b.u ? -1 : x > b.u ? 1 : 0;
  }
  // What remains is unsigned against signed. Swapping the operands lands in the branch above, so
  // the recursion goes one level deep.
  return -compareWide(b, a);
}

}  // namespace

// Makes the two immortal booleans.
struct NSNumberAccess {
  static NSNumber* makeBoolean(bool value) {
    NSNumber* n = new NSNumber();
    // Uses initWithChar because initWithBool goes through boolean(), which is what calls this
    // function. The booleans therefore carry type code "c" and print as 1 and 0.
    n->initWithChar(value ? 1 : 0);
    n->makeImmortal_();
    return n;
  }
};

namespace {
// Function-local statics are built on first use, so the pair is ready even when the first call
// comes from a static initializer, as with the constants below.
NSNumber* boolean(bool value) {
  static NSNumber* const yes = NSNumberAccess::makeBoolean(true);
  static NSNumber* const no = NSNumberAccess::makeBoolean(false);
  return value ? yes : no;
}
}  // namespace

const CFBooleanRef kCFBooleanTrue = boolean(true);
const CFBooleanRef kCFBooleanFalse = boolean(false);

XKT_OBJC_CLASS_IMPL(NSNumber, NSValue,
                    {"initWithBool:", objc::imp<&NSNumber::initWithBool>()},
                    {"initWithChar:", objc::imp<&NSNumber::initWithChar>()},
                    {"initWithUnsignedChar:", objc::imp<&NSNumber::initWithUnsignedChar>()},
                    {"initWithShort:", objc::imp<&NSNumber::initWithShort>()},
                    {"initWithUnsignedShort:", objc::imp<&NSNumber::initWithUnsignedShort>()},
                    {"initWithInt:", objc::imp<&NSNumber::initWithInt>()},
                    {"initWithUnsignedInt:", objc::imp<&NSNumber::initWithUnsignedInt>()},
                    {"initWithLong:", objc::imp<&NSNumber::initWithLong>()},
                    {"initWithUnsignedLong:", objc::imp<&NSNumber::initWithUnsignedLong>()},
                    {"initWithLongLong:", objc::imp<&NSNumber::initWithLongLong>()},
                    {"initWithUnsignedLongLong:", objc::imp<&NSNumber::initWithUnsignedLongLong>()},
                    {"initWithFloat:", objc::imp<&NSNumber::initWithFloat>()},
                    {"initWithDouble:", objc::imp<&NSNumber::initWithDouble>()},
                    {"initWithInteger:", objc::imp<&NSNumber::initWithInteger>()},
                    {"initWithUnsignedInteger:", objc::imp<&NSNumber::initWithUnsignedInteger>()},
                    {"boolValue", objc::imp<&NSNumber::boolValue>()},
                    {"charValue", objc::imp<&NSNumber::charValue>()},
                    {"unsignedCharValue", objc::imp<&NSNumber::unsignedCharValue>()},
                    {"shortValue", objc::imp<&NSNumber::shortValue>()},
                    {"unsignedShortValue", objc::imp<&NSNumber::unsignedShortValue>()},
                    {"intValue", objc::imp<&NSNumber::intValue>()},
                    {"unsignedIntValue", objc::imp<&NSNumber::unsignedIntValue>()},
                    {"longValue", objc::imp<&NSNumber::longValue>()},
                    {"unsignedLongValue", objc::imp<&NSNumber::unsignedLongValue>()},
                    {"longLongValue", objc::imp<&NSNumber::longLongValue>()},
                    {"unsignedLongLongValue", objc::imp<&NSNumber::unsignedLongLongValue>()},
                    {"floatValue", objc::imp<&NSNumber::floatValue>()},
                    {"doubleValue", objc::imp<&NSNumber::doubleValue>()},
                    {"integerValue", objc::imp<&NSNumber::integerValue>()},
                    {"unsignedIntegerValue", objc::imp<&NSNumber::unsignedIntegerValue>()},
                    {"stringValue", objc::imp<&NSNumber::stringValue>()},
                    {"compare:", objc::imp<&NSNumber::compare>()},
                    {"isEqualToNumber:", objc::imp<&NSNumber::isEqualToNumber>()},
                    {"description", objc::imp<&NSNumber::description>()},
                    {"isEqual:", objc::imp<&NSNumber::isEqual>()},
                    {"hash", objc::imp<&NSNumber::hash>()},
                    {"copy", objc::imp<&NSNumber::copy>()})

namespace {
NSNumber* numberWithIntImp(int v) { return NSNumber::numberWithInt(v); }
NSNumber* numberWithBoolImp(BOOL v) { return NSNumber::numberWithBool(v); }
NSNumber* numberWithDoubleImp(double v) { return NSNumber::numberWithDouble(v); }
NSNumber* numberWithIntegerImp(NSInteger v) { return NSNumber::numberWithInteger(v); }
NSNumber* numberWithLongLongImp(long long v) { return NSNumber::numberWithLongLong(v); }
// The constructor of the global instance adds the class-side selectors during static
// initialization. Each selector maps to one of the free functions above.
struct NSNumberClassMethods {
  NSNumberClassMethods() {
    objc::addClassMethods(NSNumber::class_(),
                          {{"numberWithInt:", objc::classImp<&numberWithIntImp>()},
                           {"numberWithBool:", objc::classImp<&numberWithBoolImp>()},
                           {"numberWithDouble:", objc::classImp<&numberWithDoubleImp>()},
                           {"numberWithInteger:", objc::classImp<&numberWithIntegerImp>()},
                           {"numberWithLongLong:", objc::classImp<&numberWithLongLongImp>()}});
  }
} gNSNumberClassMethods;
}  // namespace

NSNumber::~NSNumber() = default;

// Generates a factory and an initializer for each C type. The initializer stores the value
// directly, without parsing an encoding, and keeps the code's letter in code_. wideOf later
// chooses the C type to read from the code alone, so the Type and Code in a row together decide
// how the bytes are interpreted.
#define XKT_NUMBER_KIND(Name, Type, Code)                                     \
  NSNumber* NSNumber::numberWith##Name(Type value) {                          \
    return alloc()->initWith##Name(value)->autorelease();                     \
  }                                                                           \
  NSNumber* NSNumber::initWith##Name(Type value) {                            \
    set_(&value, sizeof value, Code);                                         \
    code_ = Code[0];                                                          \
    return this;                                                              \
  }

XKT_NUMBER_KIND(Char, char, "c")
XKT_NUMBER_KIND(UnsignedChar, unsigned char, "C")
XKT_NUMBER_KIND(Short, short, "s")
XKT_NUMBER_KIND(UnsignedShort, unsigned short, "S")
XKT_NUMBER_KIND(Int, int, "i")
XKT_NUMBER_KIND(UnsignedInt, unsigned int, "I")
XKT_NUMBER_KIND(Long, long, "l")
XKT_NUMBER_KIND(UnsignedLong, unsigned long, "L")
XKT_NUMBER_KIND(LongLong, long long, "q")
XKT_NUMBER_KIND(UnsignedLongLong, unsigned long long, "Q")
XKT_NUMBER_KIND(Float, float, "f")
XKT_NUMBER_KIND(Double, double, "d")
XKT_NUMBER_KIND(Integer, NSInteger, "q")
XKT_NUMBER_KIND(UnsignedInteger, NSUInteger, "Q")
#undef XKT_NUMBER_KIND

NSNumber* NSNumber::numberWithBool(BOOL value) { return boolean(value != NO); }

// Drops the allocated receiver and returns a shared boolean, so callers must continue with the
// returned pointer. No retain is taken, which relies on the shared objects being immortal.
NSNumber* NSNumber::initWithBool(BOOL value) {
  release();
  return boolean(value != NO);
}

BOOL NSNumber::boolValue() const {
  Wide w = wideOf(this);
  // Tests the wide form instead of narrowing first, so 0.5 and 256 are both YES, where a
  // conversion to char would give 0. NaN is also YES, since NaN != 0 holds.
  bool v = w.kind == Wide::flt ? w.d != 0 : w.kind == Wide::sint ? w.s != 0 : w.u != 0;
  return v ? YES : NO;
}
char NSNumber::charValue() const { return convert<char>(this); }
unsigned char NSNumber::unsignedCharValue() const { return convert<unsigned char>(this); }
short NSNumber::shortValue() const { return convert<short>(this); }
unsigned short NSNumber::unsignedShortValue() const { return convert<unsigned short>(this); }
// Fractions are cut toward zero, so 3.9 gives 3, and a double of 1e10 gives the largest int.
int NSNumber::intValue() const { return convert<int>(this); }
unsigned int NSNumber::unsignedIntValue() const { return convert<unsigned int>(this); }
long NSNumber::longValue() const { return convert<long>(this); }
unsigned long NSNumber::unsignedLongValue() const { return convert<unsigned long>(this); }
long long NSNumber::longLongValue() const { return convert<long long>(this); }
unsigned long long NSNumber::unsignedLongLongValue() const { return convert<unsigned long long>(this); }
float NSNumber::floatValue() const { return convert<float>(this); }
double NSNumber::doubleValue() const { return convert<double>(this); }
NSInteger NSNumber::integerValue() const { return convert<NSInteger>(this); }
NSUInteger NSNumber::unsignedIntegerValue() const { return convert<NSUInteger>(this); }

bool NSNumber::isFloatType_() const noexcept { return code_ == 'f' || code_ == 'd'; }
bool NSNumber::isUnsignedType_() const noexcept {
  return code_ == 'C' || code_ == 'S' || code_ == 'I' || code_ == 'L' || code_ == 'Q';
}
// Tests identity, not value: numberWithChar(1) equals the true boolean but is not one.
bool NSNumber::isBoolean_() const noexcept { return this == boolean(true) || this == boolean(false); }

NSString* NSNumber::stringValue() const {
  char buf[64];
  Wide w = wideOf(this);
  // A float has been widened to double here, so its digits are limited to what a float can carry:
  // 0.1f prints "0.1" and not 0.1000000014901161.
  if (code_ == 'f') std::snprintf(buf, sizeof buf, "%.7g", w.d);
  else if (code_ == 'd') std::snprintf(buf, sizeof buf, "%.16g", w.d);
  else if (w.kind == Wide::uint) std::snprintf(buf, sizeof buf, "%llu", w.u);
  else std::snprintf(buf, sizeof buf, "%lld", w.s);
  return xkt::fnd::autoString(xkt::fnd::asciiUnits(buf));
}

// A nil argument raises, as there is no ordering to report; the equality methods answer NO for it
// instead.
NSComparisonResult NSNumber::compare(NSNumber* other) const {
  if (other == nil)
    xkt::fnd::raise(NSInvalidArgumentException, "*** -[NSNumber compare:]: nil argument");
  int c = compareWide(wideOf(this), wideOf(other));
  return c < 0 ? NSOrderedAscending : c > 0 ? NSOrderedDescending : NSOrderedSame;
}

BOOL NSNumber::isEqualToNumber(NSNumber* other) const {
  if (other == nil) return NO;
  return compareWide(wideOf(this), wideOf(other)) == 0 ? YES : NO;
}

NSString* NSNumber::description() const { return stringValue(); }

// Numbers are equal by value across types, so int 1, double 1.0 and the true boolean all match.
// hash() has to follow any change to this rule.
BOOL NSNumber::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  const NSNumber* n = dynamic_cast<const NSNumber*>(other);
  return (n != nullptr && compareWide(wideOf(this), wideOf(n)) == 0) ? YES : NO;
}

NSUInteger NSNumber::hash() const {
  Wide w = wideOf(this);
  uint64_t bits;
  if (w.kind == Wide::flt) {
    double d = w.d;
    // A whole-valued double in the 64-bit integer range can equal a stored integer, so it must
    // hash like one. The bounds also keep the casts below defined; infinities and NaN fail the
    // test.
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 18446744073709551616.0) {
      // Negative values go through the signed type to match the integer path: -1.0 and int -1 both
      // give 0xFFFFFFFFFFFFFFFF.
      bits = d < 0 ? static_cast<uint64_t>(static_cast<long long>(d)) : static_cast<uint64_t>(d);
    } else {
      // Fractions and doubles beyond the integer range cannot equal any stored integer, so their
      // raw bits serve as input. Floats were already widened, so 0.5f and 0.5 agree.
      std::memcpy(&bits, &d, sizeof bits);
      bits ^= 0x5bd1e995ULL;
    }
  } else {
    bits = w.kind == Wide::sint ? static_cast<uint64_t>(w.s) : w.u;
  }
  return static_cast<NSUInteger>(xkt::fnd::mix(bits));
}

NSNumber* NSNumber::copy() const { return const_cast<NSNumber*>(this)->retain(); }

// ------------------------------------------------------------ geometry

NSString* NSStringFromPoint(NSPoint p) {
  // Same number format as NSValue's description but without the type prefix: x 1.5 and y 2 give
  // "{1.5, 2}".
  return xkt::fnd::autoString(u"{" + gfloat(p.x) + u", " + gfloat(p.y) + u"}");
}

NSString* NSStringFromSize(NSSize s) {
  return xkt::fnd::autoString(u"{" + gfloat(s.width) + u", " + gfloat(s.height) + u"}");
}

NSString* NSStringFromRect(NSRect r) {
  // Origin and size are nested in their own braces: a 100 by 50 rect at the origin gives "{{0, 0},
  // {100, 50}}".
  return xkt::fnd::autoString(u"{{" + gfloat(r.origin.x) + u", " + gfloat(r.origin.y) + u"}, {" +
                              gfloat(r.size.width) + u", " + gfloat(r.size.height) + u"}}");
}
