/*
 * Win32Window wraps one top-level window. Open registers the class on first use, creates the
 * window at DPI-scaled coordinates and passes the object along. The thunk stores the object on
 * WM_NCCREATE and sends later messages to the virtual HandleMessage. Teardown is shared by the
 * destructor, Open and WM_DESTROY, and it unregisters the class once no Win32Window object is
 * left.
 */
#include "win32_window.h"

#include <dwmapi.h>

#include "engine.h"
#include "utils.h"

namespace veltra::runner {

namespace {

// Counts live Win32Window objects, not windows.
int g_liveWindowCount = 0;

// Made on first use, kept for the process.
class WindowClassRegistry {
 public:
  static WindowClassRegistry& Get() {
    static WindowClassRegistry registry;
    return registry;
  }
  bool registered = false;
};

constexpr DWORD kUseImmersiveDarkMode = 20;

void EnableFullDpiSupportIfAvailable(HWND window) {
  // From the system folder only (user32 is loaded already; this only takes a reference).
  HMODULE user32 = ::LoadLibraryExW(L"User32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user32 == nullptr) return;
  using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
  auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
      reinterpret_cast<void*>(::GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (enable != nullptr) enable(window);
  ::FreeLibrary(user32);
}

}  // namespace

Win32Window::Win32Window() { ++g_liveWindowCount; }

Win32Window::~Win32Window() {
  // Lowered before Teardown, so destroying the last object unregisters the class.
  --g_liveWindowCount;
  Teardown();
}

int Win32Window::LiveWindowCount() { return g_liveWindowCount; }
bool Win32Window::ClassRegistered() { return WindowClassRegistry::Get().registered; }

bool Win32Window::Open(const std::wstring& title, const Point& origin, const Size& size) {
  // Reopening destroys the window opened before.
  Teardown();
  WindowClassRegistry& registry = WindowClassRegistry::Get();
  if (!registry.registered) {
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &Win32Window::WindowProcThunk;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.hIcon = ::LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(101));
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kWindowClassName;
    ::RegisterClassW(&windowClass);
    registry.registered = true;
  }
  // Origin and size are logical and scaled by the DPI of the monitor nearest the origin: 1280×720
  // at 120 DPI gives 1600×900.
  HMONITOR monitor = ::MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  UINT dpi = GetDpiForMonitor(monitor);
  HWND window =
      ::CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, ScaleForDpi(origin.x, dpi),
                        ScaleForDpi(origin.y, dpi), ScaleForDpi(size.width, dpi),
                        ScaleForDpi(size.height, dpi), nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;
  ApplySystemTheme(window);
  // On false the window still exists; the destructor's teardown destroys it.
  return OnCreated();
}

void Win32Window::Teardown() {
  // Runs while window_ may still be set, so subclasses can release what depends on it.
  OnDestroyed();
  if (window_ != nullptr) {
    HWND window = window_;
    // Cleared before the destroy, so the Teardown that WM_DESTROY runs finds no window and does
    // not destroy it again.
    window_ = nullptr;
    ::DestroyWindow(window);
  }
  if (g_liveWindowCount == 0) {
    ::UnregisterClassW(kWindowClassName, nullptr);
    WindowClassRegistry::Get().registered = false;
  }
}

RECT Win32Window::ClientArea() {
  RECT area{};
  ::GetClientRect(window_, &area);
  return area;
}

void Win32Window::AttachContent(HWND content) {
  // Kept for WM_SIZE and WM_ACTIVATE, which keep the child filling the client area and holding the
  // focus.
  child_ = content;
  ::SetParent(content, window_);
  RECT area = ClientArea();
  ::MoveWindow(content, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
  ::SetFocus(content);
}

// ShowWindow answers whether the window was visible before, so true means it already was.
bool Win32Window::Reveal() { return ::ShowWindow(window_, SW_SHOWNORMAL) != 0; }

LRESULT CALLBACK Win32Window::WindowProcThunk(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE is the message that carries the creation parameter; messages that come before it
  // find no object and get the default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    EnableFullDpiSupportIfAvailable(window);
    if (self != nullptr) self->window_ = window;
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCDESTROY) {
    // The last message of the window: no later message may reach the object through it.
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  if (self != nullptr) return self->HandleMessage(window, message, wparam, lparam);
  return ::DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    // window_ is cleared first, so Teardown releases the subclass's state without destroying the
    // window again.
    case WM_DESTROY:
      window_ = nullptr;
      Teardown();
      if (exitOnClose_) ::PostQuitMessage(0);
      return 0;
    case WM_DPICHANGED: {
      // The system's suggested rectangle for the new DPI is adopted as it stands.
      auto* suggested = reinterpret_cast<RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (child_ != nullptr) {
        RECT area{};
        ::GetClientRect(window, &area);
        ::MoveWindow(child_, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
      }
      return 0;
    case WM_ACTIVATE:
      if (child_ != nullptr) ::SetFocus(child_);
      return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplySystemTheme(window);
      return 0;
    default:
      // The message's own window: after WM_DESTROY the stored handle is already forgotten.
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Picks the frame's dark or light mode from the user's app theme setting; a value of 0 means dark.
void ApplySystemTheme(HWND window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  // Without the setting, the window keeps its current mode.
  if (status != ERROR_SUCCESS) return;
  BOOL dark = light == 0 ? TRUE : FALSE;
  ::DwmSetWindowAttribute(window, kUseImmersiveDarkMode, &dark, sizeof(dark));
}

}  // namespace veltra::runner
