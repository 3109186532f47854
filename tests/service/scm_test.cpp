// The Windows program under the service control manager, driven from this one long-lived
// process: install, serve the pipe, start and stop the stand-in core, stop control, uninstall.
#include <gtest/gtest.h>

#include <windows.h>

#include "host_fixture.h"
#include "test_support.h"
#include "veltra/platform/pipe_client.h"
#include "veltra/platform/utf16.h"
#include "wine/control_manager.h"

namespace vt = veltra::test;
namespace vp = veltra::platform;
using namespace std::chrono_literals;

namespace {

// Owns a connection to the local service control manager, which is closed on destruction, and
// reads the state of the veltra-helper service through it.
struct Scm {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ~Scm() {
    if (manager) ::CloseServiceHandle(manager);
  }
  // Current state of the service, or 0 when it does not exist; *missing tells which.
  DWORD state(bool* missing = nullptr) const {
    SC_HANDLE s = ::OpenServiceW(manager, L"veltra-helper", SERVICE_QUERY_STATUS);
    // GetLastError is read straight after OpenServiceW so that it reports that call. Any other
    // failure to open leaves *missing false while still returning 0.
    if (missing) *missing = s == nullptr && ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
    if (!s) return 0;
    SERVICE_STATUS status{};
    ::QueryServiceStatus(s, &status);
    ::CloseServiceHandle(s);
    return status.dwCurrentState;
  }
};

class Installed {
 public:
  Installed() {
    vt::fs::create_directories(folder);
    vt::fs::copy_file(vt::programDir() / "veltra_helper_service.exe", service);
    vt::fs::copy_file(vt::programDir() / "service_test_client.exe", folder / "service_test_client.exe");
    vt::fs::copy_file(vt::standinCoreFile(), folder / "clash_ffi.dll");
  }

  vt::ProcessResult run(const std::string& verb) { return vt::runProgram(service, {verb}, 60s); }

  // Writes the request to a file and has the test client send it over the default service pipe
  // name, returning what the client printed.
  std::string send(const std::string& request) {
    vt::writeFile(dir.path() / "request", request);
    return vt::runProgram(folder / "service_test_client.exe",
                          {"send", vp::defaultServicePipeName(), vt::utf8(dir.path() / "request")}, 60s)
        .out;
  }

  // dir is declared before folder and service, so its path already exists when their initialisers
  // run.
  vt::TempDir dir;
  vt::fs::path folder = dir.path() / "Veltra Helper Test";  // a space, for the quoted command line
  vt::fs::path service = folder / "veltra_helper_service.exe";
};

// Wait until no service is starting or stopping.
void waitForIdleControlManager() {
  // The wait runs once per process, on the first call, and later calls reuse its result. The
  // counter drops to 0 whenever a service is pending; the manager counts as idle after ten quiet
  // polls in a row within 150 s.
  static const bool idle = [] {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) return false;
    int quiet = 0;
    bool ok =
        vt::waitUntil([&] { return (quiet = vt::anyServicePending(manager) ? 0 : quiet + 1) >= 10; }, 150s);
    ::CloseServiceHandle(manager);
    return ok;
  }();
  ASSERT_TRUE(idle) << "the service control manager stayed busy";
}

std::string answer(const std::string& id, const std::string& rest) {
  return "ANSWER {\"id\":\"" + id + "\"," + rest + "}\n";
}

}  // namespace

TEST(ServiceControl, WithoutAVerbOutsideTheControlManagerTheDispatcherFails) {
  waitForIdleControlManager();
  // "Install" differs in case from the install verb, so, like no verb at all, it falls through to
  // the dispatcher. The dispatcher fails when the program is not started by the control manager.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Install"}}) {
    auto result = vt::runProgram(vt::programDir() / "veltra_helper_service.exe", args, 30s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind("Error: failed to start service dispatcher\n\nCaused by:\n    ", 0), 0u)
        << result.err;
    EXPECT_NE(result.err.find("(os error "), std::string::npos) << result.err;
  }
}

TEST(ServiceControl, InstallServeStopAndUninstall) {
  waitForIdleControlManager();
  Scm scm;
  ASSERT_NE(scm.manager, nullptr);
  Installed inst;
  bool missing = false;
  // The comma operator fills missing before it is tested. A service that is already registered is
  // removed first, so install can create it afresh.
  if (scm.state(&missing), !missing) {  // left over from an interrupted run
    inst.run("uninstall");
    vt::waitUntil([&] { return scm.state(&missing), missing; }, 20s);
  }

  vt::ProcessResult installed = inst.run("install");
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.err, "");

  SC_HANDLE service = ::OpenServiceW(scm.manager, L"veltra-helper", SERVICE_QUERY_CONFIG | SERVICE_STOP);
  ASSERT_NE(service, nullptr) << ::GetLastError();
  // QueryServiceConfigW packs the struct and its strings into this one buffer. If 8192 bytes are
  // too few, the call fails and needed holds the size required.
  std::vector<unsigned char> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(::QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                    static_cast<DWORD>(buffer.size()), &needed));
  auto* registered = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  // The path is quoted because the folder name holds a space.
  EXPECT_EQ(vp::fromWide(registered->lpBinaryPathName), "\"" + vt::utf8(inst.service) + "\"");
  EXPECT_EQ(vp::fromWide(registered->lpDisplayName), "VeltraHelper Service");
  EXPECT_EQ(registered->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(registered->dwServiceType & SERVICE_WIN32_OWN_PROCESS,
            static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));

  // Started by "install": it answers over the fixed pipe name.
  ASSERT_TRUE(
      vt::waitUntil([&] { return inst.send("{\"action\":\"ping\"}\n").rfind("ANSWER {", 0) == 0; }, 30s));
  EXPECT_EQ(scm.state(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(
      inst.send("{\"id\":\"s\",\"action\":\"status\"}\n"),
      answer("s",
             "\"ok\":true,\"error\":null,\"data\":{\"error\":null,\"running\":false,\"state\":\"stopped\"}"));

  int port = vt::freeLoopbackPort();
  std::string config = vt::standinConfig(port);
  std::string escaped;
  // Quotes are escaped so the configuration travels as a JSON string inside the request.
  for (char c : config) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  const std::string start = "{\"id\":\"go\",\"action\":\"start\",\"config\":\"" + escaped + "\"}\n";
  EXPECT_EQ(inst.send(start), answer("go", "\"ok\":true,\"error\":null,\"data\":null"));
  EXPECT_EQ(vt::httpGetStatus(port, "/version", 5s), 200);
  EXPECT_EQ(inst.send("{\"id\":\"st\",\"action\":\"stop\"}\n"),
            answer("st", "\"ok\":true,\"error\":null,\"data\":null"));
  EXPECT_EQ(vt::httpGetStatus(port, "/version", 1s), -1);

  // A stop control stops a running core before the service reports stopped.
  EXPECT_EQ(inst.send(start), answer("go", "\"ok\":true,\"error\":null,\"data\":null"));
  EXPECT_EQ(vt::httpGetStatus(port, "/version", 5s), 200);
  SERVICE_STATUS status{};
  // Controls other than Stop are answered "not implemented" by the service's handler.
  SC_HANDLE asking = ::OpenServiceW(scm.manager, L"veltra-helper", SERVICE_USER_DEFINED_CONTROL);
  ASSERT_NE(asking, nullptr) << ::GetLastError();
  // 200 lies in the range Windows reserves for user-defined controls. Outside Wine the call must
  // fail with ERROR_CALL_NOT_IMPLEMENTED, and the service must stay running.
  BOOL answered = ::ControlService(asking, 200, &status);
  if (!vt::runningUnderWine()) {
    EXPECT_FALSE(answered);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  ::CloseServiceHandle(asking);
  EXPECT_EQ(scm.state(), static_cast<DWORD>(SERVICE_RUNNING));
  // The stop uses the handle opened with SERVICE_STOP above. The core must be down, and the log
  // must show it exited on request, before the service reports stopped.
  ASSERT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  EXPECT_TRUE(vt::waitUntil([&] { return scm.state() == SERVICE_STOPPED; }, 30s)) << scm.state();
  EXPECT_EQ(vt::httpGetStatus(port, "/version", 1s), -1);
  std::string log = vt::readFile(inst.folder / "veltra-helper.log");
  EXPECT_NE(log.find("core thread: exited (stop requested)"), std::string::npos) << log;
  EXPECT_NE(log.find("core stopped\n"), std::string::npos) << log;
  // The configuration's text, including its external-controller key, must not be written to the
  // service log.
  EXPECT_EQ(log.find("external-controller"), std::string::npos);

  // A second install fails and does not start the existing service.
  vt::ProcessResult again = inst.run("install");
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err.rfind("Error: failed to create service\n\nCaused by:\n    ", 0), 0u) << again.err;
  EXPECT_NE(again.err.find("1073"), std::string::npos) << again.err;
  // The pause gives a wrongly started service time to leave the stopped state before the state is
  // checked.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(scm.state(), static_cast<DWORD>(SERVICE_STOPPED));
  ::CloseServiceHandle(service);

  // "uninstall" of the stopped service still removes it.
  vt::ProcessResult removed = inst.run("uninstall");
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_TRUE(vt::waitUntil([&] { return scm.state(&missing), missing; }, 20s));
  // Once the service is removed, uninstall fails when it tries to open the service and exits with
  // 1.
  vt::ProcessResult gone = inst.run("uninstall");
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.err.rfind("Error: failed to open service\n\nCaused by:\n    ", 0), 0u) << gone.err;
}
