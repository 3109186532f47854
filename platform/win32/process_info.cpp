/*
 * Finds the running program's own file path and its folder on Windows.
 */
#include "veltra/platform/process_info.h"

#include <windows.h>

#include "veltra/platform/utf16.h"

namespace veltra::platform {

std::string executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // A truncated result returns the full buffer size, so n equal to the size doubles the buffer
    // and retries, for example 260, then 520.
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return {};
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      return fromWide(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string executableDir() {
  std::string path = executablePath();
  // Either slash ends the folder, and a path with neither gives "".
  auto pos = path.find_last_of("\\/");
  return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

char nativeSeparator() { return '\\'; }

}  // namespace veltra::platform
