// Internals of the object runtime shared by its source files.
#pragma once

#include <Foundation/NSObject.h>

struct ObjcRuntimeAccess {
  static void setIsa(NSObject* o, Class c) noexcept { o->isa_ = c; }
  static void setIvars(NSObject* o, void* p) noexcept { o->ivars_ = p; }
  static void* ivars(const NSObject* o) noexcept { return o->ivars_; }
  static intptr_t refCount(const NSObject* o) noexcept {
    return o->rc_.load(std::memory_order_relaxed);
  }
  static bool decrement(NSObject* o) noexcept;
  static void destroy(NSObject* o) noexcept { delete o; }
};

namespace objc::detail {
// Size of run-time instance variable storage for a class (0 for C++ classes
// without run-time ivars).
size_t ivarStorageSize(Class cls);
}  // namespace objc::detail
