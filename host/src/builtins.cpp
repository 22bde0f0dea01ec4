// The host's own classes, defined with the same records plug-ins use, one
// file per class (builtin_*.cpp); here their registration in order.
#include "builtins.h"

#include <cstdlib>
#include <iterator>
#include <mutex>

namespace xkt::host::detail {

HostClass* gBuiltins[kBuiltinCount] = {};

namespace {

HostClass* registerBuiltin(REALclassDefinition& rec, Builtin kind) {
  std::string problem;
  HostClass* c = registerClass(&rec, "", true, kind, &problem);
  if (c == nullptr) std::abort();  // the host's own tables are wrong
  return c;
}

// ---- Global methods ----

int32_t globalVarType(REALobjectStruct* v) { return varTypeOf(v); }

}  // namespace

// ---- Shared entry points ----------------------------------------------------------------

HostClass* builtinClass(Builtin kind) {
  ensureBuiltins();
  return gBuiltins[static_cast<int>(kind)];
}

void ensureBuiltins() {
  // A function-local static: once registered, each later call is a single
  // load (std::call_once costs a library call on every use, and boxing a
  // variant asks for its class on every call).
  static const bool registered = (registerBuiltins(), true);
  (void)registered;
}

HostClass* exceptionClass(std::string_view name) {
  HostClass* c = findClass(name);
  if (c == nullptr || !c->is(Builtin::Exception)) return builtinClass(Builtin::Exception);
  return c;
}

void registerBuiltins() {
  const auto put = [](Builtin kind, REALclassDefinition& record) {
    gBuiltins[static_cast<int>(kind)] = registerBuiltin(record, kind);
  };
  put(Builtin::Variant, variantRecord());
  put(Builtin::Date, dateRecord());
  put(Builtin::Dictionary, dictionaryRecord());
  put(Builtin::MemoryBlock, memoryBlockRecord());
  put(Builtin::FolderItem, folderItemRecord());
  put(Builtin::Window, windowRecord());
  put(Builtin::Exception, exceptionRecord());
  for (REALclassDefinition& r : exceptionSubclassRecords()) registerBuiltin(r, Builtin::None);
  put(Builtin::Array, arrayRecord());
  put(Builtin::Opaque, opaqueRecord());
  registerGlobalMethod("VarType(value As Variant) As Int32", FN(globalVarType));
}

}  // namespace xkt::host::detail
