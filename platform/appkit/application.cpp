// NSApplication and NSApplicationLoad.
#include <AppKit/AppKit.h>

#include <atomic>

// Creates the one application object on first request, in a static initializer that runs once even
// under concurrent first calls, and publishes it through NSApp and a flag that can be tested
// without creating it.
XKT_OBJC_CLASS_IMPL(NSApplication, NSObject)

NSApplication* NSApp = nullptr;

namespace {
std::atomic<bool> gApplicationMade{false};
}

NSApplication* NSApplication::sharedApplication() {
  static NSApplication* app = [] {
    NSApplication* a = alloc();
    a->makeImmortal_();
    NSApp = a;
    gApplicationMade = true;
    return a;
  }();
  return app;
}

BOOL NSApplication::applicationExists() { return gApplicationMade.load() ? YES : NO; }

extern "C" BOOL NSApplicationLoad(void) {
  NSApplication::sharedApplication();
  CFRunLoopGetMain();
  return YES;
}
