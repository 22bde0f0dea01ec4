// CFData functions over NSData / NSMutableData.
#include "foundation/foundation_private.h"

#include <cstring>

namespace {

const NSData* D(CFDataRef d) { return static_cast<const NSData*>(d); }

// Raises for an object that is not an NSMutableData. The callers use the returned pointer at once,
// without a check of their own.
NSMutableData* M(CFMutableDataRef d, const char* function) {
  NSMutableData* m = dynamic_cast<NSMutableData*>(static_cast<NSObject*>(d));
  if (m == nullptr)
    xkt::fnd::raise(NSInternalInconsistencyException,
                    "*** %s: mutating method sent to immutable object", function);
  return m;
}

// The end of the range may equal the length: for 4 bytes, {4, 0} and {1, 3} pass and {2, 3}
// raises.
void checkRange(const NSData* d, CFRange r, const char* function) {
  CFIndex len = static_cast<CFIndex>(d->length());
  if (r.location < 0 || r.length < 0 || r.location + r.length > len)
    xkt::fnd::raise(NSRangeException, "*** %s: range {%ld, %ld} out of bounds; data length %ld",
                    function, r.location, r.length, len);
}

}  // namespace

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  // A negative length would become a huge unsigned number in the cast, so it is treated as zero
  // and gives empty data.
  return NSData::alloc()->initWithBytesLength(bytes, length > 0 ? static_cast<NSUInteger>(length) : 0);
}

CFDataRef CFDataCreateCopy(CFAllocatorRef, CFDataRef d) { return D(d)->copy(); }

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) {
  // The capacity is a size hint, not a limit, and a negative one counts as zero.
  return NSMutableData::alloc()->initWithCapacity(capacity > 0 ? static_cast<NSUInteger>(capacity) : 0);
}

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef d) {
  return static_cast<NSMutableData*>(D(d)->mutableCopy());
}

CFIndex CFDataGetLength(CFDataRef d) { return static_cast<CFIndex>(D(d)->length()); }

const UInt8* CFDataGetBytePtr(CFDataRef d) { return static_cast<const UInt8*>(D(d)->bytes()); }

UInt8* CFDataGetMutableBytePtr(CFMutableDataRef d) {
  return static_cast<UInt8*>(M(d, "CFDataGetMutableBytePtr")->mutableBytes());
}

// The buffer must hold range.length bytes; the function has no way to check that.
void CFDataGetBytes(CFDataRef d, CFRange range, UInt8* buffer) {
  checkRange(D(d), range, "CFDataGetBytes");
  // An empty range skips the copy, since memcpy must not be given a null pointer even for zero
  // bytes, and both the buffer and empty storage may be null.
  if (range.length > 0)
    std::memcpy(buffer, D(d)->byteVector().data() + range.location, static_cast<size_t>(range.length));
}

void CFDataSetLength(CFMutableDataRef d, CFIndex length) {
  M(d, "CFDataSetLength")->setLength(length > 0 ? static_cast<NSUInteger>(length) : 0);
}

void CFDataAppendBytes(CFMutableDataRef d, const UInt8* bytes, CFIndex length) {
  // The mutability check runs only when there is something to append; a zero or negative length
  // returns without touching d.
  if (length > 0) M(d, "CFDataAppendBytes")->appendBytesLength(bytes, static_cast<NSUInteger>(length));
}

// The old and new lengths need not agree: putting 5 bytes over {2, 3} makes the data 2 bytes
// longer. A range of length 0 inserts, and a newLength of 0 or less removes the range.
void CFDataReplaceBytes(CFMutableDataRef d, CFRange range, const UInt8* newBytes, CFIndex newLength) {
  NSMutableData* m = M(d, "CFDataReplaceBytes");
  checkRange(m, range, "CFDataReplaceBytes");
  m->replaceBytesInRangeWithBytesLength(NSMakeRange(range.location, range.length), newBytes,
                                        newLength > 0 ? static_cast<NSUInteger>(newLength) : 0);
}

void CFDataDeleteBytes(CFMutableDataRef d, CFRange range) {
  NSMutableData* m = M(d, "CFDataDeleteBytes");
  checkRange(m, range, "CFDataDeleteBytes");
  // Deleting is a replacement by nothing, so the bytes after the range move down.
  m->replaceBytesInRangeWithBytesLength(NSMakeRange(range.location, range.length), nullptr, 0);
}
