/*
 * Registers, starts, stops and removes the program as a Windows service, and runs it when the
 * service control manager starts the process. run_service_dispatcher hands the process to the
 * manager, which calls service_main. service_main registers service_control_handler, reports
 * running, starts the pipe thread and then polls a flag until the handler sets it on a stop
 * request. It then stops the core and reports stopped. The handler and service_main share that
 * flag and the status handle through two globals, so the flag is published before the handler is
 * registered.
 */
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "service_log.h"
#include "service_program.h"
#include "veltra/platform/process_info.h"
#include "veltra/platform/utf16.h"

namespace veltra::service {

namespace {

// Built once on first use and kept static, so the pointer from c_str stays valid for the
// dispatcher table and every service call.
const std::wstring& serviceName() {
  static const std::wstring name = platform::toWide(kServiceName);
  return name;
}

Error systemError(const std::string& what, DWORD code) {
  return Error(platform::win32ErrorText(code)).context(what);
}

std::atomic<bool>* g_shutdown_flag = nullptr;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;

// Only a stop is accepted. It still returns NO_ERROR when no flag has been published; every other
// control gets ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI service_control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    if (g_shutdown_flag != nullptr) {
      g_shutdown_flag->store(true);
    }
    return NO_ERROR;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// Only the settled states running and stopped are reported, never a pending one, so checkpoint and
// wait hint stay zero. It needs g_statusHandle, so it is called only after registration succeeds.
Status report_status(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = 0;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  if (!::SetServiceStatus(g_statusHandle, &status)) {
    return systemError("failed to report service status", ::GetLastError());
  }
  return {};
}

void WINAPI service_main(DWORD, LPWSTR*) {
  auto dir = exe_dir();
  if (!dir) {
    log_line("service error: " + dir.error().fullForm());
    return;
  }
  init_log_file(dir.value());
  // Shared with the pipe thread, which is never joined: they live as long as the process.
  auto* shutdown_flag = new std::atomic<bool>(false);
  auto* state = new CoreState(default_core_host_options());
  g_shutdown_flag = shutdown_flag;
  g_statusHandle = ::RegisterServiceCtrlHandlerExW(serviceName().c_str(), service_control_handler, nullptr);
  if (g_statusHandle == nullptr) {
    log_line("service error: " +
             systemError("failed to register service control handler", ::GetLastError()).fullForm());
    return;
  }
  if (Status reported = report_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP); !reported) {
    log_line("service error: " + reported.error().fullForm());
    return;
  }
  start_pipe_thread(*state, *shutdown_flag);
  // Polled every 500 ms, so a stop can take up to half a second to be noticed.
  while (!shutdown_flag->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop_core(*state);  // the core host logs its own outcome
  // Stopped is reported only after stop_core returns, so the manager does not see the service as
  // down while the core still runs.
  if (Status reported = report_status(SERVICE_STOPPED, 0); !reported) {
    log_line("service error: " + reported.error().fullForm());
  }
}

}  // namespace

Status install_service() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) {
    return systemError("failed to open service control manager", ::GetLastError());
  }
  std::string path = platform::executablePath();
  if (path.empty()) {
    // The error code is read before the handle is closed, because closing can overwrite it.
    DWORD err = ::GetLastError();
    ::CloseServiceHandle(manager);
    return systemError("current_exe", err);
  }
  // Quoted, so that a path with spaces cannot be read as a shorter program plus arguments.
  std::wstring commandLine = L"\"" + platform::toWide(path) + L"\"";
  // Opened with start access only, which is all the retry loop below needs.
  SC_HANDLE service =
      ::CreateServiceW(manager, serviceName().c_str(), platform::toWide(kServiceDisplayName).c_str(),
                       SERVICE_START, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) {
    DWORD err = ::GetLastError();
    ::CloseServiceHandle(manager);
    return systemError("failed to create service", err);
  }
  Status result;
  // While the manager is busy (it locks its database while it starts services at boot) the
  // start is tried again for a while instead of leaving an installed service that never ran.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // For example, with the database locked for one second, the start is tried about five times at
  // 250 ms intervals. Any other error, or still locked after 30 seconds, returns a failure but
  // leaves the service installed.
  while (!::StartServiceW(service, 0, nullptr)) {
    DWORD err = ::GetLastError();
    if (err != ERROR_SERVICE_DATABASE_LOCKED || std::chrono::steady_clock::now() >= deadline) {
      result = systemError("failed to start service", err);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return result;
}

Status uninstall_service() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    return systemError("failed to open service control manager", ::GetLastError());
  }
  SC_HANDLE service = ::OpenServiceW(manager, serviceName().c_str(), SERVICE_STOP | DELETE);
  if (service == nullptr) {
    DWORD err = ::GetLastError();
    ::CloseServiceHandle(manager);
    return systemError("failed to open service", err);
  }
  SERVICE_STATUS status{};
  ::ControlService(service, SERVICE_CONTROL_STOP, &status);  // a stopped service refuses; that is fine
  Status result;
  // The service is only marked for deletion, and it disappears once it has stopped and every
  // handle to it is closed.
  if (!::DeleteService(service)) {
    result = systemError("failed to delete service", ::GetLastError());
  }
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return result;
}

Status run_service_dispatcher() {
  // The table ends with a null entry.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(serviceName().c_str()), service_main},
                                  {nullptr, nullptr}};
  // Blocks until the service stops, and fails at once when the process was not started by the
  // manager.
  if (!::StartServiceCtrlDispatcherW(table)) {
    return systemError("failed to start service dispatcher", ::GetLastError());
  }
  return {};
}

}  // namespace veltra::service
