#include "veltra/platform/desktop_open.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "veltra/platform/utf16.h"

namespace veltra::platform {

namespace {

bool isAbsoluteWindowsPath(const std::wstring& path) {
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
    return true;
  }
  return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.';
}

}  // namespace

DesktopOpenResult openWithDesktop(const std::string& absolutePath, std::chrono::milliseconds) {
  const std::wstring path = toWide(absolutePath);
  if (!isAbsoluteWindowsPath(path)) {
    return {false, "not an absolute path"};
  }
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return {false, "no such file or folder"};
  }
  // COM may be needed by the shell's handlers; a thread that already has it keeps its own mode.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC: return only once the hand-over is done; the started program runs on by itself.
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = path.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL ok = ::ShellExecuteExW(&info);
  const DWORD error = ok ? 0 : ::GetLastError();
  if (SUCCEEDED(com)) {
    ::CoUninitialize();
  }
  if (!ok) {
    return {false, "ShellExecuteExW failed: " + win32ErrorText(error)};
  }
  return {true, {}};
}

// The shell hands the page to the browser registered for it; nothing is waited for beyond that.
DesktopOpenResult openPageInBrowser(const std::string& absolutePath) { return openWithDesktop(absolutePath); }

}  // namespace veltra::platform
