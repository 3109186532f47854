#pragma once

#include <array>
#include <string_view>

namespace veltra::runner {

// Registrar names in the order the runner registers the plugins, on every system.
inline constexpr std::array<std::string_view, 9> kPluginRegistrarNames = {
    "VeltraUpdaterPlugin",     "FrameKitPlugin",       "VeltraWebWindowPlugin",
    "VeltraAccentColorPlugin", "LocalProxyPluginCApi", "VeltraSystemProxyPlugin",
    "VeltraSharePlugin",       "VeltraTrayPlugin",     "VeltraLinkPlugin"};

}  // namespace veltra::runner
