/*
 * Seals byte strings for the current Windows user with CryptProtectData and opens them again with
 * CryptUnprotectData. crypt32 is loaded from the system folder on first use, and both entry points
 * are resolved once for the process. sealForUser and openUserSeal pass the same extra entropy, so
 * a value opens only through this pair. The system allocates each result buffer; it is copied into
 * a std::string and released with LocalFree.
 */
#include "veltra/platform/user_seal.h"

#include <windows.h>
#include <dpapi.h>

#include "veltra/platform/dynamic_library.h"
#include "veltra/platform/utf16.h"

namespace veltra::platform {

namespace {

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                  DATA_BLOB*);

// Either pointer stays null when the library or that symbol could not be found; error keeps the
// reason for later calls to report.
struct Crypt32 {
  ProtectFn protect = nullptr;
  UnprotectFn unprotect = nullptr;
  std::string error;
};

// crypt32.dll from the system folder, looked up once.
const Crypt32& crypt32() {
  // A function-local static is initialised only once, so a failed load is not retried while the
  // process runs.
  static const Crypt32 api = [] {
    Crypt32 c;
    DynamicLibrary lib = DynamicLibrary::openFromSystem("crypt32.dll", &c.error);
    if (!lib.isOpen()) {
      return c;
    }
    c.protect = reinterpret_cast<ProtectFn>(lib.symbol("CryptProtectData", &c.error));
    c.unprotect = reinterpret_cast<UnprotectFn>(lib.symbol("CryptUnprotectData", &c.error));
    return c;
  }();
  return api;
}

// The blob points into the string rather than copying it, so the string must outlive the call that
// uses it. The const_cast is needed only because DATA_BLOB has a non-const pointer.
DATA_BLOB blobOf(const std::string& bytes) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

// Extra entropy that ties a sealed value to this use.
const std::string& entropy() {
  // Sealing and opening must use identical entropy; changing this text makes every earlier sealed
  // value fail to open.
  static const std::string e = "veltra.saved-state.v1";
  return e;
}

}  // namespace

bool userSealAvailable() {
  const auto& api = crypt32();
  return api.protect != nullptr && api.unprotect != nullptr;
}

// Returns nullopt when crypt32 is unavailable or sealing fails; error may be null.
std::optional<std::string> sealForUser(const std::string& plain, std::string* error) {
  const auto& api = crypt32();
  if (api.protect == nullptr) {
    if (error != nullptr) *error = api.error;
    return std::nullopt;
  }
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB extra = blobOf(entropy());
  DATA_BLOB out{};
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of prompting the user.
  if (!api.protect(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    if (error != nullptr) *error = win32ErrorText(::GetLastError());
    return std::nullopt;
  }
  // The sealed bytes are binary, so they are copied by length rather than up to a terminator.
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return sealed;
}

// Also returns nullopt when the data was sealed by another user or with other entropy, or when it
// has been altered.
std::optional<std::string> openUserSeal(const std::string& sealed, std::string* error) {
  const auto& api = crypt32();
  if (api.unprotect == nullptr) {
    if (error != nullptr) *error = api.error;
    return std::nullopt;
  }
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB extra = blobOf(entropy());
  DATA_BLOB out{};
  if (!api.unprotect(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    if (error != nullptr) *error = win32ErrorText(::GetLastError());
    return std::nullopt;
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The plaintext is wiped before the buffer goes back to the system; SecureZeroMemory is not
  // removed by the optimiser.
  SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

}  // namespace veltra::platform
