// The Opaque class: a host object that carries a value of the C++ program
// that made it (a script's own object, which has no host form), so that it
// can sit in a Dictionary or a Variant and come back as itself. The host
// calls the release function when the last reference goes.
#include "builtins.h"

namespace xkt::host::detail {

namespace {

struct OpaqueData {
  void* data;
  void (*release)(void*);
};

OpaqueData* opaque(REALobjectStruct* o) {
  if (o == nullptr || !classOf(o)->is(Builtin::Opaque)) return nullptr;
  return static_cast<OpaqueData*>(dataBlock(o, gBuiltins[static_cast<int>(Builtin::Opaque)]));
}

void opaqueDestructor(REALobjectStruct* o) {
  OpaqueData* d = opaque(o);
  if (d && d->release) d->release(d->data);
  if (d) *d = OpaqueData{};
}

REALclassDefinition gOpaqueClass = classRecord({
    .name = "Opaque",
    .dataSize = sizeof(OpaqueData),
    .destructor = opaqueDestructor,
});

}  // namespace

REALclassDefinition& opaqueRecord() { return gOpaqueClass; }

REALobjectStruct* newOpaqueObject(void* data, void (*release)(void*)) {
  REALobjectStruct* o = newObject(builtinClass(Builtin::Opaque));
  if (o != nullptr) *opaque(o) = OpaqueData{data, release};
  return o;
}

void* opaqueObjectData(REALobjectStruct* o) noexcept {
  OpaqueData* d = opaque(o);
  return d ? d->data : nullptr;
}

}  // namespace xkt::host::detail
