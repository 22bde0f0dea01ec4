// The sibling plug-in's class records and the helpers its classes share.
#pragma once

#include "frame/frame.h"

#include <iterator>

namespace xkt::family {

inline constexpr uintptr_t kClassFlags = 4;

REALproperty HandleProperty();
// A property with getter and setter functions, or the host's standard
// accessors at an offset within the data block.
REALproperty FunctionProperty(const char* name, const char* type, void* getter, void* setter);
REALproperty StandardProperty(const char* name, const char* type, uintptr_t offset);
REALmethodDefinition Method(void* function, const char* declaration);

// Constructor of the wrapper classes: the Cocoa set-up.
void WrapperConstructor(REALobjectStruct* instance);
// Destructor of the wrapper classes: inside the guard, with the set-up, a
// non-nil handle leaves the shared registry, is released and cleared.
void WrapperDestructor(REALobjectStruct* instance);
// Makes `native` (owned, may be nil) the instance's handle and registers the
// pair; a handle the instance already had is unregistered and released.
void AdoptHandle(REALobjectStruct* instance, NSObject* native);

}  // namespace xkt::family

extern REALclassDefinition NSExceptionXKTClass;
extern REALclassDefinition NSErrorXKTClass;
extern REALclassDefinition NSImageXKTClass;
extern REALclassDefinition NSAttributedStringXKTClass;
extern REALclassDefinition NSPointXKTClass;
extern REALclassDefinition NSSizeXKTClass;
extern REALclassDefinition NSRectXKTClass;
extern REALclassDefinition NSRangeXKTClass;
