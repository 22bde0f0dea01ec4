// The host's inner workings shared by its source files: classes and their
// members, objects and strings, declarations, prepared calls, pending
// exceptions.
#pragma once

#include <xkt/host/runtime.h>
#include <xkt/host/value.h>
#include <xkt/plugin_interface.h>

#include "text.h"

#include <ffi.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xkt::host::detail {

template <class T>
using NameMap = std::unordered_map<std::string, T, text::NameHash, text::NameEqual>;

// ---- Declarations ------------------------------------------------------------

// The C-level kind of a declared type.
enum class Prim : uint8_t {
  Void, Boolean, Integer, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
  Single, Double, Color, Ptr, String, CString, Variant, Object,
};

struct TypeRef {
  Prim prim = Prim::Void;
  bool array = false;
  std::string name;  // as declared ("Integer", "Date", "Object", or a class name)
  // The class of an Object type, once looked up; null for "Object" (any).
  HostClass* resolvedClass() const;
  bool isReference() const noexcept {
    return array || prim == Prim::String || prim == Prim::Object || prim == Prim::Variant;
  }

  mutable std::atomic<HostClass*> cls_{nullptr};
  mutable std::atomic<bool> looked_{false};
  TypeRef() = default;
  TypeRef(const TypeRef& o) : prim(o.prim), array(o.array), name(o.name) {}
  TypeRef& operator=(const TypeRef& o) {
    prim = o.prim;
    array = o.array;
    name = o.name;
    cls_.store(nullptr);
    looked_.store(false);
    return *this;
  }
};

struct Param {
  std::string name;
  TypeRef type;
  bool byRef = false;
  bool assigns = false;
  bool optional = false;
  std::string defaultText;  // "= value" of an optional parameter
};

struct Declaration {
  std::string name;
  std::vector<Param> params;
  TypeRef result;  // prim Void when there is none
};

// Parses "name(p as T, byref e as C, children() as C) as R"; nullopt with
// the reason in *error when the text is no declaration.
std::optional<Declaration> parseDeclaration(std::string_view text, std::string* error);
TypeRef parseTypeName(std::string_view name, bool array);
// Same name, parameter types and kinds, and result (names of parameters do
// not count); case-insensitive.
bool sameSignature(const Declaration& a, const Declaration& b);
bool sameType(const TypeRef& a, const TypeRef& b);

// Storage size of a value of the type in an instance data block or array.
size_t storageSize(Prim p);

// ---- Prepared calls ----------------------------------------------------------------

// A libffi call description made once for a function of a table.
struct CallShape {
  CallShape() = default;
  CallShape(const CallShape&) = delete;
  CallShape& operator=(const CallShape&) = delete;
  enum class Lead : uint8_t { None, Self, SelfAndParam };
  Lead lead = Lead::None;
  std::vector<Param> params;  // declared parameters (a setter's value last)
  TypeRef result;
  ffi_cif cif{};
  std::vector<ffi_type*> types;
  // Calls whose arguments are all machine words (at most six) and whose
  // result, if any, comes back in the integer register are made directly,
  // without libffi: the number of those words, or -1.
  int wordArgs = -1;
  bool byRefs = false;  // a parameter is ByRef
  bool ready = false;
  std::string error;

  bool prepare(Lead lead, std::vector<Param> params, const TypeRef& result);
};

// ---- Classes -------------------------------------------------------------------------

enum class Builtin : uint8_t {
  None, Variant, Date, Dictionary, MemoryBlock, FolderItem, Window, Exception, Array, Opaque,
};

struct PropertyInfo {
  HostClass* owner = nullptr;
  std::string name;
  TypeRef type;
  uintptr_t flags = 0;
  void* getter = nullptr;
  void* setter = nullptr;
  uintptr_t param = 0;
  bool standardGet = false;
  bool standardSet = false;
  CallShape getCall;
  CallShape setCall;
  const REALproperty* entry = nullptr;
  bool readOnly() const noexcept { return setter == nullptr; }
};

struct MethodInfo {
  HostClass* owner = nullptr;
  std::string declaration;
  Declaration decl;
  bool parsed = false;
  std::string parseError;
  void* function = nullptr;
  void* setter = nullptr;
  uintptr_t flags = 0;
  bool shared = false;
  bool assignsLast = false;  // the last parameter is declared Assigns
  CallShape call;
  CallShape setCall;  // the setter: parameters plus the assigned value
};

struct EventInfo {
  HostClass* owner = nullptr;
  std::string declaration;
  Declaration decl;
  bool parsed = false;
  uintptr_t slot = 0;
  REALevent* entry = nullptr;
  // The closure that stands for every handler of this event.
  CallShape desc;
  ffi_closure* closure = nullptr;
  void* code = nullptr;
};

struct ConstantInfo {
  std::string declaration;
  std::string name;
  Value value;
};

struct HostClass {
  std::string name;
  HostClass* super = nullptr;
  REALclassDefinition* record = nullptr;
  std::string pluginPath;
  bool builtIn = false;
  bool runtimeDefined = false;
  Builtin kind = Builtin::None;
  size_t dataSize = 0;       // own data
  size_t dataOffset = 24;    // where the class's block begins
  size_t instanceSize = 24;  // header and every block of the chain
  uintptr_t flags = 0;
  REALobjectProc constructor = nullptr;
  REALobjectProc destructor = nullptr;

  std::vector<std::unique_ptr<PropertyInfo>> properties;
  std::vector<std::unique_ptr<MethodInfo>> methods;
  std::vector<std::unique_ptr<MethodInfo>> sharedMethods;
  std::vector<std::unique_ptr<EventInfo>> events;
  std::vector<std::unique_ptr<ConstantInfo>> constants;

  // Members by name, the class's own first, then inherited ones.
  NameMap<PropertyInfo*> allProperties;
  NameMap<std::vector<MethodInfo*>> allMethods;
  NameMap<std::vector<MethodInfo*>> allShared;
  NameMap<ConstantInfo*> allConstants;
  NameMap<EventInfo*> allEvents;
  std::vector<REALobjectProc> constructorChain;  // base first
  std::vector<REALobjectProc> destructorChain;   // most-derived first
  // Standard-accessor String and object fields of the chain, which the host
  // owns and releases when an instance dies.
  std::vector<PropertyInfo*> ownedFields;

  // Handlers of events for instances of this class.
  mutable std::mutex handlersMutex;
  std::unordered_map<const EventInfo*, std::shared_ptr<EventHandler>> handlers;

  bool isA(const HostClass* other) const noexcept {
    for (const HostClass* c = this; c != nullptr; c = c->super) {
      if (c == other) return true;
    }
    return false;
  }
  bool is(Builtin k) const noexcept {
    for (const HostClass* c = this; c != nullptr; c = c->super) {
      if (c->kind == k) return true;
    }
    return false;
  }
};

// ---- The registry ------------------------------------------------------------------

struct Registry;
Registry& registry();

HostClass* findClass(std::string_view name);
// Classes by registration: plug-in classes, built-ins, run-time classes.
HostClass* registerClass(REALclassDefinition* record, const std::string& pluginPath,
                         bool builtIn, Builtin kind, std::string* problem);
EventInfo* eventForSlot(uintptr_t slot);
HostClass* defineRuntimeClass(std::string_view name, HostClass* super, size_t dataSize,
                              std::string* problem);
std::vector<HostClass*> pluginClassList();
std::vector<HostClass*> builtinClassList();
std::vector<std::string> registrationProblems();
void registerGlobalMethod(const char* declaration, void* fn);
// Global methods ("REALLoadGlobalMethod"), by declaration.
void* findGlobalMethod(const Declaration& decl);

// ---- Objects -----------------------------------------------------------------------

inline HostClass* classOf(const REALobjectStruct* o) noexcept {
  return static_cast<HostClass*>(o->hostWord0);
}
inline std::atomic_ref<uintptr_t> objectRefs(REALobjectStruct* o) noexcept {
  return std::atomic_ref<uintptr_t>(o->hostWord1);
}
inline void* dataBlock(REALobjectStruct* o, const HostClass* c) noexcept {
  return reinterpret_cast<char*>(o) + c->dataOffset;
}

struct ObjectExtras {
  std::mutex mutex;
  std::vector<std::pair<const EventInfo*, std::shared_ptr<EventHandler>>> handlers;
  REALstringStruct* message = nullptr;  // RuntimeException.Message
  long errorNumber = 0;
  ~ObjectExtras();
};
// The extras of an object (made on first use); not for arrays.
ObjectExtras* extras(REALobjectStruct* o, bool create);

// A new object of the class with one reference: zeroed memory, no
// constructors run.
REALobjectStruct* allocateObject(HostClass* c);
// allocateObject plus the class records' constructors, base first.
REALobjectStruct* newObject(HostClass* c);
void lockObject(REALobjectStruct* o) noexcept;
void unlockObject(REALobjectStruct* o) noexcept;
size_t liveObjects() noexcept;

REALstringStruct* newString(const void* bytes, size_t length, uint32_t encoding);
REALstringStruct* newUtf8String(std::string_view text);  // "" gives null
void lockString(REALstringStruct* s) noexcept;
void unlockString(REALstringStruct* s) noexcept;
size_t liveStrings() noexcept;
std::string_view stringBytes(const REALstringStruct* s) noexcept;
// The text as UTF-8; false when it does not convert.
bool stringToUtf8(const REALstringStruct* s, std::string& out);
std::string utf8OrEmpty(const REALstringStruct* s);
// A new string of s re-encoded, or null when it does not convert.
REALstringStruct* convertString(const REALstringStruct* s, uint32_t encoding);

// ---- Built-in kinds ---------------------------------------------------------------

void registerBuiltins();
HostClass* builtinClass(Builtin kind);
HostClass* exceptionClass(std::string_view name);  // RuntimeException or a subclass

// Variants: boxes for scalar values; any other object is its own variant.
REALobjectStruct* boxValue(const Value& v);  // a new reference, or null for nil
// A new box of a kind of the variant constructors: 0 Boolean, 1 Integer,
// 2 Int32, 3 UInt32, 4 Int64, 5 UInt64, 6 Single, 7 Double, 8 String.
REALobjectStruct* newBox(int32_t kind, int64_t i, double d, REALstringStruct* s);
int64_t variantInt64(REALobjectStruct* o);
double variantDouble(REALobjectStruct* o);
REALstringStruct* variantString(REALobjectStruct* o);
Value unboxObject(REALobjectStruct* o);      // takes a reference of its own
int32_t varTypeOf(REALobjectStruct* o) noexcept;
int32_t varTypeOfValue(const Value& v) noexcept;
// Variant comparison for dictionary keys.
bool variantKeysEqual(const Value& a, const Value& b);
size_t variantKeyHash(const Value& v);

// Arrays.
struct ArrayData {
  int32_t elementType = 0;
  size_t count = 0;
  size_t capacity = 0;
  HostClass* elementClass = nullptr;
};
ArrayData* arrayData(REALobjectStruct* a) noexcept;  // null when not an array
REALobjectStruct* newArray(int32_t elementType, long upperBound, HostClass* elementClass);
size_t elementSize(int32_t elementType) noexcept;
Value arrayElement(REALobjectStruct* a, size_t index);
bool setArrayElement(REALobjectStruct* a, size_t index, const Value& v);
bool insertArrayElement(REALobjectStruct* a, size_t index, const Value& v);
// The same for an object (or null) in an array of objects; the array takes
// its own reference.
bool insertArrayObject(REALobjectStruct* a, size_t index, REALobjectStruct* o);
bool removeArrayElement(REALobjectStruct* a, size_t index);
Prim elementPrim(int32_t elementType) noexcept;
int32_t elementTypeFor(const TypeRef& t) noexcept;

// Dates.
struct DateFields {
  long year, month, day, hour, minute, second;
  double fraction;  // of the second, in [0, 1): a moment keeps it both ways
};
REALobjectStruct* newDateObject(const DateFields& f);
DateFields* dateFields(REALobjectStruct* o) noexcept;
double dateToUnix(const DateFields& f);
DateFields dateFromUnix(double seconds);
std::string dateText(const DateFields& f);

// Memory blocks and folder items.
struct MemoryBlockData {
  unsigned char* bytes = nullptr;
  long size = 0;
};
MemoryBlockData* memoryBlockData(REALobjectStruct* o) noexcept;
REALobjectStruct* newMemoryBlockObject(long size);
REALobjectStruct* newFolderItemObject(const std::string& path);
const std::string* folderItemPath(REALobjectStruct* o) noexcept;
REALobjectStruct* newOpaqueObject(void* data, void (*release)(void*));
void* opaqueObjectData(REALobjectStruct* o) noexcept;
std::string normalizedPath(std::string_view path);

// ---- Calls -------------------------------------------------------------------------

// A C value of the type at p as a Value. References are retained, or
// adopted (a result handed over) when adopt is set.
Value readC(const TypeRef& t, const void* p, bool adopt);
// Writes v as a C value of the type at p. giveRef: the receiver gets a
// reference of its own (otherwise the pointer is borrowed, and variant boxes
// made for scalars are put in temps for release after the call). widen: an
// integral value fills a whole ffi_arg (closure results). False, with the
// reason, when the value does not fit the type.
// The variant boxes made for one call, released after it; the first few
// without a heap allocation.
class TempObjects {
 public:
  TempObjects() = default;
  TempObjects(const TempObjects&) = delete;
  TempObjects& operator=(const TempObjects&) = delete;
  ~TempObjects() { releaseAll(); }
  void add(REALobjectStruct* o) {
    if (count_ < kInline) inline_[count_++] = o;
    else more_.push_back(o);
  }
  void releaseAll() noexcept {
    if (count_ != 0 || !more_.empty()) releaseHeld();
  }

 private:
  void releaseHeld() noexcept;
  static constexpr size_t kInline = 8;
  // Only the first count_ are set (left unset otherwise: made on every
  // call, clearing it would cost more than the call's other set-up).
  REALobjectStruct* inline_[kInline];
  size_t count_ = 0;
  std::vector<REALobjectStruct*> more_;
};
bool writeC(const Value& v, const TypeRef& t, void* p, bool giveRef, bool widen,
            TempObjects* temps, std::string* why);

// Values to C arguments and back, through a prepared call. self is null for
// shared methods; param is the property parameter when the desc has one.
Value invoke(const CallShape& desc, void* fn, REALobjectStruct* self, uintptr_t param,
             std::span<Value> args);
// How well a value fits a parameter: -1 not at all, more is better.
int fitScore(const Value& v, const TypeRef& t, bool byRef);
// Converts v to the type for storing (numbers between kinds, nil to
// references); nullopt when it does not fit.
std::optional<Value> coerce(const Value& v, const TypeRef& t);

enum class CallForm { Call, Assign };
// The overload chosen for the arguments (and the assigned value).
MethodInfo* chooseOverload(const std::vector<MethodInfo*>& candidates, std::span<const Value> args,
                           CallForm form, const Value* assigned);
Value callMethod(MethodInfo* m, REALobjectStruct* self, std::span<Value> args);
void callAssign(MethodInfo* m, REALobjectStruct* self, std::span<Value> args, const Value& value);

Value readProperty(REALobjectStruct* o, PropertyInfo* p);
bool writeProperty(REALobjectStruct* o, PropertyInfo* p, const Value& v);
// The property of that name on the object's class chain, or the variant
// view every object answers ("Type", "ObjectValue", ...).
PropertyInfo* findProperty(REALobjectStruct* o, std::string_view name);

// Runs constructors of the chain; the Constructor overload for args.
REALobjectStruct* constructInstance(HostClass* c, std::span<Value> args);

// ---- Pending exceptions ----------------------------------------------------------

// What a plug-in (or a built-in class) raised on this thread and the host has
// not yet passed on to its caller.
struct Pending {
  REALobjectStruct* exception = nullptr;  // one reference
  std::string hostError;

  Pending() noexcept = default;
  Pending(Pending&& o) noexcept : exception(o.exception), hostError(std::move(o.hostError)) {
    o.exception = nullptr;
    o.hostError.clear();
  }
  Pending& operator=(Pending&& o) noexcept {
    if (this != &o) {
      clear();
      exception = o.exception;
      hostError = std::move(o.hostError);
      o.exception = nullptr;
      o.hostError.clear();
    }
    return *this;
  }
  ~Pending() { clear(); }
  bool any() const noexcept { return exception != nullptr || !hostError.empty(); }
  void clear() noexcept;
};
Pending takePending() noexcept;
void restorePending(Pending&& p) noexcept;
void raiseException(REALobjectStruct* exception) noexcept;  // takes its own reference
void raiseHostError(std::string message) noexcept;
// A new exception of the built-in class with the message, raised.
void raiseBuiltin(std::string_view className, std::string_view message) noexcept;
[[noreturn]] void throwPending(Pending&& p);

// Bracket around API-level work: errors raised during it (and not before)
// are thrown to the caller when it ends.
class ApiScope {
 public:
  ApiScope() noexcept;
  ~ApiScope() noexcept(false);
  ApiScope(const ApiScope&) = delete;
  ApiScope& operator=(const ApiScope&) = delete;
  // Throws what was raised since the scope began.
  void finish();

 private:
  Pending* saved_;
  bool finished_ = false;
};

// Depth of plug-in code on this thread's stack: a trivial thread-local in
// the initial-exec model, so that counting it in and out around every call
// of a plug-in function costs no call.
extern thread_local int tPluginDepth __attribute__((tls_model("initial-exec")));
inline int& pluginDepth() noexcept { return tPluginDepth; }
struct PluginCall {
  PluginCall() noexcept { ++pluginDepth(); }
  ~PluginCall() { --pluginDepth(); }
};
// Calls a plug-in function; a C++ exception that escapes it becomes a
// pending host error.
template <class F>
void guardedPluginCall(const char* what, F&& f) noexcept;

std::string describeCurrentException();

template <class F>
void guardedPluginCall(const char* what, F&& f) noexcept {
  try {
    PluginCall depth;
    f();
  } catch (...) {
    raiseHostError(std::string(what) + " let " + describeCurrentException() + " escape");
  }
}

// ---- Events --------------------------------------------------------------------

bool prepareEvent(EventInfo* e);
std::shared_ptr<EventHandler> handlerFor(REALobjectStruct* o, const EventInfo* e);
EventInfo* findEvent(HostClass* c, std::string_view name);

// ---- Resolver ------------------------------------------------------------------

void* resolveEntry(const char* name) noexcept;
void registerEntries();
void setLoadingPlugin(const std::string* path);
int32_t announcedVersion();
// Registers the built-in classes once (before anything that needs them).
void ensureBuiltins();

struct ExactHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using ExactMap = std::unordered_map<std::string, T, ExactHash, std::equal_to<>>;

// Settings the resolver's entries read.
struct Settings {
  std::atomic<double> hostVersion{2019.0};
  std::atomic<bool> inRuntime{true};
  std::atomic<bool> captureMessageBoxes{false};
  std::mutex mutex;
  std::vector<std::string> messageBoxes;
  ExactMap<size_t> lookups;
  ExactMap<bool> hidden;
};
Settings& settings();

void yieldToHost();

}  // namespace xkt::host::detail
