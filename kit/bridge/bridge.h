// The value bridge of the family's kit: conversions between host values and
// platform objects, the wrappers that stand for native objects and the
// instance registry (owned here; the frame only attaches to it at set-up).
// Nothing here knows a class of one plug-in: the contacts classes' factories
// and property values live in the address-book plug-in (plugin/bridge).
//
// Ownership: host strings and objects returned here carry one reference for
// the caller. Native objects returned by the New... conversions are
// autoreleased; RBString2CFString and MakeCFURLfromFolderItem answer owned
// objects. Native arguments are borrowed. Nothing here runs the Cocoa set-up
// or catches platform exceptions: callers run these inside their guard.
#pragma once

#include "../services/host_services.h"

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFURL.h>
#include <Foundation/NSGeometry.h>
#include <Foundation/NSRange.h>

#include <cstddef>

class NSArray;
class NSAttributedString;
class NSCalendarDate;
class NSData;
class NSDate;
class NSDictionary;
class NSError;
class NSImage;
class NSMutableArray;
class NSString;
class NSURL;

// ---- Strings, data, dates and file locations ----------------------------

constexpr unsigned long kUTF8Encoding = 0x08000100;

// Native string to host string (UTF-8); the absent string for nil and "".
REALstringStruct* CFString2RBString(CFStringRef string);
REALstringStruct* NSStringRB(NSString* string);
// Host string to native string, owned by the caller; nil for the absent string.
CFStringRef RBString2CFString(REALstringStruct* string);
NSString* NewNSString(REALstringStruct* string);

REALmemoryBlockStruct* NSDataRB(NSData* data);
NSData* NewNSData(REALmemoryBlockStruct* block);

// Native date to a new host "Date" with the local wall-clock components.
REALobjectStruct* NSDateRB(NSDate* date);
NSCalendarDate* NewNSDate(REALobjectStruct* hostDate);

REALstringStruct* NSURLRB(NSURL* url);
REALfolderItemStruct* CFURL2RBFile(CFURLRef url);
REALfolderItemStruct* NSURLRBFile(NSURL* url);
// Owned by the caller.
CFURLRef MakeCFURLfromFolderItem(REALfolderItemStruct* item);
NSURL* NewNSURLfile(REALfolderItemStruct* item);

// ---- Wrappers and the instance registry ---------------------------------

// A class known only by name keeps its data block right after the host's
// object header; so do this plug-in's base classes.
constexpr std::ptrdiff_t kInstanceDataOffset = 24;

inline void* InstanceData(REALobjectStruct* object) {
  return reinterpret_cast<char*>(object) + kInstanceDataOffset;
}
// The data block as the record of the object's class reports it.
inline void* InstanceData(REALobjectStruct* object, const REALclassDefinition& definition) {
  return reinterpret_cast<char*>(object) + static_cast<std::ptrdiff_t>(definition.dataOffset);
}
// The first word of the data block as it is, unchecked.
inline NSObject* RawHandle(REALobjectStruct* object) {
  return *static_cast<NSObject**>(InstanceData(object));
}
// A program can write any Integer to the Handle property. Raises
// NSInvalidArgumentException (a host exception, through the guard) unless
// `handle` is nil or a live object of class `expected` or a subclass, checked
// against the object runtime without reading through the pointer first.
NSObject* CheckedHandle(NSObject* handle, Class expected);
// The handle: the first word of the data block; nil for a null object.
template <class T = NSObject>
inline T* GetHandle(REALobjectStruct* object) {
  if (object == nullptr) return nullptr;
  return static_cast<T*>(CheckedHandle(RawHandle(object), T::class_()));
}
inline void SetHandle(REALobjectStruct* object, NSObject* handle) {
  *static_cast<NSObject**>(InstanceData(object)) = handle;
}

// The family's instance registry: native object to its registered wrapper,
// shared by the plug-ins of the family through the Gestalt selector 'XKTi'.
// Null until AttachInstanceRegistry has run.
extern CFMutableDictionaryRef instances;
constexpr OSType kInstancesGestaltSelector = XKTFourCharCode("XKTi");

// Finds the registry another plug-in of the family published, or creates and
// publishes it; true when this plug-in created it (it is then the first).
bool AttachInstanceRegistry();

// The registry's callbacks: identity, owning nothing.
const void* MyCFDictionaryRetainCallBack(CFAllocatorRef allocator, const void* value);
void MyCFDictionaryReleaseCallBack(CFAllocatorRef allocator, const void* value);
CFStringRef MyCFDictionaryCopyDescriptionCallBack(const void* value);
Boolean MyCFDictionaryEqualCallBack(const void* value1, const void* value2);
CFHashCode MyCFDictionaryHashCallBack(const void* value);
extern const CFDictionaryKeyCallBacks KeyCallbacks;
extern const CFDictionaryValueCallBacks valueCallBacks;

// The registered wrapper of the native object, or null; no reference taken.
REALobjectStruct* FindInstance(NSObject* native);
// Enters the pair unless the native object is nil, already registered, or
// the registry is absent.
void RegisterInstance(REALobjectStruct* wrapper, NSObject* native);
void UnregisterInstance(NSObject* native);
// Removes the registry's entry for `wrapper`, looked up by the wrapper (its
// Handle may have been overwritten), and answers the native object it was
// registered with (its retain passes to the caller), or nil.
NSObject* ForgetWrapper(REALobjectStruct* wrapper);

// Factories: the registered wrapper (locked once more) or a new registered
// one holding a retain; null for nil or a class the host does not have.
REALobjectStruct* NewNSErrorXKT(NSError* error);
REALobjectStruct* NewNSImageXKT(NSImage* image);
// The general factory rule for a host class given by name.
REALobjectStruct* NewRegisteredWrapper(NSObject* native, const char* className);

// The class-name walk: a new, unregistered wrapper of the most specific host
// class named after the object's class (plus "XKT") or a superclass.
REALobjectStruct* NewNSObjectXKT(NSObject* object);
REALobjectStruct* NewNSObjectXKT(NSObject* object, Class required);
REALobjectStruct* NewNSAttributedStringXKT(NSAttributedString* string);

// Geometry wrappers hold the value itself in their data block.
NSPoint GetNSPoint(REALobjectStruct* object);
NSSize GetNSSize(REALobjectStruct* object);
NSRect GetNSRect(REALobjectStruct* object);
NSRange GetNSRange(REALobjectStruct* object);
REALobjectStruct* NewNSPointXKT(NSPoint point);
REALobjectStruct* NewNSSizeXKT(NSSize size);
REALobjectStruct* NewNSRectXKT(NSRect rect);
REALobjectStruct* NewNSRangeXKT(NSRange range);

// ---- Variant to native object -------------------------------------------

// Variant type codes.
enum : int32_t {
  kVariantInteger = 2,
  kVariantInt64 = 3,
  kVariantSingle = 4,
  kVariantDouble = 5,
  kVariantDate = 7,
  kVariantString = 8,
  kVariantObject = 9,
  kVariantBoolean = 11,
  kVariantColor = 16,
  kVariantArray = 4096,
};

id GetVariantAsNSObject(REALobjectStruct* variant);
NSDictionary* NewNSDictionary(REALobjectStruct* hostDictionary);
NSArray* CreateNSStringArray(REALstringStruct* string);
NSMutableArray* CreateNSStringArray(REALstringArrayStruct* array, unsigned char nilWhenEmpty);
NSMutableArray* CreateNSObjectArray(REALobjectArrayStruct* array, unsigned char nilWhenEmpty);

// ---- Native object to variant, host dictionaries ------------------------

REALobjectStruct* NewVariantFromNSObject(NSObject* object);
void FillVariantArray(REALarrayStruct* array, NSArray* list);
void FillStringArray(REALarrayStruct* array, NSArray* list);
REALobjectStruct* NSDictionaryRB(NSDictionary* dictionary);
bool IsDictionary(REALobjectStruct* object);
REALobjectStruct* NewDictionary();
REALobjectStruct* GetDictionaryKey(REALobjectStruct* dictionary, long index);
REALobjectStruct* GetDictionaryValue(REALobjectStruct* dictionary, REALobjectStruct* key);
void SetDictionaryValue(REALobjectStruct* dictionary, REALobjectStruct* key,
                        REALobjectStruct* value);

// The dictionary method cache: the methods of the dictionary last passed.
extern REALobjectStruct* LastDictionary;
extern void* LastDictionarySetter;
extern void* LastDictionaryGetter;
extern void* LastDictionaryKeyGetter;
