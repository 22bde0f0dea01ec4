// The object runtime: class objects, selectors, method tables, classes
// defined at run time, instance variables, the platform profile, reference
// counting and the terminate hook for uncaught platform exceptions.
#include "runtime/runtime_private.h"

#include <Foundation/Foundation.h>
#include <Foundation/NSExceptionHandling.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Keeps the process-wide table of class objects and resolves dynamic sends by walking a class's
// superclass chain through per-class selector tables. C++ classes enter at load through
// defineCppClass and addMethods; run-time classes are allocated, given their ivars and then
// registered, in that order. A lookup asks the platform profile first and then findIn, and a nil
// result makes the sender raise. Separately, NSObject's constructor and destructor maintain a
// sharded set of live addresses that objc_isLiveObject consults, and a terminate hook reports
// uncaught NSException pointers before aborting.
struct objc_ivar {
  std::string name;
  std::string types;
  size_t size = 0;
  // Counted from the start of the separate ivar block attached to an instance, not from the
  // object's own address.
  ptrdiff_t offset = 0;
};

// A class object, never freed once made, so a Class pointer can be kept. The method tables hold
// only the class's own entries; inherited ones are found through superclass.
struct objc_class {
  std::string name;
  Class superclass = nullptr;
  objc::Allocator allocator = nullptr;  // set for classes defined in C++
  bool runtimeDefined = false;
  // Until this is set, objc_getClass hides the class and class_addIvar accepts it; afterwards both
  // are reversed.
  bool registered = false;
  std::unordered_map<SEL, IMP> methods;
  std::unordered_map<SEL, IMP> classMethods;
  std::vector<objc_ivar*> ivars;  // own run-time ivars
  size_t ivarSize = 0;            // total run-time ivar storage, inherited included
};

namespace {

// Three locks for three kinds of state: lock covers the class map and the method and ivar tables
// inside each class, selLock the interned names, profileLock the withdrawn pairs. No function here
// holds two of them at once, so there is no lock order to respect; keep it that way when adding
// calls under a lock.
struct Registry {
  std::shared_mutex lock;
  std::unordered_map<std::string, Class> classes;
  std::mutex selLock;
  std::unordered_set<std::string> selectors;
  std::mutex profileLock;
  std::set<std::pair<std::string, std::string>> withdrawn;  // (class, selector)
};

// Made on first call, so static initialisers in any source file can define classes whatever order
// they run in.
Registry& registry() {
  static Registry* r = new Registry();  // lives for the process
  return *r;
}

void applyProfileSetting();

struct ProfileAtLoad {
  ProfileAtLoad() { applyProfileSetting(); }
};

}  // namespace

// Constant-initialised, so it is already false before any static constructor runs and cannot
// overwrite what the load-time profile sets. It is true while at least one pair is withdrawn,
// which lets ordinary lookups skip profileLock and the string comparisons.
bool objc::gProfileActive = false;

// ---------------------------------------------------------------- selectors

extern "C" SEL sel_registerName(const char* name) {
  if (name == nullptr) return nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.selLock);
  // A SEL is the address of the characters stored in the set. The set is node-based and nothing is
  // erased from it, so a rehash leaves the strings in place and equal names keep giving the same
  // pointer. The method tables rely on this, as they hash the pointer and not the text.
  auto it = r.selectors.emplace(name).first;
  return reinterpret_cast<SEL>(it->c_str());
}

extern "C" SEL sel_getUid(const char* name) { return sel_registerName(name); }

extern "C" const char* sel_getName(SEL sel) {
  return sel == nullptr ? "<null selector>" : reinterpret_cast<const char*>(sel);
}

// ------------------------------------------------------------------ classes

extern "C" Class objc_getClass(const char* name) {
  if (name == nullptr) return nullptr;
  Registry& r = registry();
  std::shared_lock g(r.lock);
  auto it = r.classes.find(name);
  // A class that is allocated but not yet registered is answered as nil, although its name is
  // already taken.
  return it == r.classes.end() || !it->second->registered ? nullptr : it->second;
}

extern "C" Class objc_lookUpClass(const char* name) { return objc_getClass(name); }

extern "C" const char* class_getName(Class cls) { return cls == nullptr ? "nil" : cls->name.c_str(); }

extern "C" Class class_getSuperclass(Class cls) { return cls == nullptr ? nullptr : cls->superclass; }

extern "C" Class object_getClass(id obj) { return obj == nullptr ? nullptr : obj->getClass(); }

extern "C" const char* object_getClassName(id obj) {
  // Class objects are not NSObjects here; a Class passed where an object is
  // expected is recognised by address in the registry.
  if (obj == nullptr) return "nil";
  {
    // Class objects are matched by address before anything is called on obj, because calling
    // getClass() on one would treat an objc_class as an NSObject. The inner block ends the shared
    // lock before getClass() runs below.
    Registry& r = registry();
    std::shared_lock g(r.lock);
    for (auto& [n, c] : r.classes)
      if (reinterpret_cast<void*>(c) == reinterpret_cast<void*>(obj)) return c->name.c_str();
  }
  return obj->getClass()->name.c_str();
}

// A class counts as a subclass of itself. A null ancestor gives NO, since the loop ends before it
// would compare null.
extern "C" BOOL class_isSubclassOf(Class cls, Class ancestor) {
  for (Class c = cls; c != nullptr; c = c->superclass)
    if (c == ancestor) return YES;
  return NO;
}

// Adds a C++ class that is visible by name at once, with no separate registration step. When the
// name exists already, the caller gets the earlier class, and the addMethods call that follows in
// XKT_OBJC_CLASS_IMPL then adds only selectors that class lacks.
Class objc::defineCppClass(const char* name, Class superclass, Allocator alloc) {
  Registry& r = registry();
  // The lock is not recursive. Super::class_() is evaluated as an argument, before this point, and
  // addMethods runs after the return, so both can take the lock themselves.
  std::unique_lock g(r.lock);
  auto it = r.classes.find(name);
  if (it != r.classes.end()) {
    // A second library defining the same class name: the first one stays.
    std::fprintf(stderr, "objc: class %s is defined twice; the first definition is used\n", name);
    return it->second;
  }
  auto* c = new objc_class();
  c->name = name;
  c->superclass = superclass;
  c->allocator = alloc;
  c->registered = true;
  c->ivarSize = superclass != nullptr ? superclass->ivarSize : 0;
  r.classes.emplace(c->name, c);
  return c;
}

void objc::addMethods(Class cls, std::initializer_list<MethodEntry> methods) {
  for (const auto& m : methods) class_addMethod(cls, sel_registerName(m.selector), m.imp, "");
}

void objc::addClassMethods(Class cls, std::initializer_list<MethodEntry> methods) {
  for (const auto& m : methods) class_addClassMethod(cls, sel_registerName(m.selector), m.imp, "");
}

// Only the class's own table is checked for a duplicate. A selector inherited from a superclass
// can therefore be added here and overrides the inherited one, while a second add to the same
// class leaves the first implementation in place and answers NO.
extern "C" BOOL class_addMethod(Class cls, SEL name, IMP imp, const char*) {
  if (cls == nullptr || name == nullptr || imp == nullptr) return NO;
  std::unique_lock g(registry().lock);
  return cls->methods.emplace(name, imp).second ? YES : NO;
}

extern "C" BOOL class_addClassMethod(Class cls, SEL name, IMP imp, const char*) {
  if (cls == nullptr || name == nullptr || imp == nullptr) return NO;
  std::unique_lock g(registry().lock);
  return cls->classMethods.emplace(name, imp).second ? YES : NO;
}

namespace {
// Searches from the class upwards, so the nearest definition wins. The shared lock lets threads
// look up at the same time while class_addMethod and the other writers wait for exclusive access.
IMP findIn(Class cls, SEL sel, bool classSide) {
  std::shared_lock g(registry().lock);
  for (Class c = cls; c != nullptr; c = c->superclass) {
    auto& table = classSide ? c->classMethods : c->methods;
    auto it = table.find(sel);
    if (it != table.end()) return it->second;
  }
  return nullptr;
}
}  // namespace

extern "C" IMP class_getMethodImplementation(Class cls, SEL name) {
  if (cls == nullptr || name == nullptr) return nullptr;
  // The profile is asked before the tables, so a withdrawn selector gives nil even when the class
  // implements it. class_respondsToSelector and objc::send both come through here and so agree
  // with each other.
  if (objc::gProfileActive && objc_isSelectorWithdrawn(cls, name)) return nullptr;
  return findIn(cls, name, false);
}

extern "C" IMP class_getClassMethodImplementation(Class cls, SEL name) {
  if (cls == nullptr || name == nullptr) return nullptr;
  if (objc::gProfileActive && objc_isSelectorWithdrawn(cls, name)) return nullptr;
  return findIn(cls, name, true);
}

extern "C" BOOL class_respondsToSelector(Class cls, SEL sel) {
  return class_getMethodImplementation(cls, sel) != nullptr ? YES : NO;
}

IMP objc::lookUp(id receiver, SEL sel) {
  return receiver == nullptr ? nullptr : class_getMethodImplementation(receiver->getClass(), sel);
}

// -------------------------------------------------------- run-time classes

extern "C" Class objc_allocateClassPair(Class superclass, const char* name, size_t) {
  if (superclass == nullptr || name == nullptr) return nullptr;
  Registry& r = registry();
  std::unique_lock g(r.lock);
  // Counts unregistered classes too, so a name can be allocated only once.
  if (r.classes.count(name) != 0) return nullptr;
  auto* c = new objc_class();
  c->name = name;
  c->superclass = superclass;
  c->runtimeDefined = true;
  c->ivarSize = superclass->ivarSize;
  r.classes.emplace(c->name, c);
  return c;
}

// Closes the ivar layout: class_addIvar answers NO from here on. Methods can still be added
// afterwards.
extern "C" void objc_registerClassPair(Class cls) {
  if (cls == nullptr) return;
  std::unique_lock g(registry().lock);
  cls->registered = true;
}

extern "C" BOOL class_addIvar(Class cls, const char* name, size_t size, uint8_t alignmentLog2,
                              const char* types) {
  // Instances get a block sized from ivarSize when they are created, so the layout may grow only
  // before registration.
  if (cls == nullptr || name == nullptr || !cls->runtimeDefined || cls->registered) return NO;
  std::unique_lock g(registry().lock);
  for (auto* iv : cls->ivars)
    if (iv->name == name) return NO;
  size_t align = size_t{1} << alignmentLog2;
  // Rounds the current total up to the alignment. With ivarSize 4, alignmentLog2 3 and size 8,
  // align is 8, offset is (4 + 7) & ~7 = 8, and ivarSize becomes 16.
  size_t offset = (cls->ivarSize + align - 1) & ~(align - 1);
  auto* iv = new objc_ivar{name, types ? types : "", size, static_cast<ptrdiff_t>(offset)};
  cls->ivars.push_back(iv);
  cls->ivarSize = offset + size;
  return YES;
}

// The nearest class is searched first, so an ivar hides an inherited one of the same name;
// class_addIvar rejects duplicates only within one class.
extern "C" Ivar class_getInstanceVariable(Class cls, const char* name) {
  if (name == nullptr) return nullptr;
  std::shared_lock g(registry().lock);
  for (Class c = cls; c != nullptr; c = c->superclass)
    for (auto* iv : c->ivars)
      if (iv->name == name) return iv;
  return nullptr;
}

extern "C" const char* ivar_getName(Ivar ivar) { return ivar == nullptr ? nullptr : ivar->name.c_str(); }
extern "C" ptrdiff_t ivar_getOffset(Ivar ivar) { return ivar == nullptr ? 0 : ivar->offset; }

// Gives null for a null object, a null ivar or an object with no ivar block, and the accessors
// below turn that into nil or no effect. The ivar must come from the object's own class or one of
// its superclasses, as the offset is applied unchecked.
static void* ivarAddress(id obj, Ivar ivar) {
  if (obj == nullptr || ivar == nullptr) return nullptr;
  auto* base = static_cast<char*>(ObjcRuntimeAccess::ivars(obj));
  return base == nullptr ? nullptr : base + ivar->offset;
}

extern "C" id object_getIvar(id obj, Ivar ivar) {
  void* p = ivarAddress(obj, ivar);
  return p == nullptr ? nullptr : *static_cast<id*>(p);
}

// A plain pointer store: the new value is not retained and the old one is not released, so
// ownership stays with the caller.
extern "C" void object_setIvar(id obj, Ivar ivar, id value) {
  void* p = ivarAddress(obj, ivar);
  if (p != nullptr) *static_cast<id*>(p) = value;
}

extern "C" Ivar object_setInstanceVariable(id obj, const char* name, void* value) {
  if (obj == nullptr) return nullptr;
  Ivar iv = class_getInstanceVariable(obj->getClass(), name);
  void* p = ivarAddress(obj, iv);
  if (p == nullptr) return nullptr;
  // Copies the bytes of the pointer argument itself, not what it points to. With 8-byte pointers,
  // a 4-byte ivar receives 4 bytes and a 16-byte ivar has only its first 8 written.
  std::memcpy(p, &value, std::min(sizeof value, iv->size));
  return iv;
}

extern "C" Ivar object_getInstanceVariable(id obj, const char* name, void** outValue) {
  if (obj == nullptr) return nullptr;
  Ivar iv = class_getInstanceVariable(obj->getClass(), name);
  void* p = ivarAddress(obj, iv);
  if (p == nullptr) return nullptr;
  if (outValue != nullptr) {
    *outValue = nullptr;
    // The output was cleared first because an ivar smaller than a pointer fills only part of it;
    // the remaining bytes then read as zero.
    std::memcpy(outValue, p, std::min(sizeof(void*), iv->size));
  }
  return iv;
}

size_t objc::detail::ivarStorageSize(Class cls) { return cls == nullptr ? 0 : cls->ivarSize; }

// Builds the instance with the allocator of the nearest class that has one. For a run-time class
// that is a C++ ancestor, so the object's class is then set to cls.
extern "C" id class_createInstance(Class cls, size_t extraBytes) {
  if (cls == nullptr) return nullptr;
  Class c = cls;
  while (c != nullptr && c->allocator == nullptr) c = c->superclass;
  if (c == nullptr) return nullptr;
  NSObject* obj = c->allocator();
  if (cls->runtimeDefined) ObjcRuntimeAccess::setIsa(obj, cls);
  size_t storage = cls->ivarSize + extraBytes;
  // Zeroed memory makes new ivars read as nil or 0. It has to come from the malloc family because
  // ~NSObject passes it to std::free.
  if (storage > 0) ObjcRuntimeAccess::setIvars(obj, std::calloc(1, storage));
  return obj;
}

// ------------------------------------------------------------------ profile

namespace {

// Stores names rather than Class and SEL values, so a pair can be withdrawn before its class is
// defined. The flag is recomputed under the same lock as the set, so restoring the last pair turns
// the fast path back on.
void setWithdrawn(const char* className, const char* selectorName, bool on) {
  if (className == nullptr || selectorName == nullptr) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.profileLock);
  if (on)
    r.withdrawn.emplace(className, selectorName);
  else
    r.withdrawn.erase({className, selectorName});
  objc::gProfileActive = !r.withdrawn.empty();
}

void applyProfileSetting() {
  const char* setting = std::getenv("XKT_PLATFORM_PROFILE");
  if (setting == nullptr) return;
  std::string s(setting);
  size_t pos = 0;
  // Using <= lets the loop end cleanly: the last item sets pos to size + 1. For "A:b,C:d:" (8
  // characters) the items are "A:b" with pos 4 next, then "C:d:" with pos 9, which stops it.
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    size_t colon = item.find(':');
    // Splits at the first colon only, as selectors contain colons themselves: "C:d:" gives class
    // "C" and selector "d:". Items with no colon, or with nothing before or after it, are skipped.
    // Spaces are not trimmed and become part of the names.
    if (colon != std::string::npos && colon > 0 && colon + 1 < item.size())
      setWithdrawn(item.substr(0, colon).c_str(), item.substr(colon + 1).c_str(), true);
    pos = end + 1;
  }
}

ProfileAtLoad gProfileAtLoad;

}  // namespace

extern "C" void objc_withdrawSelector(const char* className, const char* selectorName) {
  setWithdrawn(className, selectorName, true);
}

extern "C" void objc_restoreSelector(const char* className, const char* selectorName) {
  setWithdrawn(className, selectorName, false);
}

extern "C" void objc_restoreAllSelectors(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.profileLock);
  r.withdrawn.clear();
  objc::gProfileActive = false;
}

extern "C" BOOL objc_isSelectorWithdrawn(Class cls, SEL sel) {
  if (cls == nullptr || sel == nullptr) return NO;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.profileLock);
  if (r.withdrawn.empty()) return NO;
  std::string selName = sel_getName(sel);
  // Walking up the chain is what makes a withdrawal from a class cover its subclasses as well.
  for (Class c = cls; c != nullptr; c = c->superclass)
    if (r.withdrawn.count({c->name, selName}) != 0) return YES;
  return NO;
}

// A direct C++ call does not go through the selector tables, so methods that can be withdrawn ask
// here and raise as a dynamic send would.
void objc::checkAvailableSlow(const NSObject* receiver, const char* selectorName) {
  if (receiver == nullptr) return;
  SEL sel = sel_registerName(selectorName);
  if (objc_isSelectorWithdrawn(receiver->getClass(), sel))
    unrecognizedSelector(const_cast<NSObject*>(receiver), sel);
}

void objc::unrecognizedSelector(id receiver, SEL sel) {
  // The static form needs no autorelease pool.
  NSException::raise(NSInvalidArgumentException,
                     NSSTR("-[%s %s]: unrecognized selector sent to instance %p"),
                     receiver != nullptr ? receiver->getClass()->name.c_str() : "nil",
                     sel_getName(sel), static_cast<void*>(receiver));
}

void objc::unrecognizedClassSelector(Class receiver, SEL sel) {
  NSException::raise(NSInvalidArgumentException,
                     NSSTR("+[%s %s]: unrecognized selector sent to class %p"),
                     class_getName(receiver), sel_getName(sel), static_cast<void*>(receiver));
}

// ----------------------------------------------------------------- NSObject

bool ObjcRuntimeAccess::decrement(NSObject* o) noexcept {
  intptr_t v = o->rc_.load(std::memory_order_relaxed);
  // Half of kImmortal serves as the threshold so that an immortal object is still recognised when
  // its count has moved away from the exact constant. retainCount uses the same test.
  if (v >= NSObject::kImmortal / 2) return false;  // immortal objects never die
  // Acquire-release ordering makes the writes other threads did before dropping their references
  // visible to the thread that destroys the object.
  return o->rc_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// The table of live objects, split by address so that threads making
// objects rarely wait on each other. Made on first use and never destroyed:
// static objects are made and destroyed around it.
namespace {
struct LiveShard {
  std::mutex lock;
  std::unordered_set<const void*> objects;
};
constexpr size_t kLiveShards = 64;
// Drops the low four address bits, then takes the remainder by 64, so neighbouring 16-byte blocks
// fall in different shards: 0x1000 gives 256 % 64 = 0 and 0x1010 gives 257 % 64 = 1.
LiveShard& liveShard(const void* p) {
  static LiveShard* shards = new LiveShard[kLiveShards];
  return shards[(reinterpret_cast<uintptr_t>(p) >> 4) % kLiveShards];
}

// Objects that have left the live set, counted after they left it: a
// pointer found live while the count stood at n is still live while it
// stands at n. Each thread keeps the last pointer it found live, so asking
// again about the same object (a wrapper's handle, call after call) is a
// load and two compares instead of a locked look-up.
std::atomic<uint64_t> gObjectsEnded{0};
struct LastLive {
  const void* pointer = nullptr;
  uint64_t ended = 0;
};
// One per thread, so the fast path in objc_isLiveObject needs no lock for it.
thread_local LastLive tLastLive;
}  // namespace

NSObject::NSObject() {
  LiveShard& s = liveShard(this);
  std::lock_guard<std::mutex> g(s.lock);
  s.objects.insert(this);
}

NSObject::~NSObject() {
  {
    LiveShard& s = liveShard(this);
    std::lock_guard<std::mutex> g(s.lock);
    s.objects.erase(this);
  }
  // Must follow the erase. If the count rose first, another thread could read the new count, still
  // find the object in the set, and keep a YES that outlives the object.
  gObjectsEnded.fetch_add(1, std::memory_order_seq_cst);
  std::free(ivars_);
}

extern "C" BOOL objc_isLiveObject(const void* pointer) {
  if (pointer == nullptr) return NO;
  // Read before the look-up: an object that leaves after it is counted
  // after this, so the kept answer is not used again.
  const uint64_t ended = gObjectsEnded.load(std::memory_order_seq_cst);
  LastLive& last = tLastLive;
  // The kept answer holds only while no object at all has ended since; the end of an unrelated
  // object merely costs one locked look-up.
  if (last.pointer == pointer && last.ended == ended) return YES;
  LiveShard& s = liveShard(pointer);
  bool live;
  {
    std::lock_guard<std::mutex> g(s.lock);
    live = s.objects.count(pointer) != 0;
  }
  // Only a YES is kept. A new object can appear at a dead address without changing gObjectsEnded,
  // so a kept NO could go stale unnoticed.
  if (live) last = {pointer, ended};
  return live ? YES : NO;
}

void NSObject::release() {
  if (ObjcRuntimeAccess::decrement(this)) ObjcRuntimeAccess::destroy(this);
}

void NSObject::autoreleaseBase_() { NSAutoreleasePool::addObject(this); }

// Immortal objects report NSUIntegerMax instead of their raw count. For others the number is a
// snapshot that another thread may change at once.
NSUInteger NSObject::retainCount() const noexcept {
  intptr_t v = rc_.load(std::memory_order_relaxed);
  return v >= kImmortal / 2 ? NSUIntegerMax : static_cast<NSUInteger>(v);
}

BOOL NSObject::isKindOfClass(Class cls) const noexcept {
  return class_isSubclassOf(getClass(), cls);
}

BOOL NSObject::isMemberOfClass(Class cls) const noexcept { return getClass() == cls ? YES : NO; }

BOOL NSObject::respondsToSelector(SEL sel) const { return class_respondsToSelector(getClass(), sel); }

BOOL NSObject::respondsToSelector(const char* selectorName) const {
  return respondsToSelector(sel_registerName(selectorName));
}

BOOL NSObject::conformsToProtocol(const char*) const { return NO; }

NSString* NSObject::description() const {
  return NSString::stringWithFormat(NSSTR("<%s: %p>"), getClass()->name.c_str(),
                                    static_cast<const void*>(this));
}

// Raises under the name copyWithZone:, although the selector table lists this method as copy.
// There is no return statement because unrecognizedSelector never returns.
NSObject* NSObject::copy() const {
  objc::unrecognizedSelector(const_cast<NSObject*>(this), sel_registerName("copyWithZone:"));
}

NSObject* NSObject::mutableCopy() const {
  objc::unrecognizedSelector(const_cast<NSObject*>(this), sel_registerName("mutableCopyWithZone:"));
}

// The implementation is called as a function taking and returning id, so these overloads suit only
// methods of that shape. A selector that is not found raises inside objc::send.
id NSObject::performSelector(SEL sel) { return objc::send<id>(this, sel); }
id NSObject::performSelector(SEL sel, id object) { return objc::send<id, id>(this, sel, object); }
id NSObject::performSelector(SEL sel, id object1, id object2) {
  return objc::send<id, id, id>(this, sel, object1, object2);
}

NSObject* NSObject::alloc() { return new NSObject(); }

namespace {
// Listed once on NSObject yet serves its subclasses: the lookup climbs to this entry, while cls
// remains the class the message was sent to, so the right kind of instance is made.
id classAlloc(Class cls, SEL) { return class_createInstance(cls, 0); }
id classNew(Class cls, SEL) { return class_createInstance(cls, 0); }
Class classClass(Class cls, SEL) { return cls; }
Class instanceClass(id self, SEL) { return self->getClass(); }
NSObject* instanceInit(id self, SEL) { return self; }
BOOL respondsImp(id self, SEL, SEL s) { return self->respondsToSelector(s); }
BOOL isKindImp(id self, SEL, Class c) { return self->isKindOfClass(c); }
BOOL isMemberImp(id self, SEL, Class c) { return self->isMemberOfClass(c); }
}  // namespace

// Written by hand because XKT_OBJC_CLASS_IMPL needs a superclass and the root has none. The
// function-local static runs the definition once, even when several threads arrive together.
Class NSObject::class_() {
  static Class cls = [] {
    Class c = objc::defineCppClass("NSObject", nullptr, []() -> NSObject* { return new NSObject(); });
    // performSelector is overloaded, so its entries use static_cast to pick one member function;
    // the bare address would be ambiguous as a template argument.
    objc::addMethods(c, {
        {"init", reinterpret_cast<IMP>(&instanceInit)},
        {"class", reinterpret_cast<IMP>(&instanceClass)},
        {"retain", objc::imp<&NSObject::retain>()},
        {"release", objc::imp<&NSObject::release>()},
        {"autorelease", objc::imp<&NSObject::autorelease>()},
        {"retainCount", objc::imp<&NSObject::retainCount>()},
        {"isKindOfClass:", reinterpret_cast<IMP>(&isKindImp)},
        {"isMemberOfClass:", reinterpret_cast<IMP>(&isMemberImp)},
        {"respondsToSelector:", reinterpret_cast<IMP>(&respondsImp)},
        {"description", objc::imp<&NSObject::description>()},
        {"isEqual:", objc::imp<&NSObject::isEqual>()},
        {"hash", objc::imp<&NSObject::hash>()},
        {"copy", objc::imp<&NSObject::copy>()},
        {"mutableCopy", objc::imp<&NSObject::mutableCopy>()},
        {"performSelector:",
         objc::imp<static_cast<id (NSObject::*)(SEL)>(&NSObject::performSelector)>()},
        {"performSelector:withObject:",
         objc::imp<static_cast<id (NSObject::*)(SEL, id)>(&NSObject::performSelector)>()},
        {"performSelector:withObject:withObject:",
         objc::imp<static_cast<id (NSObject::*)(SEL, id, id)>(&NSObject::performSelector)>()},
    });
    objc::addClassMethods(c, {
        {"alloc", reinterpret_cast<IMP>(&classAlloc)},
        {"new", reinterpret_cast<IMP>(&classNew)},
        {"class", reinterpret_cast<IMP>(&classClass)},
    });
    return c;
  }();
  return cls;
}

// Forces the definition at load, so that objc_getClass("NSObject") works before any code has
// touched the class.
static const Class gNSObjectAtLoad [[maybe_unused]] = NSObject::class_();

// ------------------------------------------------- uncaught exception hook

namespace {

std::atomic<NSUncaughtExceptionHandler*> gUncaughtHandler{nullptr};
std::terminate_handler gPreviousTerminate = nullptr;

// Rethrows the current exception to learn its type. An NSException pointer goes to the program's
// handler, is printed and ends in abort; any other exception, or a terminate call with none
// active, falls through to the previously installed handler.
[[noreturn]] void terminateHook() {
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (NSException* e) {
      // Loaded once into h, so the pointer tested is the one called even if another thread changes
      // the handler meanwhile. It runs before the message is printed.
      if (NSUncaughtExceptionHandler* h = gUncaughtHandler.load()) h(e);
      std::fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n",
                   e != nullptr && e->name() != nullptr ? e->name()->UTF8String() : "(null)",
                   e != nullptr && e->reason() != nullptr ? e->reason()->UTF8String() : "(null)");
      std::fflush(stderr);
      std::abort();
    } catch (...) {
    }
  }
  if (gPreviousTerminate != nullptr) gPreviousTerminate();
  // Reached when there was no previous handler or it returned; a terminate handler must not return
  // to its caller.
  std::abort();
}

struct InstallTerminateHook {
  // set_terminate hands back the handler it replaces, which is kept so that exceptions not handled
  // by the hook still reach it.
  InstallTerminateHook() { gPreviousTerminate = std::set_terminate(&terminateHook); }
};
InstallTerminateHook gInstallTerminateHook;

}  // namespace

// Replaces the single process-wide handler. Passing null removes it, and the hook then still
// prints the message and aborts.
void NSSetUncaughtExceptionHandler(NSUncaughtExceptionHandler* handler) { gUncaughtHandler = handler; }

NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler(void) { return gUncaughtHandler.load(); }
