// The Linux runner: hands the arguments to the application library in the "data" folder
// beside the program, with the window-frame kit reachable through frame_kit_api.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame_kit_qt.h"
#include "plugin_names.h"
#include "posix_runner.h"
#include "veltra/platform/dynamic_library.h"
#include "veltra/runner/app_entry.h"

namespace {

int g_frameKitSetup = 0;

int Fail(const std::string& text) {
  std::fprintf(stderr, "veltra: %s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltra::runner;
  g_frameKitSetup = frame_kit::Configure(frame_kit::kCustomFrame | frame_kit::kHiddenAtStartup);

  std::vector<std::string> arguments = CollectAppArguments(argc, argv);
  std::string program = ProgramPath();
  if (program.empty()) return Fail("the program's own path cannot be found");
  std::string data = program.substr(0, program.find_last_of('/')) + "/data";
  struct stat info {};
  if (::stat(data.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return Fail("the data folder is missing: " + data);
  std::string library = data + "/libapp.so";
  if (::stat(library.c_str(), &info) != 0) return Fail("the application library is missing: " + library);

  std::string error;
  // By absolute path only: neither the current folder nor a search path can supply it. Its
  // functions and those of the libraries it brings (QtNetwork, libcrypto and more) bind when first
  // called, as the program's own do: binding them all at load took about a millisecond of every
  // start.
  auto app = veltra::platform::DynamicLibrary::openAbsolute(
      library, &error, veltra::platform::DynamicLibrary::Binding::onFirstCall);
  if (!app.isOpen()) return Fail("the application library cannot be loaded: " + error);
  auto entry = reinterpret_cast<VeltraAppMainFn>(app.symbol(VELTRA_APP_ENTRY_SYMBOL, &error));
  if (entry == nullptr) return Fail("the application library has no " VELTRA_APP_ENTRY_SYMBOL ": " + library);

  // The plugin registrations in their fixed order; none has a native side of the runner here
  // but the window-frame kit, which the application reaches through frame_kit_api.
  PluginRegistry registry;
  for (std::string_view name : kPluginRegistrarNames) registry.Register(std::string(name));

  std::vector<std::string> storage;
  storage.reserve(arguments.size() + 1);
  storage.push_back(program);
  for (std::string& argument : arguments) storage.push_back(std::move(argument));
  std::vector<char*> appArgv;
  for (std::string& text : storage) appArgv.push_back(text.data());
  appArgv.push_back(nullptr);
  int code = entry(static_cast<int>(storage.size()), appArgv.data());
  if (frame_kit::QuitRequested()) code = frame_kit::ExitCode();
  return code;
}
