// The general wrapper factory, the class-name walk and the geometry wrappers.
#include "bridge.h"

#include <AppKit/NSImage.h>
#include <Foundation/NSAttributedString.h>
#include <Foundation/NSError.h>
#include <Foundation/NSString.h>

#include <cstring>

// ---- Factories ----------------------------------------------------------

REALobjectStruct* NewRegisteredWrapper(NSObject* native, const char* className) {
  if (native == nil) return nullptr;
  // A native object that is already registered keeps its one wrapper. The extra lock gives the
  // caller a reference of its own, as a new instance would, and className plays no part in this
  // case.
  if (REALobjectStruct* found = FindInstance(native)) {
    REALLockObject(found);
    return found;
  }
  REALobjectStruct* wrapper = REALnewInstance(className);
  if (wrapper == nullptr) return nullptr;
  // The wrapper's handle carries its own retain. It is taken only once the instance exists, so a
  // failed creation leaves the native object's count untouched.
  SetHandle(wrapper, native->retain());
  RegisterInstance(wrapper, native);
  return wrapper;
}

REALobjectStruct* NewNSErrorXKT(NSError* error) { return NewRegisteredWrapper(error, "NSErrorXKT"); }

REALobjectStruct* NewNSImageXKT(NSImage* image) { return NewRegisteredWrapper(image, "NSImageXKT"); }

// ---- Class-name walk ----------------------------------------------------

namespace {

// 196 characters, the three letters of the suffix and the closing zero fill the 200 bytes of
// hostName exactly.
constexpr size_t kMaxWalkNameLength = 196;

// Tries names from the object's own class upwards: an NSMutableString asks for
// "NSMutableStringXKT", then "NSStringXKT", and so on. The first name the host can instantiate
// wins. The registry is not consulted here, unlike in NewRegisteredWrapper.
REALobjectStruct* walkClassNames(NSObject* object) {
  for (Class cls = object->getClass(); cls != nullptr; cls = class_getSuperclass(cls)) {
    // The class is passed as an object, so this reads its metaclass's name, which is the same as
    // the class's.
    const char* name = object_getClassName(reinterpret_cast<id>(cls));
    if (name == nullptr) name = class_getName(cls);
    if (name == nullptr) continue;
    size_t length = std::strlen(name);
    // A longer name would overrun hostName; the walk goes on with the superclass instead.
    if (length > kMaxWalkNameLength) continue;
    char hostName[200];
    std::memcpy(hostName, name, length);
    // The four bytes include the terminating zero.
    std::memcpy(hostName + length, "XKT", 4);
    if (REALobjectStruct* wrapper = REALnewInstance(hostName)) {
      SetHandle(wrapper, object->retain());
      return wrapper;
    }
  }
  return nullptr;
}

}  // namespace

REALobjectStruct* NewNSObjectXKT(NSObject* object) {
  if (object == nil) return nullptr;
  return walkClassNames(object);
}

REALobjectStruct* NewNSObjectXKT(NSObject* object, Class required) {
  // The class is null when objc_getClass does not know the name it was given.
  if (object == nil || required == nullptr) return nullptr;
  if (!object->isKindOfClass(required)) return nullptr;
  return walkClassNames(object);
}

REALobjectStruct* NewNSAttributedStringXKT(NSAttributedString* string) {
  return NewNSObjectXKT(string, objc_getClass("NSAttributedString"));
}

// ---- Geometry -----------------------------------------------------------

namespace {

// A null object reads as all zeros. The object's class is not checked, so its instance data must
// begin with a T.
template <class T>
T readGeometry(REALobjectStruct* object) {
  T value{};
  if (object != nullptr) std::memcpy(&value, InstanceData(object), sizeof value);
  return value;
}

// The value itself is copied into the instance data, so there is no native object to retain.
template <class T>
REALobjectStruct* newGeometry(const char* className, const T& value) {
  REALobjectStruct* wrapper = REALnewInstance(className);
  if (wrapper == nullptr) return nullptr;
  std::memcpy(InstanceData(wrapper), &value, sizeof value);
  return wrapper;
}

}  // namespace

NSPoint GetNSPoint(REALobjectStruct* object) { return readGeometry<NSPoint>(object); }
NSSize GetNSSize(REALobjectStruct* object) { return readGeometry<NSSize>(object); }
NSRect GetNSRect(REALobjectStruct* object) { return readGeometry<NSRect>(object); }
NSRange GetNSRange(REALobjectStruct* object) { return readGeometry<NSRange>(object); }

REALobjectStruct* NewNSPointXKT(NSPoint point) { return newGeometry("NSPointXKT", point); }
REALobjectStruct* NewNSSizeXKT(NSSize size) { return newGeometry("NSSizeXKT", size); }
REALobjectStruct* NewNSRectXKT(NSRect rect) { return newGeometry("NSRectXKT", rect); }
REALobjectStruct* NewNSRangeXKT(NSRange range) { return newGeometry("NSRangeXKT", range); }
