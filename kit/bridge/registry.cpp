// The family's instance registry: its home, its callbacks and its entries.
#include "bridge.h"

CFMutableDictionaryRef instances = nullptr;

// ---- Registry callbacks: identity, owning nothing ------------------------

const void* MyCFDictionaryRetainCallBack(CFAllocatorRef, const void* value) { return value; }
void MyCFDictionaryReleaseCallBack(CFAllocatorRef, const void*) {}
CFStringRef MyCFDictionaryCopyDescriptionCallBack(const void*) { return CFSTR("object"); }
Boolean MyCFDictionaryEqualCallBack(const void* value1, const void* value2) {
  return value1 == value2;
}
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
  CFDictionaryAddValue(instances, native, wrapper);
}

void UnregisterInstance(NSObject* native) {
  if (instances == nullptr || native == nil) return;
  CFDictionaryRemoveValue(instances, native);
}

bool AttachInstanceRegistry() {
  long published = 0;
  if (Gestalt(kInstancesGestaltSelector, &published) == noErr) {
    instances = reinterpret_cast<CFMutableDictionaryRef>(published);
    return false;
  }
  instances = CFDictionaryCreateMutable(kCFAllocatorDefault, 1024, &KeyCallbacks, &valueCallBacks);
  SetGestaltValue(kInstancesGestaltSelector, reinterpret_cast<long>(instances));
  return true;
}
