// ABMultiValueXKT: a labelled multi-value; its data block holds the handle,
// the native multi-value.
#include "../classes.h"

using namespace xkt::plugin;

namespace {

REALproperty ABMultiValueProperties[] = {HandleProperty()};
XKT_CHECK_TABLE(ABMultiValueProperties, kABMultiValueShape, properties);

}  // namespace

void ABMultiValueConstructor(REALobjectStruct*) { CocoaInit(); }

void ABMultiValueDestructor(REALobjectStruct* instance) { DestroyWrapperHandle(instance); }

REALclassDefinition ABMultiValueClass = MakeClassRecord(
    kABMultiValueShape, {.constructor = &ABMultiValueConstructor,
                         .destructor = &ABMultiValueDestructor,
                         .properties = ABMultiValueProperties,
                         .propertyCount = std::size(ABMultiValueProperties)});
