#pragma once

// The runner's engine layer (Windows, no Qt): it loads the application library from the
// program's "data" folder by absolute path and forwards the view operations the runner uses.

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltra/runner/engine_app_api.h"

namespace veltra::runner {

// The engine project: relative paths are resolved against the program's own folder.
struct EngineProject {
  explicit EngineProject(const std::wstring& folder);

  std::wstring assetsPath;
  std::wstring icuDataPath;
  std::wstring libraryPath;
  std::string entrypoint;                        // empty: the default entry point
  std::vector<std::string> entrypointArguments;  // UTF-8, without the program path
};

// The folder of the running program, without a trailing separator.
std::wstring ProgramFolder();
// `path` when absolute, else joined to the program's folder.
std::wstring ResolveAgainstProgram(const std::wstring& path);

class Engine;

// A plugin's handle on the engine, one per registrar name.
class PluginRegistrar {
 public:
  PluginRegistrar(Engine* engine, std::string name) : engine_(engine), name_(std::move(name)) {}
  Engine* engine() const { return engine_; }
  const std::string& name() const { return name_; }

 private:
  Engine* engine_;
  std::string name_;
};

class Engine {
 public:
  // Loads the library and makes its engine; error() says why when !valid().
  explicit Engine(const EngineProject& project);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool valid() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

  // The registrar for a plugin name; the same one for the same name.
  PluginRegistrar* GetRegistrarForPlugin(const std::string& name);
  void ReloadSystemFonts();
  // Runs once after the next frame; replaces an earlier callback that has not run.
  void SetNextFrameCallback(std::function<void()> callback);
  // The engine's answer when it handled the message.
  std::optional<LRESULT> ProcessMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  const VeltraEngineAppApi* api() const { return api_; }
  void* handle() const { return handle_; }

 private:
  static void FrameThunk(void* context);

  HMODULE module_ = nullptr;
  const VeltraEngineAppApi* api_ = nullptr;
  void* handle_ = nullptr;
  std::string error_;
  std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
  std::function<void()> nextFrame_;
};

class View {
 public:
  View(Engine& engine, int width, int height, HWND parent);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool valid() const { return handle_ != nullptr; }
  HWND GetNativeWindow() const;
  void ForceRedraw();

 private:
  Engine& engine_;
  void* handle_ = nullptr;
};

// Owns the engine made from the project and the view on it; either is missing when its
// creation failed (the reason is written to the standard error stream).
class ViewController {
 public:
  ViewController(int width, int height, const EngineProject& project, HWND parent);
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  Engine* engine() const { return engine_.get(); }
  View* view() const { return view_.get(); }

 private:
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<View> view_;
};

// The DPI of a monitor: GetDpiForMonitor through shcore when the system has it, else the
// screen's GetDeviceCaps(LOGPIXELSX).
UINT GetDpiForMonitor(HMONITOR monitor);

// After the runner reopened its standard streams: the application library, once loaded,
// reattaches its own streams too.
void ResyncOutputStreams();

// Writes a start-up failure where the user can see it: the standard error stream when there
// is one, else a message box.
void ReportStartupError(const std::string& text);

}  // namespace veltra::runner
