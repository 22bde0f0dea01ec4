// The probe: this test program as one more plug-in of the family. It links
// the frame library (with globals of its own, like every plug-in of the
// family) and registers a few classes of its own through the host, so tests
// can call the frame and bridge functions directly and also reach them
// through host calls (which is how the host observes raised exceptions).
#pragma once

// The host's headers go first: the platform defines Nil as a macro.
#include <xkt/host/runtime.h>

#include "frame/frame.h"
#include "bridge/ab_bridge.h"

#include <string>
#include <vector>

namespace xkt::test {

// Host classes the probe registers in place of sibling classes that the
// family defines elsewhere (each holds a handle in its data block).
const std::vector<std::string>& ProbeHandleClassNames();

// Class names of 196 and 197 characters (plus the suffix, registered as host
// classes) for the class-name walk.
std::string LongClassName(size_t length);

// Runs REALPluginMain of the probe with the host's resolver (once).
void EnterProbe();

}  // namespace xkt::test
