// Asks the runner's top-level window to close, as the system does (WM_CLOSE): what the Linux tests
// of the Windows program use where a person would close it. Exit codes: 0 posted, 2 no such window.
#include <windows.h>

int main() {
  HWND window = ::FindWindowW(L"ENGINE_RUNNER_WIN32_WINDOW", nullptr);
  if (window == nullptr) return 2;
  return ::PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 3;
}
