// ABRecordXKT: the base class of persons and groups; its data block holds
// the handle, the native record.
#include "../classes.h"

using namespace xkt::plugin;

namespace {

REALproperty ABRecordProperties[] = {HandleProperty()};
XKT_CHECK_TABLE(ABRecordProperties, kABRecordShape, properties);

}  // namespace

void ABRecordConstructor(REALobjectStruct*) { CocoaInit(); }

void ABRecordDestructor(REALobjectStruct* instance) { DestroyWrapperHandle(instance); }

REALclassDefinition ABRecordClass = MakeClassRecord(
    kABRecordShape, {.constructor = &ABRecordConstructor,
                     .destructor = &ABRecordDestructor,
                     .properties = ABRecordProperties,
                     .propertyCount = std::size(ABRecordProperties)});
