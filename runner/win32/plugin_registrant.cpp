#include "plugin_registrant.h"

#include <string>

namespace veltra::runner {

namespace {

// The native sides of these plugins are outside components that are not here. Each
// registration only takes its registrar, so the engine learns the plugins in their order;
// the window-frame kit's operations reach the application through frame_kit_api instead.
void UpdaterPluginRegisterWithRegistrar(PluginRegistrar*) {}
void FrameKitPluginRegisterWithRegistrar(PluginRegistrar*) {}
void WebWindowPluginRegisterWithRegistrar(PluginRegistrar*) {}
void AccentColorPluginRegisterWithRegistrar(PluginRegistrar*) {}
void LocalProxyPluginCApiRegisterWithRegistrar(PluginRegistrar*) {}
void SystemProxyPluginRegisterWithRegistrar(PluginRegistrar*) {}
void SharePluginRegisterWithRegistrar(PluginRegistrar*) {}
void TrayPluginRegisterWithRegistrar(PluginRegistrar*) {}
void LinkPluginRegisterWithRegistrar(PluginRegistrar*) {}

using RegisterFn = void (*)(PluginRegistrar*);

constexpr RegisterFn kRegisterFunctions[] = {UpdaterPluginRegisterWithRegistrar,
                                             FrameKitPluginRegisterWithRegistrar,
                                             WebWindowPluginRegisterWithRegistrar,
                                             AccentColorPluginRegisterWithRegistrar,
                                             LocalProxyPluginCApiRegisterWithRegistrar,
                                             SystemProxyPluginRegisterWithRegistrar,
                                             SharePluginRegisterWithRegistrar,
                                             TrayPluginRegisterWithRegistrar,
                                             LinkPluginRegisterWithRegistrar};

static_assert(std::size(kRegisterFunctions) == kPluginRegistrarNames.size());

}  // namespace

void RegisterAllPlugins(Engine& engine) {
  for (size_t i = 0; i < kPluginRegistrarNames.size(); ++i) {
    kRegisterFunctions[i](engine.GetRegistrarForPlugin(std::string(kPluginRegistrarNames[i])));
  }
}

}  // namespace veltra::runner
