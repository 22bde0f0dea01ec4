// NSArray / NSMutableArray (one vector of values handled through the
// array's callbacks) and NSEnumerator.
#include "foundation/foundation_private.h"

#include <algorithm>

using xkt::fnd::obj;

// --------------------------------------------------------- NSEnumerator

XKT_OBJC_CLASS_IMPL(NSEnumerator, NSObject,
                    {"nextObject", objc::imp<&NSEnumerator::nextObject>()},
                    {"allObjects", objc::imp<&NSEnumerator::allObjects>()})

NSEnumerator::~NSEnumerator() {
  // Gives back the reference that enumeratorWithArray_ got from copy().
  if (source_ != nullptr) source_->release();
}

// Holds a copy of the array, so changes to a mutable array after this point do not disturb the
// walk; an immutable array is just retained. A nil array gives an enumerator that ends at once.
NSEnumerator* NSEnumerator::enumeratorWithArray_(NSArray* array, bool reverse) {
  NSEnumerator* e = new NSEnumerator();
  e->source_ = array != nil ? array->copy() : nullptr;
  e->reverse_ = reverse;
  return e->autorelease();
}

id NSEnumerator::nextObject() {
  if (source_ == nullptr || next_ >= source_->count()) return nil;
  NSUInteger n = source_->count();
  // next_ counts objects handed out in either direction. For three items in reverse, 0, 1, 2 map
  // to indexes 2, 1, 0.
  NSUInteger i = reverse_ ? n - 1 - next_ : next_;
  ++next_;
  return source_->objects()[i];
}

// Collects what nextObject has not returned yet, and leaves the enumerator used up.
NSArray* NSEnumerator::allObjects() {
  std::vector<id> rest;
  for (id o = nextObject(); o != nil; o = nextObject()) rest.push_back(o);
  return NSArray::arrayWithVector(rest);
}

// -------------------------------------------------------------- NSArray

namespace {
// Variadic methods take self and the selector as explicit leading arguments here. The caller must
// end the list with nil, since that is the sole end marker.
id initWithObjectsImp(id self, SEL, id first, ...) {
  std::vector<id> v;
  va_list ap;
  va_start(ap, first);
  for (id o = first; o != nil; o = va_arg(ap, id)) v.push_back(o);
  va_end(ap);
  return static_cast<NSArray*>(self)->initWithObjectsCount(v.data(), v.size());
}
}  // namespace

// Maps selectors to member functions. The variadic initWithObjects: has its own plain function,
// cast to IMP, instead of going through objc::imp.
XKT_OBJC_CLASS_IMPL(NSArray, NSObject,
                    {"init", objc::imp<&NSArray::init>()},
                    {"initWithArray:", objc::imp<&NSArray::initWithArray>()},
                    {"initWithObjects:count:", objc::imp<&NSArray::initWithObjectsCount>()},
                    {"initWithObjects:", reinterpret_cast<IMP>(&initWithObjectsImp)},
                    {"count", objc::imp<&NSArray::count>()},
                    {"objectAtIndex:", objc::imp<&NSArray::objectAtIndex>()},
                    {"firstObject", objc::imp<&NSArray::firstObject>()},
                    {"lastObject", objc::imp<&NSArray::lastObject>()},
                    {"objectEnumerator", objc::imp<&NSArray::objectEnumerator>()},
                    {"reverseObjectEnumerator", objc::imp<&NSArray::reverseObjectEnumerator>()},
                    {"indexOfObject:", objc::imp<&NSArray::indexOfObject>()},
                    {"indexOfObjectIdenticalTo:", objc::imp<&NSArray::indexOfObjectIdenticalTo>()},
                    {"containsObject:", objc::imp<&NSArray::containsObject>()},
                    {"isEqualToArray:", objc::imp<&NSArray::isEqualToArray>()},
                    {"componentsJoinedByString:", objc::imp<&NSArray::componentsJoinedByString>()},
                    {"sortedArrayUsingComparator:", objc::imp<&NSArray::sortedArrayUsingComparator>()},
                    {"sortedArrayUsingSelector:", objc::imp<&NSArray::sortedArrayUsingSelector>()},
                    {"arrayByAddingObject:", objc::imp<&NSArray::arrayByAddingObject>()},
                    {"arrayByAddingObjectsFromArray:",
                     objc::imp<&NSArray::arrayByAddingObjectsFromArray>()},
                    {"subarrayWithRange:", objc::imp<&NSArray::subarrayWithRange>()},
                    {"makeObjectsPerformSelector:", objc::imp<&NSArray::makeObjectsPerformSelector>()},
                    {"description", objc::imp<&NSArray::description>()},
                    {"isEqual:", objc::imp<&NSArray::isEqual>()},
                    {"hash", objc::imp<&NSArray::hash>()},
                    {"copy", objc::imp<&NSArray::copy>()},
                    {"mutableCopy", objc::imp<&NSArray::mutableCopy>()})

namespace {
NSArray* arrayImp() { return NSArray::array(); }
NSArray* arrayWithObjectImp(id o) { return NSArray::arrayWithObject(o); }
NSArray* arrayWithArrayImp(NSArray* a) { return NSArray::arrayWithArray(a); }
NSMutableArray* mutableArrayImp() { return NSMutableArray::array(); }
NSMutableArray* mutableArrayWithCapacityImp(NSUInteger n) { return NSMutableArray::arrayWithCapacity(n); }
// Its constructor runs during static initialisation and adds the class methods. Both classes
// register "array", so that a message to NSMutableArray yields a mutable one.
struct NSArrayClassMethods {
  NSArrayClassMethods() {
    objc::addClassMethods(NSArray::class_(), {{"array", objc::classImp<&arrayImp>()},
                                              {"arrayWithObject:", objc::classImp<&arrayWithObjectImp>()},
                                              {"arrayWithArray:", objc::classImp<&arrayWithArrayImp>()}});
    objc::addClassMethods(NSMutableArray::class_(),
                          {{"array", objc::classImp<&mutableArrayImp>()},
                           {"arrayWithCapacity:", objc::classImp<&mutableArrayWithCapacityImp>()}});
  }
} gNSArrayClassMethods;
}  // namespace

// Starts out treating values as retained objects; setCallBacks_ changes that.
NSArray::NSArray() : callbacks_(kCFTypeArrayCallBacks) {}

// Goes through removeValues_ so that values are released by the same callbacks that retained them.
NSArray::~NSArray() { removeValues_(0, items_.size()); }

const char* NSArray::reasonClassName_() const { return "NSArray"; }

void NSArray::raiseIndex_(const char* selector, NSUInteger index) const {
  // An empty array has its own text because size() - 1 would wrap around. With three items the
  // other message reads "[0 .. 2]".
  if (items_.empty())
    xkt::fnd::raise(NSRangeException, "*** -[%s %s]: index %lu beyond bounds for empty array",
                    reasonClassName_(), selector, static_cast<unsigned long>(index));
  xkt::fnd::raise(NSRangeException, "*** -[%s %s]: index %lu beyond bounds [0 .. %lu]",
                  reasonClassName_(), selector, static_cast<unsigned long>(index),
                  static_cast<unsigned long>(items_.size() - 1));
}

// Call this while the array is still empty: stored values are not retained again, so they would
// later be released by callbacks that never retained them. Null means raw values with no retain,
// release or equality function.
void NSArray::setCallBacks_(const CFArrayCallBacks* cb) {
  static const CFArrayCallBacks kNone = {0, nullptr, nullptr, nullptr, nullptr};
  callbacks_ = cb != nullptr ? *cb : kNone;
  // When these four functions are the CFType ones, values are handled as objects by direct calls.
  // The version field plays no part.
  objectCallbacks_ = callbacks_.retain == kCFTypeArrayCallBacks.retain &&
                     callbacks_.release == kCFTypeArrayCallBacks.release &&
                     callbacks_.copyDescription == kCFTypeArrayCallBacks.copyDescription &&
                     callbacks_.equal == kCFTypeArrayCallBacks.equal;
}

// Takes a reference and stores the value. The index may equal the size, which appends; it is not
// checked here, so callers must do so.
void NSArray::insertValue_(NSUInteger index, const void* value) {
  const void* v = value;
  if (objectCallbacks_) {
    if (v != nullptr) obj(v)->retain();
  } else if (callbacks_.retain != nullptr) {
    // The callback may return a different pointer, and that one is stored and later released.
    v = callbacks_.retain(nullptr, value);
  }
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), obj(v));
}

// Replaces a value, or appends when the index equals the size. Larger indexes are the caller's to
// rule out.
void NSArray::setValue_(NSUInteger index, const void* value) {
  if (index == items_.size()) {
    insertValue_(index, value);
    return;
  }
  const void* v = value;
  if (objectCallbacks_) {
    // The new value is retained before the old one is released. Setting an item to the object it
    // already holds would otherwise risk freeing it in between.
    if (v != nullptr) obj(v)->retain();
  } else if (callbacks_.retain != nullptr) {
    v = callbacks_.retain(nullptr, value);
  }
  const void* old = items_[index];
  items_[index] = obj(v);
  if (objectCallbacks_) {
    if (old != nullptr) obj(old)->release();
  } else if (callbacks_.release != nullptr) {
    callbacks_.release(nullptr, old);
  }
}

// The caller guarantees that index + n stays within the size.
void NSArray::removeValues_(NSUInteger index, NSUInteger n) {
  if (n == 0) return;
  // Values leave the vector before they are released. A release can run a destructor that looks at
  // this array, and it then finds a consistent list without the dying values.
  std::vector<id> gone(items_.begin() + static_cast<std::ptrdiff_t>(index),
                       items_.begin() + static_cast<std::ptrdiff_t>(index + n));
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index),
               items_.begin() + static_cast<std::ptrdiff_t>(index + n));
  for (id v : gone) {
    if (objectCallbacks_) {
      if (v != nullptr) v->release();
    } else if (callbacks_.release != nullptr) {
      callbacks_.release(nullptr, v);
    }
  }
}

// Identity is enough, so two nulls are equal. Beyond that, objects answer isEqual and raw values
// ask the equal callback; without one, distinct pointers are unequal.
bool NSArray::valuesEqual_(const void* a, const void* b) const {
  if (a == b) return true;
  if (objectCallbacks_) return a != nullptr && b != nullptr && obj(a)->isEqual(obj(b));
  return callbacks_.equal != nullptr && callbacks_.equal(a, b) != 0;
}

// ---- factories

NSArray* NSArray::array() { return (new NSArray())->autorelease(); }

// A nil object raises in initWithObjectsCount, unlike nil in the variadic factory, where it ends
// the list.
NSArray* NSArray::arrayWithObject(id anObject) {
  return alloc()->initWithObjectsCount(&anObject, 1)->autorelease();
}

NSArray* NSArray::arrayWithObjects(id first, ...) {
  std::vector<id> v;
  va_list ap;
  va_start(ap, first);
  // The first nil ends the list: a nil first argument gives an empty array, and a nil in the
  // middle cuts off what follows.
  for (id o = first; o != nil; o = va_arg(ap, id)) v.push_back(o);
  va_end(ap);
  return alloc()->initWithObjectsCount(v.data(), v.size())->autorelease();
}

NSArray* NSArray::arrayWithObjectsCount(const id* objects, NSUInteger count) {
  return alloc()->initWithObjectsCount(objects, count)->autorelease();
}

NSArray* NSArray::arrayWithArray(NSArray* array) { return alloc()->initWithArray(array)->autorelease(); }

NSArray* NSArray::arrayWithVector(const std::vector<id>& objects) {
  return alloc()->initWithObjectsCount(objects.data(), objects.size())->autorelease();
}

NSArray* NSArray::init() { return this; }

// Values go in through this array's own callbacks; those of the source are not taken over. Nil or
// the array itself leaves the contents as they are.
NSArray* NSArray::initWithArray(NSArray* array) {
  if (array == nil || array == this) return this;
  for (id v : array->items_) insertValue_(items_.size(), v);
  return this;
}

NSArray* NSArray::initWithObjectsCount(const id* objects, NSUInteger count) {
  for (NSUInteger i = 0; i < count; ++i) {
    // The whole input is checked before the first insert. On a nil the half-made array releases
    // itself, because the caller never gets a pointer it could release.
    if (objects[i] == nil) {
      release();
      xkt::fnd::raise(NSInvalidArgumentException,
                      "*** -[NSArray initWithObjects:count:]: attempt to insert nil object from "
                      "objects[%lu]",
                      static_cast<unsigned long>(i));
    }
  }
  items_.reserve(count);
  for (NSUInteger i = 0; i < count; ++i) insertValue_(items_.size(), objects[i]);
  return this;
}

NSArray* NSArray::initWithObjects(id first, ...) {
  std::vector<id> v;
  va_list ap;
  va_start(ap, first);
  for (id o = first; o != nil; o = va_arg(ap, id)) v.push_back(o);
  va_end(ap);
  return initWithObjectsCount(v.data(), v.size());
}

// ---- queries

id NSArray::objectAtIndex(NSUInteger index) const {
  // The index is unsigned, so a negative argument arrives as a huge value and raises here. The
  // object is returned without an extra retain.
  if (index >= items_.size()) raiseIndex_("objectAtIndex:", index);
  return items_[index];
}

NSEnumerator* NSArray::objectEnumerator() const {
  return NSEnumerator::enumeratorWithArray_(const_cast<NSArray*>(this), false);
}

NSEnumerator* NSArray::reverseObjectEnumerator() const {
  return NSEnumerator::enumeratorWithArray_(const_cast<NSArray*>(this), true);
}

// Linear search that answers the lowest matching index. The stored value is the one asked isEqual,
// with anObject as argument.
NSUInteger NSArray::indexOfObject(id anObject) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (valuesEqual_(items_[i], anObject)) return i;
  return NSNotFound;
}

// Compares pointers alone, so an equal but distinct object is not found.
NSUInteger NSArray::indexOfObjectIdenticalTo(id anObject) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == anObject) return i;
  return NSNotFound;
}

BOOL NSArray::containsObject(id anObject) const {
  return indexOfObject(anObject) != NSNotFound ? YES : NO;
}

// Order matters, and the sizes are compared first so that the loop can index both arrays. Equality
// follows this array's callbacks, not the other's.
BOOL NSArray::isEqualToArray(NSArray* other) const {
  if (other == this) return YES;
  if (other == nil || other->items_.size() != items_.size()) return NO;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!valuesEqual_(items_[i], other->items_[i])) return NO;
  return YES;
}

NSString* NSArray::componentsJoinedByString(NSString* separator) const {
  std::u16string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    // The separator goes before each item except the first, so "a" and "b" joined with ", " give
    // "a, b". An item without a description adds nothing, but its separator is still written.
    if (i > 0 && separator != nil) out += separator->units();
    NSString* d = items_[i] != nil ? items_[i]->description() : nil;
    if (d != nil) out += d->units();
  }
  return xkt::fnd::autoString(std::move(out));
}

NSArray* NSArray::sortedArrayUsingComparator(NSComparator cmptr) const {
  std::vector<id> v = items_;
  // stable_sort needs a strict less-than, so just NSOrderedAscending counts as true; equal items
  // keep their order. The comparator must order consistently, or the result is undefined.
  std::stable_sort(v.begin(), v.end(), [&](id a, id b) { return cmptr(a, b) == NSOrderedAscending; });
  NSArray* r = new NSArray();
  // The result takes over the callbacks before the first insert, so values are retained and later
  // released in the same way as here.
  r->setCallBacks_(&callbacks_);
  for (id o : v) r->insertValue_(r->items_.size(), o);
  return r->autorelease();
}

NSArray* NSArray::sortedArrayUsingSelector(SEL comparator) const {
  // Sends the selector to one item with the other as argument; that method must return an
  // NSComparisonResult.
  return sortedArrayUsingComparator(
      [comparator](id a, id b) { return objc::send<NSComparisonResult, id>(a, comparator, b); });
}

NSArray* NSArray::arrayByAddingObject(id anObject) const {
  // Checked before the result is allocated, so raising leaves nothing to clean up.
  if (anObject == nil)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[NSArray arrayByAddingObject:]: object cannot be nil");
  NSArray* r = new NSArray();
  r->setCallBacks_(&callbacks_);
  for (id o : items_) r->insertValue_(r->items_.size(), o);
  r->insertValue_(r->items_.size(), anObject);
  return r->autorelease();
}

// The other array's values are inserted with this array's callbacks. A nil argument gives a plain
// immutable copy.
NSArray* NSArray::arrayByAddingObjectsFromArray(NSArray* other) const {
  NSArray* r = new NSArray();
  r->setCallBacks_(&callbacks_);
  for (id o : items_) r->insertValue_(r->items_.size(), o);
  if (other != nil)
    for (id o : other->items_) r->insertValue_(r->items_.size(), o);
  return r->autorelease();
}

NSArray* NSArray::subarrayWithRange(NSRange range) const {
  // The end may equal the size, so {3, 0} on three items gives an empty array. The message
  // subtracts in signed arithmetic and shows -1 as upper bound for an empty array.
  if (NSMaxRange(range) > items_.size())
    xkt::fnd::raise(NSRangeException, "*** -[%s subarrayWithRange:]: range {%u, %u} extends beyond "
                    "bounds [0 .. %ld]", reasonClassName_(), range.location, range.length,
                    static_cast<long>(items_.size()) - 1);
  NSArray* r = new NSArray();
  r->setCallBacks_(&callbacks_);
  for (NSUInteger i = range.location; i < NSMaxRange(range); ++i) r->insertValue_(r->items_.size(), items_[i]);
  return r->autorelease();
}

void NSArray::makeObjectsPerformSelector(SEL aSelector) const {
  // Walks a copy of the vector, because a method called here may change the array and invalidate
  // its iterators.
  std::vector<id> v = items_;
  for (id o : v) objc::send<void>(o, aSelector);
}

NSString* NSArray::description() const { return descriptionWithIndent_(0); }

// Items are written one level deeper than the brackets, and the level is passed on so that nested
// collections line up. Raw values are described by the copyDescription callback.
NSString* NSArray::descriptionWithIndent_(unsigned level) const {
  std::u16string out = u"(\n";
  for (size_t i = 0; i < items_.size(); ++i) {
    xkt::fnd::appendIndent(out, level + 1);
    if (objectCallbacks_) xkt::fnd::appendElementDescription(out, items_[i], level + 1);
    else xkt::fnd::appendCallbackDescription(out, items_[i], callbacks_.copyDescription, level + 1);
    // A comma follows each item but the last.
    out += i + 1 < items_.size() ? u",\n" : u"\n";
  }
  xkt::fnd::appendIndent(out, level);
  out += u")";
  return xkt::fnd::autoString(std::move(out));
}

BOOL NSArray::isEqual(const NSObject* other) const {
  if (other == this) return YES;
  // The cast accepts mutable arrays too, so an NSArray and an NSMutableArray with equal contents
  // are equal.
  const NSArray* a = dynamic_cast<const NSArray*>(other);
  return a != nullptr ? isEqualToArray(const_cast<NSArray*>(a)) : NO;
}

// Equal arrays have equal counts, so they hash alike as isEqual requires. Arrays of the same
// length collide, and the hash of a mutable array changes as it grows or shrinks.
NSUInteger NSArray::hash() const { return items_.size(); }

// An immutable array returns itself with one more reference; a mutable one is copied into a new
// immutable array. Either way the caller owns a reference and must release it.
NSArray* NSArray::copy() const {
  if (dynamic_cast<const NSMutableArray*>(this) == nullptr) return const_cast<NSArray*>(this)->retain();
  NSArray* r = new NSArray();
  r->setCallBacks_(&callbacks_);
  r->items_.reserve(items_.size());
  for (id o : items_) r->insertValue_(r->items_.size(), o);
  return r;
}

// Makes a new array even from an immutable one, since the caller is going to change it. The
// callbacks go over before the values, and the caller owns the result.
NSObject* NSArray::mutableCopy() const {
  NSMutableArray* r = NSMutableArray::alloc()->init();
  r->setCallBacks_(&callbacks_);
  for (id o : items_) r->insertValue_(r->count(), o);
  return r;
}

// ------------------------------------------------------- NSMutableArray

XKT_OBJC_CLASS_IMPL(NSMutableArray, NSArray,
                    {"init", objc::imp<&NSMutableArray::init>()},
                    {"initWithCapacity:", objc::imp<&NSMutableArray::initWithCapacity>()},
                    {"initWithArray:", objc::imp<&NSMutableArray::initWithArray>()},
                    {"addObject:", objc::imp<&NSMutableArray::addObject>()},
                    {"insertObject:atIndex:", objc::imp<&NSMutableArray::insertObjectAtIndex>()},
                    {"removeObjectAtIndex:", objc::imp<&NSMutableArray::removeObjectAtIndex>()},
                    {"removeObject:", objc::imp<&NSMutableArray::removeObject>()},
                    {"removeObjectIdenticalTo:", objc::imp<&NSMutableArray::removeObjectIdenticalTo>()},
                    {"removeLastObject", objc::imp<&NSMutableArray::removeLastObject>()},
                    {"removeAllObjects", objc::imp<&NSMutableArray::removeAllObjects>()},
                    {"removeObjectsInRange:", objc::imp<&NSMutableArray::removeObjectsInRange>()},
                    {"replaceObjectAtIndex:withObject:",
                     objc::imp<&NSMutableArray::replaceObjectAtIndexWithObject>()},
                    {"exchangeObjectAtIndex:withObjectAtIndex:",
                     objc::imp<&NSMutableArray::exchangeObjectAtIndexWithObjectAtIndex>()},
                    {"addObjectsFromArray:", objc::imp<&NSMutableArray::addObjectsFromArray>()},
                    {"setArray:", objc::imp<&NSMutableArray::setArray>()},
                    {"sortUsingComparator:", objc::imp<&NSMutableArray::sortUsingComparator>()},
                    {"sortUsingSelector:", objc::imp<&NSMutableArray::sortUsingSelector>()})

NSMutableArray::~NSMutableArray() = default;

// Shows up in the range messages raised by the shared NSArray code, in place of "NSArray".
const char* NSMutableArray::reasonClassName_() const { return "__NSArrayM"; }

NSMutableArray* NSMutableArray::array() { return (new NSMutableArray())->autorelease(); }

NSMutableArray* NSMutableArray::arrayWithCapacity(NSUInteger numItems) {
  return alloc()->initWithCapacity(numItems)->autorelease();
}

NSMutableArray* NSMutableArray::arrayWithObject(id anObject) {
  NSMutableArray* a = alloc()->init();
  // Autoreleased before the insert, so that the array is still reclaimed when addObject raises on
  // nil.
  a->autorelease();
  a->addObject(anObject);
  return a;
}

NSMutableArray* NSMutableArray::arrayWithObjects(id first, ...) {
  // Starts from an autoreleased array that grows as the nil-terminated list is read.
  NSMutableArray* a = array();
  va_list ap;
  va_start(ap, first);
  for (id o = first; o != nil; o = va_arg(ap, id)) a->addObject(o);
  va_end(ap);
  return a;
}

NSMutableArray* NSMutableArray::arrayWithArray(NSArray* other) {
  return alloc()->initWithArray(other)->autorelease();
}

NSMutableArray* NSMutableArray::arrayWithVector(const std::vector<id>& objects) {
  NSMutableArray* a = array();
  for (id o : objects) a->addObject(o);
  return a;
}

NSMutableArray* NSMutableArray::init() { return this; }

NSMutableArray* NSMutableArray::initWithCapacity(NSUInteger numItems) {
  // The capacity is a hint, so the reservation is capped at 1048576 items; a huge request
  // allocates no more than that up front, and the array still grows beyond it.
  items_.reserve(std::min<NSUInteger>(numItems, 1u << 20));
  return this;
}

NSMutableArray* NSMutableArray::initWithArray(NSArray* other) {
  // The cast holds because the base method returns this.
  return static_cast<NSMutableArray*>(NSArray::initWithArray(other));
}

// Nil raises here, ahead of insertValue_, which itself would store a null.
void NSMutableArray::addObject(id anObject) {
  if (anObject == nil)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[__NSArrayM insertObject:atIndex:]: object cannot be nil");
  insertValue_(items_.size(), anObject);
}

void NSMutableArray::insertObjectAtIndex(id anObject, NSUInteger index) {
  if (anObject == nil)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[__NSArrayM insertObject:atIndex:]: object cannot be nil");
  // An index equal to the count is allowed and appends; index 4 in an array of three raises.
  if (index > items_.size()) raiseIndex_("insertObject:atIndex:", index);
  insertValue_(index, anObject);
}

void NSMutableArray::removeObjectAtIndex(NSUInteger index) {
  if (index >= items_.size()) raiseIndex_("removeObjectAtIndex:", index);
  removeValues_(index, 1);
}

void NSMutableArray::removeObject(id anObject) {
  // The array may hold the last reference to anObject; without this Ref the first removal could
  // free it while later items are still compared with it. Raw values are not objects, so they are
  // not retained.
  Ref<NSObject> keep = Ref<NSObject>::retain(objectCallbacks_ ? anObject : nullptr);
  // Walks backwards so that a removal does not shift items still to be visited. Removing a from
  // [a, b, a] takes index 2, passes 1, then takes 0. An empty array skips the loop.
  for (size_t i = items_.size(); i-- > 0;)
    if (valuesEqual_(items_[i], anObject)) removeValues_(i, 1);
}

void NSMutableArray::removeObjectIdenticalTo(id anObject) {
  Ref<NSObject> keep = Ref<NSObject>::retain(objectCallbacks_ ? anObject : nullptr);
  // Same backward walk as removeObject, but by pointer, so equal copies of the object stay.
  for (size_t i = items_.size(); i-- > 0;)
    if (items_[i] == anObject) removeValues_(i, 1);
}

void NSMutableArray::removeLastObject() {
  // Without this check size() - 1 would wrap around. Index 0 merely fills the text for an empty
  // array.
  if (items_.empty()) raiseIndex_("removeLastObject", 0);
  removeValues_(items_.size() - 1, 1);
}

void NSMutableArray::removeAllObjects() { removeValues_(0, items_.size()); }

void NSMutableArray::removeObjectsInRange(NSRange range) {
  // A range that ends exactly at the count is accepted, and a zero length removes nothing.
  if (NSMaxRange(range) > items_.size())
    xkt::fnd::raise(NSRangeException,
                    "*** -[__NSArrayM removeObjectsInRange:]: range {%u, %u} extends beyond bounds "
                    "[0 .. %ld]",
                    range.location, range.length, static_cast<long>(items_.size()) - 1);
  removeValues_(range.location, range.length);
}

void NSMutableArray::replaceObjectAtIndexWithObject(NSUInteger index, id anObject) {
  if (anObject == nil)
    xkt::fnd::raise(NSInvalidArgumentException,
                    "*** -[__NSArrayM replaceObjectAtIndex:withObject:]: object cannot be nil");
  // setValue_ would append at index == count, so that case has to be refused here: replacing needs
  // an existing item.
  if (index >= items_.size()) raiseIndex_("replaceObjectAtIndex:withObject:", index);
  setValue_(index, anObject);
}

void NSMutableArray::exchangeObjectAtIndexWithObjectAtIndex(NSUInteger idx1, NSUInteger idx2) {
  if (idx1 >= items_.size()) raiseIndex_("exchangeObjectAtIndex:withObjectAtIndex:", idx1);
  if (idx2 >= items_.size()) raiseIndex_("exchangeObjectAtIndex:withObjectAtIndex:", idx2);
  // Both indexes have been checked before anything moves. The swap exchanges pointers and leaves
  // reference counts alone, since both values stay in the array.
  std::swap(items_[idx1], items_[idx2]);
}

void NSMutableArray::addObjectsFromArray(NSArray* other) {
  if (other == nil) return;
  // Inserting may reallocate the vector, so reading other directly would break when it is this
  // array. With the copy, adding an array to itself doubles it.
  std::vector<id> v = other->objects();  // other may be this array
  for (id o : v) insertValue_(items_.size(), o);
}

void NSMutableArray::setArray(NSArray* other) {
  // Appending and then dropping the old part would give the same contents, so an array set to
  // itself is left untouched.
  if (other == this) return;
  std::vector<id> v = other != nil ? other->objects() : std::vector<id>();
  for (id o : v) insertValue_(items_.size(), o);  // new values in before the old ones go
  // The old values sit in front, and their number is the total less the new ones. With three old
  // and two new values the size is 5, so the first 3 go. An object in both lists keeps a reference
  // throughout; nil empties the array.
  removeValues_(0, items_.size() - v.size());
}

// Sorts in place by moving pointers, so no value is retained or released. Equal items keep their
// order. The comparator must not change this array, because the sort holds iterators into it.
void NSMutableArray::sortUsingComparator(NSComparator cmptr) {
  std::stable_sort(items_.begin(), items_.end(),
                   [&](id a, id b) { return cmptr(a, b) == NSOrderedAscending; });
}

// Wraps the selector as a comparator, so ordering and stability are those of sortUsingComparator.
void NSMutableArray::sortUsingSelector(SEL comparator) {
  sortUsingComparator(
      [comparator](id a, id b) { return objc::send<NSComparisonResult, id>(a, comparator, b); });
}
