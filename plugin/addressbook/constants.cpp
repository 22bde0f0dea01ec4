// The framework's string constants as shared methods of the address book
// class. Linked constants are read through their weak references inside the
// exception guard; looked-up constants are found by name in the bundle that
// was loaded at entry, at most once per process each: the outcome (found or
// missing) is kept in the constant's Loaded and Value globals.
#include "addressbook.h"

#include <CoreFoundation/CFBundle.h>
#include <Foundation/NSString.h>

#define XKT_LINKED_GETTER(name)                                                   \
  REALstringStruct* get##name() {                                                 \
    return guarded<REALstringStruct*>(nullptr, SetUp::cocoa, [] {                 \
      NSString* value = XKT_LINKED(name);                                         \
      return value != nil ? NSStringRB(value) : nullptr;                          \
    });                                                                           \
  }

#define XKT_LOOKED_UP_GETTER(name)                                                \
  bool name##Loaded = false;                                                      \
  NSString* name##Value = nil;                                                    \
  REALstringStruct* get##name() {                                                 \
    if (name##Loaded) return NSStringRB(name##Value);                             \
    if (AddressbookFramework == nullptr) return nullptr;                          \
    name##Loaded = true;                                                          \
    void* found = CFBundleGetDataPointerForName(AddressbookFramework, CFSTR(#name)); \
    if (found == nullptr) return nullptr;                                         \
    name##Value = *static_cast<NSString**>(found);                                \
    return NSStringRB(name##Value);                                               \
  }

XKT_STRING_CONSTANTS(XKT_LINKED_GETTER, XKT_LOOKED_UP_GETTER)
