#include "veltra/platform/single_instance.h"

#include <windows.h>

#include "veltra/platform/utf16.h"

namespace veltra::platform {

SingleInstance SingleInstance::claim(const std::string& name, const std::string& /*folder*/, std::string* error) {
  SingleInstance instance;
  // Existence of the name is the answer, so a second claim in this very process is refused too
  // (a wait on a mutex this thread owns would succeed).
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, toWide("Local\\" + name).c_str());
  const DWORD code = ::GetLastError();
  if (mutex == nullptr) {
    if (code == ERROR_ACCESS_DENIED) {
      return instance;  // held by another instance under other rights
    }
    if (error != nullptr) {
      *error = "cannot create the instance mutex: " + win32ErrorText(code);
    }
    instance.first_ = true;
    return instance;
  }
  if (code == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return instance;
  }
  instance.native_ = reinterpret_cast<std::intptr_t>(mutex);
  instance.first_ = true;
  return instance;
}

void SingleInstance::release() {
  if (native_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  }
  native_ = -1;
  first_ = false;
}

}  // namespace veltra::platform
