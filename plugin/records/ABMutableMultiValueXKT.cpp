// ABMutableMultiValueXKT: a changeable multi-value; uses the multi-value's
// data block, constructor and destructor.
#include "../classes.h"

using namespace xkt::plugin;

REALclassDefinition ABMutableMultiValueClass = MakeClassRecord(kABMutableMultiValueShape, {});
