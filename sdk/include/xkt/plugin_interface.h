// The plug-in interface: the records a plug-in hands to the host and the host
// records a plug-in may read directly. Plug-ins and the host both include this
// header; a plug-in still reaches every host service only by name, through the
// resolver passed to REALPluginMain (see docs/plugin-interface.md for the
// names and the C signature of every entry).
//
// LP64: every word is pointer-sized (8 bytes). Every layout below is frozen by
// static_assert; changing one breaks every plug-in built against it.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Host references ------------------------------------------------------

// A host object: a 24-byte header that only the host interprets, followed by
// the instance data blocks of its class chain. A class's own block lies at the
// byte offset the host wrote into the class record's dataOffset word (24 for
// a class without a superclass; a subclass without data of its own reports
// its base's block).
struct REALobjectStruct {
  void* hostWord0;
  uintptr_t hostWord1;
  void* hostWord2;
};

// A host string: the host owns the record and its buffer. Only buffer,
// length and encoding may be read by a plug-in. The text begins at the
// buffer's second byte (buffer + 1) and is followed by a terminating zero.
struct REALstringStruct {
  uintptr_t hostWord0;
  char* buffer;
  uintptr_t hostWord2;
  uintptr_t length;    // bytes of text
  uintptr_t encoding;  // a CoreFoundation encoding number (0xFFFF: none set)
};

// A host array is a host object; word 2 of its header is the address of the
// element storage, elements stored contiguously: 8 bytes for Integer, Int64
// and Double, 4 for Int32 and Single, pointer-sized for String and object
// references, 1 for Boolean.
struct REALarrayStruct {
  void* hostWord0;
  uintptr_t hostWord1;
  void* elements;
};
struct REALobjectArrayStruct : REALarrayStruct {};
struct REALstringArrayStruct : REALarrayStruct {};

// Host objects of built-in kinds; all are REALobjectStruct underneath.
struct REALmemoryBlockStruct : REALobjectStruct {};
struct REALfolderItemStruct : REALobjectStruct {};
struct REALwindowStruct : REALobjectStruct {};
struct REALcontrolInstanceStruct : REALobjectStruct {};

// A host class, as answered by "pluginObjectType". Opaque.
struct REALclassRefStruct;

typedef REALobjectStruct* REALobject;
typedef REALstringStruct* REALstring;
typedef REALarrayStruct* REALarray;
typedef REALobjectArrayStruct* REALobjectArray;
typedef REALstringArrayStruct* REALstringArray;
typedef REALmemoryBlockStruct* REALmemoryBlock;
typedef REALfolderItemStruct* REALfolderItem;
typedef REALwindowStruct* REALwindow;
typedef REALclassRefStruct* REALclassRef;

// Element types of "RuntimeArrayCreateSingleDimBoundedArray".
enum REALArrayType : int32_t {
  kREALArrayTypeInteger = 0,  // Integer, 8 bytes (long)
  kREALArrayTypeDouble = 1,   // 8 bytes
  kREALArrayTypeBoolean = 2,  // 1 byte
  kREALArrayTypeString = 3,   // REALstringStruct*
  kREALArrayTypeObject = 4,   // REALobjectStruct*
  kREALArrayTypeSingle = 5,   // 4 bytes
  kREALArrayTypeInt32 = 6,    // 4 bytes
  kREALArrayTypeInt64 = 7,    // 8 bytes (long long)
};

// Variant type codes answered by the global "VarType(value As Variant) As
// Int32" and the "Type" property of a variant. An array answers
// kREALVarTypeArray plus the code of its element type.
enum : int32_t {
  kREALVarTypeNil = 0,
  kREALVarTypeInt32 = 2,
  kREALVarTypeInt64 = 3,  // also Integer, UInt32 and UInt64 values
  kREALVarTypeSingle = 4,
  kREALVarTypeDouble = 5,
  kREALVarTypeDate = 7,
  kREALVarTypeString = 8,
  kREALVarTypeObject = 9,
  kREALVarTypeBoolean = 11,
  kREALVarTypeColor = 16,
  kREALVarTypeArray = 4096,
};

// CoreFoundation encoding numbers the host understands for its strings.
enum : uint32_t {
  kREALEncodingMacRoman = 0,
  kREALEncodingUTF16 = 0x0100,  // host byte order
  kREALEncodingISOLatin1 = 0x0201,
  kREALEncodingWindowsLatin1 = 0x0500,
  kREALEncodingASCII = 0x0600,
  kREALEncodingUTF8 = 0x08000100,
  kREALEncodingNone = 0xFFFF,  // no encoding set (REALBuildString)
};

// ---- Class definition records --------------------------------------------

// The interface version announced through "RegisterPluginVersion" and kept
// in the version word of every class record.
inline constexpr uintptr_t kREALPluginInterfaceVersion = 9;

// The getter or setter word of a property entry that asks for the host's
// standard accessor: the value lives in the instance data block of the
// property's class, at the entry's param offset.
#define REALstandardAccessor (reinterpret_cast<void*>(~uintptr_t{0}))

// Property entry (10 words). getter: T (*)(REALobjectStruct*, long param);
// setter: void (*)(REALobjectStruct*, long param, T value); or
// REALstandardAccessor; setter null for a read-only property.
struct REALproperty {
  uintptr_t reserved0;
  const char* name;
  const char* type;  // "Integer", "Int32", "Single", "Double", "Boolean", "String", a class name...
  uintptr_t flags;
  void* getter;
  void* setter;
  uintptr_t param;
  uintptr_t reserved7;
  uintptr_t reserved8;
  uintptr_t reserved9;
};

// Method entry (4 words), for instance methods (the host object first, then
// the declared parameters) and shared methods (the declared parameters only).
// setter, when not null, serves the assignment form of the call: the same
// leading arguments plus the assigned value, no result.
struct REALmethodDefinition {
  void* function;
  void* setter;
  const char* declaration;  // "ColumnTitle(columntitle as String) as String"
  uintptr_t flags;
};

// Event entry (2 words). slot is 0 in the static table; the host writes a
// non-zero value into it at registration, and a plug-in passes that value
// to "GetEventInstance".
struct REALevent {
  const char* declaration;  // "DatabaseChanged(Externally as boolean, ...)"
  uintptr_t slot;
};

// Constant entry (3 words). "name = value", the value decimal or &h
// hexadecimal ("kABMultiValueMask = &h100"); also "name As Type = value" and
// quoted strings.
struct REALconstant {
  const char* declaration;
  uintptr_t reserved1;
  uintptr_t reserved2;
};

typedef void (*REALobjectProc)(REALobjectStruct*);

// Class definition record (25 words; words 13-17 and 21-22 are zero). The
// record is static and writable: the plug-in rounds dataSize before
// registering, the host writes dataOffset and every event entry's slot at
// registration and keeps the record's address.
struct REALclassDefinition {
  uintptr_t version;          // 0: kREALPluginInterfaceVersion
  const char* name;           // 1
  const char* superName;      // 2: a class registered earlier, or null
  uintptr_t dataSize;         // 3: bytes of this class's own instance data
  uintptr_t dataOffset;       // 4: written by the host
  REALobjectProc constructor; // 5: or null
  REALobjectProc destructor;  // 6: or null
  REALproperty* properties;   // 7
  uintptr_t propertyCount;    // 8
  REALmethodDefinition* methods;  // 9
  uintptr_t methodCount;      // 10
  REALevent* events;          // 11
  uintptr_t eventCount;       // 12
  uintptr_t reserved13[5];    // 13-17
  REALconstant* constants;    // 18
  uintptr_t constantCount;    // 19
  uintptr_t flags;            // 20
  uintptr_t reserved21[2];    // 21-22
  REALmethodDefinition* sharedMethods;  // 23
  uintptr_t sharedMethodCount;          // 24
};

// The resolver: the address of the host entry of that name, or null.
typedef void* (*REALResolver)(const char* entryName);
// The one function a plug-in exports, with C linkage.
typedef void (*REALPluginMainProc)(REALResolver resolver);

// ---- Frozen layouts --------------------------------------------------------

static_assert(sizeof(void*) == 8, "the interface is defined for LP64");
static_assert(sizeof(long) == 8, "Integer parameters are C long, 64-bit");

static_assert(sizeof(REALobjectStruct) == 24, "object header: 3 words");
static_assert(sizeof(REALstringStruct) == 40, "string record: 5 words");
static_assert(offsetof(REALstringStruct, buffer) == 8, "string word 1: buffer");
static_assert(offsetof(REALstringStruct, length) == 24, "string word 3: length");
static_assert(offsetof(REALstringStruct, encoding) == 32, "string word 4: encoding");
static_assert(sizeof(REALarrayStruct) == 24, "array header: 3 words");
static_assert(offsetof(REALarrayStruct, elements) == 16, "array word 2: elements");
static_assert(sizeof(REALobjectArrayStruct) == 24 && sizeof(REALstringArrayStruct) == 24,
              "typed arrays share the array header");
static_assert(sizeof(REALmemoryBlockStruct) == 24 && sizeof(REALfolderItemStruct) == 24 &&
                  sizeof(REALwindowStruct) == 24 && sizeof(REALcontrolInstanceStruct) == 24,
              "built-in kinds share the object header");

static_assert(sizeof(REALproperty) == 10 * 8, "property entry: 10 words");
static_assert(offsetof(REALproperty, name) == 1 * 8, "property word 1: name");
static_assert(offsetof(REALproperty, type) == 2 * 8, "property word 2: type");
static_assert(offsetof(REALproperty, flags) == 3 * 8, "property word 3: flags");
static_assert(offsetof(REALproperty, getter) == 4 * 8, "property word 4: getter");
static_assert(offsetof(REALproperty, setter) == 5 * 8, "property word 5: setter");
static_assert(offsetof(REALproperty, param) == 6 * 8, "property word 6: param");

static_assert(sizeof(REALmethodDefinition) == 4 * 8, "method entry: 4 words");
static_assert(offsetof(REALmethodDefinition, function) == 0, "method word 0: function");
static_assert(offsetof(REALmethodDefinition, setter) == 1 * 8, "method word 1: setter");
static_assert(offsetof(REALmethodDefinition, declaration) == 2 * 8, "method word 2: declaration");
static_assert(offsetof(REALmethodDefinition, flags) == 3 * 8, "method word 3: flags");

static_assert(sizeof(REALevent) == 2 * 8, "event entry: 2 words");
static_assert(offsetof(REALevent, slot) == 8, "event word 1: slot");

static_assert(sizeof(REALconstant) == 3 * 8, "constant entry: 3 words");
static_assert(offsetof(REALconstant, declaration) == 0, "constant word 0: declaration");

static_assert(sizeof(REALclassDefinition) == 25 * 8, "class record: 25 words");
static_assert(offsetof(REALclassDefinition, version) == 0 * 8, "class word 0");
static_assert(offsetof(REALclassDefinition, name) == 1 * 8, "class word 1");
static_assert(offsetof(REALclassDefinition, superName) == 2 * 8, "class word 2");
static_assert(offsetof(REALclassDefinition, dataSize) == 3 * 8, "class word 3");
static_assert(offsetof(REALclassDefinition, dataOffset) == 4 * 8, "class word 4");
static_assert(offsetof(REALclassDefinition, constructor) == 5 * 8, "class word 5");
static_assert(offsetof(REALclassDefinition, destructor) == 6 * 8, "class word 6");
static_assert(offsetof(REALclassDefinition, properties) == 7 * 8, "class word 7");
static_assert(offsetof(REALclassDefinition, propertyCount) == 8 * 8, "class word 8");
static_assert(offsetof(REALclassDefinition, methods) == 9 * 8, "class word 9");
static_assert(offsetof(REALclassDefinition, methodCount) == 10 * 8, "class word 10");
static_assert(offsetof(REALclassDefinition, events) == 11 * 8, "class word 11");
static_assert(offsetof(REALclassDefinition, eventCount) == 12 * 8, "class word 12");
static_assert(offsetof(REALclassDefinition, constants) == 18 * 8, "class word 18");
static_assert(offsetof(REALclassDefinition, constantCount) == 19 * 8, "class word 19");
static_assert(offsetof(REALclassDefinition, flags) == 20 * 8, "class word 20");
static_assert(offsetof(REALclassDefinition, sharedMethods) == 23 * 8, "class word 23");
static_assert(offsetof(REALclassDefinition, sharedMethodCount) == 24 * 8, "class word 24");

// The byte offset of the instance data block of every class without a
// superclass: right after the object header.
inline constexpr uintptr_t kREALObjectHeaderSize = sizeof(REALobjectStruct);
