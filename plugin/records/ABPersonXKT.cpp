// ABPersonXKT: a person; uses the record's data block, constructor and
// destructor.
#include "../classes.h"

using namespace xkt::plugin;

REALclassDefinition ABPersonClass = MakeClassRecord(kABPersonShape, {});
