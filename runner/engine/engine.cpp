/*
 * Loads the application library by absolute path, checks the interface table it exports, and wraps
 * the engine and view handles that library creates. The Engine constructor goes step by step:
 * resolve paths, load, find the entry symbol, check version, size and required functions, then
 * create the engine. Any failing step sets error_ and leaves handle_ null. Optional functions are
 * checked for null at each call. A View uses its Engine's table, so ViewController destroys the
 * view before the engine. The file also holds the DPI lookup and start-up error reporting.
 */
#include "engine.h"

#include <cstdio>
#include <cstring>

#include "veltra/platform/utf16.h"

namespace veltra::runner {

namespace {

// Read only when an Engine is constructed, so ResyncOutputStreams must be called before that to
// have any effect.
bool g_resyncStreams = false;

// Absolute means a drive path such as "C:\x" or "C:/x", or a path starting with two separators
// such as "\\server\x". "C:x" and "\x" count as relative and are joined to the program folder.
bool IsAbsolute(const std::wstring& path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/'));
}

std::string Utf8(const std::wstring& text) { return platform::fromWide(text); }

}  // namespace

EngineProject::EngineProject(const std::wstring& folder)
    : assetsPath(folder + L"\\engine_assets"),
      icuDataPath(folder + L"\\icudtl.dat"),
      libraryPath(folder + L"\\app.dll") {}

// When the buffer is too small, GetModuleFileNameW fills it and returns its size, so the loop
// retries with twice the room. Starting from 260, the buffer grows to 33280, and a path still too
// long gives an empty result.
std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring ResolveAgainstProgram(const std::wstring& path) {
  if (IsAbsolute(path)) return path;
  std::wstring folder = ProgramFolder();
  // The empty result tells the caller the folder is unknown rather than yielding a bare relative
  // path.
  if (folder.empty()) return std::wstring();
  return folder + L"\\" + path;
}

Engine::Engine(const EngineProject& project) {
  std::wstring library = ResolveAgainstProgram(project.libraryPath);
  if (library.empty()) {
    error_ = "the program's own folder cannot be found";
    return;
  }
  // Checked first so that a missing file or a folder gets a clearer message than the loader's.
  DWORD attributes = ::GetFileAttributesW(library.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error_ = "the application library is missing: " + Utf8(library);
    return;
  }
  // Absolute path only; its dependencies come from its own folder and the system's folders.
  module_ = ::LoadLibraryExW(library.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module_ == nullptr) {
    error_ = "the application library cannot be loaded: " + Utf8(library) + ": " +
             platform::win32ErrorText(::GetLastError());
    return;
  }
  auto entry = reinterpret_cast<VeltraEngineAppApiFn>(
      reinterpret_cast<void*>(::GetProcAddress(module_, VELTRA_ENGINE_APP_API_SYMBOL)));
  if (entry == nullptr) {
    error_ = "the application library has no " VELTRA_ENGINE_APP_API_SYMBOL ": " + Utf8(library);
    return;
  }
  // The table may be larger than the runner's struct, but not smaller, and its version must match
  // exactly.
  const VeltraEngineAppApi* api = entry();
  if (api == nullptr || api->version != VELTRA_ENGINE_APP_API_VERSION ||
      api->size < sizeof(VeltraEngineAppApi)) {
    error_ = "the application library speaks interface version " +
             std::to_string(api == nullptr ? 0u : api->version) + ", the runner needs " +
             std::to_string(VELTRA_ENGINE_APP_API_VERSION);
    return;
  }
  // These five are required; the others are optional and are checked where they are used.
  for (auto member :
       {reinterpret_cast<const void*>(api->createEngine), reinterpret_cast<const void*>(api->createView),
        reinterpret_cast<const void*>(api->viewWindow), reinterpret_cast<const void*>(api->destroyView),
        reinterpret_cast<const void*>(api->destroyEngine)}) {
    if (member == nullptr) {
      error_ = "the application library's interface is incomplete";
      return;
    }
  }
  api_ = api;
  if (g_resyncStreams && api_->syncOutputStreams != nullptr) api_->syncOutputStreams();

  std::string assets = Utf8(ResolveAgainstProgram(project.assetsPath));
  std::string icu = Utf8(ResolveAgainstProgram(project.icuDataPath));
  std::string libraryUtf8 = Utf8(library);
  // The argument list is null-terminated. Its pointers, like those in description, point into
  // strings that live only until this constructor returns.
  std::vector<const char*> argv;
  argv.reserve(project.entrypointArguments.size() + 1);
  for (const std::string& argument : project.entrypointArguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  VeltraEngineProject description{assets.c_str(),
                                  icu.c_str(),
                                  libraryUtf8.c_str(),
                                  project.entrypoint.c_str(),
                                  static_cast<int32_t>(project.entrypointArguments.size()),
                                  argv.data()};
  // On failure api_ remains set but handle_ is null, so valid() is false and the other methods do
  // nothing.
  handle_ = api_->createEngine(&description);
  if (handle_ == nullptr) error_ = "the application library could not start its engine";
}

Engine::~Engine() {
  if (handle_ != nullptr) api_->destroyEngine(handle_);
  // The library stays loaded: code of it may still sit in the message queue's window procedures.
}

// The map entry is made on first request, so the engine is told about each name only once. The
// pointer stays stable because the map holds unique_ptrs.
PluginRegistrar* Engine::GetRegistrarForPlugin(const std::string& name) {
  auto& slot = registrars_[name];
  if (!slot) {
    slot = std::make_unique<PluginRegistrar>(this, name);
    if (handle_ != nullptr && api_->registerPlugin != nullptr) api_->registerPlugin(handle_, name.c_str());
  }
  return slot.get();
}

void Engine::ReloadSystemFonts() {
  if (handle_ != nullptr && api_->reloadSystemFonts != nullptr) api_->reloadSystemFonts(handle_);
}

void Engine::FrameThunk(void* context) {
  auto* engine = static_cast<Engine*>(context);
  // The callback is moved out and cleared before it runs, so it can set the next callback without
  // that one being erased.
  std::function<void()> callback = std::move(engine->nextFrame_);
  engine->nextFrame_ = nullptr;
  if (callback) callback();
}

void Engine::SetNextFrameCallback(std::function<void()> callback) {
  nextFrame_ = std::move(callback);
  if (handle_ != nullptr && api_->setNextFrameCallback != nullptr) {
    // this is passed as the context, so the Engine must outlive any pending frame callback.
    api_->setNextFrameCallback(handle_, &Engine::FrameThunk, this);
  }
}

std::optional<LRESULT> Engine::ProcessMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (handle_ == nullptr || api_->handleTopLevelMessage == nullptr) return std::nullopt;
  intptr_t result = 0;
  // A zero return means the engine did not handle the message, and the caller should use its own
  // handling.
  if (api_->handleTopLevelMessage(handle_, window, message, wparam, lparam, &result) == 0)
    return std::nullopt;
  return static_cast<LRESULT>(result);
}

View::View(Engine& engine, int width, int height, HWND parent) : engine_(engine) {
  // With an invalid engine, handle_ stays null and the view reports itself invalid. The view keeps
  // a reference, so the engine must outlive it.
  if (!engine.valid()) return;
  handle_ = engine.api()->createView(engine.handle(), width, height, parent);
}

View::~View() {
  if (handle_ != nullptr) engine_.api()->destroyView(handle_);
}

HWND View::GetNativeWindow() const {
  return handle_ == nullptr ? nullptr : static_cast<HWND>(engine_.api()->viewWindow(handle_));
}

void View::ForceRedraw() {
  if (handle_ != nullptr && engine_.api()->forceRedraw != nullptr) engine_.api()->forceRedraw(handle_);
}

ViewController::ViewController(int width, int height, const EngineProject& project, HWND parent) {
  auto engine = std::make_unique<Engine>(project);
  if (!engine->valid()) {
    ReportStartupError("veltra: " + engine->error());
    return;
  }
  auto view = std::make_unique<View>(*engine, width, height, parent);
  if (!view->valid() || view->GetNativeWindow() == nullptr) {
    ReportStartupError("veltra: the application library could not make its view");
    // The engine is kept even when its view fails, so engine() can be non-null while view() is
    // null.
    engine_ = std::move(engine);
    return;
  }
  engine_ = std::move(engine);
  view_ = std::move(view);
}

ViewController::~ViewController() {
  // The view goes first because destroyView is reached through the engine's table.
  view_.reset();
  engine_.reset();
}

UINT GetDpiForMonitor(HMONITOR monitor) {
  using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  // Resolved once; the module is never freed, so the function pointer stays usable.
  static GetDpiForMonitorFn query = [] {
    // From the system folder only, never from beside the program or the current folder.
    HMODULE shcore = ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore == nullptr ? nullptr
                             : reinterpret_cast<GetDpiForMonitorFn>(
                                   reinterpret_cast<void*>(::GetProcAddress(shcore, "GetDpiForMonitor")));
  }();
  if (query != nullptr && monitor != nullptr) {
    UINT x = 0;
    UINT y = 0;
    if (SUCCEEDED(query(monitor, 0 /* MDT_EFFECTIVE_DPI */, &x, &y)) && x != 0) return x;
  }
  // Falls back to the screen's DPI when the per-monitor query is unavailable or fails, and to 96
  // when that also fails.
  HDC screen = ::GetDC(nullptr);
  int dpi = screen == nullptr ? 0 : ::GetDeviceCaps(screen, LOGPIXELSX);
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96u;
}

void ResyncOutputStreams() { g_resyncStreams = true; }

void ReportStartupError(const std::string& text) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  // FILE_TYPE_UNKNOWN means no usable stream is attached, for example when the program was started
  // without a console.
  if (error != nullptr && error != INVALID_HANDLE_VALUE && ::GetFileType(error) != FILE_TYPE_UNKNOWN) {
    // Straight to the handle: a GUI program's C streams may not be bound to it.
    std::string line = text + "\n";
    DWORD written = 0;
    ::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return;
  }
  ::MessageBoxW(nullptr, platform::toWide(text).c_str(), L"Veltra", MB_OK | MB_ICONERROR);
}

}  // namespace veltra::runner
