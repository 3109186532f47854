/*
 * Turns launching at sign-in on or off for the current user. It writes or deletes a value named
 * after appName_ under the user's Run key, holding the quoted program path. Every method first
 * requires isConfigured. isEnabled is true only when the stored text exactly matches the command
 * that enable writes.
 */
#include "veltra/platform/launch_at_startup.h"

#include <windows.h>

#include <vector>

#include "veltra/platform/utf16.h"

namespace veltra::platform {

namespace {

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool fail(std::string* error, const std::string& text) {
  if (error != nullptr) {
    *error = text;
  }
  return false;
}

}  // namespace

bool LaunchAtStartup::enable(std::string* error) const {
  if (!isConfigured()) {
    return fail(error, "launch at start-up is not configured");
  }
  HKEY key = nullptr;
  LSTATUS status =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return fail(error, "cannot open the Run key: " + win32ErrorText(static_cast<unsigned long>(status)));
  }
  const std::wstring data = toWide(quotedCommand(programPath_));
  // The byte size includes the terminating NUL.
  status =
      ::RegSetValueExW(key, toWide(appName_).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return fail(error, "cannot write the Run value: " + win32ErrorText(static_cast<unsigned long>(status)));
  }
  return true;
}

bool LaunchAtStartup::disable(std::string* error) const {
  if (!isConfigured()) {
    return fail(error, "launch at start-up is not configured");
  }
  HKEY key = nullptr;
  LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
  // A missing Run key means nothing is registered, so disabling counts as done; a missing value is
  // treated the same below.
  if (status == ERROR_FILE_NOT_FOUND) {
    return true;
  }
  if (status != ERROR_SUCCESS) {
    return fail(error, "cannot open the Run key: " + win32ErrorText(static_cast<unsigned long>(status)));
  }
  status = ::RegDeleteValueW(key, toWide(appName_).c_str());
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return fail(error, "cannot remove the Run value: " + win32ErrorText(static_cast<unsigned long>(status)));
  }
  return true;
}

bool LaunchAtStartup::isEnabled() const {
  if (!isConfigured()) {
    return false;
  }
  std::vector<wchar_t> buffer(4096);
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  DWORD type = 0;
  // Only a REG_SZ value of up to 4096 characters is read; an expanding string, another type or a
  // longer value makes the call fail, which reports not enabled.
  const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, toWide(appName_).c_str(),
                                        RRF_RT_REG_SZ | RRF_NOEXPAND, &type, buffer.data(), &size);
  if (status != ERROR_SUCCESS) {
    return false;
  }
  return fromWide(std::wstring(buffer.data())) == quotedCommand(programPath_);
}

}  // namespace veltra::platform
