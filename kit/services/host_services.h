// The binding to the host's services.
//
// The host exports nothing: every service is looked up by name through the
// resolver that REALPluginMain stored. Each wrapper below owns one slot,
// asks the resolver on first use and forwards every call. A name the host
// does not know leaves the slot empty (it is asked again on the next call)
// and the wrapper answers zero: null, false, 0 or 0.0, and does nothing else.
//
// Reference rule: a string or object that a wrapper creates, converts or
// reads (a new instance, a built string, a variant, an array element) comes
// with one reference that the caller gives back with the matching unlock.
#pragma once

#include <xkt/plugin_interface.h>

#include <Carbon/Carbon.h>
#include <CoreFoundation/CFString.h>

#include <cstdint>
#include <utility>

// ---- Entry state --------------------------------------------------------

// The host's resolver, stored by REALPluginMain.
extern REALResolver gResolver;
// The host version; 0 until the entry has run or when the host has none.
extern double rbversion_rbversion;

namespace xkt::frame {
// Looks a host entry up through the resolver and keeps it in its slot; an
// empty answer leaves the slot empty so the next call asks again.
template <class Fn>
inline Fn bindEntry(Fn& slot, const char* name) {
  if (slot == nullptr && gResolver != nullptr) slot = reinterpret_cast<Fn>(gResolver(name));
  return slot;
}
}  // namespace xkt::frame

// ---- Classes and objects ------------------------------------------------

void REALRegisterClass(REALclassDefinition* definition);
REALobjectStruct* REALnewInstance(const char* className);
REALclassRefStruct* REALGetClassRef(const char* className);
bool REALObjectIsA(REALobjectStruct* object, REALclassRefStruct* classRef);
void REALLockObject(REALobjectStruct* object);
void REALUnlockObject(REALobjectStruct* object);

// ---- Strings ------------------------------------------------------------

void REALLockString(REALstringStruct* string);
void REALUnlockString(REALstringStruct* string);
REALstringStruct* originalREALBuildString(const char* bytes, int length);
unsigned long REALGetStringEncoding(REALstringStruct* string);
void REALSetStringEncoding(REALstringStruct* string, unsigned long encoding);
REALstringStruct* REALConvertString(REALstringStruct* string, unsigned long encoding);
// A platform string of the text, owned by the caller; null when none.
CFStringRef REALGetStringCFString(REALstringStruct* string, unsigned char flag);
// The same host entry as REALGetStringCFString, with its own slot; passes 0.
CFStringRef REALCopyStringCFString(REALstringStruct* string);

// ---- Methods and properties ---------------------------------------------

void* REALLoadObjectMethod(REALobjectStruct* object, const char* declaration);
// A global method by declaration ("REALLoadGlobalMethod" with null first).
void* REALLoadFrameworkMethod(const char* declaration);
bool REALGetPropValue(REALobjectStruct* object, const char* name, long* out);
bool REALGetPropValue(REALobjectStruct* object, const char* name, long long* out);
bool REALGetPropValue(REALobjectStruct* object, const char* name, REALstringStruct** out);
bool REALGetPropValue(REALobjectStruct* object, const char* name, REALobjectStruct** out);
bool REALSetPropValue(REALobjectStruct* object, const char* name, long value);
bool REALSetPropValue(REALobjectStruct* object, const char* name, REALstringStruct* value);

// ---- Exceptions and events ----------------------------------------------

// Records the exception; the host raises it when the plug-in function returns.
void REALRaiseException(REALobjectStruct* exception);
// The object's handler for the event of that entry (the host gets the
// entry's slot word), or null when the script handles no such event.
void* REALGetEventInstance(REALcontrolInstanceStruct* object, REALevent* event);

// ---- Variants -----------------------------------------------------------

REALobjectStruct* REALNewVariantString(REALstringStruct* value);
REALobjectStruct* REALNewVariantInteger(long value);
REALobjectStruct* REALNewVariantDouble(double value);
REALobjectStruct* REALNewVariantBoolean(unsigned char value);
REALobjectStruct* REALNewVariantUInt32(unsigned long value);
REALobjectStruct* REALNewVariantInt64(long long value);
REALobjectStruct* REALNewVariantUInt64(unsigned long long value);
REALobjectStruct* REALNewVariantSingle(float value);

// ---- Arrays -------------------------------------------------------------

REALarrayStruct* REALCreateArray(REALArrayType type, long upperBound);
long REALGetArrayUBound(void* array);
// Two-step insert: the host's insert procedure of the array. The array takes
// a reference of its own; the caller keeps its reference.
void REALInsertArrayValue(REALarrayStruct* array, long index, REALstringStruct* value);
void REALInsertArrayValue(REALarrayStruct* array, long index, REALobjectStruct* value);
// Step one alone, for filling one array with many objects: the host's insert
// procedure for the array's elements (it depends on the element type only,
// which never changes), or null when the host has none.
using ObjectInsertProc = void (*)(REALarrayStruct*, long, REALobjectStruct*);
ObjectInsertProc ObjectInsertProcFor(REALarrayStruct* array);
// Two-step read with the plug-in's own element readers as fallback. The
// out-argument is left as it was when nothing can be read. Strings and
// objects come with a reference.
void REALGetArrayValue(REALarrayStruct* array, long index, long long* out);
void REALGetArrayValue(REALarrayStruct* array, long index, long* out);
void REALGetArrayValue(REALarrayStruct* array, long index, unsigned char* out);
void REALGetArrayValue(REALarrayStruct* array, long index, float* out);
void REALGetArrayValue(REALarrayStruct* array, long index, double* out);
void REALGetArrayValue(REALarrayStruct* array, long index, REALstringStruct** out);
void REALGetArrayValue(REALarrayStruct* array, long index, REALobjectStruct** out);
REALstringStruct* REALGetArrayString(REALstringArrayStruct* array, int index);
REALobjectStruct* REALGetArrayObject(REALobjectArrayStruct* array, int index);

// The plug-in's own element readers: element `index` of the array's element
// storage (word 2 of the array record), without a bound check.
long long GetArrayValueProcInt64(REALarrayStruct* array, long index);
int32_t GetArrayValueProcInt32(REALarrayStruct* array, long index);
signed char GetArrayValueProcInt8(REALarrayStruct* array, long index);
float GetArrayValueProcFloat(REALarrayStruct* array, long index);
double GetArrayValueProcDouble(REALarrayStruct* array, long index);
REALstringStruct* GetArrayValueProcString(REALarrayStruct* array, long index);
REALobjectStruct* GetArrayValueProcObject(REALarrayStruct* array, long index);
// The reader-getters used when the host has no direct reading entry: each
// answers its type's reader for any array.
void* MyRuntimeArrayDirectGetGetProcInt64(REALarrayStruct* array);
void* MyRuntimeArrayDirectGetGetProcInt32(REALarrayStruct* array);
void* MyRuntimeArrayDirectGetGetProcInt8(REALarrayStruct* array);
void* MyRuntimeArrayDirectGetGetProcFloat(REALarrayStruct* array);
void* MyRuntimeArrayDirectGetGetProcDouble(REALarrayStruct* array);
void* MyRuntimeArrayDirectGetGetProcString(REALarrayStruct* array);
void* MyRuntimeArrayDirectGetGetProcObject(REALarrayStruct* array);

// ---- Memory blocks, folder items, run time ------------------------------

REALmemoryBlockStruct* REALNewMemoryBlock(int size);
void* REALMemoryBlockGetPtr(REALmemoryBlockStruct* block);
long REALMemoryBlockGetSize(REALmemoryBlockStruct* block);
REALfolderItemStruct* REALFolderItemFromFSSpec(const FSSpec* fileSpec);
bool REALFSSpecFromFolderItem(FSSpec* fileSpec, REALfolderItemStruct* item);
// Without a name record: the item's own reference. With one: the parent
// folder's reference, and the item's name in the record.
bool REALFSRefFromFolderItem(REALfolderItemStruct* item, FSRef* ref, HFSUniStr255* name);
REALfolderItemStruct* REALFolderItemFromParentFSRef(const FSRef& parent, const HFSUniStr255& name);
bool REALinRuntime();
void REALYieldToRB();
void REALMessageBox(REALstringStruct* text);

// ---- Support functions --------------------------------------------------

// Class test by name: false for null and for a class the host does not know.
bool REALObjectIsA(REALobjectStruct* object, const char* className);
// Kind tests by method presence.
bool IsMemoryBlock(REALobjectStruct* object);
bool IsFolderItem(REALobjectStruct* object);
// Writes the text and a line feed to standard error (an empty line for null).
void DebugLog(REALstringStruct* text);
// A host string of the bytes marked with the encoding; null for no bytes.
REALstringStruct* REALBuildUnicodeString(const void* bytes, int length, unsigned long encoding);
// A memory block holding a copy of the bytes; null for no bytes.
REALmemoryBlockStruct* REALBuildMemoryblock(const void* bytes, int length);
REALfolderItemStruct* REALFolderItemFromFSRef(FSRef& ref);
// The native window reference in the window's "Handle" property, or 0.
long REALGetWindowHandleWindowRef(REALwindowStruct* window);

// ---- Variant readers (with fallbacks when the host lacks the entry) -----

int32_t GetVariantType(REALobjectStruct* variant);
float GetVariantSingle(REALobjectStruct* variant);
double GetVariantDouble(REALobjectStruct* variant);
long long GetVariantLong(REALobjectStruct* variant);
int32_t GetVariantInteger(REALobjectStruct* variant);
REALstringStruct* GetVariantString(REALobjectStruct* variant);

// ---- Owning holders -----------------------------------------------------

namespace xkt::frame {

// Holds one reference to a host string or object and gives it back when it
// goes; release() hands the reference on (a result returned to the host).
template <class T, void (*Unlock)(T*)>
class HostRef {
 public:
  HostRef() = default;
  explicit HostRef(T* p) noexcept : p_(p) {}
  HostRef(const HostRef&) = delete;
  HostRef& operator=(const HostRef&) = delete;
  HostRef(HostRef&& o) noexcept : p_(o.release()) {}
  HostRef& operator=(HostRef&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~HostRef() { reset(); }
  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) noexcept {
    if (T* old = std::exchange(p_, p)) Unlock(old);
  }
  // For out-arguments of host reads: the holder's slot (emptied first).
  T** out() noexcept {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

inline void unlockHostString(REALstringStruct* s) { REALUnlockString(s); }
inline void unlockHostObject(REALobjectStruct* o) { REALUnlockObject(o); }
using HostString = HostRef<REALstringStruct, &unlockHostString>;
using HostObject = HostRef<REALobjectStruct, &unlockHostObject>;

// Owns a CoreFoundation object obtained under the Create/Copy rule.
template <class T>
class CFOwned {
 public:
  CFOwned() = default;
  explicit CFOwned(T p) noexcept : p_(p) {}
  CFOwned(const CFOwned&) = delete;
  CFOwned& operator=(const CFOwned&) = delete;
  CFOwned(CFOwned&& o) noexcept : p_(o.release()) {}
  CFOwned& operator=(CFOwned&& o) noexcept {
    if (this != &o) {
      if (p_) CFRelease(p_);
      p_ = o.release();
    }
    return *this;
  }
  ~CFOwned() {
    if (p_) CFRelease(p_);
  }
  T get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T release() noexcept { return std::exchange(p_, nullptr); }

 private:
  T p_ = nullptr;
};

}  // namespace xkt::frame
