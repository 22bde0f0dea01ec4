// The test program: GoogleTest with the family loaded, or one role process
// (--role NAME). It also stands in front of the platform's bundle symbol
// look-up to count the plug-ins' look-ups by name.
#include "classes_support.h"

#include <CoreFoundation/CFBundle.h>
#include <CoreFoundation/CFString.h>

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex gLookupsLock;
std::map<std::string, size_t>& lookups() {
  static std::map<std::string, size_t> counts;
  return counts;
}

}  // namespace

// Exported (interposed.list), so the plug-ins' calls reach it first.
extern "C" void* CFBundleGetDataPointerForName(CFBundleRef bundle, CFStringRef symbolName) {
  using Fn = void* (*)(CFBundleRef, CFStringRef);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "CFBundleGetDataPointerForName"));
  char name[256] = {};
  if (symbolName != nullptr) CFStringGetCString(symbolName, name, sizeof name, kCFStringEncodingUTF8);
  {
    std::lock_guard g(gLookupsLock);
    ++lookups()[name];
  }
  return real(bundle, symbolName);
}

size_t xkt::test::BundleLookups(const std::string& symbol) {
  std::lock_guard g(gLookupsLock);
  auto it = lookups().find(symbol);
  return it == lookups().end() ? 0 : it->second;
}

int main(int argc, char** argv) {
  const int role = xkt::test::RunRoleFromCommandLine(argc, argv);
  if (role >= 0) return role;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new xkt::test::FamilyEnvironment);
  return RUN_ALL_TESTS();
}
