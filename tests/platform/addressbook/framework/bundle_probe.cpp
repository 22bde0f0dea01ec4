// Loads a framework bundle the way a plug-in does (CFBundle, look-up of
// data symbols by name) and prints, for each symbol name given, the string
// the symbol holds or "missing":
//   ab_bundle_probe BUNDLE-FOLDER NAME...
// prints "no bundle" when the folder holds no loadable bundle. Runs in a
// process of its own, so that different builds of the bundle never meet in
// one process.
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8*>(argv[1]), static_cast<CFIndex>(std::strlen(argv[1])), true);
  CFBundleRef bundle = url != nullptr ? CFBundleCreate(nullptr, url) : nullptr;
  if (bundle == nullptr || !CFBundleLoadExecutable(bundle)) {
    std::printf("no bundle\n");
  } else {
    for (int i = 2; i < argc; ++i) {
      NSString* name = NSString::stringWithUTF8String(argv[i]);
      auto* slot = static_cast<NSString* const*>(CFBundleGetDataPointerForName(bundle, name));
      if (slot == nullptr || *slot == nullptr) std::printf("%s missing\n", argv[i]);
      else std::printf("%s=%s\n", argv[i], (*slot)->UTF8String());
    }
  }
  if (bundle != nullptr) CFRelease(bundle);
  if (url != nullptr) CFRelease(url);
  pool->release();
  return 0;
}
