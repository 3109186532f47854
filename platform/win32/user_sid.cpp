/*
 * Copies the SID of the user the process token belongs to, and turns a SID into its string form.
 * Failures return false with text built by win32::fail.
 */
#include "user_sid.h"

#include <sddl.h>

#include "veltra/platform/utf16.h"
#include "win32_failure.h"

namespace veltra::platform {

bool currentUserSid(std::vector<BYTE>* sid, std::string* error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return win32::fail(error, "OpenProcessToken failed", GetLastError());
  }
  DWORD size = 0;
  // This first call has no buffer and only reports the size it needs, so its result is ignored.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  // The code is taken before CloseHandle, which could overwrite the last error.
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) {
    return win32::fail(error, "GetTokenInformation failed", code);
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(user)) {
    return win32::fail(error, "the token's user SID is not valid", ERROR_INVALID_SID);
  }
  const DWORD length = GetLengthSid(user);
  // The bytes are copied out because user points into buffer, which is freed on return.
  sid->assign(static_cast<BYTE*>(user), static_cast<BYTE*>(user) + length);
  return true;
}

std::string sidText(const std::vector<BYTE>& sid) {
  LPWSTR text = nullptr;
  if (sid.empty() || !ConvertSidToStringSidW(const_cast<BYTE*>(sid.data()), &text)) return {};
  std::string out = fromWide(text, wcslen(text));
  LocalFree(text);
  return out;
}

}  // namespace veltra::platform
