// The object runtime's C interface: classes by name, selectors, dynamic
// method tables, classes defined at run time, categories, instance variables,
// dynamic sending, and the platform profile.
//
// Contract summary:
// - Class objects live for the process. objc_getClass answers nil for a name
//   no loaded library has defined.
// - Selectors are interned: equal names give the same SEL.
// - class_addMethod adds to a class's own table (a category when the class
//   already exists); it answers NO when the class already has a method of
//   that name of its own, as the real runtime does.
// - Sending a selector that no class in the chain implements, or that the
//   platform profile withdrew, raises NSInvalidArgumentException with the
//   reason "-[Class selector]: unrecognized selector sent to instance 0x…".
#pragma once

#include <objc/objc.h>

#include <initializer_list>
#include <type_traits>
#include <utility>

extern "C" {

XKT_EXPORT Class objc_getClass(const char* name);
XKT_EXPORT Class objc_lookUpClass(const char* name);
XKT_EXPORT const char* class_getName(Class cls);
XKT_EXPORT Class class_getSuperclass(Class cls);
XKT_EXPORT Class object_getClass(id obj);
// For a class object the class's own name, for an instance its class's name.
XKT_EXPORT const char* object_getClassName(id obj);
XKT_EXPORT BOOL class_isSubclassOf(Class cls, Class ancestor);
// Whether `pointer` is the address of an object that exists now. It never
// reads through the pointer, so any number may be asked about (a handle a
// program wrote by hand, an object already destroyed).
XKT_EXPORT BOOL objc_isLiveObject(const void* pointer);

XKT_EXPORT SEL sel_registerName(const char* name);
XKT_EXPORT SEL sel_getUid(const char* name);
XKT_EXPORT const char* sel_getName(SEL sel);

XKT_EXPORT BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
// The implementation found for the selector in the class or its superclasses
// (nil when none, or when the profile withdrew it).
XKT_EXPORT IMP class_getMethodImplementation(Class cls, SEL name);
XKT_EXPORT BOOL class_respondsToSelector(Class cls, SEL sel);
// Class methods (sent to the class object): table of their own.
XKT_EXPORT BOOL class_addClassMethod(Class cls, SEL name, IMP imp, const char* types);
XKT_EXPORT IMP class_getClassMethodImplementation(Class cls, SEL name);

// Classes defined at run time. The superclass must be NSObject or a class
// whose instances the runtime can allocate (every class defined in C++ with
// XKT_OBJC_CLASS can). Instance variables are added before registration.
XKT_EXPORT Class objc_allocateClassPair(Class superclass, const char* name, size_t extraBytes);
XKT_EXPORT void objc_registerClassPair(Class cls);
XKT_EXPORT BOOL class_addIvar(Class cls, const char* name, size_t size, uint8_t alignmentLog2,
                              const char* types);
XKT_EXPORT Ivar class_getInstanceVariable(Class cls, const char* name);
XKT_EXPORT const char* ivar_getName(Ivar ivar);
XKT_EXPORT ptrdiff_t ivar_getOffset(Ivar ivar);
XKT_EXPORT id object_getIvar(id obj, Ivar ivar);
XKT_EXPORT void object_setIvar(id obj, Ivar ivar, id value);
XKT_EXPORT Ivar object_setInstanceVariable(id obj, const char* name, void* value);
XKT_EXPORT Ivar object_getInstanceVariable(id obj, const char* name, void** outValue);
// A new instance of the class with one reference (the same as sending alloc).
XKT_EXPORT id class_createInstance(Class cls, size_t extraBytes);

// Platform profile: withdraw a selector from a class (and its subclasses), so
// that respondsToSelector: answers NO and sending it raises, as on an older
// system. The setting XKT_PLATFORM_PROFILE holds a comma-separated list of
// "Class:selector" pairs applied when the runtime starts.
XKT_EXPORT void objc_withdrawSelector(const char* className, const char* selectorName);
XKT_EXPORT void objc_restoreSelector(const char* className, const char* selectorName);
XKT_EXPORT void objc_restoreAllSelectors(void);
XKT_EXPORT BOOL objc_isSelectorWithdrawn(Class cls, SEL sel);

}  // extern "C"

namespace objc {

// Raises NSInvalidArgumentException "-[Class sel]: unrecognized selector sent
// to instance 0x…" (or "+[Class sel]: unrecognized selector sent to class 0x…").
[[noreturn]] XKT_EXPORT void unrecognizedSelector(id receiver, SEL sel);
[[noreturn]] XKT_EXPORT void unrecognizedClassSelector(Class receiver, SEL sel);

// Fast check used at the top of methods that may be withdrawn by the profile.
XKT_EXPORT extern bool gProfileActive;
XKT_EXPORT void checkAvailableSlow(const NSObject* receiver, const char* selectorName);
inline void checkAvailable(const NSObject* receiver, const char* selectorName) {
  if (__builtin_expect(gProfileActive, false)) checkAvailableSlow(receiver, selectorName);
}

// Dynamic send: looks the selector up in the receiver's class chain (methods
// of C++ classes registered with their selector, methods of run-time classes
// and categories) and calls it with the given argument types. The caller
// states the types, as with objc_msgSend.
XKT_EXPORT IMP lookUp(id receiver, SEL sel);
template <class R = id, class... A>
R send(id receiver, SEL sel, A... args) {
  if (receiver == nullptr) {
    if constexpr (std::is_void_v<R>) return;
    else return R{};
  }
  IMP imp = lookUp(receiver, sel);
  if (imp == nullptr) unrecognizedSelector(receiver, sel);
  return reinterpret_cast<R (*)(id, SEL, A...)>(imp)(receiver, sel, args...);
}
template <class R = id, class... A>
R send(id receiver, const char* sel, A... args) {
  return send<R, A...>(receiver, sel_registerName(sel), args...);
}
// Sends a class method to a class object.
template <class R = id, class... A>
R sendClass(Class cls, SEL sel, A... args) {
  IMP imp = class_getClassMethodImplementation(cls, sel);
  if (imp == nullptr) unrecognizedClassSelector(cls, sel);
  return reinterpret_cast<R (*)(Class, SEL, A...)>(imp)(cls, sel, args...);
}

// Trampolines: turn a C++ member function into an IMP, so that C++ classes
// can list their methods in the selector table.
template <auto PMF>
struct Trampoline;
template <class C, class R, class... A, R (C::*PMF)(A...)>
struct Trampoline<PMF> {
  static R call(id self, SEL, A... a) { return (static_cast<C*>(self)->*PMF)(a...); }
};
template <class C, class R, class... A, R (C::*PMF)(A...) const>
struct Trampoline<PMF> {
  static R call(id self, SEL, A... a) { return (static_cast<const C*>(self)->*PMF)(a...); }
};
template <auto PMF>
inline IMP imp() {
  return reinterpret_cast<IMP>(&Trampoline<PMF>::call);
}
template <auto FN>
struct ClassTrampoline;
template <class R, class... A, R (*FN)(A...)>
struct ClassTrampoline<FN> {
  static R call(Class, SEL, A... a) { return FN(a...); }
};
template <auto FN>
inline IMP classImp() {
  return reinterpret_cast<IMP>(&ClassTrampoline<FN>::call);
}

// Defines the class object of a C++ class. Allocator makes a new instance
// with one reference. Used through XKT_OBJC_CLASS_IMPL.
using Allocator = NSObject* (*)();
XKT_EXPORT Class defineCppClass(const char* name, Class superclass, Allocator alloc);

struct MethodEntry {
  const char* selector;
  IMP imp;
};
XKT_EXPORT void addMethods(Class cls, std::initializer_list<MethodEntry> methods);
XKT_EXPORT void addClassMethods(Class cls, std::initializer_list<MethodEntry> methods);

}  // namespace objc

// In a class body: declares the class object accessors and the typed
// alloc/retain/autorelease of the class.
#define XKT_OBJC_CLASS(Name)                                               \
 public:                                                                   \
  static Class class_();                                                   \
  Class cppClass_() const noexcept override { return Name::class_(); }     \
  static Name* alloc();                                                    \
  Name* retain() {                                                         \
    retainBase_();                                                         \
    return this;                                                           \
  }                                                                        \
  Name* autorelease() {                                                    \
    autoreleaseBase_();                                                    \
    return this;                                                           \
  }                                                                        \
                                                                           \
 private:

// In one source file: defines the class object (registered at load time, so
// objc_getClass finds it by name) and its selector table. METHODS is a braced
// list of {"selector:", objc::imp<&Name::method>()} entries.
#define XKT_OBJC_CLASS_IMPL(Name, Super, ...)                                      \
  Name* Name::alloc() { return new Name(); }                                       \
  Class Name::class_() {                                                           \
    static Class cls = [] {                                                        \
      Class c = objc::defineCppClass(#Name, Super::class_(),                       \
                                     []() -> NSObject* { return new Name(); });    \
      objc::addMethods(c, {__VA_ARGS__});                                          \
      return c;                                                                    \
    }();                                                                           \
    return cls;                                                                    \
  }                                                                                \
  static const Class xkt_class_registrar_##Name [[maybe_unused]] = Name::class_();
