// CFBundle: a folder holding an executable (a shared library) that can be
// loaded into the process and searched for symbols. Toll-free bridged with
// NSBundle (Foundation/NSBundle.h): a CFBundleRef points at an NSBundle.
//
// Layout: for a bundle folder ".../Name.framework", ".../Name.bundle",
// ".../Name.plugin", ".../Name.app" (or any other folder ".../Name") the
// executable is the first regular file of "<bundle>/Name",
// "<bundle>/Contents/MacOS/Name" and "<bundle>/Versions/Current/Name". An
// XML property list at "<bundle>/Contents/Info.plist",
// "<bundle>/Resources/Info.plist" or "<bundle>/Info.plist" (none is needed)
// may give the identifier (CFBundleIdentifier) and another executable name
// (CFBundleExecutable).
//
// One bundle object per folder: creating a bundle for a folder that already
// has a living bundle answers that bundle (retained). Loading uses dlopen
// with RTLD_NOW | RTLD_GLOBAL; symbols are looked up by their C name.
//
// Name mapping: the C functions keep the platform's names and C linkage.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFURL.h>

// Errors are NSError objects (Foundation/NSError.h).
class NSError;
typedef NSError* CFErrorRef;

class XKT_EXPORT __CFBundle : public NSObject {
 protected:
  __CFBundle() = default;
  ~__CFBundle() override = default;
};
typedef __CFBundle* CFBundleRef;

extern "C" {

// Owned by the caller; NULL when the URL names no existing folder.
XKT_EXPORT CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
// The bundle folder's URL (owned by the caller).
XKT_EXPORT CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
// Borrowed; NULL when the bundle has no identifier.
XKT_EXPORT CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
// Owned by the caller; NULL when the bundle has no executable file.
XKT_EXPORT CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
XKT_EXPORT Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle);
// true when loaded (or already loaded); false when the executable is missing
// or cannot be loaded.
XKT_EXPORT Boolean CFBundleLoadExecutable(CFBundleRef bundle);
// As CFBundleLoadExecutable; on failure *error (when error is not NULL)
// receives an NSError owned by the caller whose localizedDescription names
// the bundle and the reason (the loader's message).
XKT_EXPORT Boolean CFBundleLoadExecutableAndReturnError(CFBundleRef bundle, CFErrorRef* error);
// Marks the executable as not loaded and gives back the loader's reference.
// The code stays mapped (it is opened with RTLD_NODELETE), because classes
// the library registered with the runtime keep pointing into it; a later
// load answers the same library.
XKT_EXPORT void CFBundleUnloadExecutable(CFBundleRef bundle);
// The address of an exported symbol, loading the executable first when
// needed; NULL when absent or the executable cannot be loaded.
XKT_EXPORT void* CFBundleGetDataPointerForName(CFBundleRef bundle, CFStringRef symbolName);
XKT_EXPORT void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName);

}  // extern "C"
