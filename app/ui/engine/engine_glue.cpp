// Windows: the application library's side of the runner's engine layer (veltra_engine_app_api).
// The runner owns the top-level window and the message loop; Qt's own dispatcher is driven by that
// loop (its timers, posted events and window messages all arrive as thread messages). The engine
// is one run of the application (AppRun); the view is a plain child window of class "ENGINEVIEW"
// that the application's root widget is put into as a frameless native child.
#include "common/app_logger.h"
#include "ui/app_main.h"
#include "ui/app_scope.h"
#include "ui/guarded.h"
#include "ui/ports/window_frame.h"
#include "veltra/runner/engine_app_api.h"
#include "veltra/runner/frame_kit_api.h"

#include <windows.h>

#include <QApplication>
#include <QFont>
#include <QStringList>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace veltra::engine {

namespace {

constexpr wchar_t kViewClassName[] = L"ENGINEVIEW";

struct Engine {
  // What Qt keeps of the arguments lives as long as the run.
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  int argc = 0;
  std::unique_ptr<AppRun> run;
  std::vector<std::string> plugins;
  VeltraEngineCallback frameCallback = nullptr;
  void* frameContext = nullptr;
};

struct View {
  Engine* engine = nullptr;
  HWND window = nullptr;
  QWindow* host = nullptr;  // the foreign window over `window`, the root widget's parent
  QPointer<QWidget> root;
};

// The one engine and view of the process (the runner makes one of each).
Engine* g_engine = nullptr;
View* g_view = nullptr;

HMODULE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// The root widget's size in Qt's device-independent pixels for a physical client size.
QSize LogicalSize(QWidget* root, int width, int height) {
  const qreal ratio =
      root != nullptr && root->windowHandle() != nullptr ? root->windowHandle()->devicePixelRatio() : 1.0;
  return QSize(qRound(width / ratio), qRound(height / ratio));
}

void FitRoot(View& view) {
  if (!view.root || view.window == nullptr) return;
  RECT area{};
  ::GetClientRect(view.window, &area);
  view.root->setGeometry(
      QRect(QPoint(0, 0), LogicalSize(view.root, area.right - area.left, area.bottom - area.top)));
}

HWND RootWindow(const View& view) {
  return view.root && view.root->windowHandle() != nullptr ? reinterpret_cast<HWND>(view.root->winId())
                                                           : nullptr;
}

// The runner asks for its window once a frame is ready to show: the root is laid out and shown
// inside the still hidden top-level window; its first paint follows the show.
void RunFrameCallbackSoon(Engine& engine) {
  if (engine.frameCallback == nullptr || g_view == nullptr || !g_view->root) return;
  QTimer::singleShot(0, qApp, [] {
    if (g_engine == nullptr || g_engine->frameCallback == nullptr) return;
    VeltraEngineCallback callback = g_engine->frameCallback;
    void* context = g_engine->frameContext;
    g_engine->frameCallback = nullptr;
    callback(context);
  });
}

LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  View* view = g_view != nullptr && g_view->window == window ? g_view : nullptr;
  switch (message) {
    case WM_SIZE:
      if (view != nullptr) guardedCall([&] { FitRoot(*view); });
      return 0;
    case WM_SETFOCUS:
      if (view != nullptr) {
        if (HWND root = RootWindow(*view)) ::SetFocus(root);
      }
      return 0;
    case WM_ERASEBKGND:
      return 1;  // the root widget paints all of it
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

bool RegisterViewClass() {
  static bool registered = false;
  if (registered) return true;
  WNDCLASSW viewClass{};
  viewClass.lpfnWndProc = &ViewProc;
  viewClass.hInstance = ThisModule();
  viewClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  viewClass.lpszClassName = kViewClassName;
  registered = ::RegisterClassW(&viewClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  return registered;
}

// The runner's frame kit ends the loop: the window goes at the loop's next turn, and with it the
// view and the engine.
void EndThroughKit(int exitCode) {
  auto api = reinterpret_cast<FrameKitApiFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "frame_kit_api")));
  const FrameKitApi* kit = api != nullptr ? api() : nullptr;
  if (kit != nullptr && kit->quit != nullptr) {
    kit->quit(exitCode);
  } else {
    ::PostQuitMessage(exitCode);
  }
}

void Embed(QWidget* root) {
  if (g_view == nullptr || g_view->window == nullptr || root == nullptr) return;
  View& view = *g_view;
  view.root = root;
  root->setWindowFlag(Qt::FramelessWindowHint, true);
  root->winId();  // a native window, so that it can take a foreign parent
  if (view.host == nullptr) view.host = QWindow::fromWinId(reinterpret_cast<WId>(view.window));
  root->windowHandle()->setParent(view.host);
  // At its own size until the application sizes the window (the runner's window is made larger
  // and hidden): the interface's sizes follow the window's, so it must not see the larger one.
  root->move(0, 0);
  root->show();
  QStringList plugins;
  for (const std::string& name : view.engine->plugins) plugins << QString::fromStdString(name);
  AppLogger::ui(QStringLiteral("engine: the window is hosted in the runner's view; plugins: ") +
                plugins.join(QStringLiteral(", ")));
  RunFrameCallbackSoon(*view.engine);
}

std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// A start-up failure on the standard error stream when there is one (the runner then reports that
// the engine could not start, with a message box where there is no such stream).
void ReportError(const std::string& text) {
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE || ::GetFileType(error) == FILE_TYPE_UNKNOWN) return;
  const std::string line = "veltra: " + text + "\n";
  DWORD written = 0;
  ::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Qt ends the process when it finds no platform plugin: say which file is missing instead.
std::string MissingPlatformPlugin(const std::vector<std::string>& arguments) {
  std::string platform = "windows";
  for (size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "-platform") platform = arguments[i + 1].substr(0, arguments[i + 1].find(':'));
  }
  if (platform.empty() || platform.find_first_of("\\/.") != std::string::npos) return "-platform " + platform;
  const std::wstring plugin =
      ProgramFolder() + L"\\platforms\\q" + std::wstring(platform.begin(), platform.end()) + L".dll";
  const DWORD attributes = ::GetFileAttributesW(plugin.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {};
  return std::string(plugin.begin(), plugin.end());
}

// --- the record's operations -----------------------------------------------------------------

void* CreateEngine(const VeltraEngineProject* project) {
  if (g_engine != nullptr || project == nullptr) return nullptr;
  auto engine = std::make_unique<Engine>();
  engine->arguments.emplace_back(project->libraryPath != nullptr ? project->libraryPath : "app.dll");
  for (int32_t i = 0; i < project->argc; ++i) {
    engine->arguments.emplace_back(project->argv != nullptr && project->argv[i] != nullptr ? project->argv[i]
                                                                                           : "");
  }
  for (std::string& argument : engine->arguments) engine->argv.push_back(argument.data());
  engine->argv.push_back(nullptr);
  engine->argc = static_cast<int>(engine->arguments.size());
  const std::string missing = MissingPlatformPlugin(engine->arguments);
  if (!missing.empty()) {
    ReportError("the Qt platform plugin is missing: " + missing);
    return nullptr;
  }
  try {
    WindowFrame::setHostAttach([](QWidget* root) { Embed(root); });
    engine->run =
        std::make_unique<AppRun>(engine->argc, engine->argv.data(), [](int code) { EndThroughKit(code); });
    // Qt takes the dialog font's alias ("MS Shell Dlg") as a family of its own and falls back to
    // any font for it; the interface is drawn for the system's sans-serif interface font.
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Tahoma"), QStringLiteral("Noto Sans"),
                      QStringLiteral("DejaVu Sans")});
    QApplication::setFont(font);
  } catch (const std::exception& error) {
    ReportError(std::string("the application could not start: ") + error.what());
    return nullptr;
  }
  g_engine = engine.release();
  return g_engine;
}

void* CreateView(void* engineHandle, int32_t width, int32_t height, void* parentWindow) {
  auto* engine = static_cast<Engine*>(engineHandle);
  if (engine == nullptr || engine != g_engine || g_view != nullptr || !RegisterViewClass()) return nullptr;
  HWND window =
      ::CreateWindowExW(0, kViewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, width, height,
                        static_cast<HWND>(parentWindow), nullptr, ThisModule(), nullptr);
  if (window == nullptr) return nullptr;
  g_view = new View{engine, window, nullptr, {}};
  return g_view;
}

void* ViewWindow(void* viewHandle) {
  auto* view = static_cast<View*>(viewHandle);
  return view != nullptr ? view->window : nullptr;
}

int32_t HandleTopLevelMessage(void*, void*, uint32_t, uintptr_t, intptr_t, intptr_t*) {
  // The top-level window's own handling (sizing, DPI, activation) is what the view needs.
  return 0;
}

void ReloadSystemFonts(void*) {
  // Only top-level windows hear of a font change; Qt's root window is a child here.
  if (g_view != nullptr) {
    if (HWND root = RootWindow(*g_view)) ::SendMessageW(root, WM_FONTCHANGE, 0, 0);
  }
}

void SetNextFrameCallback(void* engineHandle, VeltraEngineCallback callback, void* context) {
  auto* engine = static_cast<Engine*>(engineHandle);
  if (engine == nullptr) return;
  engine->frameCallback = callback;
  engine->frameContext = context;
  RunFrameCallbackSoon(*engine);
}

void ForceRedraw(void* viewHandle) {
  auto* view = static_cast<View*>(viewHandle);
  if (view == nullptr) return;
  ::InvalidateRect(view->window, nullptr, FALSE);
  if (view->root) view->root->update();
}

void RegisterPlugin(void* engineHandle, const char* registrarName) {
  auto* engine = static_cast<Engine*>(engineHandle);
  if (engine != nullptr && registrarName != nullptr) engine->plugins.emplace_back(registrarName);
}

void SyncOutputStreams() { std::ios::sync_with_stdio(true); }

void DestroyView(void* viewHandle) {
  auto* view = static_cast<View*>(viewHandle);
  if (view == nullptr || view != g_view) return;
  // Out of the view before the runner's window takes it down: Qt's window must not be destroyed
  // from outside.
  if (view->root && view->root->windowHandle() != nullptr) {
    view->root->hide();
    view->root->windowHandle()->setParent(nullptr);
  }
  delete view->host;
  if (view->window != nullptr && ::IsWindow(view->window)) ::DestroyWindow(view->window);
  g_view = nullptr;
  delete view;
}

void DestroyEngine(void* engineHandle) {
  auto* engine = static_cast<Engine*>(engineHandle);
  if (engine == nullptr || engine != g_engine) return;
  WindowFrame::setHostAttach(nullptr);
  // The runner ends its window from its own loop (the kit defers quit), so no Qt code is on the
  // stack here and the run can end: the application's objects, then the QApplication.
  engine->run.reset();
  g_engine = nullptr;
  delete engine;
}

const VeltraEngineAppApi kApi = {
    VELTRA_ENGINE_APP_API_VERSION,
    sizeof(VeltraEngineAppApi),
    &CreateEngine,
    &CreateView,
    &ViewWindow,
    &HandleTopLevelMessage,
    &ReloadSystemFonts,
    &SetNextFrameCallback,
    &ForceRedraw,
    &RegisterPlugin,
    &SyncOutputStreams,
    &DestroyView,
    &DestroyEngine,
};

}  // namespace

}  // namespace veltra::engine

extern "C" __declspec(dllexport) const VeltraEngineAppApi* veltra_engine_app_api(void) {
  return &veltra::engine::kApi;
}
