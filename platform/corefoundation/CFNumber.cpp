// CFNumber / CFBoolean functions over NSNumber.
#include "foundation/foundation_private.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

const NSNumber* Num(CFNumberRef n) { return static_cast<const NSNumber*>(n); }

// Converts the number to T, writes it to out, and reports whether the conversion was exact. The
// value is written even when the answer is 0: 300 read as signed char stores 44 and returns 0.
template <class T>
Boolean store(const NSNumber* n, void* out) {
  T v;
  if constexpr (std::is_floating_point_v<T>) {
    v = static_cast<T>(n->doubleValue());
  } else if constexpr (std::is_unsigned_v<T>) {
    v = static_cast<T>(n->unsignedLongLongValue());
  } else {
    v = static_cast<T>(n->longLongValue());
  }
  // Copying bytes puts no alignment demand on the caller's pointer.
  std::memcpy(out, &v, sizeof v);
  // Exact when converting back gives the same number.
  Ref<NSNumber> back;
  // Comparing two NSNumber objects, not two C values, keeps the original's own type in the
  // comparison. adopt takes over the reference from alloc, so back is released on return.
  if constexpr (std::is_floating_point_v<T>) back = Ref<NSNumber>::adopt(NSNumber::alloc()->initWithDouble(v));
  else if constexpr (std::is_unsigned_v<T>)
    back = Ref<NSNumber>::adopt(NSNumber::alloc()->initWithUnsignedLongLong(v));
  else back = Ref<NSNumber>::adopt(NSNumber::alloc()->initWithLongLong(v));
  return back->isEqualToNumber(const_cast<NSNumber*>(n)) ? 1 : 0;
}

}  // namespace

Boolean CFBooleanGetValue(CFBooleanRef b) {
  // A null reference reads as false.
  return (b != nullptr && static_cast<const NSNumber*>(b)->boolValue()) ? 1 : 0;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* p) {
  if (p == nullptr) return nullptr;
  // The argument serves only to pick the type; its value is overwritten by as many bytes from p as
  // that type has. p must therefore point to a value of the size that type names.
  auto read = [p](auto v) {
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  NSNumber* n = NSNumber::alloc();
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return n->initWithChar(read(char()));
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return n->initWithShort(read(short()));
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return n->initWithInt(read(int()));
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType: return n->initWithLongLong(read(0LL));
    case kCFNumberLongType: return n->initWithLong(read(0L));
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType: return n->initWithInteger(read(NSInteger()));
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
    case kCFNumberCGFloatType: return n->initWithFloat(read(CGFloat()));
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: return n->initWithDouble(read(0.0));
  }
  // Reached only when the type matches no case. The allocated object was never initialized or
  // handed out, so it is released here.
  n->release();
  return nullptr;
}

// Maps the Objective-C type letter to a CF type. Unsigned types move up to the next wider signed
// one so that their full range fits: an unsigned char of 200 does not fit in SInt8 but does in
// SInt16. Letters not listed, among them the 64-bit integers, report SInt64.
CFNumberType CFNumberGetType(CFNumberRef number) {
  switch (Num(number)->objCType()[0]) {
    case 'c': return kCFNumberSInt8Type;
    case 's':
    case 'C': return kCFNumberSInt16Type;
    case 'i':
    case 'S': return kCFNumberSInt32Type;
    case 'f': return kCFNumberFloat32Type;
    case 'd': return kCFNumberFloat64Type;
    default: return kCFNumberSInt64Type;
  }
}

// Follows from CFNumberGetType, so an unsigned char counts as 2 bytes. The default covers SInt64
// and Float64, the other two types that function returns.
CFIndex CFNumberGetByteSize(CFNumberRef number) {
  switch (CFNumberGetType(number)) {
    case kCFNumberSInt8Type: return 1;
    case kCFNumberSInt16Type: return 2;
    case kCFNumberSInt32Type:
    case kCFNumberFloat32Type: return 4;
    default: return 8;
  }
}

Boolean CFNumberIsFloatType(CFNumberRef number) { return Num(number)->isFloatType_() ? 1 : 0; }

// Returns 1 only if the value reached out unchanged. A 0 can mean a null argument or unknown type,
// where out is untouched, or an inexact conversion, where out holds the converted value.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* out) {
  if (number == nullptr || out == nullptr) return 0;
  const NSNumber* n = Num(number);
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return store<signed char>(n, out);
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return store<short>(n, out);
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return store<int>(n, out);
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType: return store<long long>(n, out);
    case kCFNumberLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType: return store<long>(n, out);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
    case kCFNumberCGFloatType: return store<float>(n, out);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: return store<double>(n, out);
  }
  return 0;
}

CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void*) {
  // compare takes a non-const argument, hence the const_cast. The result goes through CFIndex
  // because C++ does not convert directly between the two enum types by meaning, only by number:
  // -1, 0 and 1 carry over.
  NSComparisonResult r = Num(a)->compare(const_cast<NSNumber*>(Num(b)));
  return static_cast<CFComparisonResult>(static_cast<CFIndex>(r));
}
