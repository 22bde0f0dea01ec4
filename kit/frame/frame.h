// The plug-in frame: the exported entry and class registration, the Cocoa
// set-up, the exception bridge and the exception guard. It sits on the value
// bridge (bridge/bridge.h), which owns the instance registry.
//
// Every plug-in of the family links the kit as a static library, so each has
// its own copy of these globals; the instance registry is shared among them
// only through the Gestalt selector 'XKTi' (see bridge/bridge.h).
#pragma once

#include "../bridge/bridge.h"

#include <CoreFoundation/CFBundle.h>
#include <CoreFoundation/CFDictionary.h>
#include <Foundation/NSException.h>

#include <type_traits>
#include <utility>

class NSAutoreleasePool;

// ---- Entry and registration ---------------------------------------------

// The one exported symbol: stores the resolver, announces the interface
// version, reads the host version and runs PluginEntry.
extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALResolver resolver);

// The plug-in's registration sequence. Each plug-in defines its own.
void PluginEntry();

// Rounds the record's data size up to a multiple of 16 (writing it back into
// the record) and hands the record to the host.
void MyREALRegisterClass(REALclassDefinition* definition);

// The framework bundle of that name in the system's frameworks folder
// (domain -32767), with its executable loaded; null when it is missing or
// does not load. The bundle stays loaded for the process.
CFBundleRef LoadFrameworkBundle(CFStringRef frameworkName);
CFBundleRef LoadFrameworkBundle(SInt16 domain, CFStringRef frameworkName);

namespace xkt::frame {

// The tables of a class definition record (null and 0 for a table the class
// does not have).
struct ClassTables {
  REALobjectProc constructor = nullptr;
  REALobjectProc destructor = nullptr;
  REALproperty* properties = nullptr;
  size_t propertyCount = 0;
  REALmethodDefinition* methods = nullptr;
  size_t methodCount = 0;
  REALevent* events = nullptr;
  size_t eventCount = 0;
  REALconstant* constants = nullptr;
  size_t constantCount = 0;
  REALmethodDefinition* sharedMethods = nullptr;
  size_t sharedMethodCount = 0;
};

// A class definition record with the interface version, the declared data
// size and zero in every word the host fills or the format leaves unused.
constexpr REALclassDefinition MakeClassRecord(const char* name, const char* superName,
                                              uintptr_t dataSize, uintptr_t flags,
                                              const ClassTables& t) {
  REALclassDefinition d{};
  d.version = kREALPluginInterfaceVersion;
  d.name = name;
  d.superName = superName;
  d.dataSize = dataSize;
  d.dataOffset = 0;
  d.constructor = t.constructor;
  d.destructor = t.destructor;
  d.properties = t.properties;
  d.propertyCount = t.propertyCount;
  d.methods = t.methods;
  d.methodCount = t.methodCount;
  d.events = t.events;
  d.eventCount = t.eventCount;
  d.constants = t.constants;
  d.constantCount = t.constantCount;
  d.flags = flags;
  d.sharedMethods = t.sharedMethods;
  d.sharedMethodCount = t.sharedMethodCount;
  return d;
}

}  // namespace xkt::frame

// ---- Cocoa set-up -------------------------------------------------------

extern bool Inited;
extern bool FirstInstancesPlugin;
// The pool made by the first plug-in when its thread had none; never drained.
extern NSAutoreleasePool* pool;

// Finds or creates the family's registry, loads the application kit and, in
// the first plug-in of the family, installs the uncaught-exception handler
// and a pool. Only the first call does anything.
void CocoaInit();

// ---- Exception bridge ---------------------------------------------------

// Raises a host "NSExceptionXKT" with Message, Name and Reason; without that
// class, reports through MyNSUncaughtExceptionHandler, which ends the process.
void RaiseRBException(NSException* exception);

// Shows the long message (standard error and the host's message box) and
// ends the application through ExitToShell.
[[noreturn]] void MyNSUncaughtExceptionHandler(NSException* exception);

// ---- The exception guard ------------------------------------------------
//
// Every operation that talks to the platform runs its body through guarded():
// the optional set-up step (CocoaInit), the body inside a handler for
// platform exceptions, an NSException turned into a host exception by
// RaiseRBException, and the result as the body left it (the default when it
// had stored nothing). Anything thrown that is not an NSException* passes
// through unchanged, and so does anything thrown while the bridge runs.

namespace xkt::frame {

enum class SetUp : bool {
  none = false,   // the instance's constructor has already run CocoaInit
  cocoa = true,   // constructors, destructors, shared methods, constant getters
};

// Body returning nothing.
template <class Body>
void guarded(SetUp setUp, Body&& body) {
  if (setUp == SetUp::cocoa) CocoaInit();
  try {
    std::forward<Body>(body)();
  } catch (NSException* exception) {
    RaiseRBException(exception);
  }
}

// Body computing the result: either `R body()`, whose answer becomes the
// result when it returns, or `void body(R& result)`, which stores into the
// result as it goes (an array result keeps what was appended before an
// exception).
template <class R, class Body>
R guarded(R defaultResult, SetUp setUp, Body&& body) {
  R result = std::move(defaultResult);
  guarded(setUp, [&] {
    if constexpr (std::is_invocable_v<Body&, R&>) {
      body(result);
    } else {
      result = body();
    }
  });
  return result;
}

}  // namespace xkt::frame

using xkt::frame::guarded;
using xkt::frame::SetUp;
