// NSErrorXKT: a platform error; its data block holds the handle.
#include "family.h"

#include <Foundation/NSError.h>

using namespace xkt::family;

namespace {

// Lets a script read the parts of a native error. Each method fetches the handle through errorOf
// inside guarded, asks the native object for one value and converts it to a host type where
// needed. None of them creates or stores an error, so they depend on a handle set beforehand;
// without one they answer null or 0.
NSError* errorOf(REALobjectStruct* instance) { return GetHandle<NSError>(instance); }

REALstringStruct* ErrorDomain(REALobjectStruct* instance) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    NSError* error = errorOf(instance);
    return error ? NSStringRB(error->domain()) : nullptr;
  });
}

long ErrorCode(REALobjectStruct* instance) {
  return guarded<long>(0, SetUp::none, [&]() -> long {
    NSError* error = errorOf(instance);
    // A result of 0 is ambiguous: it comes from an instance without a handle as well as from an
    // error whose code is 0.
    return error ? error->code() : 0;
  });
}

REALstringStruct* ErrorLocalizedDescription(REALobjectStruct* instance) {
  return guarded<REALstringStruct*>(nullptr, SetUp::none, [&]() -> REALstringStruct* {
    NSError* error = errorOf(instance);
    return error ? NSStringRB(error->localizedDescription()) : nullptr;
  });
}

REALobjectStruct* ErrorUserInfo(REALobjectStruct* instance) {
  return guarded<REALobjectStruct*>(nullptr, SetUp::none, [&]() -> REALobjectStruct* {
    NSError* error = errorOf(instance);
    return error ? NSDictionaryRB(error->userInfo()) : nullptr;
  });
}

// Handle is the sole property; the error's own values are offered as methods.
REALproperty ErrorProperties[] = {HandleProperty()};

REALmethodDefinition ErrorMethods[] = {
    Method(reinterpret_cast<void*>(&ErrorDomain), "domain as String"),
    Method(reinterpret_cast<void*>(&ErrorCode), "code as Integer"),
    Method(reinterpret_cast<void*>(&ErrorLocalizedDescription), "localizedDescription as String"),
    Method(reinterpret_cast<void*>(&ErrorUserInfo), "userInfo as Dictionary"),
};

}  // namespace

REALclassDefinition NSErrorXKTClass = xkt::frame::MakeClassRecord(
    "NSErrorXKT", nullptr, sizeof(NSObject*), kClassFlags,
    {.constructor = &WrapperConstructor,
     .destructor = &WrapperDestructor,
     .properties = ErrorProperties,
     .propertyCount = std::size(ErrorProperties),
     .methods = ErrorMethods,
     .methodCount = std::size(ErrorMethods)});
