// A plug-in of our own, written against the plug-in interface only, that
// registers classes with every kind of entry so that the host's tests can
// drive the host the way real plug-ins do. It reaches the host only through
// the resolver, binding each entry on first use (a missing entry is asked
// for again on the next call).
#include <xkt/plugin_interface.h>

#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Null until REALPluginMain stores the host's resolver; until then Bind::get leaves its slot empty
// and returns null.
REALResolver gResolver = nullptr;
// Stays 0 when the host offers no REALGetRBVersion; read back through the shared method
// HostVersion.
double gHostVersion = 0;

// ---- Binding -----------------------------------------------------------------------

struct Binding {
  const char* name;
  // Null means not bound yet, whether the entry was not asked for or the resolver did not know it.
  // Both cases are looked up again on the next use.
  void* slot;
  Binding* next;
};
// Head of a list threaded through the Bind objects themselves, so nothing is allocated.
// XKTTestPluginForgetEntries walks it.
Binding* gBindings = nullptr;

// Puts the address of its own member into the list, so a Bind must stay where it was built and
// live as long as the library; a copy would not be linked in.
struct Bind {
  Binding b;
  // Takes the old head as its successor before becoming the head: after building A and then B the
  // list runs B, A.
  explicit Bind(const char* name) : b{name, nullptr, gBindings} { gBindings = &b; }
  // F is not checked against the entry. The caller must spell the entry's exact C signature,
  // because a wrong one still compiles and fails only when called.
  template <class F>
  F get() {
    if (b.slot == nullptr && gResolver != nullptr) b.slot = gResolver(b.name);
    return reinterpret_cast<F>(b.slot);
  }
};

// The name is handed to the resolver letter for letter, so it must match the host's spelling,
// including its case.
#define HOST_ENTRY(var, name) Bind var(name)
HOST_ENTRY(bRegisterVersion, "RegisterPluginVersion");
HOST_ENTRY(bRBVersion, "REALGetRBVersion");
HOST_ENTRY(bRegisterClass, "PluginRegisterClass");
HOST_ENTRY(bNewInstance, "PluginNewInstance");
HOST_ENTRY(bLockObject, "REALLockObject");
HOST_ENTRY(bUnlockObject, "REALUnlockObject");
HOST_ENTRY(bLockString, "REALLockString");
HOST_ENTRY(bUnlockString, "REALUnlockString");
HOST_ENTRY(bBuildString, "REALBuildString");
HOST_ENTRY(bGetEncoding, "REALGetStringEncoding");
HOST_ENTRY(bSetEncoding, "REALSetStringEncoding");
HOST_ENTRY(bConvertString, "REALConvertString");
HOST_ENTRY(bCFString, "REALGetStringCFString");
HOST_ENTRY(bLoadObjectMethod, "REALLoadObjectMethod");
HOST_ENTRY(bLoadGlobalMethod, "REALLoadGlobalMethod");
HOST_ENTRY(bGetPropInt, "REALGetPropValueInt");
HOST_ENTRY(bGetPropInt64, "REALGetPropValueInt64");
HOST_ENTRY(bGetPropString, "REALGetPropValueString");
HOST_ENTRY(bSetPropInt, "REALSetPropValueInt");
HOST_ENTRY(bSetPropString, "REALSetPropValueString");
HOST_ENTRY(bRaise, "RuntimeRaiseException");
HOST_ENTRY(bEventInstance, "GetEventInstance");
HOST_ENTRY(bStringToVariant, "StringToVariant");
HOST_ENTRY(bInt32ToVariant, "Int32ToVariant");
HOST_ENTRY(bDoubleToVariant, "DoubleToVariant");
HOST_ENTRY(bBooleanToVariant, "BooleanToVariant");
HOST_ENTRY(bUInt32ToVariant, "UInt32ToVariant");
HOST_ENTRY(bInt64ToVariant, "Int64ToVariant");
HOST_ENTRY(bUInt64ToVariant, "UInt64ToVariant");
HOST_ENTRY(bSingleToVariant, "SingleToVariant");
HOST_ENTRY(bVariantToInt32, "VariantToInt32");
HOST_ENTRY(bVariantToInt64, "VariantToInt64");
HOST_ENTRY(bVariantToSingle, "VariantToSingle");
HOST_ENTRY(bVariantToDouble, "VariantToDouble");
HOST_ENTRY(bVariantToString, "VariantToString");
HOST_ENTRY(bCreateArray, "RuntimeArrayCreateSingleDimBoundedArray");
HOST_ENTRY(bUBound, "RuntimeUBound");
HOST_ENTRY(bInsertProc, "RuntimeArrayDirectGetInsertProc");
HOST_ENTRY(bGetProc, "RuntimeArrayDirectGetGetProc");
HOST_ENTRY(bReadStringArray, "RuntimeDirectReadStringArray");
HOST_ENTRY(bReadObjectArray, "RuntimeDirectReadObjectArray");
HOST_ENTRY(bNewMemoryBlock, "newMemoryBlock");
HOST_ENTRY(bBlockPtr, "memoryBlockGetPtr");
HOST_ENTRY(bBlockSize, "memoryBlockGetSize");
HOST_ENTRY(bFromFSSpec, "FolderItemFromFSSpec");
HOST_ENTRY(bToFSSpec, "REALFSSpecFromFolderItem");
HOST_ENTRY(bToFSRef, "REALFSRefFromFolderItem");
HOST_ENTRY(bFromParentRef, "REALFolderItemFromParentFSRef");
HOST_ENTRY(bInRuntime, "REALinRuntime");
HOST_ENTRY(bYield, "REALYieldToRB");
HOST_ENTRY(bMsgBox, "RuntimeMsgBox");

// Does nothing when the host lacks the entry. A null object is not filtered out here but passed on
// to the host.
void lockObject(REALobjectStruct* o) {
  if (auto f = bLockObject.get<void (*)(REALobjectStruct*)>()) f(o);
}
// Gives up one reference. Callers such as family pass nil elements too, so the host's entry has to
// accept null.
void unlockObject(REALobjectStruct* o) {
  if (auto f = bUnlockObject.get<void (*)(REALobjectStruct*)>()) f(o);
}
void lockString(REALstringStruct* s) {
  if (auto f = bLockString.get<void (*)(REALstringStruct*)>()) f(s);
}
// Also called with null, for example by setTitle on an object that has no title yet.
void unlockString(REALstringStruct* s) {
  if (auto f = bUnlockString.get<void (*)(REALstringStruct*)>()) f(s);
}
// The caller owns one reference to the result and gives it up with unlockObject, or hands it on as
// its own return value. Null when the entry is absent or the host makes no object.
REALobjectStruct* newInstance(const char* name) {
  auto f = bNewInstance.get<REALobjectStruct* (*)(const char*)>();
  return f ? f(name) : nullptr;
}
// Empty text gives a null string, which stands for the empty string throughout this plug-in.
// Otherwise the caller owns the one reference to the new string.
REALstringStruct* buildString(const std::string& text, unsigned long encoding = kREALEncodingUTF8) {
  auto build = bBuildString.get<REALstringStruct* (*)(const char*, int)>();
  auto set = bSetEncoding.get<void (*)(REALstringStruct*, unsigned long)>();
  if (build == nullptr || text.empty()) return nullptr;
  REALstringStruct* s = build(text.data(), static_cast<int>(text.size()));
  // The bytes are stored first and labelled afterwards; setting the encoding does not go through
  // REALConvertString, so the bytes are taken to be in that encoding already.
  if (s != nullptr && set != nullptr) set(s, encoding);
  return s;
}
// The text starts one byte into the buffer. Its length comes from the length field, so zero bytes
// inside the text survive; a null string reads as empty text.
std::string textOf(const REALstringStruct* s) {
  return s ? std::string(s->buffer + 1, s->length) : std::string();
}
// False covers both a missing entry and a refusal by the host. Callers set their variable
// beforehand, as nothing is written here on a missing entry.
bool getPropInt(REALobjectStruct* o, const char* name, long* out) {
  auto f = bGetPropInt.get<unsigned char (*)(REALobjectStruct*, const char*, long*)>();
  return f != nullptr && f(o, name, out) != 0;
}
// The declaration text picks the overload, so the caller must cast the result to the C signature
// that matches that text, with the object as first argument.
void* objectMethod(REALobjectStruct* o, const char* decl) {
  auto f = bLoadObjectMethod.get<void* (*)(REALobjectStruct*, const char*)>();
  return f ? f(o, decl) : nullptr;
}

// ---- Variant readers, each with its fallback -------------------------------------------

int32_t variantType(REALobjectStruct* v) {
  // Tries the global function VarType first and falls back to the variant's Type property; 0 if
  // neither route answers.
  auto load = bLoadGlobalMethod.get<void* (*)(const char*, const char*)>();
  if (load != nullptr) {
    if (auto f = reinterpret_cast<int32_t (*)(REALobjectStruct*)>(
            load(nullptr, "VarType(value As Variant) As Int32"))) {
      return f(v);
    }
  }
  long t = 0;
  return getPropInt(v, "Type", &t) ? static_cast<int32_t>(t) : 0;
}

// Prefers the direct conversion and otherwise reads the LongValue property. A failed read gives 0,
// the same as a variant that holds 0.
long long variantLong(REALobjectStruct* v) {
  if (auto f = bVariantToInt64.get<long long (*)(REALobjectStruct*)>()) return f(v);
  auto g = bGetPropInt64.get<unsigned char (*)(REALobjectStruct*, const char*, long long*)>();
  long long out = 0;
  return g != nullptr && g(v, "LongValue", &out) ? out : 0;
}

// The fallback reads a long and narrows it, so just the low 32 bits of a larger number would
// remain.
int32_t variantInteger(REALobjectStruct* v) {
  if (auto f = bVariantToInt32.get<int32_t (*)(REALobjectStruct*)>()) return f(v);
  long out = 0;
  return getPropInt(v, "IntegerValue", &out) ? static_cast<int32_t>(out) : 0;
}

// Has no property to fall back on: without the entry the answer is 0, as it is in variantDouble.
float variantSingle(REALobjectStruct* v) {
  if (auto f = bVariantToSingle.get<float (*)(REALobjectStruct*)>()) return f(v);
  return 0.0f;
}

double variantDouble(REALobjectStruct* v) {
  if (auto f = bVariantToDouble.get<double (*)(REALobjectStruct*)>()) return f(v);
  return 0.0;
}

// A null variant gives a null string without asking the host. Any other result carries a reference
// that the caller must release, as dictDescribe does.
REALstringStruct* variantString(REALobjectStruct* v) {
  if (v == nullptr) return nullptr;
  if (auto f = bVariantToString.get<REALstringStruct* (*)(REALobjectStruct*)>()) return f(v);
  auto g = bGetPropString.get<unsigned char (*)(REALobjectStruct*, const char*, REALstringStruct**)>();
  REALstringStruct* out = nullptr;
  return g != nullptr && g(v, "StringValue", &out) ? out : nullptr;
}

// ---- Arrays -------------------------------------------------------------------------

long ubound(void* a) {
  // The highest index, not the count: three elements give 2 and an empty array gives -1. A missing
  // entry gives -1 as well, so loops up to and including the bound do not run.
  auto f = bUBound.get<long (*)(void*)>();
  return f ? f(a) : -1;
}

// An upper bound of -1 makes an array without elements; names, children and family then insert at
// index 0, 1, 2 and so on.
REALarrayStruct* createArray(REALArrayType type) {
  auto f = bCreateArray.get<REALarrayStruct* (*)(REALArrayType, long)>();
  return f ? f(type, -1) : nullptr;
}

// Works in two steps: the host first returns an insert function for this array, and that function
// does the work. It is cast to take a pointer, so this helper fits string and object arrays, not
// numbers.
void insertPointer(REALarrayStruct* a, long index, void* value) {
  auto getter = bInsertProc.get<void* (*)(REALarrayStruct*)>();
  if (getter == nullptr) return;
  auto proc = reinterpret_cast<void (*)(REALarrayStruct*, long, void*)>(getter(a));
  if (proc != nullptr) proc(a, index, value);
}

template <class R>
R (*elementReader(REALarrayStruct* a))(REALarrayStruct*, long) {
  // R has to be the array's element type, since the function returned for the array is cast to it
  // unchecked. The result may be null, which callers test in their loop conditions.
  auto getter = bGetProc.get<void* (*)(REALarrayStruct*)>();
  return getter ? reinterpret_cast<R (*)(REALarrayStruct*, long)>(getter(a)) : nullptr;
}

// ---- Classes ----------------------------------------------------------------------

REALclassDefinition* recordOf(const char* name);

// HostTestBase's instance data (44 bytes declared, 48 registered).
struct BaseData {
  // The offsets noted here are repeated in gBaseProps, through which the host reads these fields
  // directly; moving a field means changing both places.
  long handle;             // 0: Handle
  // Set to 7 by the constructor, which lets a test see that the constructor ran.
  int32_t counter;         // 8: Counter
  float ratio;             // 12: Ratio
  double precise;          // 16: Precise
  unsigned char enabled;   // 24: Enabled
  // Spells out the gap at bytes 25 to 31, so that the pointer after it falls on a multiple of
  // eight.
  char pad[7];
  REALstringStruct* title; // 32: Title (held by the host)
  // Released by the destructor; title is not, because the host manages that field through its
  // standard accessors.
  REALstringStruct* note;  // 40: Note (held by the plug-in)
};
// 48 is the size after registerClass has rounded the declared 44 up. That rounding is what makes
// room for the whole of note, at bytes 40 to 47.
static_assert(sizeof(BaseData) == 48);

// Finds the data by the record's current dataOffset. gRecords starts it at 0 and nothing in the
// plug-in assigns it, so it is read afresh on each call and has to be filled in by registration.
// It also serves subclasses, whose objects contain this block.
BaseData* base(REALobjectStruct* o) {
  return reinterpret_cast<BaseData*>(reinterpret_cast<char*>(o) + recordOf("HostTestBase")->dataOffset);
}

// Both counts run for the life of the library and are not reset, so a test should compare the
// values before and after its own step.
long gConstructed = 0;
long gDestroyed = 0;
// Collects one mark per destructor run, in the order in which the host ran them, which shows how a
// subclass's destructor and its base's follow each other.
std::string gDestructionOrder;

// Sets just the counter. The block is relied on to arrive zeroed, since noteSet and the destructor
// release whatever pointer they find in note.
void baseConstructor(REALobjectStruct* o) {
  ++gConstructed;
  base(o)->counter = 7;
}

void baseDestructor(REALobjectStruct* o) {
  ++gDestroyed;
  gDestructionOrder += "base;";
  unlockString(base(o)->note);
  // Cleared after the release so that the block keeps no pointer to a string it no longer holds.
  base(o)->note = nullptr;
}

// The host passes the number from the property's row as param, here 40, the offset of note. The
// getter adds a reference for the caller, so the object's own one stays valid.
REALstringStruct* noteGet(REALobjectStruct* o, long param) {
  auto* s = *reinterpret_cast<REALstringStruct**>(reinterpret_cast<char*>(base(o)) + param);
  lockString(s);
  return s;
}
void noteSet(REALobjectStruct* o, long param, REALstringStruct* v) {
  auto*& s = *reinterpret_cast<REALstringStruct**>(reinterpret_cast<char*>(base(o)) + param);
  // The new string is locked before the old one is released: when both are the same string with a
  // single reference, the other order would free it first.
  lockString(v);
  unlockString(s);
  s = v;
}
// The factor is a long, so a large counter does not overflow: 2147483647 gives 4294967294.
long doubledGet(REALobjectStruct* o, long) { return base(o)->counter * 2L; }

// This and the next three functions are all registered under the name Add, so the host has to
// choose among them by the number and types of the arguments.
long addIntegers(REALobjectStruct*, long a, long b) { return a + b; }
double addDoubles(REALobjectStruct*, double a, double b) { return a + b; }
// Joins copies of the texts and leaves both arguments' references alone; two empty strings give a
// null result.
REALstringStruct* addStrings(REALobjectStruct*, REALstringStruct* a, REALstringStruct* b) {
  return buildString(textOf(a) + textOf(b));
}
long addToCounter(REALobjectStruct* o, long a) { return base(o)->counter + a; }
// Each argument has its own power of ten, so one that arrives in the wrong place shows in the sum:
// 1, 2, 3, 4, 5 gives 1 + 20 + 300 + 4000 + 50000 = 54321. Integers and floating-point values
// alternate because they are passed in separate registers.
double mix(REALobjectStruct*, int32_t i, float f, double d, long j, float g) {
  return i + f * 10.0 + d * 100.0 + static_cast<double>(j) * 1000.0 + g * 10000.0;
}
// Argument and result are true floats; a host that passed or read a double here would get a
// different number.
float half(REALobjectStruct*, float x) { return x / 2.0f; }
// ByRef parameters arrive as pointers to the caller's variables, so the exchange is visible to the
// caller on return.
void swapIntegers(REALobjectStruct*, long* a, long* b) {
  const long t = *a;
  *a = *b;
  *b = t;
}
void bump(REALobjectStruct*, REALstringStruct** s, double* d, unsigned char* flag) {
  // The longer string is built while the old one is still held, because its text is copied from
  // it. The caller's variable then owns the new string in place of the old.
  REALstringStruct* grown = buildString(textOf(*s) + "!");
  unlockString(*s);
  *s = grown;
  *d *= 2;
  *flag = *flag ? 0 : 1;
}
unsigned char makeError(REALobjectStruct*, REALobjectStruct** e) {
  // The variable's old object is released before it is overwritten. The new reference belongs to
  // the caller's variable, so it is not released here.
  unlockObject(*e);
  *e = newInstance("HostTestError");
  return *e != nullptr ? 1 : 0;
}
long sumIntegers(REALobjectStruct*, REALarrayStruct* values) {
  if (values == nullptr) return 0;
  // The element reader returns long long for Integer arrays, which is why each value is cast
  // before it is added.
  auto read = elementReader<long long>(values);
  long sum = 0;
  // A missing reader ends the loop before its first pass, and the sum stays 0.
  for (long i = 0; read != nullptr && i <= ubound(values); ++i) sum += static_cast<long>(read(values, i));
  return sum;
}
long sumInt32(REALobjectStruct*, REALarrayStruct* values) {
  // The element storage read directly, as a plug-in's own reader does.
  if (values == nullptr) return 0;
  // Relies on the host storing Int32 elements side by side, four bytes apart; wider elements would
  // make the sum wrong.
  const auto* e = static_cast<const int32_t*>(values->elements);
  long sum = 0;
  for (long i = 0; i <= ubound(values); ++i) sum += e[i];
  return sum;
}
double sumDoubles(REALobjectStruct*, REALarrayStruct* values) {
  if (values == nullptr) return 0;
  auto read = elementReader<double>(values);
  double sum = 0;
  for (long i = 0; read != nullptr && i <= ubound(values); ++i) sum += read(values, i);
  return sum;
}
// Puts the separator before each element but the first: a and b with a comma give a,b. One element
// gives no separator, and an empty array a null string.
REALstringStruct* joinStrings(REALobjectStruct*, REALstringArrayStruct* parts, REALstringStruct* sep) {
  auto read = bReadStringArray.get<REALstringStruct* (*)(REALstringArrayStruct*, int)>();
  if (parts == nullptr || read == nullptr) return nullptr;
  std::string out;
  for (long i = 0; i <= ubound(parts); ++i) {
    REALstringStruct* s = read(parts, static_cast<int>(i));
    if (i > 0) out += textOf(sep);
    out += textOf(s);
    // Reading an element hands over a reference, released once the text has been copied; otherwise
    // a string would stay alive for each element.
    unlockString(s);
  }
  return buildString(out);
}
// names(2) gives name0 and name1. A count of 0 or less gives an empty array, not null. Also called
// directly by fire to build its event argument.
REALarrayStruct* names(REALobjectStruct*, long count) {
  REALarrayStruct* a = createArray(kREALArrayTypeString);
  for (long i = 0; a != nullptr && i < count; ++i) {
    REALstringStruct* s = buildString("name" + std::to_string(i));
    insertPointer(a, i, s);
    // The array keeps its own reference to the inserted string, so the one from buildString is
    // given up here.
    unlockString(s);
  }
  return a;
}
// Declared as returning HostTestBase(), yet the elements are HostTestDerived objects, so a caller
// sees subclass instances in a list of the base type.
REALarrayStruct* children(REALobjectStruct*, long count) {
  REALarrayStruct* a = createArray(kREALArrayTypeObject);
  for (long i = 0; a != nullptr && i < count; ++i) {
    REALobjectStruct* c = newInstance("HostTestDerived");
    // The element's position goes into its counter, overwriting the 7 from the constructor, so a
    // test can check the order.
    if (c != nullptr) base(c)->counter = static_cast<int32_t>(i);
    insertPointer(a, i, c);
    unlockObject(c);
  }
  return a;
}
// Declared as HostTestDerived(), but every third element is a HostTestBase
// and every third nil: what a plug-in may hand back in a typed list.
REALarrayStruct* family(REALobjectStruct*, long count) {
  REALarrayStruct* a = createArray(kREALArrayTypeObject);
  for (long i = 0; a != nullptr && i < count; ++i) {
    // Four elements come out as derived, base, nil, derived. The nil ones pass through the insert
    // and the release below like the others.
    REALobjectStruct* c = i % 3 == 2 ? nullptr : newInstance(i % 3 == 0 ? "HostTestDerived" : "HostTestBase");
    insertPointer(a, i, c);
    unlockObject(c);
  }
  return a;
}
long countObjects(REALobjectStruct*, REALobjectArrayStruct* items) {
  auto read = bReadObjectArray.get<REALobjectStruct* (*)(REALobjectArrayStruct*, int)>();
  // -1 tells a nil array or a missing entry apart from an array that holds no objects, which gives
  // 0.
  if (items == nullptr || read == nullptr) return -1;
  long n = 0;
  for (long i = 0; i <= ubound(items); ++i) {
    REALobjectStruct* o = read(items, static_cast<int>(i));
    // Nil elements are skipped in the count: an array of two objects and one nil gives 2.
    if (o != nullptr) ++n;
    unlockObject(o);
  }
  return n;
}
// Index 3 on an object titled abc gives 3:abc, which shows both that the index arrived and which
// object was asked.
REALstringStruct* labelGet(REALobjectStruct* o, long index) {
  return buildString(std::to_string(index) + ":" + textOf(base(o)->title));
}
// Keeps the index in counter, where a test can read what the host passed. The new title is locked
// before the old one is released, as in noteSet.
void labelSet(REALobjectStruct* o, long index, REALstringStruct* value) {
  base(o)->counter = static_cast<int32_t>(index);
  lockString(value);
  unlockString(base(o)->title);
  base(o)->title = value;
}
// The key counter sets that field, narrowed to 32 bits; any other key, the empty one included,
// sets handle. This shows that both the key and the assigned value arrived.
void valueAssign(REALobjectStruct* o, REALstringStruct* key, long v) {
  if (textOf(key) == "counter") {
    base(o)->counter = static_cast<int32_t>(v);
  } else {
    base(o)->handle = v;
  }
}
void fail(REALobjectStruct*, REALstringStruct* message) {
  REALobjectStruct* e = newInstance("HostTestError");
  if (e == nullptr) return;
  auto setString = bSetPropString.get<unsigned char (*)(REALobjectStruct*, const char*, REALstringStruct*)>();
  if (setString) setString(e, "Message", message);
  // Raising does not leave this function: control comes back, so the release below still runs and
  // drops the plug-in's own reference to the exception.
  if (auto raise = bRaise.get<void (*)(REALobjectStruct*)>()) raise(e);
  unlockObject(e);
}
// Raises the HostTestBase object itself, which is no RuntimeException, so the host has to report
// an error of its own.
void failNotException(REALobjectStruct* self) {
  if (auto raise = bRaise.get<void (*)(REALobjectStruct*)>()) raise(self);
}
// This and the next two let three kinds of C++ or platform exception escape into the host: one
// with a message, a bare int and an NSException.
void throwCpp(REALobjectStruct*) { throw std::runtime_error("boom"); }
void throwInt(REALobjectStruct*) { throw 42; }
void throwPlatform(REALobjectStruct*) {
  NSException::raise(NSInvalidArgumentException, NSSTR("the platform refused"));
}

// The index is the event's position in gBaseEvents, and the slot found there identifies the event
// to the host. The class name must be one from gRecords, as the record is used unchecked. Null
// means that nobody handles the event.
void* eventHandler(REALobjectStruct* o, const char* className, size_t index) {
  auto get = bEventInstance.get<void* (*)(REALobjectStruct*, uintptr_t)>();
  REALclassDefinition* r = recordOf(className);
  return get ? get(o, r->events[index].slot) : nullptr;
}
unsigned char fire(REALobjectStruct* o, long n) {
  auto h = reinterpret_cast<void (*)(REALobjectStruct*, long, unsigned char, REALarrayStruct*)>(
      eventHandler(o, "HostTestBase", 0));
  // The handler is looked up before the list is built, so an event without a handler costs no
  // allocation and returns false.
  if (h == nullptr) return 0;
  REALarrayStruct* list = names(o, 2);
  // Holds the object through the call, so it stays alive even if the handler drops the caller's
  // references to it.
  lockObject(o);
  // The second argument is true for counts above zero: firing with -3 passes -3 and false.
  h(o, n, n > 0 ? 1 : 0, list);
  unlockObject(o);
  // An array is released through the same entry as an object, hence the cast; the plug-in owned it
  // since names returned it.
  unlockObject(reinterpret_cast<REALobjectStruct*>(list));
  return 1;
}
REALstringStruct* ask(REALobjectStruct* o, REALstringStruct* question) {
  auto h = reinterpret_cast<REALstringStruct* (*)(REALobjectStruct*, REALstringStruct*)>(
      eventHandler(o, "HostTestBase", 1));
  // The handler's string goes straight back with its reference. Without a handler the null result
  // reaches the caller as an empty string.
  return h ? h(o, question) : nullptr;
}
double measure(REALobjectStruct* o, double x, float y) {
  auto h = reinterpret_cast<double (*)(REALobjectStruct*, double, float)>(eventHandler(o, "HostTestBase", 2));
  // -1 marks the missing handler. A handler may return -1 as well, so tests need another value to
  // tell the two apart.
  return h ? h(o, x, y) : -1.0;
}

// These wrappers add the unused object parameter that instance methods receive, so that tests can
// call the variant readers as methods.
int32_t varTypeOf(REALobjectStruct*, REALobjectStruct* v) { return variantType(v); }
long long variantLongOf(REALobjectStruct*, REALobjectStruct* v) { return variantLong(v); }
int32_t variantIntegerOf(REALobjectStruct*, REALobjectStruct* v) { return variantInteger(v); }
float variantSingleOf(REALobjectStruct*, REALobjectStruct* v) { return variantSingle(v); }
double variantDoubleOf(REALobjectStruct*, REALobjectStruct* v) { return variantDouble(v); }
REALstringStruct* variantStringOf(REALobjectStruct*, REALobjectStruct* v) { return variantString(v); }

// Returns one variant of each type by number, and nil for an unknown number. The returned
// reference belongs to the caller.
REALobjectStruct* makeVariant(REALobjectStruct*, long kind) {
  switch (kind) {
    case 0: {
      REALstringStruct* s = buildString("text");
      auto f = bStringToVariant.get<REALobjectStruct* (*)(REALstringStruct*)>();
      REALobjectStruct* v = f ? f(s) : nullptr;
      // The variant has to hold the text by itself from here on, as the plug-in's reference to the
      // string ends.
      unlockString(s);
      return v;
    }
    case 1: return bInt32ToVariant.get<REALobjectStruct* (*)(long)>()(-5);
    case 2: return bDoubleToVariant.get<REALobjectStruct* (*)(double)>()(2.5);
    case 3: return bBooleanToVariant.get<REALobjectStruct* (*)(unsigned char)>()(1);
    // Above 2147483647, the largest signed 32-bit value, so a host that treats it as signed turns
    // it negative.
    case 4: return bUInt32ToVariant.get<REALobjectStruct* (*)(unsigned long)>()(4000000000UL);
    // Needs more than 32 bits: cut down to its low half it would read 0.
    case 5: return bInt64ToVariant.get<REALobjectStruct* (*)(long long)>()(1LL << 40);
    // One more than the largest signed 64-bit value, so it tells an unsigned variant from a signed
    // one.
    case 6: return bUInt64ToVariant.get<REALobjectStruct* (*)(unsigned long long)>()(1ULL << 63);
    case 7: return bSingleToVariant.get<REALobjectStruct* (*)(float)>()(1.5f);
    default: return nullptr;
  }
}

// Goes through the setter overload of Value, whose declaration carries Assigns; the getter used in
// dictDescribe has the same name and another signature.
void dictSet(REALobjectStruct*, REALobjectStruct* d, REALstringStruct* key, long value) {
  auto set = reinterpret_cast<void (*)(REALobjectStruct*, REALobjectStruct*, REALobjectStruct*)>(
      objectMethod(d, "Value(key As Variant, Assigns _value As Variant)"));
  if (set == nullptr) return;
  REALobjectStruct* k = bStringToVariant.get<REALobjectStruct* (*)(REALstringStruct*)>()(key);
  REALobjectStruct* v = bInt32ToVariant.get<REALobjectStruct* (*)(long)>()(value);
  set(d, k, v);
  // The two variants were made here and are released after the call; the dictionary has to keep
  // references of its own.
  unlockObject(k);
  unlockObject(v);
}
// Lists the entries in the host's index order: a with 1 and b with 2 give a=1;b=2; with a
// semicolon after the last one too. An empty dictionary gives a null string, as does a missing
// method.
REALstringStruct* dictDescribe(REALobjectStruct*, REALobjectStruct* d) {
  auto get = reinterpret_cast<REALobjectStruct* (*)(REALobjectStruct*, REALobjectStruct*)>(
      objectMethod(d, "Value(key As Variant) As Variant"));
  auto key = reinterpret_cast<REALobjectStruct* (*)(REALobjectStruct*, long)>(
      objectMethod(d, "Key(index As Integer) As Variant"));
  long count = 0;
  // Everything needed is checked before the first entry is read, so no half-built text or open
  // reference is left behind.
  if (get == nullptr || key == nullptr || !getPropInt(d, "Count", &count)) return nullptr;
  std::string out;
  for (long i = 0; i < count; ++i) {
    REALobjectStruct* k = key(d, i);
    REALobjectStruct* v = get(d, k);
    REALstringStruct* ks = variantString(k);
    REALstringStruct* vs = variantString(v);
    out += textOf(ks) + "=" + textOf(vs) + ";";
    // Each pass takes four references, two strings and two variants, and releases all four after
    // their text has been copied.
    unlockString(ks);
    unlockString(vs);
    unlockObject(k);
    unlockObject(v);
  }
  return buildString(out);
}

// The parts are joined by single spaces without leading zeros, for example 2001 2 3 4 5 6.
REALstringStruct* dateParts(REALobjectStruct*, REALobjectStruct* d) {
  const char* names[] = {"Year", "Month", "Day", "Hour", "Minute", "Second"};
  std::string out;
  for (const char* n : names) {
    long v = 0;
    // One unreadable part gives a null string rather than a shorter list, in which the positions
    // would be misleading.
    if (!getPropInt(d, n, &v)) return nullptr;
    out += (out.empty() ? "" : " ") + std::to_string(v);
  }
  return buildString(out);
}
// Starts from the host's new Date and overwrites its six parts from the year down to the second.
// The answers of the setter are not looked at, so a test must read the date back.
REALobjectStruct* newDate(REALobjectStruct*, long y, long m, long d, long h, long mi, long s) {
  REALobjectStruct* date = newInstance("Date");
  auto set = bSetPropInt.get<unsigned char (*)(REALobjectStruct*, const char*, long)>();
  if (date == nullptr || set == nullptr) return date;
  set(date, "Year", y);
  set(date, "Month", m);
  set(date, "Day", d);
  set(date, "Hour", h);
  set(date, "Minute", mi);
  set(date, "Second", s);
  return date;
}

REALmemoryBlockStruct* newBlock(REALobjectStruct*, long size) {
  auto make = bNewMemoryBlock.get<REALmemoryBlockStruct* (*)(int)>();
  REALmemoryBlockStruct* m = make ? make(static_cast<int>(size)) : nullptr;
  if (m == nullptr) return nullptr;
  auto* bytes = static_cast<unsigned char*>(bBlockPtr.get<void* (*)(REALmemoryBlockStruct*)>()(m));
  // Fills in a counting pattern, so that a shifted or truncated block is noticed. It wraps at 256:
  // byte 300 holds 44.
  for (long i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i);
  return m;
}
REALstringStruct* blockInfo(REALobjectStruct*, REALmemoryBlockStruct* m) {
  if (m == nullptr) return nullptr;
  const long size = bBlockSize.get<long (*)(REALmemoryBlockStruct*)>()(m);
  auto* bytes = static_cast<unsigned char*>(bBlockPtr.get<void* (*)(REALmemoryBlockStruct*)>()(m));
  // Reports the size and the last byte: a new block of four bytes gives 4:3. An empty block gives
  // 0:- because it has no last byte to read.
  return buildString(std::to_string(size) + ":" + (size > 0 ? std::to_string(bytes[size - 1]) : "-"));
}
// Writes value into every byte of the caller's block (the caller sees it).
void fillBlock(REALobjectStruct*, REALmemoryBlockStruct* m, long value) {
  if (m == nullptr) return;
  const long size = bBlockSize.get<long (*)(REALmemoryBlockStruct*)>()(m);
  auto* bytes = static_cast<unsigned char*>(bBlockPtr.get<void* (*)(REALmemoryBlockStruct*)>()(m));
  // Just the low byte of the value is used: 258 fills the block with 2.
  std::memset(bytes, static_cast<int>(value), static_cast<size_t>(size));
}
// The object it was given, for identity checks on the caller's side.
REALobjectStruct* same(REALobjectStruct*, REALobjectStruct* o) {
  // The caller keeps its own reference and receives a second one with the result. Without this
  // lock, releasing the result would take away the caller's.
  lockObject(o);
  return o;
}
// Tests the class by asking for a method that a memory block should have; the pointer is not
// called. The declaration is passed as text, so its spelling matters.
unsigned char isMemoryBlock(REALobjectStruct*, REALobjectStruct* o) {
  return o && objectMethod(o, "Constructor(bytes as Integer)") ? 1 : 0;
}
// Uses the same probe with a method of folder items; nil gives false without asking the host.
unsigned char isFolderItem(REALobjectStruct*, REALobjectStruct* o) {
  return o && objectMethod(o, "TrueItem(Index as integer) as Folderitem") ? 1 : 0;
}

// File references travel to the tests inside memory blocks: an FSRef (80
// bytes), then an HFSUniStr255 (512 bytes); an FSSpec is 70 bytes.
constexpr long kFSRefSize = 80;
constexpr long kNameSize = 512;
constexpr long kSpecSize = 70;

// The block is 592 bytes long, the reference at 0 and the name at 80. folderFromParent expects the
// same layout.
REALmemoryBlockStruct* folderRef(REALobjectStruct* self, REALfolderItemStruct* f, unsigned char withName) {
  auto toRef = bToFSRef.get<unsigned char (*)(REALfolderItemStruct*, void*, void*)>();
  REALmemoryBlockStruct* m = newBlock(self, kFSRefSize + kNameSize);
  if (m == nullptr || toRef == nullptr) return m;
  auto* bytes = static_cast<unsigned char*>(bBlockPtr.get<void* (*)(REALmemoryBlockStruct*)>()(m));
  // newBlock leaves its counting pattern in the bytes, so they are cleared first; what the host
  // does not write then reads as zero.
  std::memset(bytes, 0, kFSRefSize + kNameSize);
  // Without a name wanted the host gets a null pointer for it. On failure the block is released
  // here, as the caller gets nil instead.
  if (!toRef(f, bytes, withName ? bytes + kFSRefSize : nullptr)) {
    unlockObject(m);
    return nullptr;
  }
  return m;
}
REALfolderItemStruct* folderFromParent(REALobjectStruct*, REALmemoryBlockStruct* m) {
  auto from = bFromParentRef.get<REALfolderItemStruct* (*)(const void*, const void*)>();
  if (m == nullptr || from == nullptr) return nullptr;
  auto* bytes = static_cast<unsigned char*>(bBlockPtr.get<void* (*)(REALmemoryBlockStruct*)>()(m));
  // The name is passed along even if folderRef was called without one; its bytes are then zero.
  return from(bytes, bytes + kFSRefSize);
}
REALmemoryBlockStruct* folderSpec(REALobjectStruct* self, REALfolderItemStruct* f) {
  // This entry takes the buffer first and the folder item second, the reverse of the one for an
  // FSRef.
  auto toSpec = bToFSSpec.get<unsigned char (*)(void*, REALfolderItemStruct*)>();
  REALmemoryBlockStruct* m = newBlock(self, kSpecSize);
  if (m == nullptr || toSpec == nullptr) return m;
  void* bytes = bBlockPtr.get<void* (*)(REALmemoryBlockStruct*)>()(m);
  std::memset(bytes, 0, kSpecSize);
  // As in folderRef, a refusal by the host releases the block and gives nil.
  if (!toSpec(bytes, f)) {
    unlockObject(m);
    return nullptr;
  }
  return m;
}
REALfolderItemStruct* folderFromSpec(REALobjectStruct*, REALmemoryBlockStruct* m) {
  auto from = bFromFSSpec.get<REALfolderItemStruct* (*)(const void*)>();
  if (m == nullptr || from == nullptr) return nullptr;
  return from(bBlockPtr.get<void* (*)(REALmemoryBlockStruct*)>()(m));
}

long cfText(REALobjectStruct*, REALstringStruct* s) {
  auto f = bCFString.get<void* (*)(REALstringStruct*, unsigned char)>();
  // The pointer travels to the test as an Integer, which is as wide as a pointer here; 0 means no
  // string or no entry.
  return f ? reinterpret_cast<long>(f(s, 0)) : 0;
}
REALstringStruct* convertTo(REALobjectStruct*, REALstringStruct* s, long encoding) {
  auto f = bConvertString.get<REALstringStruct* (*)(REALstringStruct*, unsigned long)>();
  return f ? f(s, static_cast<unsigned long>(encoding)) : nullptr;
}
long encodingOf(REALobjectStruct*, REALstringStruct* s) {
  auto f = bGetEncoding.get<unsigned long (*)(REALstringStruct*)>();
  // -1 reports a missing entry, so 0 remains free as an answer from the host.
  return f ? static_cast<long>(f(s)) : -1;
}
// Makes a string from arbitrary bytes, zero bytes included, because the length is passed along.
// Unlike buildString it also asks the host for a string of length 0.
REALstringStruct* rawString(REALobjectStruct*, REALmemoryBlockStruct* bytes, long encoding) {
  auto build = bBuildString.get<REALstringStruct* (*)(const char*, int)>();
  auto set = bSetEncoding.get<void (*)(REALstringStruct*, unsigned long)>();
  if (bytes == nullptr || build == nullptr) return nullptr;
  const long size = bBlockSize.get<long (*)(REALmemoryBlockStruct*)>()(bytes);
  auto* p = static_cast<const char*>(bBlockPtr.get<void* (*)(REALmemoryBlockStruct*)>()(bytes));
  REALstringStruct* s = build(p, static_cast<int>(size));
  // A negative encoding leaves the string as the host built it, which lets a test see the default.
  if (s != nullptr && set != nullptr && encoding >= 0) set(s, static_cast<unsigned long>(encoding));
  return s;
}
void showMessage(REALobjectStruct*, REALstringStruct* text) {
  if (auto f = bMsgBox.get<void (*)(REALstringStruct*)>()) f(text);
}
void yieldTimes(REALobjectStruct*, long n) {
  auto f = bYield.get<void (*)()>();
  // The entry is fetched once for the whole loop; a count of 0 or less yields not at all.
  for (long i = 0; f != nullptr && i < n; ++i) f();
}
unsigned char inRuntime(REALobjectStruct*) {
  auto f = bInRuntime.get<unsigned char (*)()>();
  return f ? f() : 0;
}

// Shared methods.
REALobjectStruct* createBase(int32_t counter) {
  // Shared methods receive no object as first parameter, so createBase makes its own and hands its
  // reference to the caller. The counter replaces the constructor's 7.
  REALobjectStruct* o = newInstance("HostTestBase");
  if (o != nullptr) base(o)->counter = counter;
  return o;
}
double twice(double x) { return x * 2; }
double hostVersion() { return gHostVersion; }

// HostTestDerived.
long derivedAdd(REALobjectStruct*, long a) { return a + 1000; }
int32_t readCounter(REALobjectStruct* o) {
  // Through the subclass's own record: the same block as its base.
  auto* block = reinterpret_cast<char*>(o) + recordOf("HostTestDerived")->dataOffset;
  // HostTestDerived declares no data, so its offset must equal its base's; if the two differed,
  // this would read some other field.
  return reinterpret_cast<BaseData*>(block)->counter;
}
// The object takes over the reference from buildString, so no extra lock is needed. An empty title
// is stored as null.
void setTitle(REALobjectStruct* o, const std::string& t) {
  REALstringStruct* s = buildString(t);
  unlockString(base(o)->title);
  base(o)->title = s;
}
void ctorNone(REALobjectStruct* o) { setTitle(o, "anonymous"); }
void ctorName(REALobjectStruct* o, REALstringStruct* name) { setTitle(o, textOf(name)); }
// The arguments come in one order and are stored in the other: first Ann and last Lee give the
// title Lee, Ann, so swapped arguments show.
void ctorFirstLast(REALobjectStruct* o, REALstringStruct* first, REALstringStruct* last) {
  setTitle(o, textOf(last) + ", " + textOf(first));
}

// HostTestOwnData.
struct OwnData {
  long extra;
  // Brings the data to 16 bytes, the size given in the record, which registerClass then leaves
  // unrounded.
  long reserved;
};
void ownConstructor(REALobjectStruct* o) {
  // Uses this class's own record: base() would lead to the HostTestBase part of the same object,
  // and writing there would change its handle.
  auto* own = reinterpret_cast<OwnData*>(reinterpret_cast<char*>(o) + recordOf("HostTestOwnData")->dataOffset);
  own->extra = 99;
}
// Adds a mark and no more; the strings in the base part are left to baseDestructor.
void ownDestructor(REALobjectStruct*) { gDestructionOrder += "own;"; }
long ownOffset(REALobjectStruct*) { return static_cast<long>(recordOf("HostTestOwnData")->dataOffset); }

// HostTestWidget.
long widthGet(REALobjectStruct* o, long) {
  // Width lies at byte 8 of the widget's 16, behind Handle at 0. The accessors add the 8
  // themselves and ignore the parameter.
  return *reinterpret_cast<long*>(reinterpret_cast<char*>(o) + recordOf("HostTestWidget")->dataOffset + 8);
}
void widthSet(REALobjectStruct* o, long, long v) {
  *reinterpret_cast<long*>(reinterpret_cast<char*>(o) + recordOf("HostTestWidget")->dataOffset + 8) = v;
}

// Drops the function's type, so the compiler no longer checks anything. The declaration text
// beside each use must match the C signature by hand, as the host calls by that text.
#define FN(f) reinterpret_cast<void*>(&(f))
// In place of a getter and setter it leaves the access to the host, which uses the offset in the
// row.
#define STD REALstandardAccessor

// The number after the accessors is the offset in BaseData for fields the host reads itself, and
// the parameter handed to noteGet and noteSet. Doubled has no setter and is computed from Counter.
REALproperty gBaseProps[] = {
    {0, "Handle", "Integer", 6, STD, STD, 0, 0, 0, 0},
    {0, "Counter", "Int32", 6, STD, STD, 8, 0, 0, 0},
    {0, "Ratio", "Single", 6, STD, STD, 12, 0, 0, 0},
    {0, "Precise", "Double", 6, STD, STD, 16, 0, 0, 0},
    {0, "Enabled", "Boolean", 6, STD, STD, 24, 0, 0, 0},
    {0, "Title", "String", 6, STD, STD, 32, 0, 0, 0},
    {0, "Note", "String", 4, FN(noteGet), FN(noteSet), 40, 0, 0, 0},
    {0, "Doubled", "Integer", 4, FN(doubledGet), nullptr, 0, 0, 0, 0},
};

// Label has a getter and a setter in one row, while Value takes its assigned value through Assigns
// in the declaration. Names may repeat, as Add does, when the parameters differ.
REALmethodDefinition gBaseMethods[] = {
    {FN(addIntegers), nullptr, "Add(a As Integer, b As Integer) As Integer", 4},
    {FN(addDoubles), nullptr, "Add(a As Double, b As Double) As Double", 4},
    {FN(addStrings), nullptr, "Add(a As String, b As String) As String", 4},
    {FN(addToCounter), nullptr, "Add(a As Integer) As Integer", 4},
    {FN(mix), nullptr, "Mix(i As Int32, f As Single, d As Double, j As Integer, g As Single) As Double", 4},
    {FN(half), nullptr, "Half(x As Single) As Single", 4},
    {FN(swapIntegers), nullptr, "Swap(ByRef a As Integer, ByRef b As Integer)", 4},
    {FN(bump), nullptr, "Bump(ByRef s As String, ByRef d As Double, ByRef flag As Boolean)", 4},
    {FN(makeError), nullptr, "MakeError(ByRef e As HostTestError) As Boolean", 4},
    {FN(sumIntegers), nullptr, "Sum(values() As Integer) As Integer", 4},
    {FN(sumInt32), nullptr, "SumInt32(values() As Int32) As Integer", 4},
    {FN(sumDoubles), nullptr, "SumDoubles(values() As Double) As Double", 4},
    {FN(joinStrings), nullptr, "Join(parts() As String, separator As String) As String", 4},
    {FN(names), nullptr, "Names(count As Integer) As String()", 4},
    {FN(children), nullptr, "Children(count As Integer) As HostTestBase()", 4},
    {FN(countObjects), nullptr, "CountObjects(items() As HostTestBase) As Integer", 4},
    {FN(labelGet), FN(labelSet), "Label(index As Integer) As String", 4},
    {FN(valueAssign), nullptr, "Value(key As String, Assigns v As Integer)", 4},
    {FN(fail), nullptr, "Fail(message As String)", 4},
    {FN(failNotException), nullptr, "FailNotException", 4},
    {FN(throwCpp), nullptr, "ThrowCpp", 4},
    {FN(throwInt), nullptr, "ThrowInt", 4},
    {FN(throwPlatform), nullptr, "ThrowPlatform", 4},
    {FN(fire), nullptr, "Fire(n As Integer) As Boolean", 4},
    {FN(ask), nullptr, "Ask(question As String) As String", 4},
    {FN(measure), nullptr, "Measure(x As Double, y As Single) As Double", 4},
    {FN(varTypeOf), nullptr, "VarTypeOf(v As Variant) As Int32", 4},
    {FN(variantLongOf), nullptr, "VariantLong(v As Variant) As Int64", 4},
    {FN(variantIntegerOf), nullptr, "VariantInteger(v As Variant) As Int32", 4},
    {FN(variantSingleOf), nullptr, "VariantSingle(v As Variant) As Single", 4},
    {FN(variantDoubleOf), nullptr, "VariantDouble(v As Variant) As Double", 4},
    {FN(variantStringOf), nullptr, "VariantString(v As Variant) As String", 4},
    {FN(makeVariant), nullptr, "MakeVariant(kind As Integer) As Variant", 4},
    {FN(dictSet), nullptr, "DictSet(d As Dictionary, key As String, value As Integer)", 4},
    {FN(dictDescribe), nullptr, "DictDescribe(d As Dictionary) As String", 4},
    {FN(dateParts), nullptr, "DateParts(d As Date) As String", 4},
    {FN(newDate), nullptr,
     "NewDate(y As Integer, m As Integer, d As Integer, h As Integer, mi As Integer, s As Integer) As Date", 4},
    {FN(newBlock), nullptr, "NewBlock(size As Integer) As MemoryBlock", 4},
    {FN(blockInfo), nullptr, "BlockInfo(m As MemoryBlock) As String", 4},
    {FN(fillBlock), nullptr, "FillBlock(m As MemoryBlock, value As Integer)", 4},
    {FN(same), nullptr, "Same(o As Object) As Object", 4},
    {FN(isMemoryBlock), nullptr, "IsMemoryBlock(o As Object) As Boolean", 4},
    {FN(isFolderItem), nullptr, "IsFolderItem(o As Object) As Boolean", 4},
    {FN(folderRef), nullptr, "FolderRef(f As FolderItem, withName As Boolean) As MemoryBlock", 4},
    {FN(folderFromParent), nullptr, "FolderFromParent(ref As MemoryBlock) As FolderItem", 4},
    {FN(folderSpec), nullptr, "FolderSpec(f As FolderItem) As MemoryBlock", 4},
    {FN(folderFromSpec), nullptr, "FolderFromSpec(desc As MemoryBlock) As FolderItem", 4},
    {FN(cfText), nullptr, "CFText(s As String) As Integer", 4},
    {FN(convertTo), nullptr, "ConvertTo(s As String, encoding As Integer) As String", 4},
    {FN(encodingOf), nullptr, "EncodingOf(s As String) As Integer", 4},
    {FN(rawString), nullptr, "RawString(bytes As MemoryBlock, encoding As Integer) As String", 4},
    {FN(showMessage), nullptr, "ShowMessage(text As String)", 4},
    {FN(yieldTimes), nullptr, "YieldTimes(n As Integer)", 4},
    {FN(inRuntime), nullptr, "InRuntime As Boolean", 4},
    {FN(family), nullptr, "Family(count As Integer) As HostTestDerived()", 4},
};

// The functions in this table take just the declared arguments, with no object in front; moving
// one to gBaseMethods would shift its arguments.
REALmethodDefinition gBaseShared[] = {
    {FN(createBase), nullptr, "Create(counter As Int32) As HostTestBase", 4},
    {FN(twice), nullptr, "Twice(x As Double) As Double", 4},
    {FN(hostVersion), nullptr, "HostVersion As Double", 4},
};

// The order matters: fire, ask and measure use the positions 0, 1 and 2. The number beside each is
// the slot, which eventHandler reads back from the record after registration.
REALevent gBaseEvents[] = {
    {"Fired(count As Integer, positive As Boolean, names() As String)", 0},
    {"Answer(question As String) As String", 0},
    {"Measured(x As Double, y As Single) As Double", 0},
};

// The value is part of the declaration text, so the host has to parse decimal, hexadecimal (&h100
// is 256), negative, fractional and quoted forms. Just kRatio names its type.
REALconstant gBaseConstants[] = {
    {"kAnswer = 42", 0, 0},
    {"kMask = &h100", 0, 0},
    {"kNegative = -7", 0, 0},
    {"kRatio As Double = 3.25", 0, 0},
    {"kGreeting = \"hi\"", 0, 0},
};

// Add has the same declaration as addToCounter's in the base, so on this class 5 gives 1005
// instead of the counter plus 5. The constructors differ in their number of parameters.
REALmethodDefinition gDerivedMethods[] = {
    {FN(derivedAdd), nullptr, "Add(a As Integer) As Integer", 4},
    {FN(readCounter), nullptr, "ReadCounter As Int32", 4},
    {FN(ctorNone), nullptr, "Constructor()", 4},
    {FN(ctorName), nullptr, "Constructor(name As String)", 4},
    {FN(ctorFirstLast), nullptr, "Constructor(first As String, last As String)", 4},
};

// The offset counts from this class's own data, not from the start of the object or of the base's
// block.
REALproperty gOwnProps[] = {
    {0, "Extra", "Integer", 6, STD, STD, 0, 0, 0, 0},
};
REALmethodDefinition gOwnMethods[] = {
    {FN(ownOffset), nullptr, "OwnOffset As Integer", 4},
};

REALproperty gWidgetProps[] = {
    {0, "Handle", "Integer", 0x100002, STD, STD, 0, 0, 0, 0},
    {0, "Width", "Integer", 0x100002, FN(widthGet), FN(widthSet), 0, 0, 0, 0},
};

// Code ends at byte 16, while the record declares 8 bytes; the rounding in registerClass supplies
// the rest.
REALproperty gErrorProps[] = {
    {0, "Handle", "Integer", 6, STD, STD, 0, 0, 0, 0},
    {0, "Code", "Integer", 6, STD, STD, 8, 0, 0, 0},
};

// The records, in an order of their own; registration goes by kRegistration.
REALclassDefinition gRecords[] = {
    {9, "HostTestWidget", nullptr, 16, 0, nullptr, nullptr, gWidgetProps, 2, nullptr, 0, nullptr, 0, {},
     nullptr, 0, 0x100000, {}, nullptr, 0},
    {9, "HostTestDerived", "HostTestBase", 0, 0, nullptr, nullptr, nullptr, 0, gDerivedMethods,
     std::size(gDerivedMethods), nullptr, 0, {}, nullptr, 0, 4, {}, nullptr, 0},
    {9, "HostTestBase", nullptr, 44, 0, baseConstructor, baseDestructor, gBaseProps, std::size(gBaseProps),
     gBaseMethods, std::size(gBaseMethods), gBaseEvents, std::size(gBaseEvents), {}, gBaseConstants,
     std::size(gBaseConstants), 4, {}, gBaseShared, std::size(gBaseShared)},
    {9, "HostTestError", "RuntimeException", 8, 0, nullptr, nullptr, gErrorProps, 2, nullptr, 0, nullptr, 0,
     {}, nullptr, 0, 4, {}, nullptr, 0},
    {9, "HostTestOwnData", "HostTestBase", 16, 0, ownConstructor, ownDestructor, gOwnProps, 1, gOwnMethods, 1,
     nullptr, 0, {}, nullptr, 0, 4, {}, nullptr, 0},
    {9, "HostTestOrphan", "NoSuchClass", 0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, {},
     nullptr, 0, 4, {}, nullptr, 0},
};

// Base classes come before their subclasses, so the host knows HostTestBase when the others refer
// to it. HostTestOrphan names a superclass that this plug-in does not register.
const char* const kRegistration[] = {
    "HostTestBase", "HostTestDerived", "HostTestWidget", "HostTestError", "HostTestOwnData", "HostTestOrphan",
};

// Returns the record itself, not a copy, so that values written into it at registration are seen
// by base and eventHandler. Names are compared exactly; an unknown one gives null.
REALclassDefinition* recordOf(const char* name) {
  for (REALclassDefinition& r : gRecords) {
    if (std::strcmp(r.name, name) == 0) return &r;
  }
  return nullptr;
}

void registerClass(REALclassDefinition* r) {
  // Rounds up to a multiple of 16: 44 becomes 48 and 8 becomes 16, while 0 and 16 stay. The record
  // itself is changed, so registering it again leaves the size as it is.
  if (r->dataSize % 16 != 0) r->dataSize = (r->dataSize / 16 + 1) * 16;
  if (auto f = bRegisterClass.get<void (*)(REALclassDefinition*)>()) f(r);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALResolver resolver) {
  // Must come first, because each lookup below goes through it.
  gResolver = resolver;
  if (auto f = bRegisterVersion.get<void (*)(int32_t)>()) f(9);
  if (auto f = bRBVersion.get<double (*)()>()) gHostVersion = f();
  for (const char* name : kRegistration) registerClass(recordOf(name));
}

// For the host's tests: the records, and a way to forget every bound entry.
extern "C" __attribute__((visibility("default"))) REALclassDefinition* XKTTestPluginRecord(const char* name) {
  // Tests get the live record and can read the event slots and data offsets that the plug-in works
  // with.
  return recordOf(name);
}
extern "C" __attribute__((visibility("default"))) void XKTTestPluginForgetEntries() {
  // Empties the slots but keeps the list and the names, so the next use of each entry asks the
  // resolver again.
  for (Binding* b = gBindings; b != nullptr; b = b->next) b->slot = nullptr;
}
extern "C" __attribute__((visibility("default"))) long XKTTestPluginCounter(const char* which) {
  const std::string w = which;
  if (w == "constructed") return gConstructed;
  if (w == "destroyed") return gDestroyed;
  // Tells an unknown name apart from a count that is still 0.
  return -1;
}
extern "C" __attribute__((visibility("default"))) const char* XKTTestPluginDestructionOrder() {
  // The pointer leads into the string that the destructors append to, so copy the text before
  // another object is destroyed.
  return gDestructionOrder.c_str();
}
