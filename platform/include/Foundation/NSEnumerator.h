// NSEnumerator: hands out a collection's objects one by one (nextObject
// answers nil at the end). The enumerators made by the collections work on
// a snapshot taken when they were made, so the collection may change.
#pragma once

#include <Foundation/NSObject.h>

class NSArray;

class XKT_EXPORT NSEnumerator : public NSObject {
  XKT_OBJC_CLASS(NSEnumerator)
 public:
  // Borrowed; nil after the last object.
  virtual id nextObject();
  // The objects not handed out yet (autoreleased); the enumerator is then at its end.
  NSArray* allObjects();

  // C++: an enumerator over the objects of array (kept alive by a copy),
  // front to back or back to front. Autoreleased.
  static NSEnumerator* enumeratorWithArray_(NSArray* array, bool reverse);

 protected:
  NSEnumerator() = default;
  ~NSEnumerator() override;

 private:
  NSArray* source_ = nullptr;  // owned
  unsigned long next_ = 0;
  bool reverse_ = false;
};
