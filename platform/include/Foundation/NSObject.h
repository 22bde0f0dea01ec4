// NSObject: the root of every platform object.
//
// Reference counting follows the platform's rules: an object made by alloc,
// new, copy or mutableCopy (or a C function with Create or Copy in its name)
// belongs to the caller, who gives it back with release; any other answer is
// borrowed (autoreleased or owned by someone else). retain/release are
// atomic; everything else is as thread-safe as the class documents.
#pragma once

#include <objc/objc.h>
#include <objc/runtime.h>

#include <atomic>

class NSString;
class NSObject;

typedef enum : NSInteger {
  NSOrderedAscending = -1,
  NSOrderedSame = 0,
  NSOrderedDescending = 1
} NSComparisonResult;

typedef struct _NSZone NSZone;

class XKT_EXPORT NSObject {
 public:
  // Every object is entered in the run time's table of live objects
  // (objc_isLiveObject) while it exists.
  NSObject();
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  static Class class_();
  static NSObject* alloc();
  // The class object of this object (its run-time class when it was made by
  // a class defined at run time).
  Class getClass() const noexcept { return isa_ != nullptr ? isa_ : cppClass_(); }
  virtual Class cppClass_() const noexcept { return NSObject::class_(); }

  NSObject* init() { return this; }

  NSObject* retain() {
    retainBase_();
    return this;
  }
  virtual void release();
  NSObject* autorelease() {
    autoreleaseBase_();
    return this;
  }
  NSUInteger retainCount() const noexcept;

  BOOL isKindOfClass(Class cls) const noexcept;
  BOOL isMemberOfClass(Class cls) const noexcept;
  BOOL respondsToSelector(SEL sel) const;
  BOOL respondsToSelector(const char* selectorName) const;
  BOOL conformsToProtocol(const char* protocolName) const;

  virtual NSString* description() const;
  virtual BOOL isEqual(const NSObject* other) const { return other == this; }
  virtual NSUInteger hash() const { return reinterpret_cast<NSUInteger>(this); }
  // copy / mutableCopy: owned by the caller. Classes that cannot be copied
  // raise NSInvalidArgumentException (unrecognized selector).
  virtual NSObject* copy() const;
  virtual NSObject* mutableCopy() const;

  id performSelector(SEL sel);
  id performSelector(SEL sel, id object);
  id performSelector(SEL sel, id object1, id object2);

  // Storage of instance variables of classes defined at run time.
  void* runtimeIvars_() const noexcept { return ivars_; }

 protected:
  virtual ~NSObject();
  void retainBase_() noexcept { rc_.fetch_add(1, std::memory_order_relaxed); }
  void autoreleaseBase_();
  // Marks the object as living for the process: retain/release do nothing.
  void makeImmortal_() noexcept { rc_.store(kImmortal, std::memory_order_relaxed); }

 private:
  friend struct ObjcRuntimeAccess;
  static constexpr intptr_t kImmortal = INTPTR_MAX / 2;
  std::atomic<intptr_t> rc_{1};
  Class isa_ = nullptr;
  void* ivars_ = nullptr;
};

// Owning smart reference: holds one reference and gives it back when it goes.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Adopts a reference the caller owns (from alloc/init, copy, Create...).
  static Ref adopt(T* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes a reference of its own to a borrowed object.
  static Ref retain(T* p) noexcept {
    if (p) p->retain();
    return adopt(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) p_->retain();
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& o) noexcept : p_(o.detach()) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->release();
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives the reference to the caller.
  T* detach() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() noexcept { *this = Ref(); }

 private:
  T* p_ = nullptr;
};
