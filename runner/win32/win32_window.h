#pragma once

#include <windows.h>

#include <string>

namespace veltra::runner {

// The class name the window-frame kit recognises the runner's window by.
inline constexpr wchar_t kWindowClassName[] = L"ENGINE_RUNNER_WIN32_WINDOW";

// A DPI-scaled overlapped top-level window with one child content window.
class Win32Window {
 public:
  struct Point {
    int x;
    int y;
  };
  struct Size {
    int width;
    int height;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the hidden native window; origin and size are logical pixels.
  bool Open(const std::wstring& title, const Point& origin, const Size& size);
  void Teardown();
  RECT ClientArea();
  void AttachContent(HWND content);
  void SetExitOnClose(bool exitOnClose) { exitOnClose_ = exitOnClose; }
  // Asks for the window to be shown; true when it was visible before.
  bool Reveal();
  HWND handle() const { return window_; }

  static LRESULT CALLBACK WindowProcThunk(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  // Live window objects and whether the class is registered, for tests of the lifecycle.
  static int LiveWindowCount();
  static bool ClassRegistered();

 protected:
  virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  virtual bool OnCreated() { return true; }
  virtual void OnDestroyed() {}

 private:
  bool exitOnClose_ = false;
  HWND window_ = nullptr;
  HWND child_ = nullptr;
};

// The title bar follows the user's light or dark app setting.
void ApplySystemTheme(HWND window);

}  // namespace veltra::runner
