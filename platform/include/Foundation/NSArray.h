// NSArray / NSMutableArray: ordered collections of objects. The same
// objects are CFArrayRef / CFMutableArrayRef (CoreFoundation/CFArray.h).
//
// Selector to C++ name: arrayWithObjects: (nil-terminated) ->
// arrayWithObjects(id first, ...), arrayWithObjects:count: ->
// arrayWithObjectsCount, insertObject:atIndex: -> insertObjectAtIndex(id,
// NSUInteger), replaceObjectAtIndex:withObject: ->
// replaceObjectAtIndexWithObject(NSUInteger, id),
// exchangeObjectAtIndex:withObjectAtIndex: -> exchangeObjectAtIndexWithObjectAtIndex.
// Blocks are std::function. mutableCopy answers NSObject* (an
// NSMutableArray): cast it.
//
// Elements are retained while in the array (through the array's callbacks,
// see CFArray.h). Factories answer autoreleased arrays; objectAtIndex,
// firstObject, lastObject answer borrowed elements. copy of an immutable
// array is the array retained; copies are shallow.
//
// Errors (NSException name, reason):
//   NSRangeException "*** -[NSArray objectAtIndex:]: index 5 beyond bounds [0 .. 2]"
//     ("... index 0 beyond bounds for empty array" when empty; mutable arrays
//     say __NSArrayM, and the selector is the one called)
//   NSInvalidArgumentException
//     "*** -[__NSArrayM insertObject:atIndex:]: object cannot be nil" (addObject:
//     and insertObject:atIndex:), "*** -[__NSArrayM replaceObjectAtIndex:withObject:]:
//     object cannot be nil", "*** -[NSArray initWithObjects:count:]: attempt to
//     insert nil object from objects[0]".
// description: "(\n    a,\n    b\n)" ("(\n)" when empty), nested collections
// indented by four more spaces, strings quoted when they hold anything but
// letters, digits and _$.:/+- (old-style property list quoting).
#pragma once

#include <CoreFoundation/CFArray.h>
#include <Foundation/NSObject.h>
#include <Foundation/NSRange.h>

#include <cstdarg>
#include <functional>
#include <vector>

class NSEnumerator;
class NSString;

typedef std::function<NSComparisonResult(id obj1, id obj2)> NSComparator;

class XKT_EXPORT NSArray : public __CFArray {
  XKT_OBJC_CLASS(NSArray)
 public:
  static NSArray* array();
  // Raises NSInvalidArgumentException for nil.
  static NSArray* arrayWithObject(id anObject);
  static NSArray* arrayWithObjects(id firstObject, ...);  // nil-terminated
  static NSArray* arrayWithObjectsCount(const id* objects, NSUInteger count);
  static NSArray* arrayWithArray(NSArray* array);
  static NSArray* arrayWithVector(const std::vector<id>& objects);

  NSArray* init();
  NSArray* initWithArray(NSArray* array);
  NSArray* initWithObjectsCount(const id* objects, NSUInteger count);
  NSArray* initWithObjects(id firstObject, ...);

  NSUInteger count() const noexcept { return items_.size(); }
  id objectAtIndex(NSUInteger index) const;
  id firstObject() const noexcept { return items_.empty() ? nil : items_.front(); }
  id lastObject() const noexcept { return items_.empty() ? nil : items_.back(); }
  NSEnumerator* objectEnumerator() const;
  NSEnumerator* reverseObjectEnumerator() const;
  // By the array's equal callback (isEqual:); NSNotFound when absent.
  NSUInteger indexOfObject(id anObject) const;
  NSUInteger indexOfObjectIdenticalTo(id anObject) const;
  BOOL containsObject(id anObject) const;
  BOOL isEqualToArray(NSArray* other) const;
  // Descriptions joined (autoreleased).
  NSString* componentsJoinedByString(NSString* separator) const;
  // Stable sorts (autoreleased).
  NSArray* sortedArrayUsingComparator(NSComparator cmptr) const;
  // The selector is sent to each element with the other as argument and
  // answers an NSComparisonResult (e.g. "compare:").
  NSArray* sortedArrayUsingSelector(SEL comparator) const;
  NSArray* arrayByAddingObject(id anObject) const;
  NSArray* arrayByAddingObjectsFromArray(NSArray* otherArray) const;
  NSArray* subarrayWithRange(NSRange range) const;
  void makeObjectsPerformSelector(SEL aSelector) const;

  // C++ iteration: for (id obj : *array).
  id const* begin() const noexcept { return items_.data(); }
  id const* end() const noexcept { return items_.data() + items_.size(); }
  const std::vector<id>& objects() const noexcept { return items_; }

  NSString* description() const override;
  BOOL isEqual(const NSObject* other) const override;
  NSUInteger hash() const override;  // the count
  NSArray* copy() const override;
  NSObject* mutableCopy() const override;

  // ---- The CF layer (CFArray.h); values are raw pointers handled by the callbacks.
  const CFArrayCallBacks& callBacks_() const noexcept { return callbacks_; }
  void setCallBacks_(const CFArrayCallBacks* callBacks);  // only while empty
  void insertValue_(NSUInteger index, const void* value);
  void setValue_(NSUInteger index, const void* value);
  void removeValues_(NSUInteger index, NSUInteger count);
  bool valuesEqual_(const void* a, const void* b) const;
  // Text of one element as used by description (indent is the nesting level).
  NSString* descriptionWithIndent_(unsigned level) const;

 protected:
  NSArray();
  ~NSArray() override;
  // "NSArray" / "__NSArrayM" in exception reasons.
  virtual const char* reasonClassName_() const;
  [[noreturn]] void raiseIndex_(const char* selector, NSUInteger index) const;

  std::vector<id> items_;
  CFArrayCallBacks callbacks_;
  bool objectCallbacks_ = true;  // callbacks are kCFTypeArrayCallBacks
};

class XKT_EXPORT NSMutableArray : public NSArray {
  XKT_OBJC_CLASS(NSMutableArray)
 public:
  static NSMutableArray* array();
  static NSMutableArray* arrayWithCapacity(NSUInteger numItems);
  static NSMutableArray* arrayWithObject(id anObject);
  static NSMutableArray* arrayWithObjects(id firstObject, ...);
  static NSMutableArray* arrayWithArray(NSArray* array);
  static NSMutableArray* arrayWithVector(const std::vector<id>& objects);

  NSMutableArray* init();
  NSMutableArray* initWithCapacity(NSUInteger numItems);
  NSMutableArray* initWithArray(NSArray* array);

  void addObject(id anObject);
  void insertObjectAtIndex(id anObject, NSUInteger index);  // index <= count
  void removeObjectAtIndex(NSUInteger index);
  // Removes every element equal (isEqual:) / identical to anObject.
  void removeObject(id anObject);
  void removeObjectIdenticalTo(id anObject);
  // Raises NSRangeException on an empty array.
  void removeLastObject();
  void removeAllObjects();
  void removeObjectsInRange(NSRange range);
  void replaceObjectAtIndexWithObject(NSUInteger index, id anObject);
  void exchangeObjectAtIndexWithObjectAtIndex(NSUInteger idx1, NSUInteger idx2);
  void addObjectsFromArray(NSArray* otherArray);
  void setArray(NSArray* otherArray);
  void sortUsingComparator(NSComparator cmptr);
  void sortUsingSelector(SEL comparator);

 protected:
  NSMutableArray() = default;
  ~NSMutableArray() override;
  const char* reasonClassName_() const override;
};
