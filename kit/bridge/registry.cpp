// The family's instance registry: its home, its callbacks and its entries.
#include "bridge.h"

#include <Foundation/NSException.h>
#include <Foundation/NSString.h>

#include <vector>

// While this is null, the functions below find, add and remove nothing and report no error, so a
// wrapper made before the attach stays unregistered unless it is entered again later.
CFMutableDictionaryRef instances = nullptr;

// ---- Registry callbacks: identity, owning nothing ------------------------

const void* MyCFDictionaryRetainCallBack(CFAllocatorRef, const void* value) { return value; }
void MyCFDictionaryReleaseCallBack(CFAllocatorRef, const void*) {}
CFStringRef MyCFDictionaryCopyDescriptionCallBack(const void*) { return CFSTR("object"); }
// Comparing addresses keeps two native objects apart even when isEqual: would match them, such as
// two NSString objects with the same text.
Boolean MyCFDictionaryEqualCallBack(const void* value1, const void* value2) {
  return value1 == value2;
}
// The address is the hash, so a lookup sends no message to the key and agrees with the equality
// test above.
CFHashCode MyCFDictionaryHashCallBack(const void* value) {
  return reinterpret_cast<CFHashCode>(value);
}

const CFDictionaryKeyCallBacks KeyCallbacks = {
    0,
    &MyCFDictionaryRetainCallBack,
    &MyCFDictionaryReleaseCallBack,
    &MyCFDictionaryCopyDescriptionCallBack,
    &MyCFDictionaryEqualCallBack,
    &MyCFDictionaryHashCallBack,
};
const CFDictionaryValueCallBacks valueCallBacks = {
    0,
    &MyCFDictionaryRetainCallBack,
    &MyCFDictionaryReleaseCallBack,
    &MyCFDictionaryCopyDescriptionCallBack,
    &MyCFDictionaryEqualCallBack,
};

// ---- Registry -----------------------------------------------------------

REALobjectStruct* FindInstance(NSObject* native) {
  if (instances == nullptr || native == nil) return nullptr;
  return static_cast<REALobjectStruct*>(
      const_cast<void*>(CFDictionaryGetValue(instances, native)));
}

void RegisterInstance(REALobjectStruct* wrapper, NSObject* native) {
  if (instances == nullptr || native == nil) return;
  // CFDictionaryAddValue leaves an existing entry as it is, so the first wrapper stays registered;
  // CFDictionarySetValue would replace it.
  CFDictionaryAddValue(instances, native, wrapper);
}

void UnregisterInstance(NSObject* native) {
  if (instances == nullptr || native == nil) return;
  CFDictionaryRemoveValue(instances, native);
}

// The table is keyed by native object, so finding an entry by its wrapper means copying out the
// keys and values and scanning them; the cost grows with the number of registered objects.
NSObject* ForgetWrapper(REALobjectStruct* wrapper) {
  if (instances == nullptr) return nil;
  CFIndex count = CFDictionaryGetCount(instances);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(instances, keys.data(), values.data());
  for (CFIndex k = 0; k < count; ++k)
    if (values[static_cast<size_t>(k)] == wrapper) {
      auto* native = static_cast<NSObject*>(const_cast<void*>(keys[static_cast<size_t>(k)]));
      CFDictionaryRemoveValue(instances, native);
      return native;
    }
  return nil;
}

NSObject* CheckedHandle(NSObject* handle, Class expected) {
  if (handle == nil) return nil;
  // The liveness test must come first: isKindOfClass sends a message to the object, which needs a
  // valid one.
  if (!objc_isLiveObject(handle) || !handle->isKindOfClass(expected)) {
    NSException::raise(NSInvalidArgumentException, NSSTR("Handle %ld is not a live %s"),
                       static_cast<long>(reinterpret_cast<intptr_t>(handle)), class_getName(expected));
  }
  return handle;
}

bool AttachInstanceRegistry() {
  long published = 0;
  if (Gestalt(kInstancesGestaltSelector, &published) == noErr) {
    instances = reinterpret_cast<CFMutableDictionaryRef>(published);
    return false;
  }
  // The table keeps pointers to callback functions in the creating plug-in's code, so that plug-in
  // must stay loaded while others use the table.
  instances = CFDictionaryCreateMutable(kCFAllocatorDefault, 1024, &KeyCallbacks, &valueCallBacks);
  SetGestaltValue(kInstancesGestaltSelector, reinterpret_cast<long>(instances));
  return true;
}
