// ABPickerXKT: a people-picker window. Its data block holds the handle, the
// picker reference.
#include "../classes.h"

using namespace xkt::plugin;

namespace {

REALproperty ABPickerProperties[] = {HandleProperty(kPickerPropertyFlags)};

}  // namespace

REALclassDefinition ABPickerClass = MakeClassRecord(
    kABPickerShape, {.properties = ABPickerProperties,
                     .propertyCount = std::size(ABPickerProperties)});
