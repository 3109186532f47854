#pragma once

#include <array>
#include <string_view>

#include "engine.h"

namespace veltra::runner {

// Registrar names in the order the plugins are registered.
inline constexpr std::array<std::string_view, 9> kPluginRegistrarNames = {
    "VeltraUpdaterPlugin",      "FrameKitPlugin",          "VeltraWebWindowPlugin",
    "VeltraAccentColorPlugin",  "LocalProxyPluginCApi",    "VeltraSystemProxyPlugin",
    "VeltraSharePlugin",        "VeltraTrayPlugin",        "VeltraLinkPlugin"};

// Registers the nine plugins, always all of them, in the order above.
void RegisterAllPlugins(Engine& engine);

}  // namespace veltra::runner
