// The system programs of the system proxy as the client runs them, under Wine with the crash
// debugger a Wine user has: Wine's rundll32 lacks the per-user refresh and faults.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "services/system_program_runner.h"
#include "veltra/platform/env.h"

using namespace veltra;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAeDebug = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug";

std::optional<std::string> aeDebugValue(const std::string& name) {
  ProxyRunResult r = runSystemProgram("reg", {"query", kAeDebug, "/v", name});
  if (!r.started || r.exitCode != 0) {
    return std::nullopt;
  }
  return winproxy::parseRegQueryValue(r.standardOutput, name);
}

void setAeDebugValue(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    runSystemProgram("reg", {"add", kAeDebug, "/v", name, "/t", "REG_SZ", "/d", *value, "/f"});
  } else {
    runSystemProgram("reg", {"delete", kAeDebug, "/v", name, "/f"});
  }
}

// Puts Wine's own crash debugger in place for one test and the prefix's values back after it.
class WineCrashDebugger {
 public:
  WineCrashDebugger() : debugger_(aeDebugValue("Debugger")), automatic_(aeDebugValue("Auto")) {
    setAeDebugValue("Debugger", "winedbg --auto %ld %ld");
    setAeDebugValue("Auto", "1");
  }
  ~WineCrashDebugger() {
    setAeDebugValue("Debugger", debugger_);
    setAeDebugValue("Auto", automatic_);
  }

 private:
  std::optional<std::string> debugger_;
  std::optional<std::string> automatic_;
};

int runningCopies(const wchar_t* exe) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return -1;
  }
  int count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (::lstrcmpiW(entry.szExeFile, exe) == 0) {
      ++count;
    }
  }
  ::CloseHandle(snapshot);
  return count;
}

}  // namespace

// The crash dialog ("Program Error") waits for a person; the refresh must not wait with it: the
// restore and the exit (15 s) that follow it would run out of time.
TEST(SystemProgramRunner, ARefreshHeldByWinesCrashDialogIsCutOffSoonAndTakesTheDialogWithIt) {
  ASSERT_TRUE(veltra::platform::getEnv("DISPLAY").has_value()) << "the crash dialog needs the test display";
  ProxyRunResult refresh;
  std::chrono::steady_clock::duration spent{};
  {
    WineCrashDebugger debugger;
    const auto begin = std::chrono::steady_clock::now();
    refresh = runSystemProgram("rundll32.exe", {winproxy::kNotifyArgument});
    spent = std::chrono::steady_clock::now() - begin;
  }
  ASSERT_TRUE(refresh.started) << refresh.error;
  // Held by the dialog until the runner's bound ended it, far inside the exit's limit.
  EXPECT_EQ(refresh.exitCode, -1) << "the refresh ended on its own: no dialog held it";
  EXPECT_LT(spent, 10s);
  int left = runningCopies(L"winedbg.exe");
  for (auto end = std::chrono::steady_clock::now() + 30s; left != 0 && std::chrono::steady_clock::now() < end;
       left = runningCopies(L"winedbg.exe")) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, 0) << "the crash dialog outlived the refresh";
}
