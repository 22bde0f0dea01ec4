// The host entries plug-ins reach by name through the resolver. Each has the
// exact C signature written in docs/plugin-interface.md, never throws into
// the plug-in, and records what goes wrong as a pending exception of the
// calling thread.
#include "host_internal.h"
#include "platform_glue.h"

#include <cstdio>
#include <cstring>

namespace xkt::host::detail {

namespace {

// Provides the C functions a plug-in calls and finds them for it by name. resolveEntry records the
// request, respects the hidden names and looks in a table built once from kEntries; the plug-in
// then calls the address directly. The functions translate between C handles and host values and
// leave the work to the host's own routines, most of them inside guarded or guardedVoid, which
// turn a C++ exception into a pending host exception and a fallback result. Settings and the
// announced version are shared by all threads, while the plug-in being loaded and the last class
// used are kept per thread.
template <class R, class F>
R guarded(const char* entry, R fallback, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    // The entry's name is put in front of the message to show which call failed. The function is
    // noexcept, so anything thrown by this handler itself would end the process.
    raiseHostError(std::string(entry) + ": " + describeCurrentException());
    return fallback;
  }
}

// The counterpart of guarded for entries without a result: the plug-in learns of a failure only
// from the pending exception.
template <class F>
void guardedVoid(const char* entry, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    raiseHostError(std::string(entry) + ": " + describeCurrentException());
  }
}

// One value for the whole process, 0 until a plug-in announces itself; a later announcement
// replaces an earlier one. Read through announcedVersion.
std::atomic<int32_t> gAnnouncedVersion{0};

// ---- Plug-in and classes ----

void eRegisterPluginVersion(int32_t version) {
  gAnnouncedVersion.store(version);
}

double eGetRBVersion() { return settings().hostVersion.load(); }

// Only the pointer is kept, so the string given to setLoadingPlugin must stay alive until the
// pointer is replaced. As it is per thread, classes must be registered on the thread that set it
// to carry the path.
thread_local const std::string* tLoadingPlugin = nullptr;

void ePluginRegisterClass(REALclassDefinition* rec) {
  guardedVoid("PluginRegisterClass", [&] {
    // Outside a load there is no path, and the class is registered with an empty one.
    registerClass(rec, tLoadingPlugin ? *tLoadingPlugin : std::string(), false, Builtin::None,
                  nullptr);
  });
}

// The class this thread last made an instance of by name: a plug-in filling
// an array asks for the same one many times. Classes live as long as the host.
thread_local HostClass* tLastNewInstanceClass = nullptr;

REALobjectStruct* ePluginNewInstance(const char* name) {
  return guarded<REALobjectStruct*>("PluginNewInstance", nullptr, [&]() -> REALobjectStruct* {
    if (name == nullptr) return nullptr;
    HostClass* c = tLastNewInstanceClass;
    // The name is compared on each call because the cache holds a single class. Alternating
    // between two names still works, but calls findClass every time.
    if (c == nullptr || !text::equalsIgnoringCase(name, c->name)) {
      c = findClass(name);
      // A failed lookup leaves the cache as it was, so a class registered later can be found.
      if (c != nullptr) tLastNewInstanceClass = c;
    }
    // Arrays and variants are refused here; they have their own entries, eCreateArray and the ones
    // ending in ToVariant, which supply the type or value they need.
    if (c == nullptr || c->is(Builtin::Array) || c->kind == Builtin::Variant) return nullptr;
    return newObject(c);
  });
}

REALclassRefStruct* ePluginObjectType(const char* name) {
  return guarded<REALclassRefStruct*>("pluginObjectType", nullptr, [&] {
    // The class reference a plug-in receives is the HostClass pointer itself. eRuntimeObjectIsa
    // casts it straight back, so nothing else may be passed there.
    return name ? reinterpret_cast<REALclassRefStruct*>(findClass(name)) : nullptr;
  });
}

unsigned char eRuntimeObjectIsa(REALobjectStruct* o, REALclassRefStruct* c) {
  // Nil is an instance of no class, and the answer is 0 without an exception.
  if (o == nullptr || c == nullptr) return 0;
  return classOf(o)->isA(reinterpret_cast<HostClass*>(c)) ? 1 : 0;
}

// These four forward to the counting functions of the host. readString and readObject take a
// reference with the same calls, and the plug-in gives it back through the unlock entries.
void eLockObject(REALobjectStruct* o) { lockObject(o); }
void eUnlockObject(REALobjectStruct* o) { unlockObject(o); }
void eLockString(REALstringStruct* s) { lockString(s); }
void eUnlockString(REALstringStruct* s) { unlockString(s); }

// ---- Strings ----

REALstringStruct* eBuildString(const char* bytes, int length) {
  // Null bytes with length 0 are allowed and make an empty string. A negative length must be
  // stopped before the cast to size_t, which would turn -1 into a huge size.
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  // The bytes start without an encoding; a plug-in that knows it sets it with eSetStringEncoding.
  return newString(bytes, static_cast<size_t>(length), kREALEncodingNone);
}

unsigned long eGetStringEncoding(REALstringStruct* s) {
  return s ? static_cast<uint32_t>(s->encoding) : kREALEncodingNone;
}

// Changes the label only and leaves the bytes alone; eConvertString is the entry for a conversion.
// Set the encoding before the first eGetStringCFString, because the platform string kept there was
// made with the encoding of that moment.
void eSetStringEncoding(REALstringStruct* s, unsigned long encoding) {
  if (s) s->encoding = static_cast<uint32_t>(encoding);
}

REALstringStruct* eConvertString(REALstringStruct* s, unsigned long encoding) {
  return guarded<REALstringStruct*>("REALConvertString", nullptr, [&] {
    return convertString(s, static_cast<uint32_t>(encoding));
  });
}

// A host string is immutable, so its platform string is made once, on the
// first request, and kept in the string's word 2 until the string goes
// (unlockString); every request answers one more reference to it.
void* eGetStringCFString(REALstringStruct* s, unsigned char /*flag*/) {
  return guarded<void*>("REALGetStringCFString", nullptr, [&]() -> void* {
    if (s == nullptr) return nullptr;
    // The word is a plain field, so threads that may meet here must reach it through atomic_ref.
    std::atomic_ref<uintptr_t> twin(s->hostWord2);
    uintptr_t kept = twin.load(std::memory_order_acquire);
    if (kept == 0) {
      uint32_t enc = static_cast<uint32_t>(s->encoding);
      const std::string_view b = stringBytes(s);
      // Without an encoding the bytes decide. "caf" followed by byte 0x8E is not valid UTF-8, so
      // it is read as MacRoman, where that byte is é. Plain ASCII passes as UTF-8.
      if (enc == kREALEncodingNone) {
        enc = text::isValidUtf8(b) ? kREALEncodingUTF8 : kREALEncodingMacRoman;
      }
      void* made = glue::createCFString(b.data(), b.size(), enc);
      // Nothing is stored on failure, so the next request tries again.
      if (made == nullptr) return nullptr;
      uintptr_t expected = 0;
      // Of several threads that arrive together, one stores its string. For the others the
      // exchange fails and writes the stored pointer into expected, so all answer the same string.
      if (twin.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(made),
                                       std::memory_order_acq_rel)) {
        kept = reinterpret_cast<uintptr_t>(made);
      } else {
        glue::releaseCFString(made);  // another thread made it first
        kept = expected;
      }
    }
    void* string = reinterpret_cast<void*>(kept);
    // The first reference belongs to the host string. This one is the caller's, to be released by
    // the caller.
    glue::retainCFString(string);
    return string;
  });
}

// ---- Methods ----

void* findObjectMethod(REALobjectStruct* o, const Declaration& want) {
  // The object must not be null; eLoadObjectMethod checks that first.
  HostClass* c = classOf(o);
  auto it = c->allMethods.find(want.name);
  if (it == c->allMethods.end()) return nullptr;
  // Exact matches are tried first, so a method declared with its own Assigns parameter wins over a
  // setter.
  for (MethodInfo* m : it->second) {
    if (sameSignature(m->decl, want)) return m->function;
  }
  // The assignment form served by a method's setter.
  if (!want.params.empty() && want.params.back().assigns && want.result.prim == Prim::Void) {
    for (MethodInfo* m : it->second) {
      // A setter takes the getter's parameters and the new value, hence one more.
      if (m->setter == nullptr || m->decl.params.size() + 1 != want.params.size()) continue;
      // The wanted form is turned into the getter that would go with it. "item(i as Integer,
      // Assigns v as String)" becomes "item(i as Integer) as String"; a method with that signature
      // answers with its setter.
      Declaration getter = want;
      getter.result = want.params.back().type;
      getter.params.pop_back();
      if (sameSignature(m->decl, getter)) return m->setter;
    }
  }
  return nullptr;
}

void* eLoadObjectMethod(REALobjectStruct* o, const char* declaration) {
  return guarded<void*>("REALLoadObjectMethod", nullptr, [&]() -> void* {
    if (o == nullptr || declaration == nullptr) return nullptr;
    // The parser's message is dropped: a malformed declaration and an unknown method both give
    // null.
    auto d = parseDeclaration(declaration, nullptr);
    return d ? findObjectMethod(o, *d) : nullptr;
  });
}

void* eLoadGlobalMethod(const char* module, const char* declaration) {
  return guarded<void*>("REALLoadGlobalMethod", nullptr, [&]() -> void* {
    // Only the global scope is served. A null or empty module name means that scope, and a named
    // module gives null.
    if (declaration == nullptr || (module != nullptr && module[0] != '\0')) return nullptr;
    auto d = parseDeclaration(declaration, nullptr);
    return d ? findGlobalMethod(*d) : nullptr;
  });
}

// ---- Properties by name ----

template <class F>
unsigned char withProperty(const char* entry, REALobjectStruct* o, const char* name, F&& f) {
  // The answer is 0 for a null argument, an unknown property or a value that f refuses. An
  // exception also gives 0, after guarded has recorded it.
  if (o == nullptr || name == nullptr) return 0;
  return guarded<unsigned char>(entry, 0, [&]() -> unsigned char {
    PropertyInfo* p = findProperty(o, name);
    if (p == nullptr) return 0;
    return f(p) ? 1 : 0;
  });
}

// Returns false for values that are neither numbers nor booleans and then leaves out unset, so
// callers must test the result before using it.
bool integralValue(const Value& v, long long& out) {
  if (v.kind() == Value::Kind::Boolean) {
    out = v.toBoolean() ? 1 : 0;
    return true;
  }
  if (!v.isNumber()) return false;
  if (v.kind() == Value::Kind::Single || v.kind() == Value::Kind::Double) {
    // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    out = static_cast<long long>(v.toDouble());
  } else {
    out = v.toInteger();
  }
  return true;
}

unsigned char eGetPropValueInt(REALobjectStruct* o, const char* name, long* out) {
  return withProperty("REALGetPropValueInt", o, name, [&](PropertyInfo* p) {
    long long v;
    if (!integralValue(readProperty(o, p), v)) return false;
    // With a null out the call still reads the property and tells whether it has an integral
    // value. The same holds in the other numeric getters.
    if (out) *out = static_cast<long>(v);
    return true;
  });
}

unsigned char eGetPropValueInt64(REALobjectStruct* o, const char* name, long long* out) {
  return withProperty("REALGetPropValueInt64", o, name, [&](PropertyInfo* p) {
    long long v;
    if (!integralValue(readProperty(o, p), v)) return false;
    if (out) *out = v;
    return true;
  });
}

unsigned char eGetPropValueDouble(REALobjectStruct* o, const char* name, double* out) {
  return withProperty("REALGetPropValueDouble", o, name, [&](PropertyInfo* p) {
    const Value v = readProperty(o, p);
    // A value of another kind is refused and *out keeps what it had.
    if (!v.isNumber()) return false;
    if (out) *out = v.toDouble();
    return true;
  });
}

unsigned char eGetPropValueBoolean(REALobjectStruct* o, const char* name, unsigned char* out) {
  return withProperty("REALGetPropValueBoolean", o, name, [&](PropertyInfo* p) {
    const Value v = readProperty(o, p);
    // Stricter than the integer getters: they read a Boolean as 0 or 1, but a number is not
    // accepted as a Boolean here.
    if (v.kind() != Value::Kind::Boolean) return false;
    if (out) *out = v.toBoolean() ? 1 : 0;
    return true;
  });
}

unsigned char eGetPropValueString(REALobjectStruct* o, const char* name, REALstringStruct** out) {
  return withProperty("REALGetPropValueString", o, name, [&](PropertyInfo* p) {
    Value v = readProperty(o, p);
    // Nil is accepted as a string value, other kinds are refused.
    if (!v.isString() && !v.isNil()) return false;
    String s = v.stringHandle();
    // release passes the handle's reference on to the caller. If out is null, the handle keeps it
    // and gives it up at the end of the block.
    if (out) *out = s.release();
    return true;
  });
}

unsigned char eGetPropValueObject(REALobjectStruct* o, const char* name, REALobjectStruct** out) {
  return withProperty("REALGetPropValueObject", o, name, [&](PropertyInfo* p) {
    const Value v = readProperty(o, p);
    // boxValue hands over a reference, so it must go either to the caller or back through
    // unlockObject.
    REALobjectStruct* r = boxValue(v);
    if (out) {
      *out = r;
    } else {
      unlockObject(r);
    }
    return true;
  });
}

unsigned char eSetPropValueInt(REALobjectStruct* o, const char* name, long v) {
  // The setters answer 1 only if writeProperty accepted the value.
  return withProperty("REALSetPropValueInt", o, name,
                      [&](PropertyInfo* p) { return writeProperty(o, p, Value::integer(v)); });
}

unsigned char eSetPropValueInt64(REALobjectStruct* o, const char* name, long long v) {
  return withProperty("REALSetPropValueInt64", o, name,
                      [&](PropertyInfo* p) { return writeProperty(o, p, Value::int64(v)); });
}

unsigned char eSetPropValueDouble(REALobjectStruct* o, const char* name, double v) {
  return withProperty("REALSetPropValueDouble", o, name,
                      [&](PropertyInfo* p) { return writeProperty(o, p, Value::real(v)); });
}

unsigned char eSetPropValueBoolean(REALobjectStruct* o, const char* name, unsigned char v) {
  return withProperty("REALSetPropValueBoolean", o, name,
                      [&](PropertyInfo* p) { return writeProperty(o, p, Value::boolean(v != 0)); });
}

unsigned char eSetPropValueString(REALobjectStruct* o, const char* name, REALstringStruct* v) {
  return withProperty("REALSetPropValueString", o, name, [&](PropertyInfo* p) {
    // The temporary handle takes its own reference, so the plug-in's reference to the string stays
    // the plug-in's.
    return writeProperty(o, p, Value(String::retain(v)));
  });
}

unsigned char eSetPropValueObject(REALobjectStruct* o, const char* name, REALobjectStruct* v) {
  return withProperty("REALSetPropValueObject", o, name, [&](PropertyInfo* p) {
    // A Variant property gets the value inside the box, not the box as an object. Properties of
    // other types get the object itself.
    return writeProperty(o, p, p->type.prim == Prim::Variant ? unboxObject(v) : Value(Object::retain(v)));
  });
}

// ---- Exceptions and events ----

void eRaiseException(REALobjectStruct* e) { raiseException(e); }

void* eGetEventInstance(REALobjectStruct* o, uintptr_t slot) {
  return guarded<void*>("GetEventInstance", nullptr, [&]() -> void* {
    EventInfo* e = eventForSlot(slot);
    if (e == nullptr || e->code == nullptr) return nullptr;
    // The code is handed out only if this object has a handler for the event, so null tells the
    // plug-in there is nothing to call.
    return handlerFor(o, e) ? e->code : nullptr;
  });
}

// ---- Variants ----

REALobjectStruct* eStringToVariant(REALstringStruct* s) {
  // The ToVariant entries differ in the type code they pass first and in the place of the value:
  // whole numbers and booleans go second, floating-point values third and strings fourth.
  return guarded<REALobjectStruct*>("StringToVariant", nullptr,
                                    [&] { return newBox(8, 0, 0, s); });
}
REALobjectStruct* eInt32ToVariant(long v) {
  // Where long has 64 bits only the low 32 are kept: 4294967297 becomes 1.
  return guarded<REALobjectStruct*>("Int32ToVariant", nullptr,
                                    [&] { return newBox(2, static_cast<int32_t>(v), 0, nullptr); });
}
REALobjectStruct* eDoubleToVariant(double v) {
  return guarded<REALobjectStruct*>("DoubleToVariant", nullptr,
                                    [&] { return newBox(7, 0, v, nullptr); });
}
REALobjectStruct* eBooleanToVariant(unsigned char v) {
  // Any non-zero byte is stored as 1.
  return guarded<REALobjectStruct*>("BooleanToVariant", nullptr,
                                    [&] { return newBox(0, v != 0 ? 1 : 0, 0, nullptr); });
}
REALobjectStruct* eUInt32ToVariant(unsigned long v) {
  return guarded<REALobjectStruct*>("UInt32ToVariant", nullptr, [&] {
    // The step through uint32_t widens with zeros, so 4294967295 is stored as itself; through a
    // signed 32-bit type it would become -1.
    return newBox(3, static_cast<int64_t>(static_cast<uint32_t>(v)), 0, nullptr);
  });
}
REALobjectStruct* eInt64ToVariant(long long v) {
  return guarded<REALobjectStruct*>("Int64ToVariant", nullptr,
                                    [&] { return newBox(4, v, 0, nullptr); });
}
REALobjectStruct* eUInt64ToVariant(unsigned long long v) {
  // The bits fit the signed slot unchanged: 18446744073709551615 is stored as -1. The type code is
  // what sets it apart from an Int64 box.
  return guarded<REALobjectStruct*>("UInt64ToVariant", nullptr,
                                    [&] { return newBox(5, static_cast<int64_t>(v), 0, nullptr); });
}
REALobjectStruct* eSingleToVariant(float v) {
  return guarded<REALobjectStruct*>("SingleToVariant", nullptr,
                                    [&] { return newBox(6, 0, v, nullptr); });
}

// Keeps the low 32 bits, so a variant holding 4294967296 gives 0.
int32_t eVariantToInt32(REALobjectStruct* v) { return static_cast<int32_t>(variantInt64(v)); }
long long eVariantToInt64(REALobjectStruct* v) { return variantInt64(v); }
double eVariantToDouble(REALobjectStruct* v) { return variantDouble(v); }
float eVariantToSingle(REALobjectStruct* v) { return static_cast<float>(variantDouble(v)); }
REALstringStruct* eVariantToString(REALobjectStruct* v) {
  return guarded<REALstringStruct*>("VariantToString", nullptr, [&] { return variantString(v); });
}

// ---- Arrays ----

REALarrayStruct* eCreateArray(int32_t type, long upperBound) {
  return guarded<REALarrayStruct*>("RuntimeArrayCreateSingleDimBoundedArray", nullptr, [&] {
    // An array is a host object behind another handle type, which is why the other array entries
    // cast it back to REALobjectStruct before use.
    return reinterpret_cast<REALarrayStruct*>(newArray(type, upperBound, nullptr));
  });
}

long eUBound(void* array) {
  ArrayData* d = arrayData(static_cast<REALobjectStruct*>(array));
  // A count of 3 gives 2 and an empty array gives -1. Something without array data also gives -1
  // and raises nothing.
  return d ? static_cast<long>(d->count) - 1 : -1;
}

// Returns null only after raising an exception, so callers just leave without raising another. The
// index is checked here, before it is cast to size_t or used as an offset.
ArrayData* checkedArray(REALarrayStruct* a, long index, bool inserting) {
  auto* o = reinterpret_cast<REALobjectStruct*>(a);
  ArrayData* d = arrayData(o);
  if (d == nullptr) {
    raiseBuiltin("NilObjectException", "the array is nil");
    return nullptr;
  }
  // With three elements an insert may use 0 to 3, where 3 appends, and a read 0 to 2. The count is
  // made signed before the subtraction, so an empty array gives a limit of -1 and not a wrapped
  // value.
  const long limit = static_cast<long>(d->count) - (inserting ? 0 : 1);
  if (index < 0 || index > limit) {
    raiseBuiltin("OutOfBoundsException", "index " + std::to_string(index) +
                                             " is out of bounds (upper bound " +
                                             std::to_string(static_cast<long>(d->count) - 1) + ")");
    return nullptr;
  }
  return d;
}

template <class T>
void insertValue(REALarrayStruct* a, long index, const Value& v) {
  guardedVoid("array insert", [&] {
    if (checkedArray(a, index, true) == nullptr) return;
    // The position is known to be valid by now, so a refusal is reported as a type mismatch.
    if (!insertArrayElement(reinterpret_cast<REALobjectStruct*>(a), static_cast<size_t>(index), v)) {
      raiseBuiltin("TypeMismatchException", "the value does not fit the array's element type");
    }
  });
}

// Strings and objects both arrive as pointers and share this function, so the array's element type
// has to be looked at on every call.
void insertPointer(REALarrayStruct* a, long index, void* value) {
  ArrayData* d = arrayData(reinterpret_cast<REALobjectStruct*>(a));
  // A nil array does not match and goes on to checkedArray below, which raises the exception for
  // it.
  if (d != nullptr && d->elementType == kREALArrayTypeString) {
    insertValue<void*>(a, index, Value(String::retain(static_cast<REALstringStruct*>(value))));
    return;
  }
  guardedVoid("array insert", [&] {
    if (checkedArray(a, index, true) == nullptr) return;
    if (!insertArrayObject(reinterpret_cast<REALobjectStruct*>(a), static_cast<size_t>(index),
                           static_cast<REALobjectStruct*>(value))) {
      raiseBuiltin("TypeMismatchException", "the value does not fit the array's element type");
    }
  });
}
// These wrappers give every element type a plain C function of its own. eInsertProc hands out
// their addresses untyped, so a changed parameter type here would break plug-ins without a compile
// error.
void insertInt64(REALarrayStruct* a, long index, long long v) { insertValue<long long>(a, index, Value::int64(v)); }
void insertInt32(REALarrayStruct* a, long index, int32_t v) { insertValue<int32_t>(a, index, Value::int32(v)); }
void insertBoolean(REALarrayStruct* a, long index, unsigned char v) {
  insertValue<unsigned char>(a, index, Value::boolean(v != 0));
}
void insertSingle(REALarrayStruct* a, long index, float v) { insertValue<float>(a, index, Value::single(v)); }
void insertDouble(REALarrayStruct* a, long index, double v) { insertValue<double>(a, index, Value::real(v)); }

// The plug-in must call the result with the value type of the array's elements; Integer and Int64
// both use long long. The address depends only on that type, so it serves for a whole loop of
// inserts. Nil arrays and unlisted types give null.
void* eInsertProc(REALarrayStruct* a) {
  ArrayData* d = arrayData(reinterpret_cast<REALobjectStruct*>(a));
  if (d == nullptr) return nullptr;
  switch (d->elementType) {
    case kREALArrayTypeString:
    case kREALArrayTypeObject: return reinterpret_cast<void*>(&insertPointer);
    case kREALArrayTypeInteger:
    case kREALArrayTypeInt64: return reinterpret_cast<void*>(&insertInt64);
    case kREALArrayTypeInt32: return reinterpret_cast<void*>(&insertInt32);
    case kREALArrayTypeBoolean: return reinterpret_cast<void*>(&insertBoolean);
    case kREALArrayTypeSingle: return reinterpret_cast<void*>(&insertSingle);
    case kREALArrayTypeDouble: return reinterpret_cast<void*>(&insertDouble);
    default: return nullptr;
  }
}

// T must have the width of the stored elements, because the index is scaled by its size. The
// pointer leads into the array's own storage, so the readers use it at once and do not keep it.
template <class T>
T* element(REALarrayStruct* a, long index) {
  if (checkedArray(a, index, false) == nullptr) return nullptr;
  return static_cast<T*>(a->elements) + index;
}

long long readInt64(REALarrayStruct* a, long i) {
  auto* p = element<long long>(a, i);
  // A bad index gives 0 with an exception pending, so the value alone does not show a failure.
  return p ? *p : 0;
}
long readInt32(REALarrayStruct* a, long i) {
  // Elements are four bytes wide although the result is a long; reading them as long would take in
  // the neighbour where long has eight bytes.
  auto* p = element<int32_t>(a, i);
  return p ? *p : 0;
}
unsigned char readBoolean(REALarrayStruct* a, long i) {
  auto* p = element<unsigned char>(a, i);
  // Any non-zero byte in the array is answered as 1.
  return p ? (*p != 0 ? 1 : 0) : 0;
}
float readSingle(REALarrayStruct* a, long i) {
  auto* p = element<float>(a, i);
  return p ? *p : 0.0f;
}
double readDouble(REALarrayStruct* a, long i) {
  auto* p = element<double>(a, i);
  return p ? *p : 0.0;
}
REALstringStruct* readString(REALarrayStruct* a, long i) {
  auto* p = element<REALstringStruct*>(a, i);
  if (p == nullptr) return nullptr;
  // The caller gets a reference of its own, and the array keeps the one it holds. Without this,
  // removing the element could free the string while the plug-in still uses it.
  lockString(*p);
  return *p;
}
REALobjectStruct* readObject(REALarrayStruct* a, long i) {
  auto* p = element<REALobjectStruct*>(a, i);
  if (p == nullptr) return nullptr;
  // As in readString, the reference taken here is for the caller to give back.
  lockObject(*p);
  return *p;
}

// Pairs with eInsertProc, but strings and objects need separate readers because their references
// are counted by different functions.
void* eGetProc(REALarrayStruct* a) {
  ArrayData* d = arrayData(reinterpret_cast<REALobjectStruct*>(a));
  if (d == nullptr) return nullptr;
  switch (d->elementType) {
    case kREALArrayTypeString: return reinterpret_cast<void*>(&readString);
    case kREALArrayTypeObject: return reinterpret_cast<void*>(&readObject);
    case kREALArrayTypeInteger:
    case kREALArrayTypeInt64: return reinterpret_cast<void*>(&readInt64);
    case kREALArrayTypeInt32: return reinterpret_cast<void*>(&readInt32);
    case kREALArrayTypeBoolean: return reinterpret_cast<void*>(&readBoolean);
    case kREALArrayTypeSingle: return reinterpret_cast<void*>(&readSingle);
    case kREALArrayTypeDouble: return reinterpret_cast<void*>(&readDouble);
    default: return nullptr;
  }
}

REALstringStruct* eReadStringArray(REALstringArrayStruct* a, int index) {
  ArrayData* d = arrayData(reinterpret_cast<REALobjectStruct*>(a));
  // The type test comes before any element is touched, since an array of another type would be
  // read as pointers. A nil array gives null without an exception here; a bad index still raises
  // one in readString.
  if (d == nullptr || d->elementType != kREALArrayTypeString) return nullptr;
  return guarded<REALstringStruct*>("RuntimeDirectReadStringArray", nullptr,
                                    [&] { return readString(a, index); });
}

REALobjectStruct* eReadObjectArray(REALobjectArrayStruct* a, int index) {
  ArrayData* d = arrayData(reinterpret_cast<REALobjectStruct*>(a));
  // The same test as for strings, so a string pointer is not handed out as an object.
  if (d == nullptr || d->elementType != kREALArrayTypeObject) return nullptr;
  return guarded<REALobjectStruct*>("RuntimeDirectReadObjectArray", nullptr,
                                    [&] { return readObject(a, index); });
}

// ---- Memory blocks ----

REALmemoryBlockStruct* eNewMemoryBlock(int size) {
  return guarded<REALmemoryBlockStruct*>("newMemoryBlock", nullptr, [&] {
    return static_cast<REALmemoryBlockStruct*>(newMemoryBlockObject(size));
  });
}

void* eMemoryBlockGetPtr(REALmemoryBlockStruct* m) {
  MemoryBlockData* d = memoryBlockData(m);
  // This is the block's own storage, not a copy, so the plug-in must hold the block for as long as
  // it uses the pointer.
  return d ? d->bytes : nullptr;
}

long eMemoryBlockGetSize(REALmemoryBlockStruct* m) {
  MemoryBlockData* d = memoryBlockData(m);
  // An object without block data gives 0, the same as an empty block.
  return d ? d->size : 0;
}

// ---- Folder items ----

REALfolderItemStruct* eFolderItemFromFSSpec(const void* desc) {
  return guarded<REALfolderItemStruct*>("FolderItemFromFSSpec", nullptr,
                                        [&]() -> REALfolderItemStruct* {
    std::string path;
    // The glue turns the platform's descriptor into a path, the form in which the host keeps
    // folder items. If that fails there is no item to make, and the result is null.
    if (desc == nullptr || !glue::pathForFSSpec(desc, path)) return nullptr;
    return static_cast<REALfolderItemStruct*>(newFolderItemObject(path));
  });
}

unsigned char eFSSpecFromFolderItem(void* desc, REALfolderItemStruct* f) {
  return guarded<unsigned char>("REALFSSpecFromFolderItem", 0, [&]() -> unsigned char {
    const std::string* path = folderItemPath(f);
    // A folder item without a path cannot be described; the glue is not called and the answer is
    // 0.
    if (desc == nullptr || path == nullptr || path->empty()) return 0;
    return glue::fsspecForPath(*path, desc) ? 1 : 0;
  });
}

unsigned char eFSRefFromFolderItem(REALfolderItemStruct* f, void* ref, void* name) {
  return guarded<unsigned char>("REALFSRefFromFolderItem", 0, [&]() -> unsigned char {
    const std::string* path = folderItemPath(f);
    if (ref == nullptr || path == nullptr || path->empty()) return 0;
    // Without a name buffer, ref describes the item itself. With one, ref describes the parent
    // folder and name receives the item's own name; this also suits a file yet to be created, as
    // an FSRef can only stand for something that exists.
    if (name == nullptr) return glue::fsrefForPath(*path, ref) ? 1 : 0;
    return glue::parentFsrefAndName(*path, ref, name) ? 1 : 0;
  });
}

REALfolderItemStruct* eFolderItemFromParentFSRef(const void* parent, const void* name) {
  return guarded<REALfolderItemStruct*>("REALFolderItemFromParentFSRef", nullptr,
                                        [&]() -> REALfolderItemStruct* {
    std::string path;
    // The reverse of the parent-and-name form of eFSRefFromFolderItem. Both parts are required.
    if (parent == nullptr || name == nullptr || !glue::pathForParentAndName(parent, name, path)) {
      return nullptr;
    }
    return static_cast<REALfolderItemStruct*>(newFolderItemObject(path));
  });
}

// ---- The host's loop and messages ----

unsigned char eInRuntime() { return settings().inRuntime.load() ? 1 : 0; }

// The wait runs host code, and an exception from it is recorded before control returns to the
// plug-in.
void eYieldToRB() { guardedVoid("REALYieldToRB", [] { yieldToHost(); }); }

void eMsgBox(REALstringStruct* s) {
  guardedVoid("RuntimeMsgBox", [&] {
    // The text is made before the lock is taken, which keeps the time under the mutex short.
    const std::string text = utf8OrEmpty(s);
    Settings& st = settings();
    // The flag is atomic and can be read without the lock; the list of messages needs it. A
    // captured message is only stored and does not reach stderr.
    if (st.captureMessageBoxes.load()) {
      std::lock_guard lock(st.mutex);
      st.messageBoxes.push_back(text);
      return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    // Flushed at once, so the message is out even if the plug-in stops the process right after.
    std::fflush(stderr);
  });
}

// The cast drops the function's type, so the compiler cannot check that a row's signature is the
// one the plug-in expects under that name.
#define ENTRY(name, fn) {name, reinterpret_cast<void*>(&(fn))}

// To add an entry, write its function above and one row here; entryTable picks up the rows by
// itself.
const std::pair<const char*, void*> kEntries[] = {
    ENTRY("RegisterPluginVersion", eRegisterPluginVersion),
    ENTRY("REALGetRBVersion", eGetRBVersion),
    ENTRY("PluginRegisterClass", ePluginRegisterClass),
    ENTRY("PluginNewInstance", ePluginNewInstance),
    ENTRY("pluginObjectType", ePluginObjectType),
    ENTRY("RuntimeObjectIsa", eRuntimeObjectIsa),
    ENTRY("REALLockObject", eLockObject),
    ENTRY("REALUnlockObject", eUnlockObject),
    ENTRY("REALLockString", eLockString),
    ENTRY("REALUnlockString", eUnlockString),
    ENTRY("REALBuildString", eBuildString),
    ENTRY("REALGetStringEncoding", eGetStringEncoding),
    ENTRY("REALSetStringEncoding", eSetStringEncoding),
    ENTRY("REALConvertString", eConvertString),
    ENTRY("REALGetStringCFString", eGetStringCFString),
    ENTRY("REALLoadObjectMethod", eLoadObjectMethod),
    ENTRY("REALLoadGlobalMethod", eLoadGlobalMethod),
    ENTRY("REALGetPropValueInt", eGetPropValueInt),
    ENTRY("REALGetPropValueInt64", eGetPropValueInt64),
    ENTRY("REALGetPropValueDouble", eGetPropValueDouble),
    ENTRY("REALGetPropValueBoolean", eGetPropValueBoolean),
    ENTRY("REALGetPropValueString", eGetPropValueString),
    ENTRY("REALGetPropValueObject", eGetPropValueObject),
    ENTRY("REALSetPropValueInt", eSetPropValueInt),
    ENTRY("REALSetPropValueInt64", eSetPropValueInt64),
    ENTRY("REALSetPropValueDouble", eSetPropValueDouble),
    ENTRY("REALSetPropValueBoolean", eSetPropValueBoolean),
    ENTRY("REALSetPropValueString", eSetPropValueString),
    ENTRY("REALSetPropValueObject", eSetPropValueObject),
    ENTRY("RuntimeRaiseException", eRaiseException),
    ENTRY("GetEventInstance", eGetEventInstance),
    ENTRY("StringToVariant", eStringToVariant),
    ENTRY("Int32ToVariant", eInt32ToVariant),
    ENTRY("DoubleToVariant", eDoubleToVariant),
    ENTRY("BooleanToVariant", eBooleanToVariant),
    ENTRY("UInt32ToVariant", eUInt32ToVariant),
    ENTRY("Int64ToVariant", eInt64ToVariant),
    ENTRY("UInt64ToVariant", eUInt64ToVariant),
    ENTRY("SingleToVariant", eSingleToVariant),
    ENTRY("VariantToInt32", eVariantToInt32),
    ENTRY("VariantToInt64", eVariantToInt64),
    ENTRY("VariantToDouble", eVariantToDouble),
    ENTRY("VariantToSingle", eVariantToSingle),
    ENTRY("VariantToString", eVariantToString),
    ENTRY("RuntimeArrayCreateSingleDimBoundedArray", eCreateArray),
    ENTRY("RuntimeUBound", eUBound),
    ENTRY("RuntimeArrayDirectGetInsertProc", eInsertProc),
    ENTRY("RuntimeArrayDirectGetGetProc", eGetProc),
    ENTRY("RuntimeDirectReadStringArray", eReadStringArray),
    ENTRY("RuntimeDirectReadObjectArray", eReadObjectArray),
    ENTRY("newMemoryBlock", eNewMemoryBlock),
    ENTRY("memoryBlockGetPtr", eMemoryBlockGetPtr),
    ENTRY("memoryBlockGetSize", eMemoryBlockGetSize),
    ENTRY("FolderItemFromFSSpec", eFolderItemFromFSSpec),
    ENTRY("REALFSSpecFromFolderItem", eFSSpecFromFolderItem),
    ENTRY("REALFSRefFromFolderItem", eFSRefFromFolderItem),
    ENTRY("REALFolderItemFromParentFSRef", eFolderItemFromParentFSRef),
    ENTRY("REALinRuntime", eInRuntime),
    ENTRY("REALYieldToRB", eYieldToRB),
    ENTRY("RuntimeMsgBox", eMsgBox),
};

ExactMap<void*>& entryTable() {
  // Built on the first call, and the language makes other threads wait until it is finished. The
  // map is not deleted, so it can still be used while static objects are being destroyed. After
  // that it is only read, which needs no lock.
  static ExactMap<void*>* table = [] {
    auto* t = new ExactMap<void*>;
    for (const auto& [name, fn] : kEntries) t->emplace(name, fn);
    return t;
  }();
  return *table;
}

}  // namespace

Settings& settings() {
  // Made on first use and not deleted, like the entry table, so late calls from plug-ins still
  // find it.
  static Settings* s = new Settings;
  return *s;
}

// Builds the table at a time the host chooses, so that the first lookup does not have to.
void registerEntries() { (void)entryTable(); }

void* resolveEntry(const char* name) noexcept {
  // Null stands for no name, an unknown name, a hidden one and an internal failure alike.
  if (name == nullptr) return nullptr;
  try {
    Settings& s = settings();
    {
      // Guards the lookup counts and the hidden names. It is released at the end of this block,
      // before the entry table is touched.
      std::lock_guard lock(s.mutex);
      // Counting comes before the other tests, so requests for hidden and unknown names are
      // recorded too. The first request starts the count at 1.
      auto it = s.lookups.find(std::string_view(name));
      if (it == s.lookups.end()) {
        s.lookups.emplace(name, 1);
      } else {
        ++it->second;
      }
      // A hidden name is answered as if the host had no such entry, even when kEntries lists it.
      if (s.hidden.find(std::string_view(name)) != s.hidden.end()) return nullptr;
    }
    const ExactMap<void*>& t = entryTable();
    auto it = t.find(std::string_view(name));
    return it == t.end() ? nullptr : it->second;
  } catch (...) {
    return nullptr;
  }
}

// While a plug-in's REALPluginMain runs, the path its classes come from.
void setLoadingPlugin(const std::string* path) { tLoadingPlugin = path; }
int32_t announcedVersion() { return gAnnouncedVersion.load(); }

}  // namespace xkt::host::detail
