// The host's arrays: typed elements, growth, insertion and removal.
#include "builtins.h"

#include "platform_glue.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xkt::host::detail {

namespace {

// ---- Arrays --------------------------------------------------------------------------------

void arrayDestructor(REALobjectStruct* o) {
  ArrayData* d = arrayData(o);
  if (d == nullptr) return;
  // String and object elements are references the array owns, so the first count slots are
  // released before the buffer is freed; other types are plain bytes.
  if (d->elementType == kREALArrayTypeString) {
    auto** e = static_cast<REALstringStruct**>(o->hostWord2);
    for (size_t i = 0; i < d->count; ++i) unlockString(e[i]);
  } else if (d->elementType == kREALArrayTypeObject) {
    auto** e = static_cast<REALobjectStruct**>(o->hostWord2);
    for (size_t i = 0; i < d->count; ++i) unlockObject(e[i]);
  }
  std::free(o->hostWord2);
  o->hostWord2 = nullptr;
  d->count = d->capacity = 0;
}

REALclassDefinition gArrayClass = classRecord({
    .name = "Array",
    .dataSize = sizeof(ArrayData),
    .destructor = arrayDestructor,
});

// Grows by doubling, from at least 4 slots: at capacity 4, a request for 9 goes to 8, then 16.
// count stays the caller's to update, and hostWord2 must be read again afterwards because the
// buffer may move.
bool growArray(REALobjectStruct* a, ArrayData* d, size_t wanted) {
  if (wanted <= d->capacity) return true;
  size_t cap = std::max<size_t>(d->capacity * 2, 4);
  while (cap < wanted) cap *= 2;
  const size_t es = elementSize(d->elementType);
  void* mem = std::realloc(a->hostWord2, cap * es);
  // A failed realloc leaves the old buffer valid, so the array stays as it was.
  if (mem == nullptr) return false;
  // realloc does not clear the added part, and newArray relies on zeroed slots because it sets
  // count without writing elements.
  std::memset(static_cast<char*>(mem) + d->capacity * es, 0, (cap - d->capacity) * es);
  a->hostWord2 = mem;
  d->capacity = cap;
  return true;
}

TypeRef elementTypeRef(const ArrayData* d) {
  TypeRef t;
  switch (d->elementType) {
    case kREALArrayTypeInteger: t.prim = Prim::Integer; break;
    case kREALArrayTypeDouble: t.prim = Prim::Double; break;
    case kREALArrayTypeBoolean: t.prim = Prim::Boolean; break;
    case kREALArrayTypeString: t.prim = Prim::String; break;
    case kREALArrayTypeSingle: t.prim = Prim::Single; break;
    case kREALArrayTypeInt32: t.prim = Prim::Int32; break;
    case kREALArrayTypeInt64: t.prim = Prim::Int64; break;
    default:
      // Variant and object arrays share one type code; the element class tells them apart, and
      // with no class the type is plain Object.
      if (d->elementClass != nullptr && d->elementClass->kind == Builtin::Variant) {
        t.prim = Prim::Variant;
      } else {
        t.prim = Prim::Object;
        t.name = d->elementClass ? d->elementClass->name : "Object";
        if (d->elementClass) t.cls_.store(d->elementClass);
      }
  }
  return t;
}

}  // namespace

REALclassDefinition& arrayRecord() { return gArrayClass; }

// ---- Arrays ----

ArrayData* arrayData(REALobjectStruct* a) noexcept {
  if (a == nullptr || classOf(a)->kind != Builtin::Array) return nullptr;
  return static_cast<ArrayData*>(dataBlock(a, classOf(a)));
}

size_t elementSize(int32_t t) noexcept {
  switch (t) {
    case kREALArrayTypeBoolean: return 1;
    case kREALArrayTypeSingle: case kREALArrayTypeInt32: return 4;
    default: return 8;
  }
}

Prim elementPrim(int32_t t) noexcept {
  switch (t) {
    case kREALArrayTypeInteger: return Prim::Integer;
    case kREALArrayTypeDouble: return Prim::Double;
    case kREALArrayTypeBoolean: return Prim::Boolean;
    case kREALArrayTypeString: return Prim::String;
    case kREALArrayTypeSingle: return Prim::Single;
    case kREALArrayTypeInt32: return Prim::Int32;
    case kREALArrayTypeInt64: return Prim::Int64;
    default: return Prim::Object;
  }
}

int32_t elementTypeFor(const TypeRef& t) noexcept {
  switch (t.prim) {
    case Prim::Integer: return kREALArrayTypeInteger;
    case Prim::Double: return kREALArrayTypeDouble;
    case Prim::Boolean: return kREALArrayTypeBoolean;
    case Prim::String: return kREALArrayTypeString;
    case Prim::Single: return kREALArrayTypeSingle;
    case Prim::Int32: return kREALArrayTypeInt32;
    case Prim::Int64: return kREALArrayTypeInt64;
    case Prim::Object: case Prim::Variant: return kREALArrayTypeObject;
    default: return -1;
  }
}

// upperBound is the last index: -1 makes an empty array, 4 makes five elements. The caller owns
// the returned reference; a bad type or bound, or a lack of memory, gives null.
REALobjectStruct* newArray(int32_t type, long upperBound, HostClass* elementClass) {
  if (type < kREALArrayTypeInteger || type > kREALArrayTypeInt64 || upperBound < -1) return nullptr;
  REALobjectStruct* a = newObject(builtinClass(Builtin::Array));
  if (a == nullptr) return nullptr;
  ArrayData* d = arrayData(a);
  d->elementType = type;
  d->elementClass = type == kREALArrayTypeObject ? elementClass : nullptr;
  const size_t count = static_cast<size_t>(upperBound + 1);
  // count is set only after this succeeds, so releasing the half-built array finds no elements to
  // walk.
  if (!growArray(a, d, std::max<size_t>(count, 1))) {
    unlockObject(a);
    return nullptr;
  }
  d->count = count;
  return a;
}

Value arrayElement(REALobjectStruct* a, size_t index) {
  ArrayData* d = arrayData(a);
  // An index past the end gives an empty Value, not an error.
  if (d == nullptr || index >= d->count) return Value();
  if (d->elementType == kREALArrayTypeObject && d->elementClass == nullptr) {
    // An array of any objects (what plug-ins make): the element as it is.
    auto* e = static_cast<REALobjectStruct**>(a->hostWord2)[index];
    return e != nullptr ? Value(Object::retain(e)) : Value();
  }
  const TypeRef t = elementTypeRef(d);
  return readC(t, static_cast<char*>(a->hostWord2) + index * elementSize(d->elementType), false);
}

namespace {
// Converts v to the element type and writes it into a slot. fresh means the slot holds no
// reference to release, as in a gap that insertArrayElement has just opened.
bool storeElement(REALobjectStruct* a, ArrayData* d, size_t index, const Value& v, bool fresh) {
  const TypeRef t = elementTypeRef(d);
  auto c = coerce(v, t);
  if (!c) return false;
  void* at = static_cast<char*>(a->hostWord2) + index * elementSize(d->elementType);
  void* old = nullptr;
  // The old pointer is read before writeC overwrites it and released after the write succeeds, so
  // a failed write releases nothing.
  if (!fresh && t.isReference()) std::memcpy(&old, at, sizeof old);
  if (!writeC(*c, t, at, true, false, nullptr, nullptr)) return false;
  if (old != nullptr) {
    if (t.prim == Prim::String) {
      unlockString(static_cast<REALstringStruct*>(old));
    } else {
      unlockObject(static_cast<REALobjectStruct*>(old));
    }
  }
  return true;
}
}  // namespace

bool setArrayElement(REALobjectStruct* a, size_t index, const Value& v) {
  ArrayData* d = arrayData(a);
  if (d == nullptr || index >= d->count) return false;
  return storeElement(a, d, index, v, false);
}

bool insertArrayObject(REALobjectStruct* a, size_t index, REALobjectStruct* o) {
  ArrayData* d = arrayData(a);
  if (d == nullptr || index > d->count) return false;
  // Variant and named-class arrays need the value converted, so they take the general path.
  if (d->elementType != kREALArrayTypeObject || d->elementClass != nullptr) {
    return insertArrayElement(a, index, Value(Object::retain(o)));
  }
  // Any object fits an array of objects of no named class: no conversion.
  if (!growArray(a, d, d->count + 1)) return false;
  auto** base = static_cast<REALobjectStruct**>(a->hostWord2);
  // The ranges overlap, hence memmove: with count 3 and index 1, slots 1 and 2 move to 2 and 3.
  std::memmove(base + index + 1, base + index, (d->count - index) * sizeof *base);
  base[index] = o;
  lockObject(o);
  ++d->count;
  return true;
}

bool insertArrayElement(REALobjectStruct* a, size_t index, const Value& v) {
  ArrayData* d = arrayData(a);
  if (d == nullptr || index > d->count) return false;
  // Tested before anything moves, so a value that does not fit leaves the array unchanged;
  // storeElement converts it again when writing.
  if (!coerce(v, elementTypeRef(d))) return false;
  if (!growArray(a, d, d->count + 1)) return false;
  const size_t es = elementSize(d->elementType);
  char* base = static_cast<char*>(a->hostWord2);
  std::memmove(base + (index + 1) * es, base + index * es, (d->count - index) * es);
  // The gap still holds the bits of the element that moved up. Without clearing, a failed store
  // would leave one reference in two slots, to be released twice.
  std::memset(base + index * es, 0, es);
  ++d->count;
  return storeElement(a, d, index, v, true);
}

bool removeArrayElement(REALobjectStruct* a, size_t index) {
  ArrayData* d = arrayData(a);
  if (d == nullptr || index >= d->count) return false;
  const size_t es = elementSize(d->elementType);
  char* base = static_cast<char*>(a->hostWord2);
  void* old = nullptr;
  if (d->elementType == kREALArrayTypeString || d->elementType == kREALArrayTypeObject) {
    std::memcpy(&old, base + index * es, sizeof old);
  }
  // With count 4 and index 1, slots 2 and 3 move down to 1 and 2; capacity is kept.
  std::memmove(base + index * es, base + (index + 1) * es, (d->count - index - 1) * es);
  --d->count;
  // Clears the stale copy of the last element left above the new count.
  std::memset(base + d->count * es, 0, es);
  // The release comes last, once the array is consistent again, since it may destroy the object.
  if (d->elementType == kREALArrayTypeString) unlockString(static_cast<REALstringStruct*>(old));
  if (d->elementType == kREALArrayTypeObject) unlockObject(static_cast<REALobjectStruct*>(old));
  return true;
}

}  // namespace xkt::host::detail
