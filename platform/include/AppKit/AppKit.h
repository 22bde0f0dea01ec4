// AppKit services of the platform stand-in: the application object,
// NSWorkspace URL opening and NSImage decoding.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <AppKit/NSApplication.h>
#include <AppKit/NSImage.h>
#include <AppKit/NSWorkspace.h>
