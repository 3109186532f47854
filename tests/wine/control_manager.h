#pragma once

// For Windows test programs that install or start a service under Wine.

#include <windows.h>

#include <vector>

namespace veltra::test {

// A freshly booted Wine prefix keeps its control manager busy for a while as it starts its
// own services (some of them time out), and the manager serves one start at a time: true while
// any service is starting or stopping, or when the manager cannot list them.
inline bool anyServicePending(SC_HANDLE manager) {
  std::vector<unsigned char> buffer(256 * 1024);
  DWORD needed = 0;
  DWORD count = 0;
  DWORD resume = 0;
  if (!::EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER,
                               SERVICE_STATE_ALL, buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                               &count, &resume, nullptr)) {
    return true;
  }
  auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    DWORD state = entries[i].ServiceStatusProcess.dwCurrentState;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) return true;
  }
  return false;
}

}  // namespace veltra::test
