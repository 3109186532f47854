/*
 * Gives the application control of the runner's top-level window through a table of C functions,
 * by swapping in its own message procedures for the window and the engine view as they are
 * created. Configure installs a creation hook on the calling thread; the hook subclasses the first
 * window of each class, and every table call then acts on the single shared Kit record. Closes
 * come from three sources: the kit's own pass straight through, the user's go to the user close
 * handler, and the rest go to the close handler under a bounded wait that destroys the window if
 * quit never arrives.
 */
#include "frame_kit.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "win32_window.h"

namespace veltra::runner::frame_kit {

namespace {

// Class name that identifies the engine's view in WatchCreation.
constexpr wchar_t kViewClassName[] = L"ENGINEVIEW";
// The kit's private message: run the window-ready actions.
constexpr UINT kReadyMessage = WM_APP + 0x3F1;
// The kit's private message: end the window after the application's quit.
constexpr UINT kQuitMessage = WM_APP + 0x3F2;
// Timer id of the bounded close wait on the runner's window.
constexpr UINT_PTR kCloseTimer = 0x3F1;

// Logical pixels; zero in either field means no limit is set.
struct Size {
  int width = 0;
  int height = 0;
};

struct Kit {
  // Bits from Configure; only kCustomFrame is tested in the procedures.
  unsigned flags = 0;
  HHOOK hook = nullptr;
  HWND window = nullptr;
  // The procedure that was replaced, which receives every message the kit passes on.
  WNDPROC windowProc = nullptr;
  HWND view = nullptr;
  WNDPROC viewProc = nullptr;
  // False while the window is hidden at startup; the first show is stripped until ready actions
  // run or ApiShow is called.
  bool showAllowed = true;
  bool firstFrameSeen = false;
  // Callbacks queued by ApiOnWindowReady; each runs once and is then dropped.
  std::vector<std::pair<FrameKitCallback, void*>> ready;
  Size minimum;
  Size maximum;
  // Receives the system's close requests; with none set, the window closes the default way.
  FrameKitCallback closeHandler = nullptr;
  void* closeContext = nullptr;
  FrameKitCallback userCloseHandler = nullptr;
  void* userCloseContext = nullptr;
  // The kit's own closes on their way: they arrive as the system's close command, as the user's do.
  int kitClosesPending = 0;
  // Set by the first routed close and never cleared, so later closes neither call the handler
  // again nor restart the wait.
  bool closing = false;
  // Set by ApiQuit; it stops the end-of-session wait and keeps the close timer from destroying the
  // window.
  bool quitRequested = false;
  int exitCode = 0;
};

// A function-local static is constructed on first use, so the hook, the procedures and the table
// calls all share one record.
Kit& kit() {
  static Kit instance;
  return instance;
}

// The nearest monitor's DPI over 96: 144 DPI gives 1.5.
double WindowScale(HWND window) {
  return GetDpiForMonitor(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST)) / 96.0;
}

// Truncates toward zero: 801 at 1.25 gives 1001.
int Scaled(int logical, double scale) { return static_cast<int>(logical * scale); }

void CenterOnWorkArea(HWND window) {
  RECT frame{};
  ::GetWindowRect(window, &frame);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  // When the monitor cannot be queried, the window stays where it is.
  if (::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor) == 0) return;
  const RECT& work = monitor.rcWork;
  int width = frame.right - frame.left;
  int height = frame.bottom - frame.top;
  // For a work area from 0 to 1920 and a window 1280 wide, x is 320; a window wider than the area
  // gets a negative offset.
  int x = work.left + ((work.right - work.left) - width) / 2;
  int y = work.top + ((work.bottom - work.top) - height) / 2;
  ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Setting the same timer id again on the same window restarts the wait instead of adding a second
// timer.
void StartCloseWait(HWND window) { ::SetTimer(window, kCloseTimer, CloseWaitMilliseconds(), nullptr); }

// A close request of the system: the application decides, within the bounded wait.
bool RouteCloseToApplication(HWND window) {
  Kit& k = kit();
  // Answering false lets the caller fall back to the window's default close.
  if (k.closeHandler == nullptr) return false;
  if (!k.closing) {
    k.closing = true;
    StartCloseWait(window);
    k.closeHandler(k.closeContext);
  }
  return true;
}

void RunReadyActions() {
  Kit& k = kit();
  k.showAllowed = true;
  std::vector<std::pair<FrameKitCallback, void*>> actions = std::move(k.ready);
  // The moved-from vector is in an unspecified state, so it is cleared before new actions are
  // queued.
  k.ready.clear();
  // Actions queued while these run stay in k.ready, and the message their queueing posts runs
  // them.
  for (auto& [callback, context] : actions) {
    if (callback != nullptr) callback(context);
  }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Kit& k = kit();
  WNDPROC original = k.windowProc;
  switch (message) {
    case WM_CREATE: {
      // The replaced procedure runs first; the window is centred only when it accepted creation
      // with 0.
      LRESULT result = ::CallWindowProcW(original, window, message, wparam, lparam);
      if (result == 0) CenterOnWorkArea(window);
      return result;
    }
    case WM_NCCALCSIZE:
      // Returning 0 without touching rgrc[0] makes the whole window rectangle the client area.
      if ((k.flags & kCustomFrame) != 0) {
        // The client area is the whole window; a maximised window keeps off the screen's edges.
        if (wparam != FALSE && ::IsZoomed(window)) {
          // The system places a maximised window partly beyond the monitor by its frame thickness,
          // so the client rectangle is inset by that amount.
          auto* sizes = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
          int x = ::GetSystemMetrics(SM_CXFRAME) + ::GetSystemMetrics(SM_CXPADDEDBORDER);
          int y = ::GetSystemMetrics(SM_CYFRAME) + ::GetSystemMetrics(SM_CXPADDEDBORDER);
          sizes->rgrc[0].left += x;
          sizes->rgrc[0].right -= x;
          sizes->rgrc[0].top += y;
          sizes->rgrc[0].bottom -= y;
        }
        return 0;
      }
      break;
    case WM_GETMINMAXINFO: {
      // The defaults are filled in first; only the limits that are set replace them, scaled to the
      // monitor.
      LRESULT result = ::CallWindowProcW(original, window, message, wparam, lparam);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      double scale = WindowScale(window);
      if (k.minimum.width > 0 && k.minimum.height > 0) {
        info->ptMinTrackSize = POINT{Scaled(k.minimum.width, scale), Scaled(k.minimum.height, scale)};
      }
      if (k.maximum.width > 0 && k.maximum.height > 0) {
        info->ptMaxTrackSize = POINT{Scaled(k.maximum.width, scale), Scaled(k.maximum.height, scale)};
      }
      return result;
    }
    case WM_WINDOWPOSCHANGING: {
      auto* position = reinterpret_cast<WINDOWPOS*>(lparam);
      // Only a show of a window that is still invisible is intercepted.
      if ((position->flags & SWP_SHOWWINDOW) != 0 && !::IsWindowVisible(window)) {
        if (!k.firstFrameSeen) {
          // The runner asks for the show after the first frame: the window is ready.
          k.firstFrameSeen = true;
          ::PostMessageW(window, kReadyMessage, 0, 0);
        }
        // Only the show is removed; the rest of the position change still applies.
        if (!k.showAllowed) position->flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
      }
      break;
    }
    case WM_SYSCOMMAND:
      // The system uses the low four bits of the command, so they are masked off before the
      // comparison.
      if ((wparam & 0xFFF0) == SC_CLOSE) {
        if (k.kitClosesPending > 0) {
          --k.kitClosesPending;
          break;  // on to WM_CLOSE and the close handler
        }
        // Alt+F4, the taskbar's or the system menu's Close, the window manager's close: the user's.
        if (k.userCloseHandler != nullptr && !k.closing) {
          k.userCloseHandler(k.userCloseContext);
          return 0;
        }
      }
      break;
    case WM_CLOSE:
      if (RouteCloseToApplication(window)) return 0;
      break;
    case WM_QUERYENDSESSION:
      // Lets the session end proceed while the close handler runs; WM_ENDSESSION then waits for
      // the quit.
      if (RouteCloseToApplication(window)) return TRUE;
      break;
    case WM_ENDSESSION:
      if (wparam != FALSE && k.closing && !k.quitRequested) {
        // The session ends when this returns: give the application its bounded wait first.
        ULONGLONG deadline = ::GetTickCount64() + CloseWaitMilliseconds();
        bool quitSeen = false;
        while (!k.quitRequested && ::GetTickCount64() < deadline) {
          ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - ::GetTickCount64()),
                                      QS_ALLINPUT);
          MSG pending;
          // Messages are dispatched from inside this handler, so the application can reach ApiQuit
          // and destroy the window during the wait.
          while (::PeekMessageW(&pending, nullptr, 0, 0, PM_REMOVE)) {
            if (pending.message == WM_QUIT) {
              quitSeen = true;
              break;
            }
            ::TranslateMessage(&pending);
            ::DispatchMessageW(&pending);
          }
          if (quitSeen) break;
        }
        // The WM_QUIT taken off the queue here is posted again, now with the application's code,
        // so the main loop still ends.
        if (quitSeen) ::PostQuitMessage(k.exitCode);
        return 0;
      }
      break;
    case WM_TIMER:
      if (wparam == kCloseTimer) {
        ::KillTimer(window, kCloseTimer);
        if (!k.quitRequested) {
          std::string line = "veltra: the application did not end within " +
                             std::to_string(CloseWaitMilliseconds()) + " ms of the close request; closing\n";
          HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
          DWORD written = 0;
          // The note is skipped when there is no standard error, and the window is destroyed
          // anyway.
          if (error != nullptr && error != INVALID_HANDLE_VALUE) {
            ::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
          }
          ::DestroyWindow(window);
        }
        return 0;
      }
      break;
    case kReadyMessage:
      RunReadyActions();
      return 0;
    case kQuitMessage:
      ::DestroyWindow(window);
      return 0;
    case WM_NCDESTROY: {
      // Cleared so that table calls no longer act on the window and the hook may subclass a later
      // window of the class; the saved procedure still gets this last message.
      k.window = nullptr;
      k.windowProc = nullptr;
      return ::CallWindowProcW(original, window, message, wparam, lparam);
    }
    default:
      break;
  }
  return ::CallWindowProcW(original, window, message, wparam, lparam);
}

LRESULT CALLBACK ViewProc(HWND view, UINT message, WPARAM wparam, LPARAM lparam) {
  Kit& k = kit();
  WNDPROC original = k.viewProc;
  // Forgetting the view lets the hook subclass a later one.
  if (message == WM_NCDESTROY) {
    k.view = nullptr;
    k.viewProc = nullptr;
  }
  return ::CallWindowProcW(original, view, message, wparam, lparam);
}

// The creation notice comes before WM_NCCREATE and WM_CREATE, so the swapped procedures see the
// whole life of the window; the replaced class procedure stays behind them.
LRESULT CALLBACK WatchCreation(int code, WPARAM wparam, LPARAM lparam) {
  Kit& k = kit();
  if (code == HCBT_CREATEWND) {
    auto window = reinterpret_cast<HWND>(wparam);
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    if (k.window == nullptr && std::wcscmp(name, kWindowClassName) == 0) {
      k.window = window;
      k.windowProc = reinterpret_cast<WNDPROC>(
          ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc)));
    } else if (k.view == nullptr && std::wcscmp(name, kViewClassName) == 0) {
      k.view = window;
      k.viewProc = reinterpret_cast<WNDPROC>(
          ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ViewProc)));
    }
  }
  return ::CallNextHookEx(k.hook, code, wparam, lparam);
}

// The API record's operations.
void ApiAttachWindow(void*) {}

void ApiOnWindowReady(FrameKitCallback callback, void* context) {
  Kit& k = kit();
  k.ready.emplace_back(callback, context);
  // Before the first frame, the action waits for the first show; afterwards it runs at the next
  // turn of the message loop.
  if (k.firstFrameSeen && k.window != nullptr) ::PostMessageW(k.window, kReadyMessage, 0, 0);
}

// Read at the next WM_GETMINMAXINFO, so they limit the next resize.
void ApiSetMinimumSize(int32_t width, int32_t height) { kit().minimum = Size{width, height}; }
void ApiSetMaximumSize(int32_t width, int32_t height) { kit().maximum = Size{width, height}; }

void ApiSetSize(int32_t width, int32_t height) {
  HWND window = kit().window;
  if (window == nullptr || width <= 0 || height <= 0) return;
  double scale = WindowScale(window);
  ::SetWindowPos(window, nullptr, 0, 0, Scaled(width, scale), Scaled(height, scale),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ApiCenter() {
  if (kit().window != nullptr) CenterOnWorkArea(kit().window);
}

void ApiSetTitle(const char* title) {
  HWND window = kit().window;
  if (window == nullptr || title == nullptr) return;
  // The length counts the terminator, which the wide string stores as well.
  int length = ::MultiByteToWideChar(CP_UTF8, 0, title, -1, nullptr, 0);
  if (length <= 0) return;
  std::wstring wide(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, title, -1, wide.data(), length);
  ::SetWindowTextW(window, wide.c_str());
}

void ApiShow() {
  Kit& k = kit();
  // Set even without a window, so a first show that comes later is not stripped.
  k.showAllowed = true;
  if (k.window == nullptr) return;
  ::ShowWindow(k.window, ::IsIconic(k.window) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(k.window);
}

void ApiHide() {
  if (kit().window != nullptr) ::ShowWindow(kit().window, SW_HIDE);
}

void ApiMinimize() {
  if (kit().window != nullptr) ::ShowWindow(kit().window, SW_MINIMIZE);
}

void ApiClose() {
  Kit& k = kit();
  // The count rises only when the post succeeds; WM_SYSCOMMAND lowers it again, and the close then
  // skips the user close handler.
  if (k.window != nullptr && ::PostMessageW(k.window, WM_SYSCOMMAND, SC_CLOSE, 0)) ++k.kitClosesPending;
}

int32_t ApiIsVisible() { return kit().window != nullptr && ::IsWindowVisible(kit().window) ? 1 : 0; }

void ApiStartDrag() {
  HWND window = kit().window;
  if (window == nullptr) return;
  POINT cursor{};
  ::GetCursorPos(&cursor);
  ::ReleaseCapture();
  ::SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
}

void ApiToggleMaximize() {
  HWND window = kit().window;
  if (window != nullptr) ::ShowWindow(window, ::IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
}

// A null handler makes system closes fall back to the default close.
void ApiSetCloseHandler(FrameKitCallback handler, void* context) {
  kit().closeHandler = handler;
  kit().closeContext = context;
}

void ApiSetUserCloseHandler(FrameKitCallback handler, void* context) {
  kit().userCloseHandler = handler;
  kit().userCloseContext = context;
}

void ApiQuit(int32_t exitCode) {
  Kit& k = kit();
  k.exitCode = exitCode;
  k.quitRequested = true;
  if (k.window != nullptr) {
    ::KillTimer(k.window, kCloseTimer);
    // Not here: the caller is the application's own code, which the window's end tears down.
    ::PostMessageW(k.window, kQuitMessage, 0, 0);
  } else {
    ::PostQuitMessage(exitCode);
  }
}

// Initialised by position, so the entries must follow FrameKitApi's declared order, in which the
// user close handler comes after quit.
const FrameKitApi kApi = {
    VELTRA_FRAME_KIT_API_VERSION,
    sizeof(FrameKitApi),
    &ApiAttachWindow,
    &ApiOnWindowReady,
    &ApiSetMinimumSize,
    &ApiSetMaximumSize,
    &ApiSetSize,
    &ApiCenter,
    &ApiSetTitle,
    &ApiShow,
    &ApiHide,
    &ApiMinimize,
    &ApiClose,
    &ApiIsVisible,
    &ApiStartDrag,
    &ApiToggleMaximize,
    &ApiSetCloseHandler,
    &ApiQuit,
    &ApiSetUserCloseHandler,
};

}  // namespace

int Configure(unsigned flags) {
  Kit& k = kit();
  k.flags = flags;
  // kHiddenAtStartup holds back the first show until the ready actions run or ApiShow is called.
  k.showAllowed = (flags & kHiddenAtStartup) == 0;
  // Repeated calls only change the flags; the hook is installed once and sees only windows created
  // on this thread.
  if (k.hook == nullptr)
    k.hook = ::SetWindowsHookExW(WH_CBT, &WatchCreation, nullptr, ::GetCurrentThreadId());
  return 1;
}

int ExitCode() { return kit().exitCode; }

unsigned CloseWaitMilliseconds() {
  // Read once and cached for the process.
  static const unsigned wait = [] {
    const char* text = std::getenv("VELTRA_CLOSE_WAIT_MS");
    if (text != nullptr) {
      char* end = nullptr;
      unsigned long value = std::strtoul(text, &end, 10);
      // The whole text must be a number from 1 to 600000: "2500" gives 2500, while "2500ms" or "0"
      // gives the default.
      if (end != text && *end == '\0' && value > 0 && value <= 600000) return static_cast<unsigned>(value);
    }
    return VELTRA_FRAME_KIT_CLOSE_WAIT_MS;
  }();
  return wait;
}

}  // namespace veltra::runner::frame_kit

// C linkage; the table is static, so the pointer stays valid for the life of the process.
extern "C" const FrameKitApi* frame_kit_api(void) { return &veltra::runner::frame_kit::kApi; }
