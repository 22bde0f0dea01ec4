// ABSearchElementXKT: a search element; its data block holds the handle,
// the native element.
#include "../classes.h"

using namespace xkt::plugin;

namespace {

REALproperty ABSearchElementProperties[] = {HandleProperty()};
XKT_CHECK_TABLE(ABSearchElementProperties, kABSearchElementShape, properties);

}  // namespace

void ABSearchElementConstructor(REALobjectStruct*) { CocoaInit(); }

void ABSearchElementDestructor(REALobjectStruct* instance) { DestroyWrapperHandle(instance); }

REALclassDefinition ABSearchElementClass = MakeClassRecord(
    kABSearchElementShape, {.constructor = &ABSearchElementConstructor,
                            .destructor = &ABSearchElementDestructor,
                            .properties = ABSearchElementProperties,
                            .propertyCount = std::size(ABSearchElementProperties)});
