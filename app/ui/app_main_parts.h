#pragma once

// What the files of the start-up and the exit share (app_main.cpp: the run; app_guard.cpp: the
// guarded zone; app_start.cpp: the start-up steps; app_single_instance.cpp: the claim;
// app_exit.cpp: the orderly exit, its signals and the close to the tray).

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

namespace veltra {

class WindowFrame;

namespace app_main {

// The framework error hook: an exception that escapes an event handler is logged with its
// stack and dropped, so one broken view never ends the process.
class VeltraApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};

// The stack of the caller, one frame a line; empty where the platform has no backtrace.
QString currentStackTrace();
// std::terminate's handler: the report goes to the log, then the process ends.
[[noreturn]] void onTerminate();

// A problem of the start-up: logged (or written to standard error while no log is open) and kept
// for the alert the window shows.
void problem(QStringList& problems, const QString& text);
// A window that never shows its first frame still gets its network after this long.
constexpr int kNetworkGateLimitMs = 3000;
// Lets the start-up's requests go (once).
void openNetwork();
// Steps 4 to 22 inside the guarded zone.
QCoro::Task<> runStartUp(QStringList problems);

// Claims this user's single instance; false when another instance holds it. A check that cannot
// be made lets the start go on (logged).
bool claimSingleInstance();

#if defined(__unix__)
// SIGTERM (log-out, kill) and SIGINT (Ctrl-C) take the orderly exit, so the core is stopped and
// the user's proxy settings are put back.
void installExitSignals(QObject* context);
#endif

WindowFrame* frame();

}  // namespace app_main
}  // namespace veltra
