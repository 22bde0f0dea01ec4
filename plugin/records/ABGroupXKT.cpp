// ABGroupXKT: a group; uses the record's data block, constructor and
// destructor.
#include "../classes.h"

using namespace xkt::plugin;

REALclassDefinition ABGroupClass = MakeClassRecord(kABGroupShape, {});
