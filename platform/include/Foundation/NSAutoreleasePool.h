// Autorelease pools: a per-thread stack. An object sent autorelease joins
// the innermost pool of its thread and is released once when that pool is
// drained. With no pool in place the object is leaked and a line is written
// to standard error, once per process, as the platform does.
//
// NSAutoreleasePool::alloc()->init() pushes a pool; release() or drain()
// pops it (and any pool pushed above it on the same thread).
#pragma once

#include <Foundation/NSObject.h>

class XKT_EXPORT NSAutoreleasePool : public NSObject {
  XKT_OBJC_CLASS(NSAutoreleasePool)
 public:
  NSAutoreleasePool* init();
  void release() override;
  void drain();
  // Adds an object to the calling thread's innermost pool.
  static void addObject(NSObject* object);
  // Whether the calling thread has a pool in place.
  static BOOL autoreleasePoolExists();
  // Number of objects waiting in the calling thread's pools (for tests).
  static NSUInteger pendingCount();
  // Frees a pool that an outer pool's drain popped (runtime internal).
  static void discardPopped_(NSAutoreleasePool* pool);
  // Releases what waits in this pool (and drains the pools pushed above it)
  // and keeps this pool in place: a long loop empties its pool this way
  // without making a new one each time.
  void empty_();

 protected:
  ~NSAutoreleasePool() override;

 private:
  size_t depth_ = 0;
  bool pushed_ = false;
};
