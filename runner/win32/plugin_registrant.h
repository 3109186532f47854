#pragma once

#include "engine.h"
#include "plugin_names.h"

namespace veltra::runner {

// Registers the nine plugins, always all of them, in their fixed order.
void RegisterAllPlugins(Engine& engine);

}  // namespace veltra::runner
