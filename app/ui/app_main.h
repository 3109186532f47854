#pragma once

// The application library's entry point and its orderly exit.

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>

#include "channel/clash_core_client.h"
#include "veltra/runner/app_entry.h"

#include <memory>

class QApplication;

#ifdef _WIN32
#define VELTRA_APP_EXPORT __declspec(dllexport)
#else
#define VELTRA_APP_EXPORT __attribute__((visibility("default")))
#endif

extern "C" VELTRA_APP_EXPORT int veltra_app_main(int argc, char** argv);

namespace veltra {

class AppScope;

// Runs the start-up sequence and the event loop; answers the process's exit code. The arguments
// are handed to Qt only: nothing of the application reads them.
int appMain(int argc, char** argv);

// One run of the application inside a host's event loop: the constructor makes the QApplication
// and schedules the start-up sequence, the destructor ends the run in order (what the run owns,
// then the QApplication). appMain runs Qt's loop over it; on Windows the runner's loop drives it.
class AppRun {
 public:
  // How the run asks its host to end the loop with an exit code (QCoreApplication::exit by
  // default; the runner's frame kit where the runner owns the loop).
  using EndLoop = std::function<void(int)>;

  // argc and argv must outlive the run (Qt keeps them).
  AppRun(int& argc, char** argv, EndLoop endLoop = {});
  ~AppRun();
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  QApplication& application();
  // Ends the run's part in the loop: the scope first, so its Qt objects go before the application.
  void end();
  // The run of this process, if one exists.
  static AppRun* current();
  // Asks the host to end the loop (the single-instance refusal, a start-up that cannot show).
  static void endLoop(int exitCode);
  AppScope& scope();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline constexpr std::chrono::milliseconds kExitAppTimeLimit{15000};

// What exitApp reaches; the defaults are the application's own.
struct ExitAppDeps {
  // The connection status (NodeController's when registered, else the core client's).
  std::function<ClashCoreStatus()> status;
  std::function<QCoro::Task<>()> stopVpn;       // ClashCoreClient::stopVPN
  std::function<QCoro::Task<>()> restoreProxy;  // SystemProxyService::restoreSystemProxy
  std::function<void()> flushState;             // GlobalData::flush
  std::function<void()> hideWindow;             // the window frame's hide
  std::function<void(int)> quit;                // the window frame's quit, else the run's endLoop
  // A stop that has not ended by then is given up (and logged); the proxy is restored anyway.
  std::chrono::milliseconds stopLimit{10000};
  // Past this the process ends even while the restore still runs. The runner's close wait is
  // longer (VELTRA_FRAME_KIT_CLOSE_WAIT_MS), so a slow exit is never cut off before it.
  std::chrono::milliseconds timeLimit{kExitAppTimeLimit};
};
ExitAppDeps defaultExitAppDeps();
void setExitAppDepsForTesting(std::optional<ExitAppDeps> deps);

// Stops whatever runs (a connect under way is cancelled through the connection service, as a
// user's stop does), always restores the system proxy (idempotent; also after a stop that failed
// or did not end in time), writes a pending save and ends the loop with exit code 0; every failure is logged
// as "exitApp failed" and the exit still happens. A second call while one runs does nothing.
QCoro::Task<> exitApp();
// Starts exitApp without waiting (tray, close handler, title-bar close without a tray).
void startExitApp();
bool exitAppRunning();
// Tests: forget that an exit ran.
void resetExitAppForTesting();

// Whether a tray icon exists that can bring a hidden window back.
bool trayReachable();
// What the window's close button does: hides the window, or exits when no tray could bring it back.
void closeToTray();

// The line of step 21 when no core library candidate exists.
inline constexpr const char* kCoreLibraryMissingLine =
    "vodedovav FFI library not found near executable; connect will surface the error if it stays missing.";
// Each path tested as an existing file; a relative one against the current working folder.
bool anyCoreLibraryCandidateExists(const std::vector<std::string>& candidates, const QString& workingFolder);

}  // namespace veltra
