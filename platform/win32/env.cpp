/*
 * Reads, sets and removes process environment variables through the wide-character calls,
 * converting with toWide and fromWide.
 */
#include "veltra/platform/env.h"

#include <windows.h>

#include "veltra/platform/utf16.h"

namespace veltra::platform {

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wideName = toWide(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  // A zero size means either a missing variable, given as no value, or an empty one, given as an
  // empty string; the cleared last error tells them apart.
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    return std::string();
  }
  // n counts the terminator, while the second call returns the characters written without it, so
  // the string is cut to those.
  std::wstring value(n, L'\0');
  DWORD written = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), n);
  value.resize(written);
  return fromWide(value);
}

bool setEnv(const std::string& name, const std::string& value) {
  return ::SetEnvironmentVariableW(toWide(name).c_str(), toWide(value).c_str()) != 0;
}

bool unsetEnv(const std::string& name) {
  return ::SetEnvironmentVariableW(toWide(name).c_str(), nullptr) != 0;
}

}  // namespace veltra::platform
