// The eight class definition records of the contacts plug-in, and the shape
// each class's tables must have once its declarations are all in place.
//
// Each class folder defines its record and tables in one source file
// (addressbook/, records/, search/, picker/). A table that is complete is
// checked against its shape with XKT_CHECK_TABLE, so a missing or extra
// declaration fails the build.
#pragma once

#include "frame/frame.h"

#include <cstddef>
#include <iterator>

// The contacts framework bundle loaded at entry; null when it did not load.
// The framework constants that are looked up by name are read from it.
extern CFBundleRef AddressbookFramework;

namespace xkt::plugin {

// Flags of the seven ordinary classes and of their methods; of the picker.
inline constexpr uintptr_t kClassFlags = 4;
inline constexpr uintptr_t kPickerClassFlags = 0x100000;
// Flags of the Handle property of the ordinary classes; of every picker property.
inline constexpr uintptr_t kHandlePropertyFlags = 6;
inline constexpr uintptr_t kPickerPropertyFlags = 0x100002;

struct ClassShape {
  const char* name;
  const char* superName;
  uintptr_t declaredDataSize;
  size_t properties, methods, events, constants, sharedMethods;
  uintptr_t flags;
};

inline constexpr ClassShape kABAddressBookShape{"ABAddressBookXKT", nullptr, 16, 1, 24, 1, 59, 119,
                                                kClassFlags};
inline constexpr ClassShape kABPickerShape{"ABPickerXKT", nullptr, 8, 12, 23, 6, 0, 0,
                                           kPickerClassFlags};
inline constexpr ClassShape kABSearchElementShape{"ABSearchElementXKT", nullptr, 8, 1, 2, 0, 2, 1,
                                                  kClassFlags};
inline constexpr ClassShape kABRecordShape{"ABRecordXKT", nullptr, 8, 1, 8, 0, 0, 0, kClassFlags};
inline constexpr ClassShape kABPersonShape{"ABPersonXKT", "ABRecordXKT", 0, 0, 11, 0, 0, 6,
                                           kClassFlags};
inline constexpr ClassShape kABMultiValueShape{"ABMultiValueXKT", nullptr, 8, 1, 14, 0, 0, 0,
                                               kClassFlags};
inline constexpr ClassShape kABGroupShape{"ABGroupXKT", "ABRecordXKT", 0, 0, 10, 0, 0, 6,
                                          kClassFlags};
inline constexpr ClassShape kABMutableMultiValueShape{"ABMutableMultiValueXKT", "ABMultiValueXKT",
                                                      0, 0, 8, 0, 0, 0, kClassFlags};

// The Handle property: an Integer held by the host in the first word of the
// instance data block.
inline REALproperty HandleProperty(uintptr_t flags = kHandlePropertyFlags) {
  return REALproperty{0, "Handle", "Integer", flags, REALstandardAccessor, REALstandardAccessor,
                      0, 0, 0, 0};
}

inline REALclassDefinition MakeClassRecord(const ClassShape& shape, const xkt::frame::ClassTables& t) {
  return xkt::frame::MakeClassRecord(shape.name, shape.superName, shape.declaredDataSize,
                                     shape.flags, t);
}

}  // namespace xkt::plugin

namespace xkt::plugin {
// Adds the user's actions on a picker window (test-only shared methods) to
// the picker's class record when the setting XKT_PICKER_USER_ACTIONS is "1".
void AddPickerUserActions(REALclassDefinition& pickerClass);
}  // namespace xkt::plugin

// A complete table has exactly the number of entries its shape gives.
#define XKT_CHECK_TABLE(table, shape, field)                                    \
  static_assert(std::size(table) == ::xkt::plugin::shape.field,                  \
                #table " must have the " #field " count of the class table")

// The records, in the order they lie in the data.
extern REALclassDefinition ABAddressBookClass;
extern REALclassDefinition ABPickerClass;
extern REALclassDefinition ABSearchElementClass;
extern REALclassDefinition ABRecordClass;
extern REALclassDefinition ABPersonClass;
extern REALclassDefinition ABMultiValueClass;
extern REALclassDefinition ABGroupClass;
extern REALclassDefinition ABMutableMultiValueClass;

// Constructors and destructors of the wrapper base classes: the Cocoa set-up,
// and on destruction the registry entry and the retain on the handle.
void ABRecordConstructor(REALobjectStruct* instance);
void ABRecordDestructor(REALobjectStruct* instance);
void ABMultiValueConstructor(REALobjectStruct* instance);
void ABMultiValueDestructor(REALobjectStruct* instance);
void ABSearchElementConstructor(REALobjectStruct* instance);
void ABSearchElementDestructor(REALobjectStruct* instance);

namespace xkt::plugin {
// The destructor shape shared by the wrapper base classes: inside the guard
// (with the set-up), a non-nil handle leaves the registry, is released and
// cleared.
void DestroyWrapperHandle(REALobjectStruct* instance);
}  // namespace xkt::plugin
