// FoundationXKT's registration sequence and the shared pieces of its classes.
#include "family.h"

// Registers the plug-in's eight class records with the host and supplies the property, method and
// handle helpers they are built from. Wrapper instances share one life cycle: set-up in the
// constructor, a handle taken over by AdoptHandle, release in the destructor.
void PluginEntry() {
  MyREALRegisterClass(&NSExceptionXKTClass);
  MyREALRegisterClass(&NSErrorXKTClass);
  MyREALRegisterClass(&NSImageXKTClass);
  MyREALRegisterClass(&NSAttributedStringXKTClass);
  MyREALRegisterClass(&NSPointXKTClass);
  MyREALRegisterClass(&NSSizeXKTClass);
  MyREALRegisterClass(&NSRectXKTClass);
  MyREALRegisterClass(&NSRangeXKTClass);
}

namespace xkt::family {

REALproperty HandleProperty() { return StandardProperty("Handle", "Integer", 0); }

REALproperty FunctionProperty(const char* name, const char* type, void* getter, void* setter) {
  return REALproperty{0, name, type, 0, getter, setter, 0, 0, 0, 0};
}

REALproperty StandardProperty(const char* name, const char* type, uintptr_t offset) {
  return REALproperty{0, name, type, 6, REALstandardAccessor, REALstandardAccessor, offset, 0, 0, 0};
}

REALmethodDefinition Method(void* function, const char* declaration) {
  return REALmethodDefinition{function, nullptr, declaration, kClassFlags};
}

void WrapperConstructor(REALobjectStruct*) { CocoaInit(); }

void WrapperDestructor(REALobjectStruct* instance) {
  guarded(SetUp::cocoa, [&] {
    NSObject* handle = GetHandle(instance);
    if (handle == nil) return;
    // Unregistering comes before the release, which may free the object and leave the registry
    // with a dangling entry.
    UnregisterInstance(handle);
    handle->release();
    SetHandle(instance, nil);
  });
}

void AdoptHandle(REALobjectStruct* instance, NSObject* native) {
  if (NSObject* old = GetHandle(instance)) {
    UnregisterInstance(old);
    old->release();
  }
  // No retain here: the caller's reference passes to the instance, and the destructor releases it.
  SetHandle(instance, native);
  RegisterInstance(instance, native);
}

}  // namespace xkt::family
