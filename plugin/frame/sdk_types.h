// The plug-in interface records and host reference types, shared with the host.
#pragma once

#include <xkt/plugin_interface.h>
