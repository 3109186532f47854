// A fake application library for the Win32 runner's tests: plain Win32, no Qt. It makes an
// "ENGINEVIEW" child, records every call of the runner and the kit's results in the file named
// by VELTRA_FAKE_RECORD, fires the first frame on WM_PAINT and drives the window through
// frame_kit_api as the real application does. VELTRA_FAKE_MODE picks the behaviour:
//   normal      the ready action sizes, centres, titles and shows the window, then closes it;
//               the close handler answers with quit(0)
//   noanswer    like normal, but the close handler never answers
//   userclose   like normal, but the user closes the window (the system's close command, as
//               Alt+F4 and the taskbar's Close send it); the user-close handler hides the window
//               and then closes it through the kit
//   endsession  like normal, but the session ends (WM_QUERYENDSESSION, then WM_ENDSESSION) instead
//               of a close; the process is ended when WM_ENDSESSION returns, as the system does
//   neverready  never registers a ready action; closes the window after the first frame
//   noengine    the engine cannot be made
//   noview      the view cannot be made
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "veltra/runner/engine_app_api.h"
#include "veltra/runner/frame_kit_api.h"

namespace {

constexpr UINT kAnswerClose = WM_APP + 7;

struct View {
  HWND window = nullptr;
};

std::string g_mode;
const FrameKitApi* g_kit = nullptr;
VeltraEngineCallback g_frame = nullptr;
void* g_frameContext = nullptr;
View* g_view = nullptr;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

void Record(const std::string& line) {
  std::string path = Env("VELTRA_FAKE_RECORD");
  if (path.empty()) return;
  FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", line.c_str());
  std::fclose(file);
}

std::string Rect(const RECT& r) {
  return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + " " +
         std::to_string(r.bottom - r.top);
}

HWND Root() { return g_view == nullptr ? nullptr : ::GetAncestor(g_view->window, GA_ROOT); }

void RecordGeometry() {
  HWND root = Root();
  RECT frame{};
  ::GetWindowRect(root, &frame);
  RECT client{};
  ::GetClientRect(root, &client);
  RECT child{};
  ::GetWindowRect(g_view->window, &child);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(root, MONITOR_DEFAULTTONEAREST), &monitor);
  Record("frame " + Rect(frame));
  Record("client " + Rect(client));
  Record("child " + Rect(child));
  Record("work " + Rect(monitor.rcWork));
  wchar_t title[128] = {};
  ::GetWindowTextW(root, title, 128);
  char utf8[512] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, title, -1, utf8, sizeof(utf8), nullptr, nullptr);
  Record(std::string("title ") + Hex(utf8));
}

void OnClose(void*) {
  Record("close-request visible " + std::to_string(g_kit->isVisible()));
  // The application stops its work first, then ends the loop.
  if (g_mode != "noanswer" && g_view != nullptr) ::PostMessageW(g_view->window, kAnswerClose, 0, 0);
}

void OnUserClose(void*) {
  Record("user-close visible " + std::to_string(g_kit->isVisible()));
  g_kit->hide();
  g_kit->close();
}

void OnReady(void*) {
  Record("ready visible " + std::to_string(g_kit->isVisible()));
  g_kit->setMinimumSize(500, 700);
  g_kit->setSize(500, 700);
  g_kit->setMaximumSize(500, 700);
  g_kit->center();
  g_kit->setTitle("Veltra");
  g_kit->show();
  Record("shown visible " + std::to_string(g_kit->isVisible()));
  RecordGeometry();
  ::SendMessageW(Root(), WM_FONTCHANGE, 0, 0);
  g_kit->setCloseHandler(&OnClose, nullptr);
  if (g_kit->size >= offsetof(FrameKitApi, setUserCloseHandler) + sizeof(g_kit->setUserCloseHandler) &&
      g_kit->setUserCloseHandler != nullptr) {
    g_kit->setUserCloseHandler(&OnUserClose, nullptr);
  }
  if (g_mode == "userclose") {
    ::PostMessageW(Root(), WM_SYSCOMMAND, SC_CLOSE, 0);
    return;
  }
  if (g_mode == "endsession") {
    HWND root = Root();
    LRESULT query = ::SendMessageW(root, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    Record("query-end-session " + std::to_string(query));
    ::SendMessageW(root, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    Record("end-session returned window " + std::to_string(::IsWindow(root) ? 1 : 0));
    // The session is over: the system ends the process whatever it was doing.
    if (::IsWindow(root)) ::ExitProcess(3);
    return;
  }
  g_kit->close();
}

LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      ::BeginPaint(window, &paint);
      ::EndPaint(window, &paint);
      if (g_frame != nullptr) {
        VeltraEngineCallback frame = g_frame;
        g_frame = nullptr;
        Record("first-frame visible " + std::to_string(::IsWindowVisible(Root()) ? 1 : 0));
        frame(g_frameContext);
        Record("after-reveal visible " + std::to_string(::IsWindowVisible(Root()) ? 1 : 0));
        if (g_mode == "neverready") {
          g_kit->setCloseHandler(&OnClose, nullptr);
          ::PostMessageW(Root(), WM_CLOSE, 0, 0);
        }
      }
      return 0;
    }
    case kAnswerClose:
      Record("quit");
      g_kit->quit(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

void* CreateEngine(const VeltraEngineProject* project) {
  g_mode = Env("VELTRA_FAKE_MODE");
  Record(std::string("engine assets ") + Hex(project->assetsPath) + " icu " + Hex(project->icuDataPath) +
         " library " + Hex(project->libraryPath) + " entry " + Hex(project->entrypoint));
  Record("argc " + std::to_string(project->argc));
  for (int i = 0; i < project->argc; ++i) Record("arg " + std::to_string(i) + " " + Hex(project->argv[i]));
  if (g_mode == "noengine") return nullptr;
  // The application finds the kit in the main program module, as on Windows it must.
  auto entry = reinterpret_cast<FrameKitApiFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), "frame_kit_api")));
  auto byOrdinal = reinterpret_cast<FrameKitApiFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(nullptr), MAKEINTRESOURCEA(1))));
  g_kit = entry == nullptr ? nullptr : entry();
  Record("kit " + std::to_string(g_kit == nullptr ? 0 : g_kit->version) + " " +
         std::to_string(g_kit == nullptr ? 0 : g_kit->size) + " ordinal1 " +
         std::to_string(byOrdinal == entry ? 1 : 0));
  if (g_kit == nullptr) return nullptr;
  if (g_mode != "neverready") g_kit->onWindowReady(&OnReady, nullptr);
  static int engine = 0;
  return &engine;
}

void* CreateView(void*, int32_t width, int32_t height, void* parent) {
  wchar_t name[64] = {};
  ::GetClassNameW(static_cast<HWND>(parent), name, 64);
  char utf8[128] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof(utf8), nullptr, nullptr);
  Record("view " + std::to_string(width) + " " + std::to_string(height) + " parent " + utf8);
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  auto dpiOf = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  Record("dpi " + std::to_string(dpiOf == nullptr ? 0 : dpiOf(static_cast<HWND>(parent))) + " maxtrack " +
         std::to_string(::GetSystemMetrics(SM_CXMAXTRACK)) + " " +
         std::to_string(::GetSystemMetrics(SM_CYMAXTRACK)));
  if (g_mode == "noview") return nullptr;
  WNDCLASSW viewClass{};
  viewClass.lpfnWndProc = &ViewProc;
  viewClass.hInstance = ::GetModuleHandleW(nullptr);
  viewClass.lpszClassName = L"ENGINEVIEW";
  ::RegisterClassW(&viewClass);
  auto* view = new View;
  view->window = ::CreateWindowExW(0, L"ENGINEVIEW", L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                                   static_cast<HWND>(parent), nullptr, ::GetModuleHandleW(nullptr), nullptr);
  g_view = view;
  return view;
}

void* ViewWindow(void* view) { return static_cast<View*>(view)->window; }

int32_t HandleTopLevelMessage(void*, void*, uint32_t message, uintptr_t, intptr_t, intptr_t* result) {
  // Claims the messages the runner's window needs itself: the runner must still act on them.
  if (message == WM_SIZE || message == WM_DESTROY) {
    *result = 0;
    return 1;
  }
  if (message == WM_FONTCHANGE) Record("offer-fontchange");
  return 0;
}

void ReloadSystemFonts(void*) { Record("reload-fonts"); }

void SetNextFrameCallback(void*, VeltraEngineCallback callback, void* context) {
  g_frame = callback;
  g_frameContext = context;
  Record("frame-callback");
}

void ForceRedraw(void* view) {
  Record("redraw");
  // The engine draws off screen: its frame comes whether or not the window is visible.
  ::PostMessageW(static_cast<View*>(view)->window, WM_PAINT, 0, 0);
}

void RegisterPlugin(void*, const char* name) { Record(std::string("plugin ") + name); }
void SyncOutputStreams() { Record("sync-streams"); }

void DestroyView(void* view) {
  auto* v = static_cast<View*>(view);
  Record("destroy-view");
  if (::IsWindow(v->window)) ::DestroyWindow(v->window);
  if (g_view == v) g_view = nullptr;
  delete v;
}

void DestroyEngine(void*) { Record("destroy-engine"); }

const VeltraEngineAppApi kApi = {VELTRA_ENGINE_APP_API_VERSION,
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
                                 &DestroyEngine};

}  // namespace

extern "C" __declspec(dllexport) const VeltraEngineAppApi* veltra_engine_app_api(void) { return &kApi; }
