// NSApplication: the application object, and NSApplicationLoad for code
// (such as a plug-in hosted by a non-Cocoa program) that needs the
// application services set up before using them.
//
// Name mapping: selectors lose their colons (+sharedApplication ->
// static sharedApplication()).
#pragma once

#include <Foundation/NSObject.h>

class XKT_EXPORT NSApplication : public NSObject {
  XKT_OBJC_CLASS(NSApplication)
 public:
  // The one instance (made on first use, lives for the process).
  static NSApplication* sharedApplication();
  // YES once sharedApplication has been made.
  static BOOL applicationExists();

 protected:
  NSApplication() = default;
  ~NSApplication() override = default;
};

// The shared application, nil until sharedApplication (or NSApplicationLoad)
// has made it.
XKT_EXPORT extern NSApplication* NSApp;

extern "C" {
// Sets up the application services (the shared application and the main
// run loop); answers YES. Any number of calls, from any thread.
XKT_EXPORT BOOL NSApplicationLoad(void);
}
