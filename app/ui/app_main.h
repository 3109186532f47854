#pragma once

// The application library's entry point and its orderly exit.

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>

#include "channel/clash_core_client.h"
#include "veltra/runner/app_entry.h"

extern "C" __attribute__((visibility("default"))) int veltra_app_main(int argc, char** argv);

namespace veltra {

// Runs the start-up sequence and the event loop; answers the process's exit code. The arguments
// are handed to Qt only: nothing of the application reads them.
int appMain(int argc, char** argv);

// What exitApp reaches; the defaults are the application's own.
struct ExitAppDeps {
  // The connection status (NodeController's when registered, else the core client's).
  std::function<ClashCoreStatus()> status;
  std::function<QCoro::Task<>()> stopVpn;       // ClashCoreClient::stopVPN
  std::function<QCoro::Task<>()> restoreProxy;  // SystemProxyService::restoreSystemProxy
  std::function<void()> flushState;             // GlobalData::flush
  std::function<void()> hideWindow;             // the window frame's hide
  std::function<void(int)> quit;                // the window frame's quit, else QCoreApplication::exit
  // Past this the process ends even while a stop or restore still runs.
  std::chrono::milliseconds timeLimit{15000};
};
ExitAppDeps defaultExitAppDeps();
void setExitAppDepsForTesting(std::optional<ExitAppDeps> deps);

// Stops whatever runs, always restores the system proxy (idempotent), writes a pending save and
// ends the loop with exit code 0; every failure is logged as "exitApp failed" and the exit still
// happens. A second call while one runs does nothing.
QCoro::Task<> exitApp();
// Starts exitApp without waiting (tray, close handler, title-bar close without a tray).
void startExitApp();
bool exitAppRunning();
// Tests: forget that an exit ran.
void resetExitAppForTesting();

// Whether a tray icon exists that can bring a hidden window back.
bool trayReachable();

// The line of step 21 when no core library candidate exists.
inline constexpr const char* kCoreLibraryMissingLine =
    "vodedovav FFI library not found near executable; connect will surface the error if it stays missing.";
// Each path tested as an existing file; a relative one against the current working folder.
bool anyCoreLibraryCandidateExists(const std::vector<std::string>& candidates, const QString& workingFolder);

}  // namespace veltra
