// The host service wrappers, the two-step array services and the support
// functions built directly on them.
#include "host_services.h"

#include <cstdio>
#include <cstring>

using xkt::frame::bindEntry;

// REALPluginMain stores the host's lookup function here before any class is registered. The
// wrappers below turn entry names into function pointers and keep them in static slots, so the
// resolver must be in place before a wrapper is first used.
REALResolver gResolver = nullptr;
// Stays 0.0 until REALPluginMain has read the version, and also when the host has no entry that
// tells it.
double rbversion_rbversion = 0.0;

// Declares the wrapper's own slot for entry NAME of C type RET(ARGS) and
// binds it; `entry` is null when the host has no such entry.
#define XKT_BIND(NAME, RET, ARGS)     \
  using EntryFn = RET(*) ARGS;        \
  static EntryFn slot = nullptr;      \
  EntryFn entry = bindEntry(slot, NAME)

// ---- Classes and objects ------------------------------------------------

void REALRegisterClass(REALclassDefinition* definition) {
  // The definition record is passed on by address, unchanged; MyREALRegisterClass is the route
  // that rounds the data size first.
  XKT_BIND("PluginRegisterClass", void, (REALclassDefinition*));
  if (entry) entry(definition);
}

// Callers must be ready for null. walkClassNames relies on it to move on to the next class name,
// and RaiseRBException takes it as the sign that no host exception can be raised.
REALobjectStruct* REALnewInstance(const char* className) {
  XKT_BIND("PluginNewInstance", REALobjectStruct*, (const char*));
  return entry ? entry(className) : nullptr;
}

// Turns a class name into the reference that the host's class test needs; the REALObjectIsA form
// that takes a name goes through here.
REALclassRefStruct* REALGetClassRef(const char* className) {
  XKT_BIND("pluginObjectType", REALclassRefStruct*, (const char*));
  return entry ? entry(className) : nullptr;
}

// The host answers in one byte. Its entry is declared with that type, and a value other than zero
// counts as true. Without the entry the answer is false.
bool REALObjectIsA(REALobjectStruct* object, REALclassRefStruct* classRef) {
  XKT_BIND("RuntimeObjectIsa", unsigned char, (REALobjectStruct*, REALclassRefStruct*));
  return entry ? entry(object, classRef) != 0 : false;
}

// Adds a reference to the object. It must be matched by one REALUnlockObject, which a HostObject
// holding the pointer does when it goes out of scope.
void REALLockObject(REALobjectStruct* object) {
  XKT_BIND("REALLockObject", void, (REALobjectStruct*));
  if (entry) entry(object);
}

// Gives back one reference, so the pointer must not be used afterwards unless another reference is
// held.
void REALUnlockObject(REALobjectStruct* object) {
  XKT_BIND("REALUnlockObject", void, (REALobjectStruct*));
  if (entry) entry(object);
}

// ---- Strings ------------------------------------------------------------

void REALLockString(REALstringStruct* string) {
  // The string counterpart of REALLockObject. DebugLog uses it to hold a caller's string for the
  // length of a call.
  XKT_BIND("REALLockString", void, (REALstringStruct*));
  if (entry) entry(string);
}

void REALUnlockString(REALstringStruct* string) {
  XKT_BIND("REALUnlockString", void, (REALstringStruct*));
  if (entry) entry(string);
}

// Takes the length in bytes and leaves the string's encoding unset. REALBuildUnicodeString is the
// form that sets one.
REALstringStruct* originalREALBuildString(const char* bytes, int length) {
  XKT_BIND("REALBuildString", REALstringStruct*, (const char*, int));
  return entry ? entry(bytes, length) : nullptr;
}

unsigned long REALGetStringEncoding(REALstringStruct* string) {
  XKT_BIND("REALGetStringEncoding", unsigned long, (REALstringStruct*));
  return entry ? entry(string) : 0;
}

void REALSetStringEncoding(REALstringStruct* string, unsigned long encoding) {
  XKT_BIND("REALSetStringEncoding", void, (REALstringStruct*, unsigned long));
  if (entry) entry(string, encoding);
}

// Returns a string that the caller gives back, as DebugLog does through HostString, and null when
// the entry is missing.
REALstringStruct* REALConvertString(REALstringStruct* string, unsigned long encoding) {
  XKT_BIND("REALConvertString", REALstringStruct*, (REALstringStruct*, unsigned long));
  return entry ? entry(string, encoding) : nullptr;
}

CFStringRef REALGetStringCFString(REALstringStruct* string, unsigned char flag) {
  XKT_BIND("REALGetStringCFString", CFStringRef, (REALstringStruct*, unsigned char));
  return entry ? entry(string, flag) : nullptr;
}

// Uses the same host entry as REALGetStringCFString but fixes the flag at 0. Each of the two
// wrappers has its own slot, so either may be called first.
CFStringRef REALCopyStringCFString(REALstringStruct* string) {
  XKT_BIND("REALGetStringCFString", CFStringRef, (REALstringStruct*, unsigned char));
  return entry ? entry(string, 0) : nullptr;
}

// ---- Methods and properties ---------------------------------------------

void* REALLoadObjectMethod(REALobjectStruct* object, const char* declaration) {
  // Null is an ordinary answer here: IsMemoryBlock and IsFolderItem use it to test what an object
  // can do, and the dictionary functions check for it before calling. The result has to be cast to
  // a function type that agrees with the declaration.
  XKT_BIND("REALLoadObjectMethod", void*, (REALobjectStruct*, const char*));
  return entry ? entry(object, declaration) : nullptr;
}

void* REALLoadFrameworkMethod(const char* declaration) {
  XKT_BIND("REALLoadGlobalMethod", void*, (const char*, const char*));
  // The entry's first argument is null here, so the declaration alone selects the method.
  return entry ? entry(nullptr, declaration) : nullptr;
}

// The type of the out pointer selects the overload and with it the host entry: a long goes to the
// Int form and a long long to the Int64 form. Changing a caller's variable type therefore changes
// which entry is asked.
bool REALGetPropValue(REALobjectStruct* object, const char* name, long* out) {
  XKT_BIND("REALGetPropValueInt", unsigned char, (REALobjectStruct*, const char*, long*));
  return entry ? entry(object, name, out) != 0 : false;
}

bool REALGetPropValue(REALobjectStruct* object, const char* name, long long* out) {
  XKT_BIND("REALGetPropValueInt64", unsigned char, (REALobjectStruct*, const char*, long long*));
  return entry ? entry(object, name, out) != 0 : false;
}

// When this returns false, do not count on *out having been written. Callers such as
// GetVariantString start from null and return null in that case.
bool REALGetPropValue(REALobjectStruct* object, const char* name, REALstringStruct** out) {
  XKT_BIND("REALGetPropValueString", unsigned char,
           (REALobjectStruct*, const char*, REALstringStruct**));
  return entry ? entry(object, name, out) != 0 : false;
}

bool REALGetPropValue(REALobjectStruct* object, const char* name, REALobjectStruct** out) {
  XKT_BIND("REALGetPropValueObject", unsigned char,
           (REALobjectStruct*, const char*, REALobjectStruct**));
  return entry ? entry(object, name, out) != 0 : false;
}

// The overloads that set a property are also chosen by the value's type, here long or string. The
// result tells whether the host accepted the value; RaiseRBException ignores it, so a property
// that cannot be set does not stop the exception.
bool REALSetPropValue(REALobjectStruct* object, const char* name, long value) {
  XKT_BIND("REALSetPropValueInt", unsigned char, (REALobjectStruct*, const char*, long));
  return entry ? entry(object, name, value) != 0 : false;
}

bool REALSetPropValue(REALobjectStruct* object, const char* name, REALstringStruct* value) {
  XKT_BIND("REALSetPropValueString", unsigned char,
           (REALobjectStruct*, const char*, REALstringStruct*));
  return entry ? entry(object, name, value) != 0 : false;
}

// ---- Exceptions and events ----------------------------------------------

void REALRaiseException(REALobjectStruct* exception) {
  // With no such entry this does nothing, and control returns to the caller as if nothing had been
  // raised.
  XKT_BIND("RuntimeRaiseException", void, (REALobjectStruct*));
  if (entry) entry(exception);
}

void* REALGetEventInstance(REALcontrolInstanceStruct* object, REALevent* event) {
  XKT_BIND("GetEventInstance", void*, (REALcontrolInstanceStruct*, uintptr_t));
  if (entry == nullptr || event == nullptr) return nullptr;
  // The host is given the event's slot word, not the address of the record. The test above must
  // come first, because the slot is read through the event pointer.
  return entry(object, event->slot);
}

// ---- Variants -----------------------------------------------------------

REALobjectStruct* REALNewVariantString(REALstringStruct* value) {
  XKT_BIND("StringToVariant", REALobjectStruct*, (REALstringStruct*));
  return entry ? entry(value) : nullptr;
}

// The entry is the 32-bit one. Wider values belong in REALNewVariantInt64, as numberVariant does
// for the code "q".
REALobjectStruct* REALNewVariantInteger(long value) {
  XKT_BIND("Int32ToVariant", REALobjectStruct*, (long));
  return entry ? entry(value) : nullptr;
}

REALobjectStruct* REALNewVariantDouble(double value) {
  XKT_BIND("DoubleToVariant", REALobjectStruct*, (double));
  return entry ? entry(value) : nullptr;
}

// The argument is a byte; numberVariant reduces its value to 1 or 0 before calling.
REALobjectStruct* REALNewVariantBoolean(unsigned char value) {
  XKT_BIND("BooleanToVariant", REALobjectStruct*, (unsigned char));
  return entry ? entry(value) : nullptr;
}

// Keeps large unsigned values positive: 4000000000 does not fit a signed 32-bit integer and would
// turn negative there.
REALobjectStruct* REALNewVariantUInt32(unsigned long value) {
  XKT_BIND("UInt32ToVariant", REALobjectStruct*, (unsigned long));
  return entry ? entry(value) : nullptr;
}

REALobjectStruct* REALNewVariantInt64(long long value) {
  XKT_BIND("Int64ToVariant", REALobjectStruct*, (long long));
  return entry ? entry(value) : nullptr;
}

REALobjectStruct* REALNewVariantUInt64(unsigned long long value) {
  XKT_BIND("UInt64ToVariant", REALobjectStruct*, (unsigned long long));
  return entry ? entry(value) : nullptr;
}

REALobjectStruct* REALNewVariantSingle(float value) {
  XKT_BIND("SingleToVariant", REALobjectStruct*, (float));
  return entry ? entry(value) : nullptr;
}

// ---- Arrays -------------------------------------------------------------

REALarrayStruct* REALCreateArray(REALArrayType type, long upperBound) {
  // The bound is the last index, not the count: 2 asks for three elements and -1 for none.
  XKT_BIND("RuntimeArrayCreateSingleDimBoundedArray", REALarrayStruct*, (REALArrayType, long));
  return entry ? entry(type, upperBound) : nullptr;
}

long REALGetArrayUBound(void* array) {
  // Like the bound given to REALCreateArray, the answer is a last index, so a loop over the array
  // has to include it.
  XKT_BIND("RuntimeUBound", long, (void*));
  return entry ? entry(array) : 0;
}

namespace {

using InsertProcGetter = void* (*)(REALarrayStruct*);

// The first step asks the getter for the insertion procedure that suits this array, and the second
// calls it. V must match the array's element type, because the cast is unchecked. A null at either
// step drops the value without a report.
template <class V>
void insertArrayValue(InsertProcGetter getter, REALarrayStruct* array, long index, V value) {
  if (getter == nullptr) return;
  using InsertProc = void (*)(REALarrayStruct*, long, V);
  auto insert = reinterpret_cast<InsertProc>(getter(array));
  if (insert == nullptr) return;
  insert(array, index, value);
}

// Word 2 of the array record: the address of the first element.
inline unsigned char* elementStorage(REALarrayStruct* array) {
  return static_cast<unsigned char*>(array->elements);
}

// The offset is the index times the element size: index 3 of an int32_t array starts at byte 12.
// Nothing checks the index, so it must lie between 0 and the upper bound. The copy through memcpy
// makes no demand on alignment.
template <class T>
inline T readElement(REALarrayStruct* array, long index) {
  T value;
  std::memcpy(&value, elementStorage(array) + static_cast<size_t>(index) * sizeof(T), sizeof(T));
  return value;
}

using ReaderGetter = void* (*)(REALarrayStruct*);

// Step 1 of the two-step read: the host's entry, asked once, or the
// plug-in's own reader-getter for the form when the host has none.
inline ReaderGetter bindReaderGetter(ReaderGetter& slot, ReaderGetter own) {
  // The choice is made once and kept, even when it falls on the plug-in's own getter. A first call
  // made before gResolver is set would settle on that getter for good.
  if (slot == nullptr) {
    slot = gResolver ? reinterpret_cast<ReaderGetter>(gResolver("RuntimeArrayDirectGetGetProc"))
                     : nullptr;
    if (slot == nullptr) slot = own;
  }
  return slot;
}

// Steps 2 and 3: the reader for the array, then the element into `out`.
template <class Element, class Out>
void readArrayValue(ReaderGetter getter, REALarrayStruct* array, long index, Out* out) {
  using Reader = Element (*)(REALarrayStruct*, long);
  auto reader = reinterpret_cast<Reader>(getter(array));
  // With no reader or no out pointer, *out is left as it was, so callers should give it a value
  // first. The cast turns the array's element type into the type the caller asked for.
  if (reader != nullptr && out != nullptr) *out = static_cast<Out>(reader(array, index));
}

}  // namespace

void REALInsertArrayValue(REALarrayStruct* array, long index, REALstringStruct* value) {
  XKT_BIND("RuntimeArrayDirectGetInsertProc", void*, (REALarrayStruct*));
  // The explicit type fixes the signature through which the host's procedure is called. The object
  // form below shares the entry name but has its own slot.
  insertArrayValue<REALstringStruct*>(entry, array, index, value);
}

void REALInsertArrayValue(REALarrayStruct* array, long index, REALobjectStruct* value) {
  XKT_BIND("RuntimeArrayDirectGetInsertProc", void*, (REALarrayStruct*));
  insertArrayValue<REALobjectStruct*>(entry, array, index, value);
}

// Does only the first insertion step and hands the procedure back, so a caller with many objects
// to insert can ask once and then call it directly. It is obtained for the array passed in, and
// null means that nothing can be inserted.
ObjectInsertProc ObjectInsertProcFor(REALarrayStruct* array) {
  XKT_BIND("RuntimeArrayDirectGetInsertProc", void*, (REALarrayStruct*));
  return entry != nullptr ? reinterpret_cast<ObjectInsertProc>(entry(array)) : nullptr;
}

// This and the readers after it have the signature of a host reader, so readArrayValue can call
// either kind the same way. They come into play only when the host has no reader entry of its own.
long long GetArrayValueProcInt64(REALarrayStruct* array, long index) {
  return readElement<int64_t>(array, index);
}
int32_t GetArrayValueProcInt32(REALarrayStruct* array, long index) {
  return readElement<int32_t>(array, index);
}
// Reads a single byte as signed; the unsigned result that callers see is made later, in
// readArrayValue.
signed char GetArrayValueProcInt8(REALarrayStruct* array, long index) {
  return readElement<signed char>(array, index);
}
float GetArrayValueProcFloat(REALarrayStruct* array, long index) {
  return readElement<float>(array, index);
}
double GetArrayValueProcDouble(REALarrayStruct* array, long index) {
  return readElement<double>(array, index);
}
REALstringStruct* GetArrayValueProcString(REALarrayStruct* array, long index) {
  auto* s = readElement<REALstringStruct*>(array, index);
  // The array keeps its own reference, so one is added for the caller, who has to give it back. A
  // null element is returned as it is.
  if (s != nullptr) REALLockString(s);
  return s;
}
REALobjectStruct* GetArrayValueProcObject(REALarrayStruct* array, long index) {
  auto* o = readElement<REALobjectStruct*>(array, index);
  // The added reference keeps the object alive for the caller even if the array lets go of it.
  if (o != nullptr) REALLockObject(o);
  return o;
}

// These getters ignore the array; the parameter is there so that they match ReaderGetter and can
// stand in for the host's entry. The element type is settled by which getter the overload below
// passes.
void* MyRuntimeArrayDirectGetGetProcInt64(REALarrayStruct*) {
  return reinterpret_cast<void*>(&GetArrayValueProcInt64);
}
void* MyRuntimeArrayDirectGetGetProcInt32(REALarrayStruct*) {
  return reinterpret_cast<void*>(&GetArrayValueProcInt32);
}
void* MyRuntimeArrayDirectGetGetProcInt8(REALarrayStruct*) {
  return reinterpret_cast<void*>(&GetArrayValueProcInt8);
}
void* MyRuntimeArrayDirectGetGetProcFloat(REALarrayStruct*) {
  return reinterpret_cast<void*>(&GetArrayValueProcFloat);
}
void* MyRuntimeArrayDirectGetGetProcDouble(REALarrayStruct*) {
  return reinterpret_cast<void*>(&GetArrayValueProcDouble);
}
void* MyRuntimeArrayDirectGetGetProcString(REALarrayStruct*) {
  return reinterpret_cast<void*>(&GetArrayValueProcString);
}
void* MyRuntimeArrayDirectGetGetProcObject(REALarrayStruct*) {
  return reinterpret_cast<void*>(&GetArrayValueProcObject);
}

void REALGetArrayValue(REALarrayStruct* array, long index, long long* out) {
  // Each overload has a slot of its own, because the fallback stored there reads one particular
  // element type. A shared slot would let the first overload used decide the width for the others.
  static ReaderGetter slot = nullptr;
  readArrayValue<long long>(bindReaderGetter(slot, &MyRuntimeArrayDirectGetGetProcInt64), array,
                            index, out);
}
void REALGetArrayValue(REALarrayStruct* array, long index, long* out) {
  static ReaderGetter slot = nullptr;
  // Elements are read as 32-bit integers and then converted to long, so the step through the array
  // does not depend on the size of long.
  readArrayValue<int32_t>(bindReaderGetter(slot, &MyRuntimeArrayDirectGetGetProcInt32), array,
                          index, out);
}
void REALGetArrayValue(REALarrayStruct* array, long index, unsigned char* out) {
  static ReaderGetter slot = nullptr;
  // The byte is read as signed and converted to unsigned on the way out: a stored 0xFF is read as
  // -1 and arrives as 255.
  readArrayValue<signed char>(bindReaderGetter(slot, &MyRuntimeArrayDirectGetGetProcInt8), array,
                              index, out);
}
void REALGetArrayValue(REALarrayStruct* array, long index, float* out) {
  static ReaderGetter slot = nullptr;
  readArrayValue<float>(bindReaderGetter(slot, &MyRuntimeArrayDirectGetGetProcFloat), array, index,
                        out);
}
void REALGetArrayValue(REALarrayStruct* array, long index, double* out) {
  static ReaderGetter slot = nullptr;
  readArrayValue<double>(bindReaderGetter(slot, &MyRuntimeArrayDirectGetGetProcDouble), array,
                         index, out);
}
void REALGetArrayValue(REALarrayStruct* array, long index, REALstringStruct** out) {
  static ReaderGetter slot = nullptr;
  // With the plug-in's own reader the string arrives with a reference added, so the caller must
  // give it back, for example by putting it into a HostString.
  readArrayValue<REALstringStruct*>(bindReaderGetter(slot, &MyRuntimeArrayDirectGetGetProcString),
                                    array, index, out);
}
void REALGetArrayValue(REALarrayStruct* array, long index, REALobjectStruct** out) {
  static ReaderGetter slot = nullptr;
  // The same ownership holds for objects: the plug-in's own reader adds a reference, which the
  // caller gives back.
  readArrayValue<REALobjectStruct*>(bindReaderGetter(slot, &MyRuntimeArrayDirectGetGetProcObject),
                                    array, index, out);
}

REALstringStruct* REALGetArrayString(REALstringArrayStruct* array, int index) {
  // This read takes one step, not two: the entry returns the element itself. It works on a
  // different array type from REALGetArrayValue and takes an int index.
  XKT_BIND("RuntimeDirectReadStringArray", REALstringStruct*, (REALstringArrayStruct*, int));
  return entry ? entry(array, index) : nullptr;
}

REALobjectStruct* REALGetArrayObject(REALobjectArrayStruct* array, int index) {
  XKT_BIND("RuntimeDirectReadObjectArray", REALobjectStruct*, (REALobjectArrayStruct*, int));
  return entry ? entry(array, index) : nullptr;
}

// ---- Memory blocks, folder items, run time ------------------------------

REALmemoryBlockStruct* REALNewMemoryBlock(int size) {
  // The size is in bytes. The block is a host object with a reference, which REALBuildMemoryblock
  // holds in a HostObject until it has been filled.
  XKT_BIND("newMemoryBlock", REALmemoryBlockStruct*, (int));
  return entry ? entry(size) : nullptr;
}

void* REALMemoryBlockGetPtr(REALmemoryBlockStruct* block) {
  XKT_BIND("memoryBlockGetPtr", void*, (REALmemoryBlockStruct*));
  // The address points into the block, so it must not be used after the block's last reference is
  // gone.
  return entry ? entry(block) : nullptr;
}

long REALMemoryBlockGetSize(REALmemoryBlockStruct* block) {
  XKT_BIND("memoryBlockGetSize", long, (REALmemoryBlockStruct*));
  return entry ? entry(block) : 0;
}

REALfolderItemStruct* REALFolderItemFromFSSpec(const FSSpec* fileSpec) {
  XKT_BIND("FolderItemFromFSSpec", REALfolderItemStruct*, (const FSSpec*));
  return entry ? entry(fileSpec) : nullptr;
}

bool REALFSSpecFromFolderItem(FSSpec* fileSpec, REALfolderItemStruct* item) {
  XKT_BIND("REALFSSpecFromFolderItem", unsigned char, (FSSpec*, REALfolderItemStruct*));
  return entry ? entry(fileSpec, item) != 0 : false;
}

bool REALFSRefFromFolderItem(REALfolderItemStruct* item, FSRef* ref, HFSUniStr255* name) {
  XKT_BIND("REALFSRefFromFolderItem", unsigned char,
           (REALfolderItemStruct*, FSRef*, HFSUniStr255*));
  return entry ? entry(item, ref, name) != 0 : false;
}

REALfolderItemStruct* REALFolderItemFromParentFSRef(const FSRef& parent, const HFSUniStr255& name) {
  XKT_BIND("REALFolderItemFromParentFSRef", REALfolderItemStruct*,
           (const FSRef*, const HFSUniStr255*));
  // The entry takes pointers. The references in this signature mean that neither of them can be
  // null.
  return entry ? entry(&parent, &name) : nullptr;
}

bool REALinRuntime() {
  XKT_BIND("REALinRuntime", unsigned char, ());
  return entry ? entry() != 0 : false;
}

void REALYieldToRB() {
  XKT_BIND("REALYieldToRB", void, ());
  if (entry) entry();
}

void REALMessageBox(REALstringStruct* text) {
  XKT_BIND("RuntimeMsgBox", void, (REALstringStruct*));
  if (entry) entry(text);
}

// ---- Support functions --------------------------------------------------

bool REALObjectIsA(REALobjectStruct* object, const char* className) {
  // A null object and a class name that yields no reference both answer false here, before the
  // host's test is reached. IsDictionary can therefore be called with null.
  if (object == nullptr) return false;
  REALclassRefStruct* cls = REALGetClassRef(className);
  if (cls == nullptr) return false;
  return REALObjectIsA(object, cls);
}

// Tests for a method, not a class: an object on which the host finds this constructor counts as a
// memory block. The declaration string is thus part of the test and must not be reworded.
bool IsMemoryBlock(REALobjectStruct* object) {
  return REALLoadObjectMethod(object, "Constructor(bytes as Integer)") != nullptr;
}

// Recognises a folder item in the same way, by a method the object has to offer.
bool IsFolderItem(REALobjectStruct* object) {
  return REALLoadObjectMethod(object, "TrueItem(Index as integer) as Folderitem") != nullptr;
}

namespace {
}  // namespace

// Writes one line to standard error. A null string, a failed conversion or a null buffer gives an
// empty line. The characters end at the first zero byte, as usual for "%s", and percent signs in
// the text are printed as they are.
void DebugLog(REALstringStruct* text) {
  xkt::frame::HostString used;
  if (text != nullptr) {
    auto encoding = static_cast<CFStringEncoding>(text->encoding);
    // ASCII text is already valid UTF-8, so both encodings can be printed without a conversion.
    if (encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingUTF8) {
      // HostString gives back a reference when the function ends. Without this lock, that would be
      // the caller's own.
      REALLockString(text);
      used.reset(text);
    } else {
      used.reset(REALConvertString(text, kCFStringEncodingUTF8));
    }
  }
  const char* chars = "";
  if (used) {
    // The text starts one byte into the buffer, so the first byte is skipped.
    if (used.get()->buffer != nullptr) chars = used.get()->buffer + 1;
  }
  std::fprintf(stderr, "%s\n", chars);
  // Pushes the line out before the caller goes on; MyNSUncaughtExceptionHandler ends the process
  // soon after its call.
  std::fflush(stderr);
}

// The length counts bytes, not characters: five UTF-16 units need 10. The bytes go to the host as
// they are, and the encoding is set on the finished string. Empty input gives null, not an empty
// string.
REALstringStruct* REALBuildUnicodeString(const void* bytes, int length, unsigned long encoding) {
  if (bytes == nullptr || length < 1) return nullptr;
  REALstringStruct* s = originalREALBuildString(static_cast<const char*>(bytes), length);
  if (s == nullptr) return nullptr;
  REALSetStringEncoding(s, encoding);
  return s;
}

REALmemoryBlockStruct* REALBuildMemoryblock(const void* bytes, int length) {
  if (bytes == nullptr || length <= 0) return nullptr;
  // HostObject holds the new block, so the return below for a null data pointer does not leak it.
  // The casts are needed because HostObject works on plain object pointers.
  xkt::frame::HostObject block(reinterpret_cast<REALobjectStruct*>(REALNewMemoryBlock(length)));
  if (!block) return nullptr;
  void* target = REALMemoryBlockGetPtr(reinterpret_cast<REALmemoryBlockStruct*>(block.get()));
  if (target == nullptr) return nullptr;
  std::memcpy(target, bytes, static_cast<size_t>(length));
  // release() ends the HostObject's ownership; the caller now has to give the block back.
  return reinterpret_cast<REALmemoryBlockStruct*>(block.release());
}

// Prefers the pair of parent folder and Unicode name, and falls back to an FSSpec when that pair
// cannot be had. Once the pair is complete its result is final: a null from the host is returned
// without trying the FSSpec.
REALfolderItemStruct* REALFolderItemFromFSRef(FSRef& ref) {
  FSCatalogInfo info{};
  FSRef parent{};
  if (FSGetCatalogInfo(&ref, kFSCatInfoNodeID, &info, nullptr, nullptr, &parent) == noErr) {
    // A volume's root folder has no parent folder to name it from.
    if (info.nodeID == 2) std::memset(&parent, 0, sizeof parent);
    HFSUniStr255 name{};
    OSErr nameErr = FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, &name, nullptr, nullptr);
    // Asks for no information; the call only shows whether the parent reference can be used.
    OSErr parentErr = FSGetCatalogInfo(&parent, kFSCatInfoNone, nullptr, nullptr, nullptr, nullptr);
    if (nameErr == noErr && parentErr == noErr) return REALFolderItemFromParentFSRef(parent, name);
  }
  // A volume root, or an item whose name or parent cannot be read.
  FSSpec fileSpec{};
  if (FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, nullptr, &fileSpec, nullptr) != noErr)
    return nullptr;
  return REALFolderItemFromFSSpec(&fileSpec);
}

long REALGetWindowHandleWindowRef(REALwindowStruct* window) {
  // Declared long so that the Int form of REALGetPropValue is chosen. A result of 0 means there is
  // no handle to use.
  long handle = 0;
  if (!REALGetPropValue(reinterpret_cast<REALobjectStruct*>(window), "Handle", &handle)) return 0;
  return handle;
}

// ---- Variant readers ----------------------------------------------------

int32_t GetVariantType(REALobjectStruct* variant) {
  using Fn = int32_t (*)(REALobjectStruct*);
  static Fn slot = nullptr;
  // Only a successful lookup is remembered. While the method cannot be found, each call looks it
  // up again and then reads the "Type" property instead. If that fails too, the type is reported
  // as 0.
  if (slot == nullptr)
    slot = reinterpret_cast<Fn>(REALLoadFrameworkMethod("VarType(value As Variant) As Int32"));
  if (slot != nullptr) return slot(variant);
  long type = 0;
  if (!REALGetPropValue(variant, "Type", &type)) return 0;
  return static_cast<int32_t>(type);
}

// There is no property to fall back on here, so without the entry the result is 0.0, which looks
// the same as a variant holding zero.
float GetVariantSingle(REALobjectStruct* variant) {
  XKT_BIND("VariantToSingle", float, (REALobjectStruct*));
  return entry ? entry(variant) : 0.0f;
}

double GetVariantDouble(REALobjectStruct* variant) {
  XKT_BIND("VariantToDouble", double, (REALobjectStruct*));
  return entry ? entry(variant) : 0.0;
}

long long GetVariantLong(REALobjectStruct* variant) {
  XKT_BIND("VariantToInt64", long long, (REALobjectStruct*));
  if (entry) return entry(variant);
  // As a long long, this variable selects the Int64 form of REALGetPropValue, so the fallback
  // keeps all 64 bits.
  long long value = 0;
  if (!REALGetPropValue(variant, "LongValue", &value)) return 0;
  return value;
}

int32_t GetVariantInteger(REALobjectStruct* variant) {
  XKT_BIND("VariantToInt32", int32_t, (REALobjectStruct*));
  if (entry) return entry(variant);
  // Declared long, not int32_t, because the Int form of REALGetPropValue takes a long pointer; the
  // value is narrowed on return.
  long value = 0;
  if (!REALGetPropValue(variant, "IntegerValue", &value)) return 0;
  return static_cast<int32_t>(value);
}

REALstringStruct* GetVariantString(REALobjectStruct* variant) {
  // A null variant is answered here, so neither the host entry nor the property read sees it. The
  // number readers above have no such test and pass their argument on.
  if (variant == nullptr) return nullptr;
  XKT_BIND("VariantToString", REALstringStruct*, (REALobjectStruct*));
  if (entry) return entry(variant);
  REALstringStruct* value = nullptr;
  if (!REALGetPropValue(variant, "StringValue", &value)) return nullptr;
  return value;
}
