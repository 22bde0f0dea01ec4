// CFArray functions over NSArray / NSMutableArray.
#include "foundation/foundation_private.h"

#include <algorithm>

namespace {

// The cast has no runtime check, so the read functions below depend on the caller passing a real
// array.
const NSArray* A(CFArrayRef a) { return static_cast<const NSArray*>(a); }

// Recovers the mutable object with dynamic_cast, so an immutable array raises here before a
// mutator touches it. Callers use the result unchecked and so depend on raise not returning.
NSMutableArray* M(CFMutableArrayRef a, const char* function) {
  NSMutableArray* m = dynamic_cast<NSMutableArray*>(static_cast<NSObject*>(a));
  if (m == nullptr)
    xkt::fnd::raise(NSInternalInconsistencyException,
                    "*** %s: mutating method sent to immutable object", function);
  return m;
}

// allowEnd admits idx == count, the slot after the last value. With three values, index 3 passes
// for an insert but raises for a read or a removal.
void checkIndex(const NSArray* a, CFIndex idx, bool allowEnd, const char* function) {
  CFIndex n = static_cast<CFIndex>(a->count());
  if (idx < 0 || (allowEnd ? idx > n : idx >= n))
    xkt::fnd::raise(NSRangeException, "*** %s: index (%ld) out of bounds (%ld)", function, idx, n);
}

// An empty range may sit at the very end: with three values {3, 0} passes, while {2, 2} raises
// because 2 + 2 is more than 3.
void checkRange(const NSArray* a, CFRange r, const char* function) {
  CFIndex n = static_cast<CFIndex>(a->count());
  if (r.location < 0 || r.length < 0 || r.location + r.length > n)
    xkt::fnd::raise(NSRangeException, "*** %s: range {%ld, %ld} out of bounds (%ld)", function,
                    r.location, r.length, n);
}

}  // namespace

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
  NSArray* a = NSArray::alloc()->init();
  // The callbacks go in before the first value, so that the inserts below already work with the
  // caller's set.
  a->setCallBacks_(callBacks);
  for (CFIndex i = 0; i < numValues; ++i) a->insertValue_(a->count(), values[i]);
  return a;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef a) { return A(a)->copy(); }

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
  NSMutableArray* a = NSMutableArray::alloc()->init();
  a->setCallBacks_(callBacks);
  return a;
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef a) {
  return static_cast<NSMutableArray*>(A(a)->mutableCopy());
}

CFIndex CFArrayGetCount(CFArrayRef a) { return static_cast<CFIndex>(A(a)->count()); }

const void* CFArrayGetValueAtIndex(CFArrayRef a, CFIndex idx) {
  checkIndex(A(a), idx, false, "CFArrayGetValueAtIndex");
  // The value is handed out without a retain here; a caller that wants to keep it must retain it.
  return A(a)->objects()[static_cast<size_t>(idx)];
}

// The caller's buffer must have room for range.length values. They are written from slot 0,
// whatever range.location is.
void CFArrayGetValues(CFArrayRef a, CFRange range, const void** values) {
  checkRange(A(a), range, "CFArrayGetValues");
  for (CFIndex i = 0; i < range.length; ++i)
    values[i] = A(a)->objects()[static_cast<size_t>(range.location + i)];
}

// The result counts from the start of the array, not of the range: if the first value looked at in
// {2, 3} matches, the answer is 2. An empty range gives kCFNotFound.
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef a, CFRange range, const void* value) {
  checkRange(A(a), range, "CFArrayGetFirstIndexOfValue");
  for (CFIndex i = range.location; i < range.location + range.length; ++i)
    if (A(a)->valuesEqual_(A(a)->objects()[static_cast<size_t>(i)], value)) return i;
  return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef a, CFRange range, const void* value) {
  // The range is checked inside the search, so a bad one raises with the name
  // CFArrayGetFirstIndexOfValue in the message.
  return CFArrayGetFirstIndexOfValue(a, range, value) != kCFNotFound ? 1 : 0;
}

CFIndex CFArrayGetCountOfValue(CFArrayRef a, CFRange range, const void* value) {
  checkRange(A(a), range, "CFArrayGetCountOfValue");
  CFIndex n = 0;
  for (CFIndex i = range.location; i < range.location + range.length; ++i)
    if (A(a)->valuesEqual_(A(a)->objects()[static_cast<size_t>(i)], value)) ++n;
  return n;
}

void CFArrayApplyFunction(CFArrayRef a, CFRange range, CFArrayApplierFunction applier, void* context) {
  checkRange(A(a), range, "CFArrayApplyFunction");
  // The applier is foreign code and may change this array. Walking a copy keeps the loop's
  // iterators valid when it does, and values added meanwhile are not visited.
  std::vector<id> snapshot(A(a)->objects().begin() + range.location,
                           A(a)->objects().begin() + range.location + range.length);
  for (id v : snapshot) applier(v, context);
}

void CFArrayAppendValue(CFMutableArrayRef a, const void* value) {
  NSMutableArray* m = M(a, "CFArrayAppendValue");
  m->insertValue_(m->count(), value);
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef a, CFIndex idx, const void* value) {
  NSMutableArray* m = M(a, "CFArrayInsertValueAtIndex");
  // The end is allowed, so inserting at count appends.
  checkIndex(m, idx, true, "CFArrayInsertValueAtIndex");
  m->insertValue_(static_cast<NSUInteger>(idx), value);
}

void CFArraySetValueAtIndex(CFMutableArrayRef a, CFIndex idx, const void* value) {
  NSMutableArray* m = M(a, "CFArraySetValueAtIndex");
  // The end is allowed here too: idx == count passes the check and reaches setValue_ as one past
  // the last value.
  checkIndex(m, idx, true, "CFArraySetValueAtIndex");
  m->setValue_(static_cast<NSUInteger>(idx), value);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef a, CFIndex idx) {
  NSMutableArray* m = M(a, "CFArrayRemoveValueAtIndex");
  checkIndex(m, idx, false, "CFArrayRemoveValueAtIndex");
  m->removeValues_(static_cast<NSUInteger>(idx), 1);
}

void CFArrayRemoveAllValues(CFMutableArrayRef a) {
  NSMutableArray* m = M(a, "CFArrayRemoveAllValues");
  m->removeValues_(0, m->count());
}

void CFArrayAppendArray(CFMutableArrayRef a, CFArrayRef other, CFRange range) {
  NSMutableArray* m = M(a, "CFArrayAppendArray");
  checkRange(A(other), range, "CFArrayAppendArray");
  // Copied first because other may be the same array as a. Appending [x, y] to itself then gives
  // [x, y, x, y], and the inserts cannot disturb the values still to be read.
  std::vector<id> v(A(other)->objects().begin() + range.location,
                    A(other)->objects().begin() + range.location + range.length);
  for (id o : v) m->insertValue_(m->count(), o);
}

void CFArrayExchangeValuesAtIndices(CFMutableArrayRef a, CFIndex i, CFIndex j) {
  NSMutableArray* m = M(a, "CFArrayExchangeValuesAtIndices");
  checkIndex(m, i, false, "CFArrayExchangeValuesAtIndices");
  // Both indices are checked before anything moves, so a bad j leaves the array as it was.
  checkIndex(m, j, false, "CFArrayExchangeValuesAtIndices");
  m->exchangeObjectAtIndexWithObjectAtIndex(static_cast<NSUInteger>(i), static_cast<NSUInteger>(j));
}

// Sorts a copy of the range to find the target order, then brings the array into that order by
// exchanges. Values outside the range keep their places.
void CFArraySortValues(CFMutableArrayRef a, CFRange range, CFComparatorFunction comparator, void* context) {
  NSMutableArray* m = M(a, "CFArraySortValues");
  checkRange(m, range, "CFArraySortValues");
  std::vector<id> v(m->objects().begin() + range.location,
                    m->objects().begin() + range.location + range.length);
  // Only kCFCompareLessThan counts as "before", so values that compare equal keep their order. The
  // comparator must be consistent, as std::stable_sort requires a strict weak ordering.
  std::stable_sort(v.begin(), v.end(),
                   [&](id x, id y) { return comparator(x, y, context) == kCFCompareLessThan; });
  // The values stay in the array (no retain or release): only their order changes.
  for (CFIndex i = 0; i < range.length; ++i) {
    NSUInteger at = static_cast<NSUInteger>(range.location + i);
    // Slots before at are settled, so the wanted pointer is at or after it and the search ends
    // within the range. For [c, a, b] with target [a, b, c], the first pass swaps slots 0 and 1 to
    // give [a, c, b], and the second swaps 1 and 2. The same pointer occurring twice does no harm,
    // as either copy fits.
    NSUInteger from = at;
    while (m->objects()[from] != v[static_cast<size_t>(i)]) ++from;
    if (from != at) m->exchangeObjectAtIndexWithObjectAtIndex(at, from);
  }
}
