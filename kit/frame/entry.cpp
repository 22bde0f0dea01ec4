// The exported entry, class registration and framework bundle loading.
#include "frame.h"

#include <CoreFoundation/CFURL.h>

// The resolver is stored first because the service wrappers depend on it, and PluginEntry runs
// last so that registration finds it in place. A null resolver skips both lookups, but PluginEntry
// still runs.
extern "C" void REALPluginMain(REALResolver resolver) {
  gResolver = resolver;

  using VersionFn = void (*)(int);
  auto announce = reinterpret_cast<VersionFn>(gResolver ? gResolver("RegisterPluginVersion")
                                                        : nullptr);
  if (announce != nullptr) announce(static_cast<int>(kREALPluginInterfaceVersion));

  using HostVersionFn = double (*)();
  auto hostVersion = reinterpret_cast<HostVersionFn>(gResolver ? gResolver("REALGetRBVersion")
                                                               : nullptr);
  // A host without this entry leaves the version at 0.0.
  if (hostVersion != nullptr) rbversion_rbversion = hostVersion();

  PluginEntry();
}

void MyREALRegisterClass(REALclassDefinition* definition) {
  // A size of 20 leaves 4 over and grows by 12 to 32; 32 and 0 stay as they are. The record must
  // be writable, and rounding it twice changes nothing.
  if (definition->dataSize % 16 != 0) definition->dataSize += 16 - definition->dataSize % 16;
  REALRegisterClass(definition);
}

CFBundleRef LoadFrameworkBundle(CFStringRef frameworkName) {
  return LoadFrameworkBundle(kOnAppropriateDisk, frameworkName);
}

CFBundleRef LoadFrameworkBundle(SInt16 domain, CFStringRef frameworkName) {
  using xkt::frame::CFOwned;
  FSRef folder;
  // kCreateFolder asks for the folder to be made when it is missing.
  if (FSFindFolder(domain, kFrameworksFolderType, kCreateFolder, &folder) != noErr) return nullptr;
  CFOwned<CFURLRef> folderURL(CFURLCreateFromFSRef(kCFAllocatorSystemDefault, &folder));
  if (!folderURL) return nullptr;
  // The name is appended as it stands, so it must include the bundle's extension.
  CFOwned<CFURLRef> bundleURL(CFURLCreateCopyAppendingPathComponent(
      kCFAllocatorSystemDefault, folderURL.get(), frameworkName, false));
  if (!bundleURL) return nullptr;
  CFOwned<CFBundleRef> bundle(CFBundleCreate(kCFAllocatorSystemDefault, bundleURL.get()));
  // If the executable does not load, CFOwned gives the bundle back on this return.
  if (!bundle || !CFBundleLoadExecutable(bundle.get())) return nullptr;
  // Kept loaded for the life of the process.
  return bundle.release();
}
