// What the address book, record and search classes share: table entry
// helpers, access to the linked framework constants, and the functions one
// class's tables borrow from another (the search element factories, the
// shared book).
#pragma once

#include "../bridge/ab_bridge.h"
#include "../classes.h"
#include "linked_constants.h"
#include "string_constants.h"

#include <objc/runtime.h>

class ABAddressBook;
class NSDictionary;

namespace xkt::plugin {

// A method entry of one of the seven ordinary classes.
template <class F>
inline REALmethodDefinition Method(F* function, const char* declaration) {
  return REALmethodDefinition{reinterpret_cast<void*>(function), nullptr, declaration,
                              kClassFlags};
}
// A method entry with a setter for the assignment form of the call.
template <class F, class S>
inline REALmethodDefinition Method(F* function, S* setter, const char* declaration) {
  return REALmethodDefinition{reinterpret_cast<void*>(function), reinterpret_cast<void*>(setter),
                              declaration, kClassFlags};
}
// A method declared without arguments or result whose function does nothing.
inline void dummy(REALobjectStruct*) {}

// Booleans go to the host as 1 or 0.
inline unsigned char Flag(bool value) { return value ? 1 : 0; }

// The platform's shared book, asked for by message (nil when the platform
// has none).
ABAddressBook* SharedBook();

// Frees the script's error variable: its object is unlocked and the variable
// set to nil.
inline void ClearErrorVariable(REALobjectStruct*& error) {
  if (error != nullptr) REALUnlockObject(error);
  error = nullptr;
}

}  // namespace xkt::plugin

// The value of a linked framework constant, or nil when the framework lacks
// the symbol (its weak reference is then null).
#define XKT_LINKED(name) (&(name) != nullptr ? (name) : static_cast<NSString*>(nullptr))

// ---- Shared instance (sharedAddressbook / sharedAddressbookMT) ---------------

// Set by every construction of an address book instance once the platform
// has answered its request for the shared book.
extern bool GotSharedAddressbook;
unsigned char getGotSharedAddressbook();
REALobjectStruct* sharedAddressbook();
REALobjectStruct* sharedAddressbookMT();

// ---- Address book class -----------------------------------------------------

void ABAddressBookConstructor(REALobjectStruct* instance);
void ABAddressBookDestructor(REALobjectStruct* instance);

// The address book's instance data block: the native book and the change
// observer.
struct ABAddressBookData {
  ABAddressBook* handle;
  NSObject* observer;
};
ABAddressBookData* BookData(REALobjectStruct* instance);

// ---- Change notifications ---------------------------------------------------

// "EnableEvent": installs the instance's change observer (once).
void InstallEvent(REALobjectStruct* instance);
// Fires DatabaseChanged on the target with the three lists of the user info.
void CallEvent(REALobjectStruct* target, unsigned char externally, NSDictionary* userInfo);
// Detaches and releases the instance's observer (the destructor's step).
void RemoveObserver(ABAddressBookData* data);
// The class's one event entry.
REALevent* DatabaseChangedEvent();

// ---- Search element factories, declared on several classes ---------------

REALobjectStruct* PersonSearchElementForProperty(REALstringStruct* propertyName,
                                                 REALstringStruct* label, REALstringStruct* key,
                                                 REALobjectStruct* value, long comparison);
REALobjectStruct* GroupSearchElementForProperty(REALstringStruct* propertyName,
                                                REALstringStruct* label, REALstringStruct* key,
                                                REALobjectStruct* value, long comparison);
REALobjectStruct* searchElementForConjunction(long conjunction, REALobjectArrayStruct* children);

// ---- Framework constants ----------------------------------------------------

// One getter per string constant: get<name>() answers a new host string of
// the constant's value, or the absent string when the framework lacks it.
#define XKT_DECLARE_CONSTANT_GETTER(name) REALstringStruct* get##name();
XKT_STRING_CONSTANTS(XKT_DECLARE_CONSTANT_GETTER, XKT_DECLARE_CONSTANT_GETTER)
#undef XKT_DECLARE_CONSTANT_GETTER
