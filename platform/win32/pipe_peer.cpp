/*
 * Asks Windows for process identities around the service pipe. These are the process at the server
 * end of a client's pipe, the process of a running service via the service control manager, and
 * this process's own id. Failures return false and put a Win32 or pipe error code in *error.
 */
#include "veltra/platform/pipe_peer.h"

#include <windows.h>

#include "veltra/platform/pipe_errors.h"
#include "veltra/platform/utf16.h"

namespace veltra::platform {

bool pipeServerIdentity(const PipeClient& client, PipeServerIdentity* out, unsigned long* error) {
  ULONG pid = 0;
  if (!client.isOpen()) {
    *error = pipe_error::kBrokenPipe;
    return false;
  }
  // A zero process id is rejected just like a failed call.
  if (!::GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(client.nativeHandle()), &pid) || pid == 0) {
    *error = ::GetLastError();
    return false;
  }
  out->processId = pid;
  // Only the process id comes from the pipe, and userId is set to -1.
  out->userId = -1;
  return true;
}

bool runningServiceProcessId(const std::string& serviceName, std::int64_t* processId, unsigned long* error) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    *error = ::GetLastError();
    return false;
  }
  std::wstring name = toWide(serviceName);
  SC_HANDLE service = ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    *error = ::GetLastError();
    ::CloseServiceHandle(manager);
    return false;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  BOOL ok = ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                   sizeof(status), &needed);
  // The error is taken before the handles are closed, since the close calls may change the last
  // error.
  DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  if (!ok) {
    *error = err;
    return false;
  }
  // A service that is starting, stopping or stopped, or reports id 0, is reported as
  // ERROR_SERVICE_NOT_ACTIVE.
  if (status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId == 0) {
    *error = ERROR_SERVICE_NOT_ACTIVE;
    return false;
  }
  *processId = status.dwProcessId;
  return true;
}

std::int64_t currentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace veltra::platform
