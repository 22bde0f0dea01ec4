// Autorelease pools: one stack of pending objects per thread. The stacks are
// kept in a process-wide list as well, so that objects waiting in a pool that
// is never drained stay reachable (they are not leaks but deferred releases).
#include "runtime/runtime_private.h"

#include <Foundation/NSAutoreleasePool.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

struct PoolStack {
  std::vector<NSObject*> objects;
  std::vector<size_t> marks;             // objects.size() when each pool was pushed
  std::vector<NSAutoreleasePool*> pools;  // the pool object of each mark
};

struct AllStacks {
  std::mutex lock;
  std::vector<PoolStack*> stacks;
  std::vector<NSObject*> leaked;  // autoreleased with no pool in place
  bool warned = false;
};

AllStacks& all() {
  static AllStacks* a = new AllStacks();
  return *a;
}

struct ThreadStack {
  PoolStack* stack = nullptr;
  PoolStack& get() {
    if (stack == nullptr) {
      stack = new PoolStack();
      std::lock_guard<std::mutex> g(all().lock);
      all().stacks.push_back(stack);
    }
    return *stack;
  }
  ~ThreadStack() {
    if (stack == nullptr) return;
    // A thread that ends with pools still in place: their objects stay
    // pending, as the platform does; the stack is kept for reachability.
    if (!stack->marks.empty()) return;
    {
      std::lock_guard<std::mutex> g(all().lock);
      auto& v = all().stacks;
      v.erase(std::remove(v.begin(), v.end(), stack), v.end());
    }
    delete stack;
  }
};

thread_local ThreadStack tStack;

// Pops every pool at index depth-1 and above. Pools pushed above the one
// being drained are drained and freed with it, as the platform does.
void popTo(PoolStack& s, size_t depth, NSAutoreleasePool* draining) {
  while (s.marks.size() >= depth && !s.marks.empty()) {
    size_t mark = s.marks.back();
    while (s.objects.size() > mark) {
      NSObject* o = s.objects.back();
      s.objects.pop_back();
      o->release();  // may autorelease more objects into this pool
    }
    NSAutoreleasePool* pool = s.pools.back();
    s.marks.pop_back();
    s.pools.pop_back();
    if (pool != draining) NSAutoreleasePool::discardPopped_(pool);
  }
}

}  // namespace

XKT_OBJC_CLASS_IMPL(NSAutoreleasePool, NSObject, {"drain", objc::imp<&NSAutoreleasePool::drain>()})

namespace {
BOOL poolExistsImp(Class, SEL) { return NSAutoreleasePool::autoreleasePoolExists(); }
struct PoolClassMethods {
  PoolClassMethods() {
    objc::addClassMethods(NSAutoreleasePool::class_(),
                          {{"autoreleasePoolExists", reinterpret_cast<IMP>(&poolExistsImp)}});
  }
} gPoolClassMethods;
}  // namespace

NSAutoreleasePool* NSAutoreleasePool::init() {
  PoolStack& s = tStack.get();
  s.marks.push_back(s.objects.size());
  s.pools.push_back(this);
  depth_ = s.marks.size();
  pushed_ = true;
  return this;
}

void NSAutoreleasePool::drain() { release(); }

void NSAutoreleasePool::release() {
  if (pushed_) {
    pushed_ = false;
    popTo(tStack.get(), depth_, this);
  }
  ObjcRuntimeAccess::destroy(this);
}

void NSAutoreleasePool::empty_() {
  if (!pushed_) return;
  PoolStack& s = tStack.get();
  popTo(s, depth_ + 1, this);
  const size_t mark = s.marks[depth_ - 1];
  while (s.objects.size() > mark) {
    NSObject* o = s.objects.back();
    s.objects.pop_back();
    o->release();  // may autorelease more objects into this pool
  }
}

void NSAutoreleasePool::discardPopped_(NSAutoreleasePool* pool) {
  pool->pushed_ = false;
  ObjcRuntimeAccess::destroy(pool);
}

NSAutoreleasePool::~NSAutoreleasePool() = default;

void NSAutoreleasePool::addObject(NSObject* object) {
  if (object == nullptr) return;
  PoolStack& s = tStack.get();
  if (!s.marks.empty()) {
    s.objects.push_back(object);
    return;
  }
  AllStacks& a = all();
  std::lock_guard<std::mutex> g(a.lock);
  a.leaked.push_back(object);
  if (!a.warned) {
    a.warned = true;
    std::fprintf(stderr,
                 "objc[%d]: Object %p of class %s autoreleased with no pool in place - just "
                 "leaking\n",
                 static_cast<int>(getpid()), static_cast<void*>(object),
                 class_getName(object->getClass()));
  }
}

BOOL NSAutoreleasePool::autoreleasePoolExists() { return tStack.get().marks.empty() ? NO : YES; }

NSUInteger NSAutoreleasePool::pendingCount() { return tStack.get().objects.size(); }
