// The Win32 pipe client under Wine: the read loop against a scripted pipe server of this
// process, and ping/start/stop against the service installed with the control manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <vector>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "channel/pipe_exchange.h"
#include "veltra/platform/pipe_client.h"
#include "veltra/platform/pipe_peer.h"
#include "veltra/platform/pipe_server.h"
#include "veltra/platform/process_info.h"
#include "veltra/platform/utf16.h"
#include "wine/control_manager.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// The process id makes the name unique to this process, so test processes running side by side do
// not share a pipe.
std::string uniquePipe(const char* tag) {
  return "\\\\.\\pipe\\veltra-test-" + std::string(tag) + "-" + std::to_string(::GetCurrentProcessId());
}

// Serves one connection: reads the request, writes the scripted bytes, disconnects.
class OneShotServer {
 public:
  // All pipe work runs on the server thread: it creates the instance, serves a single connection
  // and records the request.
  OneShotServer(std::string name, std::string answer) {
    thread_ = std::thread([this, name = std::move(name), answer = std::move(answer)] {
      platform::PipeServerOptions options;
      options.name = name;
      options.sddl = "D:P(A;;GA;;;WD)";
      platform::PipeServer server(options);
      // Set once the server object exists. The constructor still sleeps afterwards because accept
      // gives no signal of its own.
      ready_ = true;
      platform::PipeFailure failure;
      auto connection = server.accept(&failure);
      // If accept fails, received_ stays empty.
      if (!connection) return;
      std::string buffer;
      platform::PipeServerConnection::ReadEnd end{};
      unsigned long code = 0;
      // The request read is bounded, at most 1 << 20 bytes in all. Whatever arrived stays in
      // buffer even when the read ends early.
      connection->readRequest(&buffer, 4096, 1 << 20, 3000ms, 3000ms, &end, &code);
      received_ = buffer;
      // Nothing is written to a connection that sent nothing. A client that refused the server
      // therefore leaves received() empty and gets no answer.
      if (!buffer.empty()) connection->writeAll(answer, 3000ms, &code);
      connection->finish(500ms);
    });
    while (!ready_) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the instance exists once accept() is waiting
  }
  // Joining keeps the server thread from outliving the members it writes into.
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }
  // Joining first means received_ is complete and no longer written when it is read.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::string received_;
};

// Accepts this process itself as the server, because OneShotServer runs inside it.
PipeExchangeSettings ownProcess(const std::string& name) {
  PipeExchangeSettings s;
  s.pipeName = name;
  s.busyWait = 500ms;
  s.trust.acceptProcessId = platform::currentProcessId();
  return s;
}

TEST(WinePipeClient, ReadsMessagesLongerThanOneReadAndRefusesStrangers) {
  const std::string big(10000, 'y');
  {
    const auto name = uniquePipe("long");
    // The trailing "after" follows the line feed and must not appear in the returned line.
    OneShotServer server(name, R"({"ok":true,"error":")" + big + "\"}\nafter");
    std::string line = runPipeIpcInIsolate(R"({"id":"1","action":"ping"})", ownProcess(name), 5000ms);
    EXPECT_EQ(json::parse(line)["error"].get<std::string>(), big);
    // The request arrives with one line feed added to the text that was passed in.
    EXPECT_EQ(server.received(), "{\"id\":\"1\",\"action\":\"ping\"}\n");
  }
  {
    const auto name = uniquePipe("nolf");
    OneShotServer server(name, R"({"ok":false})");
    // Without a line feed, the whole text up to the disconnect is the answer.
    EXPECT_EQ(runPipeIpcInIsolate("{}", ownProcess(name), 5000ms), R"({"ok":false})");
  }
  {
    const auto name = uniquePipe("utf8");
    OneShotServer server(name, "{\"ok\":\"\xC3\x28\"}\n");
    try {
      runPipeIpcInIsolate("{}", ownProcess(name), 5000ms);
      ADD_FAILURE() << "invalid UTF-8 was accepted";
    } catch (const HelperPipeError& e) {
      EXPECT_EQ(e.toString(), "Exception: pipe answer is not valid UTF-8");
    }
  }
  {
    // A server that is not the installed service gets nothing and reads as not installed.
    const auto name = uniquePipe("stranger");
    OneShotServer server(name, "{\"ok\":true}\n");
    PipeExchangeSettings strict = ownProcess(name);
    // Drops the allowance for this process and names a service that does not exist, so the trust
    // check has nothing to accept.
    strict.trust.acceptProcessId.reset();
    strict.trust.serviceName = "veltra-test-no-such-service";
    try {
      runPipeIpcInIsolate(R"({"config":"secret"})", strict, 5000ms);
      ADD_FAILURE() << "a stranger was trusted";
    } catch (const WindowsPipeException& e) {
      // The refusal reuses code 2 but carries a detail text. An absent pipe also has code 2, with
      // an empty detail, and the retry loops below rely on that difference.
      EXPECT_EQ(e.code(), 2);
      EXPECT_THAT(e.detail(), HasSubstr("is not running"));
    }
    EXPECT_EQ(server.received(), "");
  }
  try {
    runPipeIpcInIsolate("{}", ownProcess(uniquePipe("absent")), 2000ms);
    ADD_FAILURE();
  } catch (const WindowsPipeException& e) {
    EXPECT_EQ(e.code(), 2);
  }
}

// The service program in console mode, started and ended by this test.
class ConsoleService {
 public:
  // Starts the program with the console argument. If CreateProcessW fails, process_ stays zeroed
  // and pid() gives -1.
  ConsoleService() {
    const std::string program = platform::executableDir() + "\\veltra_helper_service.exe";
    std::wstring commandLine = L"\"" + platform::toWide(program) + L"\" console";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (::CreateProcessW(platform::toWide(program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                         nullptr, nullptr, &startup, &process_)) {
      ::CloseHandle(process_.hThread);
    }
  }
  // The program is killed, not asked to stop, and the destructor waits up to 5 s for it to exit
  // before closing the handle.
  ~ConsoleService() {
    if (process_.hProcess != nullptr) {
      ::TerminateProcess(process_.hProcess, 0);
      ::WaitForSingleObject(process_.hProcess, 5000);
      ::CloseHandle(process_.hProcess);
    }
  }
  std::int64_t pid() const { return process_.hProcess != nullptr ? process_.dwProcessId : -1; }

 private:
  PROCESS_INFORMATION process_{};
};

// The fields are merged after id and action and may replace them. Only the service process with
// the given pid is accepted.
json exchange(std::int64_t servicePid, const std::string& action, json fields = json::object(),
              std::chrono::milliseconds limit = 15000ms) {
  json request = {{"id", "7"}, {"action", action}};
  for (auto& [k, v] : fields.items()) request[k] = v;
  PipeExchangeSettings s;
  s.pipeName = platform::defaultServicePipeName();
  s.trust.acceptProcessId = servicePid;
  // Between two connections the service has no pipe instance (2): look again shortly.
  for (int i = 0;; ++i) {
    try {
      return json::parse(runPipeIpcInIsolate(request.dump(), s, limit));
    } catch (const WindowsPipeException& e) {
      // Only code 2 with an empty detail, meaning no instance at that moment, is retried. A
      // refusal with detail, any other code, or a failure on the 101st attempt (i == 100) is
      // rethrown, which allows about 5 s of waiting.
      if (e.code() != 2 || !e.detail().empty() || i == 100) throw;
      std::this_thread::sleep_for(50ms);
    }
  }
}

TEST(WinePipeClient, PingStartStopWithTheService) {
  ConsoleService service;
  ASSERT_GT(service.pid(), 0);
  json ping;
  ASSERT_NO_THROW(ping = exchange(service.pid(), "ping"));  // waits for the pipe to appear
  EXPECT_EQ(ping["ok"], true);

  // Without the test's own allowance the console program is no registered service: refused.
  PipeExchangeSettings strict;
  strict.pipeName = platform::defaultServicePipeName();
  std::string refusal;
  // Uses the same retry on an empty detail, up to 100 tries. A success fails the test and ends the
  // loop.
  for (int i = 0; i < 100 && refusal.empty(); ++i) {
    try {
      runPipeIpcInIsolate(R"({"id":"8","action":"ping"})", strict, 5000ms);
      ADD_FAILURE() << "an unregistered server was trusted";
      break;
    } catch (const WindowsPipeException& e) {
      EXPECT_EQ(e.code(), 2);
      refusal = e.detail();  // empty: the service was between two connections
      if (refusal.empty()) std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_THAT(refusal, HasSubstr("the service \"veltra-helper\" is not running"));

  const json config = {{"external-controller", "127.0.0.1:39517"}, {"mode", "rule"}};
  json start = exchange(service.pid(), "start", {{"config", config.dump()}}, 30000ms);
  EXPECT_EQ(start["ok"], true) << start.dump();
  // A second start while the first is still running is refused with "already" in the error.
  json again = exchange(service.pid(), "start", {{"config", config.dump()}}, 30000ms);
  EXPECT_EQ(again["ok"], false);
  EXPECT_THAT(again.value("error", ""), HasSubstr("already"));
  json stop = exchange(service.pid(), "stop");
  EXPECT_EQ(stop["ok"], true) << stop.dump();
}

// Runs the service program with one verb and waits for it.
DWORD runVerb(const char* verb) {
  const std::string program = platform::executableDir() + "\\veltra_helper_service.exe";
  std::wstring commandLine = L"\"" + platform::toWide(program) + L"\" " + platform::toWide(verb);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(platform::toWide(program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
    // A failed launch returns 1000 plus the system error, so it never reads as exit code 0.
    return 1000 + ::GetLastError();
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, 60000);
  // Starts at 1 so that a failed GetExitCodeProcess does not read as success.
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hProcess);
  return code;
}

// Polls every 100 ms. It returns true as soon as the condition holds and false once the limit has
// passed without that happening.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// With the service registered and running, the client trusts it without any allowance.
TEST(WinePipeClient, TrustsTheServiceOfTheControlManager) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_NE(manager, nullptr);
  // The prefix's own services may still be starting; the manager serves one start at a time.
  int quiet = 0;
  // quiet counts consecutive polls with no service pending, and any pending service resets it to
  // 0. Ten in a row, about one second, count as settled.
  ASSERT_TRUE(
      waitFor([&] { return (quiet = test::anyServicePending(manager) ? 0 : quiet + 1) >= 10; }, 150s));
  ::CloseServiceHandle(manager);

  std::int64_t pid = -1;
  unsigned long code = 0;
  // Either the service is running, or the lookup failed for a reason other than its absence. In
  // both cases a registration exists and is removed first.
  if (platform::runningServiceProcessId("veltra-helper", &pid, &code) ||
      code != ERROR_SERVICE_DOES_NOT_EXIST) {
    runVerb("uninstall");  // left over from an interrupted run
    waitFor(
        [&] {
          return !platform::runningServiceProcessId("veltra-helper", &pid, &code) &&
                 code == ERROR_SERVICE_DOES_NOT_EXIST;
        },
        20s);
  }
  ASSERT_EQ(runVerb("install"), 0u);
  // The destructor uninstalls the service even when an assertion below returns early.
  struct Uninstall {
    ~Uninstall() { runVerb("uninstall"); }
  } uninstall;
  ASSERT_TRUE(waitFor([&] { return platform::runningServiceProcessId("veltra-helper", &pid, &code); }, 30s))
      << code;

  // No acceptProcessId is set, so trust has to come from the registered service alone.
  PipeExchangeSettings s;
  s.pipeName = platform::defaultServicePipeName();
  json ping;
  ASSERT_TRUE(waitFor(
      [&] {
        try {
          ping = json::parse(runPipeIpcInIsolate(R"({"id":"9","action":"ping"})", s, 5000ms));
          return true;
        } catch (const WindowsPipeException& e) {
          // Any other failure is rethrown out of the lambda and out of waitFor; only the absence
          // of a pipe instance is retried.
          return e.code() == 2 && e.detail().empty() ? false : throw;
        }
      },
      30s));
  EXPECT_EQ(ping["ok"], true);
}

}  // namespace
}  // namespace veltra
