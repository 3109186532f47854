/*
 * Takes a named mutex without waiting, so only one holder at a time across processes; release lets
 * go of it and closes the handle.
 */
#include "veltra/platform/machine_lock.h"

#include <windows.h>

#include "veltra/platform/utf16.h"

namespace veltra::platform {

MachineLock MachineLock::tryAcquire(const std::string& name) {
  MachineLock lock;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, toWide(name).c_str());
  if (mutex == nullptr) {
    return lock;
  }
  DWORD wait = ::WaitForSingleObject(mutex, 0);
  // An abandoned mutex, left by a holder that ended without releasing it, still counts as
  // acquired.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    ::CloseHandle(mutex);
    return lock;
  }
  lock.native_ = reinterpret_cast<std::intptr_t>(mutex);
  lock.owned_ = true;
  return lock;
}

void MachineLock::release() {
  if (native_ != -1) {
    HANDLE mutex = reinterpret_cast<HANDLE>(native_);
    if (owned_) {
      ::ReleaseMutex(mutex);
    }
    ::CloseHandle(mutex);
  }
  native_ = -1;
  owned_ = false;
}

}  // namespace veltra::platform
