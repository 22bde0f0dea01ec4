// ABAddressBookXKT: the shared address book. Its data block holds the
// handle (the native shared book) and the change observer.
#include "../classes.h"

using namespace xkt::plugin;

namespace {

REALproperty ABAddressBookProperties[] = {HandleProperty()};
XKT_CHECK_TABLE(ABAddressBookProperties, kABAddressBookShape, properties);

}  // namespace

REALclassDefinition ABAddressBookClass = MakeClassRecord(
    kABAddressBookShape, {.properties = ABAddressBookProperties,
                          .propertyCount = std::size(ABAddressBookProperties)});
