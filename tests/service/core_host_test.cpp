#include <gtest/gtest.h>

#include "core_host.h"
#include "host_fixture.h"
#include "service_test_log.h"
#include "veltra/platform/env.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include "veltra/platform/utf16.h"
#endif

namespace vs = veltra::service;
namespace vt = veltra::test;
namespace vp = veltra::platform;
using namespace std::chrono_literals;

namespace {

// Members are built in declaration order, so log starts reading before any core can write, and
// state is made from folders.options() only after folders exists.
class CoreHost : public ::testing::Test {
 protected:
  CoreHost() : log(vt::testLogFile()) {}

  void TearDown() override {
    // Leave no core behind: stop it, and wait for one that outlived a timed-out stop.
    vs::stop_core(*state);
    // The wait's result is ignored, so a core that outlives the 10 s does not fail the test here.
    vt::waitUntil([&] { return vt::httpGetStatus(port, "/version", 200ms) == -1; }, 10s);
  }

  bool serves() { return vt::httpGetStatus(port, "/version", 2s) == 200; }
  // Each call takes a fresh snapshot, so two calls in a row can differ while the core thread runs.
  vs::CoreSnapshot snap() { return state->snapshot(); }

  vt::LogReader log;
  vt::HostFolders folders{true};
  std::unique_ptr<vs::CoreState> state = std::make_unique<vs::CoreState>(folders.options());
  int port = vt::freeLoopbackPort();
};

}  // namespace

TEST_F(CoreHost, StartsRunsAndStops) {
  // Start copies a wintun.dll found in the program folder into the work folder.
  vt::writeFile(folders.program / "wintun.dll", "driver v1");
  ASSERT_TRUE(vs::start_core(*state, vt::standinConfig(port)).ok());
  EXPECT_EQ(snap().status, vs::CoreStatus::Running);
  EXPECT_TRUE(serves());
  EXPECT_EQ(vt::readFile(folders.work / "wintun.dll"), "driver v1");
  EXPECT_TRUE(vt::fs::is_directory(folders.work / "log"));

  ASSERT_TRUE(vs::stop_core(*state).ok());
  EXPECT_EQ(snap().status, vs::CoreStatus::Stopped);
  EXPECT_FALSE(snap().lastError.has_value());
  EXPECT_FALSE(serves());
  std::string lines = log.added();
  // The last text keeps its newline so that it cannot match core stopped (no thread). Only the
  // presence of each text is checked, not their order.
  for (const char* text : {"core thread: clash_start", "core running", "core thread: exited (stop requested)",
                           "core stopped\n"}) {
    EXPECT_NE(lines.find(text), std::string::npos) << text << "\n" << lines;
  }
}

TEST_F(CoreHost, StartWhileRunningIsRefusedButStillPreparesTheWorkFolder) {
  ASSERT_TRUE(vs::start_core(*state, vt::standinConfig(port)).ok());
  // Changed after the first start, so the refused second start still copying v2 shows that the
  // work folder is prepared before the running check.
  vt::writeFile(folders.program / "wintun.dll", "driver v2");
  auto again = vs::start_core(*state, vt::standinConfig(vt::freeLoopbackPort()));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().shortForm(), "core already running");
  EXPECT_EQ(vt::readFile(folders.work / "wintun.dll"), "driver v2");
  EXPECT_EQ(snap().status, vs::CoreStatus::Running);
  EXPECT_TRUE(serves());
}

TEST_F(CoreHost, FailuresWithinTheStartWaitAnswerTheStart) {
  struct Case {
    const char* controls;
    const char* error;
  };
  const Case cases[] = {
      {R"({"end_after_ms":20,"end_result":"listen failed: port in use"})", "listen failed: port in use"},
      {R"({"end_after_ms":20,"end_panic":true})", "core panicked (null return from clash_start)"},
      {R"({"end_after_ms":20,"end_result":""})", "core exited unexpectedly"},
  };
  // The cases reuse one state, so a Failed state accepts a new start. An end after 20 ms falls
  // within the start wait, so the failure becomes start's own answer. An empty end_result becomes
  // core exited unexpectedly. After the loop, lastError holds the last case's text, which the stop
  // below keeps.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controls);
    auto started = vs::start_core(*state, vt::standinConfig(port, c.controls));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().shortForm(), c.error);
    EXPECT_EQ(snap().status, vs::CoreStatus::Failed);
    EXPECT_EQ(snap().lastError, std::optional<std::string>(c.error));
  }
  // Only the first case's failure is looked for in the log.
  EXPECT_NE(log.added().find("core thread: start failed: listen failed: port in use"), std::string::npos);
  // A stop of a failed core succeeds at once and keeps the last error for "status".
  ASSERT_TRUE(vs::stop_core(*state).ok());
  EXPECT_EQ(snap().status, vs::CoreStatus::Stopped);
  EXPECT_EQ(snap().lastError, std::optional<std::string>("core exited unexpectedly"));
}

TEST_F(CoreHost, TheCoresOwnErrorTextCannotForgeALogLine) {
  // The client still gets the text as the core gave it; the log gets it escaped.
  const std::string text = "boom\n[SystemTime { intervals: 2 }] core running\r\x1b[1A";
  const std::string controls =
      R"({"end_after_ms":20,"end_result":"boom\n[SystemTime { intervals: 2 }] core running\r\u001b[1A"})";
  auto started = vs::start_core(*state, vt::standinConfig(port, controls));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().shortForm(), text);
  const std::string lines = log.added();
  // No raw newline may come before the forged bracket. The log line carries \n, \r and \x1b as
  // escape text instead.
  EXPECT_EQ(lines.find("\n[SystemTime { intervals: 2 }]"), std::string::npos) << lines;
  EXPECT_NE(
      lines.find("core thread: start failed: boom\\n[SystemTime { intervals: 2 }] core running\\r\\x1b[1A\n"),
      std::string::npos)
      << lines;
}

TEST_F(CoreHost, FailureAfterTheStartWaitShowsInTheStatus) {
  // The core ends only after 900 ms, past the start wait, so start returns ok and the status shows
  // Running before it turns Failed.
  ASSERT_TRUE(
      vs::start_core(*state, vt::standinConfig(port, R"({"end_after_ms":900,"end_result":"tun gone"})"))
          .ok());
  EXPECT_EQ(snap().status, vs::CoreStatus::Running);
  ASSERT_TRUE(vt::waitUntil([&] { return snap().status == vs::CoreStatus::Failed; }, 5s));
  EXPECT_EQ(snap().lastError, std::optional<std::string>("tun gone"));
}

TEST_F(CoreHost, StopTimeOutLeavesTheOldCoreHoldingTheLock) {
  // A 3500 ms shutdown delay outlasts stop's wait, so stop gives up and marks the state Failed.
  // The old core keeps the machine lock, which refuses the next start.
  ASSERT_TRUE(vs::start_core(*state, vt::standinConfig(port, R"({"shutdown_delay_ms":3500})")).ok());
  auto stopped = vs::stop_core(*state);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().shortForm(), "core stop timeout");
  EXPECT_EQ(snap().status, vs::CoreStatus::Failed);
  EXPECT_EQ(snap().lastError, std::optional<std::string>("core did not stop within timeout"));

  auto second = vs::start_core(*state, vt::standinConfig(vt::freeLoopbackPort()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().shortForm(), "another Veltra core is already active on this machine");
  // When the old core ends at last, its thread records the unexpected end.
  ASSERT_TRUE(vt::waitUntil(
      [&] { return snap().lastError == std::optional<std::string>("core exited unexpectedly"); }, 10s));
  EXPECT_NE(log.added().find("core stop timeout"), std::string::npos);
}

TEST_F(CoreHost, TwoStopsAtOnceWaitForTheCoreOnce) {
  ASSERT_TRUE(vs::start_core(*state, vt::standinConfig(port, R"({"shutdown_delay_ms":300})")).ok());
  vs::Status first;
  std::thread other([&] { first = vs::stop_core(*state); });
  // The pause lets the first stop take the core thread well within the 300 ms shutdown delay. The
  // second stop then finds no thread, logs core stopped (no thread) and still succeeds.
  std::this_thread::sleep_for(50ms);
  vs::Status second = vs::stop_core(*state);
  other.join();
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(snap().status, vs::CoreStatus::Stopped);
  std::string lines = log.added();
  EXPECT_NE(lines.find("core stopped (no thread)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("core stopped\n"), std::string::npos) << lines;
}

TEST_F(CoreHost, LockHeldByAnotherProcessRefusesTheCoreUntilItEnds) {
  // A separate process takes the lock at folders.lock and prints locked once it holds it.
  auto holder = vt::Child::start(vt::programDir() / vt::programFile("service_test_client"),
                                 {"hold-lock", folders.lock, "30000"});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(vt::waitUntil([&] { return holder->outSoFar().find("locked") != std::string::npos; }, 10s))
      << holder->outSoFar();
  auto refused = vs::start_core(*state, vt::standinConfig(port));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().shortForm(), "another Veltra core is already active on this machine");
  EXPECT_NE(log.added().find("core thread: machine lock busy \xE2\x80\x94 refusing double-start"),
            std::string::npos);
  // The refused start must not have left a core serving the port.
  EXPECT_FALSE(serves());

  holder->kill();  // a lock whose holder died is free again (an abandoned mutex counts as taken)
  ASSERT_TRUE(vs::start_core(*state, vt::standinConfig(port)).ok());
  EXPECT_TRUE(serves());
}

TEST_F(CoreHost, WintunThatTheServiceDidNotPlaceIsReplacedOrRemoved) {
  vt::fs::create_directories(folders.work);
  vt::writeFile(folders.work / "wintun.dll", "planted");
  vt::writeFile(folders.program / "wintun.dll", "shipped");
  // Start overwrites a wintun.dll already in the work folder with the program folder's copy.
  ASSERT_TRUE(vs::start_core(*state, vt::standinConfig(port)).ok());
  EXPECT_EQ(vt::readFile(folders.work / "wintun.dll"), "shipped");
  ASSERT_TRUE(vs::stop_core(*state).ok());

  // With no shipped copy, start removes the work folder's copy instead of keeping it.
  vt::fs::remove(folders.program / "wintun.dll");
  vt::writeFile(folders.work / "wintun.dll", "planted");
  ASSERT_TRUE(vs::start_core(*state, vt::standinConfig(port)).ok());
  EXPECT_FALSE(vt::fs::exists(folders.work / "wintun.dll"));
}

TEST(CoreHostLibrary, MissingLibraryFailsTheStartWithoutALogLineAndStopStillSucceeds) {
  vt::LogReader log(vt::testLogFile());
  vt::HostFolders folders(false);
  vs::CoreState state(folders.options());
  // Without a library the state stays Stopped, not Failed, and no log line is written. Stop then
  // has nothing to do.
  auto started = vs::start_core(state, "{}");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().shortForm(), "load core library");
  EXPECT_NE(started.error().fullForm().find("core library not found: "), std::string::npos);
  EXPECT_EQ(state.snapshot().status, vs::CoreStatus::Stopped);
  EXPECT_TRUE(vs::stop_core(state).ok());
  EXPECT_EQ(log.added(), "");
}

TEST(CoreHostLibrary, TheWorkFolderIsTakenOverFromOrdinaryUsers) {
  vt::HostFolders folders(false);
  vt::fs::create_directories(folders.work);
#ifndef _WIN32
  // The folder is opened to everyone first, so the exact owner_all result below shows that start
  // reset the permissions.
  vt::fs::permissions(folders.work, vt::fs::perms::all);
#endif
  vs::CoreState state(folders.options());
  // The result is ignored, since the call is made only for its folder preparation.
  vs::start_core(state, "{}");  // fails at the library, after preparing the folder
#ifdef _WIN32
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(folders.work.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::string sddl = vp::fromWide(text);
  ::LocalFree(text);
  ::LocalFree(descriptor);
  if (vt::runningUnderWine()) {
    GTEST_SKIP() << "Wine does not keep file access lists; it shows " << sddl;
  }
  // What the core writes there tells which hosts a user visited: ordinary users get no access.
  EXPECT_NE(sddl.find("D:P"), std::string::npos) << sddl;
  // D:P marks a protected DACL that takes no inherited entries. ;;;BU) and WD) would be entries
  // for Builtin Users and Everyone.
  EXPECT_EQ(sddl.find(";;;BU)"), std::string::npos) << sddl;
  EXPECT_EQ(sddl.find("WD)"), std::string::npos) << sddl;
#else
  EXPECT_EQ(vt::fs::status(folders.work).permissions(), vt::fs::perms::owner_all);
#endif
}

#ifdef _WIN32
namespace {

// A junction at link pointing at target; false where the system cannot make one.
bool makeJunction(const vt::fs::path& link, const vt::fs::path& target) {
  // This fails if anything already stands at link, and the caller then skips the test.
  if (!::CreateDirectoryW(link.wstring().c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  struct MountPoint {
    DWORD tag;
    WORD length;
    WORD reserved;
    WORD substituteOffset, substituteLength, printOffset, printLength;
    WCHAR names[1024];
  } data{};
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substituteOffset = 0;
  data.substituteLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  data.printOffset = static_cast<WORD>(data.substituteLength + sizeof(WCHAR));
  data.printLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
  std::copy(substitute.begin(), substitute.end(), data.names);
  std::copy(print.begin(), print.end(), data.names + substitute.size() + 1);
  // For a four-character target such as C:\t, the substitute is 8 characters. That gives
  // substituteLength 16, printOffset 18, printLength 8 and length 8 + 18 + 8 + 2 = 36: the four
  // WORDs plus both names and the closing null.
  data.length = static_cast<WORD>(4 * sizeof(WORD) + data.printOffset + data.printLength + sizeof(WCHAR));
  DWORD returned = 0;
  // data.length + 8 adds the tag, length and reserved fields that sit ahead of the counted part.
  const BOOL ok =
      ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &data, data.length + 8, nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  // Success means the call worked and the folder now reports itself as a reparse point.
  return ok && (::GetFileAttributesW(link.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

TEST(CoreHostLibrary, AJunctionInTheWorkFoldersPlaceFailsTheStartAndItsTargetIsLeftAlone) {
  vt::HostFolders folders(false);
  vt::TempDir target;
  vt::writeFile(target.path() / "theirs.txt", "kept");
  if (!makeJunction(folders.work, target.path())) {
    GTEST_SKIP() << "this system made no junction (error " << ::GetLastError() << ")";
  }
  vs::CoreState state(folders.options());
  auto started = vs::start_core(state, "{}");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().shortForm(), "work folder cannot be secured");
  EXPECT_NE(started.error().fullForm().find("a reparse point stands where the folder belongs"),
            std::string::npos)
      << started.error().fullForm();
  // The target's own file is untouched, and no log folder was made through the junction.
  EXPECT_EQ(vt::readFile(target.path() / "theirs.txt"), "kept");
  EXPECT_FALSE(vt::fs::exists(target.path() / "log"));
  ::RemoveDirectoryW(folders.work.wstring().c_str());
}

TEST(CoreHostLibrary, AWorkFolderSomeoneElseMadeIsEmptiedOnceAndThenKept) {
  vt::HostFolders folders(false);
  vt::fs::create_directories(folders.work / "providers");
  vt::writeFile(folders.work / "providers" / "planted.yaml", "planted");
  vs::CoreState state(folders.options());
  EXPECT_EQ(vs::start_core(state, "{}").error().shortForm(), "load core library");
  // The first start on this state removes the planted content.
  EXPECT_FALSE(vt::fs::exists(folders.work / "providers"));
  vt::writeFile(folders.work / "cache.db", "the core's cache");
  // A second start on the same state keeps cache.db, so the emptying is not repeated.
  EXPECT_EQ(vs::start_core(state, "{}").error().shortForm(), "load core library");
  EXPECT_EQ(vt::readFile(folders.work / "cache.db"), "the core's cache");
}
#endif

TEST(CoreHostPaths, WorkFolderFollowsTheSystemsSetting) {
#ifdef _WIN32
  auto saved = vp::getEnv("ProgramData");
  vp::unsetEnv("ProgramData");
  // With ProgramData unset, the Windows default falls back to C:\ProgramData.
  // default_core_host_options reads the environment on every call.
  EXPECT_EQ(vs::default_core_host_options().workDir, "C:\\ProgramData\\Veltra\\service");
  vp::setEnv("ProgramData", "D:\\Data");
  EXPECT_EQ(vs::default_core_host_options().workDir, "D:\\Data\\Veltra\\service");
  EXPECT_EQ(vs::core_log_path("D:\\Data\\Veltra\\service"), "D:\\Data\\Veltra\\service\\log\\clash.log");
  EXPECT_EQ(vs::default_core_host_options().machineLockName, "Global\\Veltra.Core.Active.v1");
  // Restores the earlier value only if there was one.
  if (saved) vp::setEnv("ProgramData", *saved);
#else
  vp::unsetEnv("VELTRA_HELPER_WORK_DIR");
  vp::unsetEnv("VELTRA_HELPER_LOCK_DIR");
  // Unset variables give the fixed system paths. When set, the work variable replaces the work
  // folder whole, while the lock variable supplies only the directory of the lock file, whose name
  // stays core-active.v1.lock.
  EXPECT_EQ(vs::default_core_host_options().workDir, "/var/lib/veltra-helper/service");
  EXPECT_EQ(vs::default_core_host_options().machineLockName, "/run/veltra-helper/core-active.v1.lock");
  vp::setEnv("VELTRA_HELPER_WORK_DIR", "/tmp/w");
  vp::setEnv("VELTRA_HELPER_LOCK_DIR", "/tmp/l");
  EXPECT_EQ(vs::default_core_host_options().workDir, "/tmp/w");
  EXPECT_EQ(vs::default_core_host_options().machineLockName, "/tmp/l/core-active.v1.lock");
  EXPECT_EQ(vs::core_log_path("/tmp/w"), "/tmp/w/log/clash.log");
  vp::unsetEnv("VELTRA_HELPER_WORK_DIR");
  vp::unsetEnv("VELTRA_HELPER_LOCK_DIR");
#endif
}
