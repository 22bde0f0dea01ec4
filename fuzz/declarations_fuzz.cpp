// The host's parser of plug-in declarations ("name(p as T, ...) as R") on
// any text: a declaration or an error, never a crash.
#include "host_internal.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace xkt::host::detail {
// The parser looks class names up in the host's registry, which is not
// part of this target: here no plug-in class is registered.
HostClass* findClass(std::string_view) { return nullptr; }
}  // namespace xkt::host::detail

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  (void)xkt::host::detail::parseDeclaration(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  return 0;
}
