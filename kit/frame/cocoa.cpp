// The Cocoa set-up, the exception bridge and the uncaught-exception handler.
#include "frame.h"

#include <AppKit/NSApplication.h>
#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSException.h>
#include <Foundation/NSExceptionHandling.h>
#include <Foundation/NSString.h>

bool Inited = false;
bool FirstInstancesPlugin = false;
NSAutoreleasePool* pool = nullptr;

void CocoaInit() {
  if (Inited) return;
  // Set before the work starts, so a call that comes back in during set-up returns at once.
  Inited = true;

  // This answer decides whether the plug-in does the one-time work further down, so it is needed
  // first.
  FirstInstancesPlugin = AttachInstanceRegistry();

  NSApplicationLoad();
  NSApplication::sharedApplication();

  // Later plug-ins of the family stop here: the exception handler is process-wide, and the first
  // plug-in has already set it.
  if (!FirstInstancesPlugin) return;
  NSSetUncaughtExceptionHandler(&MyNSUncaughtExceptionHandler);
  if (NSAutoreleasePool::autoreleasePoolExists()) return;
  pool = NSAutoreleasePool::alloc()->init();
}

void MyNSUncaughtExceptionHandler(NSException* exception) {
  // A null exception skips the message, but the process still ends.
  if (exception != nullptr) {
    NSString* message = NSString::stringWithFormat(
        NSSTR("A Cocoa %@ was not handled: %@. Please report to the application developer. "
              "The application will quit now. (use NSExceptionXKT class to catch this "
              "exception)"),
        exception->name(), exception->reason());
    xkt::frame::HostString text(message ? CFString2RBString(message) : nullptr);
    // Logged before the message box, so the text is already out while the box waits for the user.
    DebugLog(text.get());
    REALMessageBox(text.get());
  }
  ExitToShell();
}

void RaiseRBException(NSException* exception) {
  using xkt::frame::HostObject;
  using xkt::frame::HostString;
  HostObject hostException(REALnewInstance("NSExceptionXKT"));
  // The handler does not return, so hostException is not null from here on.
  if (!hostException) MyNSUncaughtExceptionHandler(exception);

  NSString* name = exception ? exception->name() : nil;
  NSString* reason = exception ? exception->reason() : nil;

  HostString message;
  // A nil name or reason appears as "(null)" in this text, and the matching property below is left
  // unset.
  if (NSString* text =
          NSString::stringWithFormat(NSSTR("A Cocoa %@ was not handled: %@"), name, reason)) {
    message.reset(CFString2RBString(text));
    if (message) REALSetPropValue(hostException.get(), "Message", message.get());
  }
  HostString hostName(name ? CFString2RBString(name) : nullptr);
  if (hostName) REALSetPropValue(hostException.get(), "Name", hostName.get());
  HostString hostReason(reason ? CFString2RBString(reason) : nullptr);
  if (hostReason) REALSetPropValue(hostException.get(), "Reason", hostReason.get());

  // A guarded() body's result is still returned to its caller after this call returns.
  REALRaiseException(hostException.get());
  // The strings and the exception's own reference are given back here.
}
