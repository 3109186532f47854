#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include "veltra/platform/process_info.h"
#include "veltra/platform/process_runner.h"
#include "veltra/platform/windows_command_line.h"

namespace vp = veltra::platform;
using namespace std::chrono_literals;

namespace {

std::string childPath() { return vp::executableDir() + vp::nativeSeparator() + VELTRA_PROCESS_CHILD; }

std::string parentPath() { return vp::executableDir() + vp::nativeSeparator() + VELTRA_PROCESS_PARENT; }

// The process id the child wrote, once the whole file is there; 0 when it never came.
unsigned long waitForPidFile(const std::filesystem::path& file, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file);
    unsigned long pid = 0;
    if (in >> pid && pid != 0) {
      return pid;
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

std::string echoed(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    out += std::to_string(a.size()) + ":" + a + "\n";
  }
  return out;
}

}  // namespace

TEST(ProcessRunner, EveryArgumentArrivesAsExactlyOneArgument) {
  // Blanks, quotes, trailing backslashes, shell and cmd metacharacters and non-ASCII text all
  // reach the child unchanged, and nothing is expanded.
  const std::vector<std::string> args = {
      "",
      "plain",
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
      "quote\"inside",
      "\"",
      "trail\\",
      "two words\\",
      "\\\\server\\share\\",
      "back\\\\\"slash",
      "tab\there",
      "$(touch /tmp/x) `id` ; && | > < ^ %PATH% !x!",
      "http=127.0.0.1:7892;https=127.0.0.1:7892",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
      "-n",
  };
  std::vector<std::string> full = {"echo"};
  full.insert(full.end(), args.begin(), args.end());
  vp::ProcessResult r = vp::runProcess(childPath(), full);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.standardOutput, echoed(args));
  EXPECT_EQ(r.standardError, "err");
}

TEST(ProcessRunner, ReportsExitCodes) {
  for (int code : {0, 1, 3, 200}) {
    vp::ProcessResult r = vp::runProcess(childPath(), {"exit", std::to_string(code)});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, code);
    EXPECT_TRUE(r.standardOutput.empty());
  }
}

TEST(ProcessRunner, KillsAChildThatRunsPastItsTimeOut) {
  auto begin = std::chrono::steady_clock::now();
  vp::ProcessResult r = vp::runProcess(childPath(), {"sleep", "20000"}, {300ms, 1024});
  auto spent = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.error.empty());
  EXPECT_LT(spent, 10s);
}

TEST(ProcessRunner, BoundsTheOutputWithoutBlockingTheChild) {
  vp::ProcessResult r = vp::runProcess(childPath(), {"flood", "3000000"}, {20s, 100000});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.standardOutput.size(), 100000u);
  EXPECT_EQ(r.standardError.size(), 100000u);
}

TEST(ProcessRunner, RefusesRelativeAndMissingPrograms) {
  for (const std::string& program :
       {std::string(VELTRA_PROCESS_CHILD), std::string("reg"), std::string("./x")}) {
    vp::ProcessResult r = vp::runProcess(program, {"exit", "0"});
    EXPECT_FALSE(r.started) << program;
    EXPECT_FALSE(r.error.empty());
  }
  vp::ProcessResult missing =
      vp::runProcess(vp::executableDir() + vp::nativeSeparator() + "no-such-program", {});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
}

// The client is killed while a child it started runs (a ping that hangs): the child must not
// outlive it. The bounds are far beyond what the system needs to end it on a loaded machine.
#ifdef _WIN32
TEST(ProcessRunner, AChildEndsWhenTheClientThatStartedItIsKilled) {
  const auto pidFile = std::filesystem::temp_directory_path() /
                       ("veltra-process-child-" + std::to_string(::GetCurrentProcessId()) + ".pid");
  std::filesystem::remove(pidFile);
  const std::string line =
      vp::buildWindowsCommandLine(parentPath(), {childPath(), "pidfile", pidFile.string(), "600000"});
  std::string mutableLine = line;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION client{};
  ASSERT_TRUE(::CreateProcessA(parentPath().c_str(), mutableLine.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &client));
  ::CloseHandle(client.hThread);
  const unsigned long childId = waitForPidFile(pidFile, 60s);
  HANDLE child = childId != 0 ? ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, childId) : nullptr;
  ::TerminateProcess(client.hProcess, 9);
  ::WaitForSingleObject(client.hProcess, 60000);
  ::CloseHandle(client.hProcess);
  std::filesystem::remove(pidFile);
  ASSERT_NE(child, nullptr) << "the child never started";
  const DWORD waited = ::WaitForSingleObject(child, 60000);
  if (waited != WAIT_OBJECT_0) {
    ::TerminateProcess(child, 9);
  }
  ::CloseHandle(child);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the child still runs after its client was killed";
}
#else
// Linux's ping gains a capability when it starts (or is set-user-ID root), and such a start
// drops what the kernel was asked to do at the parent's death: the case of a user's ping.
TEST(ProcessRunner, AChildEndsWhenTheClientThatStartedItIsKilled) {
  ASSERT_EQ(::geteuid(), 0u) << "the second case runs the client as another user";
  // Orphans come to this process, so it can see that the child ended and reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto folder =
      std::filesystem::temp_directory_path() / ("veltra-process-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const std::string capable = (folder / "capable-child").string();
  std::filesystem::copy_file(childPath(), capable);
  std::optional<std::string> setcap = vp::systemProgramPath("setcap");
  ASSERT_TRUE(setcap.has_value()) << "setcap (libcap2-bin) is missing";
  vp::ProcessResult marked = vp::runProcess(*setcap, {"cap_net_raw=ep", capable});
  ASSERT_EQ(marked.exitCode, 0) << marked.standardError;
  std::optional<std::string> setpriv = vp::systemProgramPath("setpriv");
  ASSERT_TRUE(setpriv.has_value());

  struct Case {
    const char* what;
    std::vector<std::string> client;  // the client's command up to the child's path
    std::string child;
  };
  const Case cases[] = {
      {"a plain child", {parentPath()}, childPath()},
      {"a child that gains a capability, started by a user",
       {*setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", parentPath()},
       capable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pidFile = folder / "child.pid";
    std::filesystem::remove(pidFile);
    std::vector<std::string> arguments = c.client;
    arguments.insert(arguments.end(), {c.child, "pidfile", pidFile.string(), "600000"});
    std::vector<char*> argv;
    for (const std::string& a : arguments) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t client = -1;
    ASSERT_EQ(::posix_spawn(&client, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    const auto childId = static_cast<pid_t>(waitForPidFile(pidFile, 60s));
    ::kill(client, SIGKILL);
    int status = 0;
    ::waitpid(client, &status, 0);
    ASSERT_NE(childId, 0) << "the child never started";
    bool gone = false;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!gone && std::chrono::steady_clock::now() < end) {
      // Reaped here, or by whatever the runner put between the client and it.
      const pid_t reaped = ::waitpid(childId, &status, WNOHANG);
      gone =
          reaped == childId || (reaped < 0 && errno == ECHILD && ::kill(childId, 0) != 0 && errno == ESRCH);
      if (!gone) {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (!gone) {
      ::kill(childId, SIGKILL);
      ::waitpid(childId, &status, 0);
    }
    EXPECT_TRUE(gone) << "the child still runs after its client was killed";
    // Whatever else the runner put between them has ended as well.
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
  std::filesystem::remove_all(folder);
}
#endif

// A child holds none of the client's handles beyond its own standard ones: were it to hold the
// listening socket of a core that runs in the client, the port would stay taken after the client
// stopped it or was killed, and the next core could not listen there.
TEST(ProcessRunner, AChildHoldsNoListeningSocketOfTheClient) {
#ifdef _WIN32
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  using Native = SOCKET;
  const auto closeSocket = [](Native s) { ::closesocket(s); };
  const Native invalid = INVALID_SOCKET;
#else
  using Native = int;
  const auto closeSocket = [](Native s) { ::close(s); };
  const Native invalid = -1;
#endif
  // Made the way the core makes its listener: inheritable (Winsock's default; no close-on-exec).
  Native listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, invalid);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  const auto pidFile = std::filesystem::temp_directory_path() /
                       ("veltra-socket-child-" + std::to_string(address.sin_port) + ".pid");
  std::filesystem::remove(pidFile);
  vp::ProcessResult ran;
  std::thread client([&] {
    ran = vp::runProcess(childPath(), {"pidfile", pidFile.string(), "600000"}, {120s, 1024});
  });
  const unsigned long childId = waitForPidFile(pidFile, 60s);
  closeSocket(listener);

  // With the client's listener closed, only a copy held by the child would take the connection.
  Native probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const bool accepted = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closeSocket(probe);

  if (childId != 0) {
#ifdef _WIN32
    HANDLE child = ::OpenProcess(PROCESS_TERMINATE, FALSE, childId);
    if (child != nullptr) {
      ::TerminateProcess(child, 9);
      ::CloseHandle(child);
    }
#else
    ::kill(static_cast<pid_t>(childId), SIGKILL);
#endif
  }
  client.join();
  std::filesystem::remove(pidFile);
  ASSERT_NE(childId, 0u) << "the child never started: " << ran.error;
  EXPECT_TRUE(ran.started);
  EXPECT_FALSE(accepted) << "the child holds the client's listening socket";
}

TEST(SystemProgramPath, TakesOnlyBareNamesFromSystemFolders) {
  for (const char* bad : {"", "..", "bin/sh", "..\\x", "C:x", "\\\\host\\x"}) {
    EXPECT_EQ(vp::systemProgramPath(bad), std::nullopt) << bad;
  }
#ifdef _WIN32
  auto reg = vp::systemProgramPath("reg");
  ASSERT_TRUE(reg.has_value());
  std::string lower;
  for (char c : *reg) {
    lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  EXPECT_NE(lower.find("\\system32\\reg.exe"), std::string::npos) << *reg;
  auto rundll = vp::systemProgramPath("rundll32.exe");
  ASSERT_TRUE(rundll.has_value());
  EXPECT_TRUE(rundll->ends_with("\\rundll32.exe")) << *rundll;
#else
  auto sh = vp::systemProgramPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(vp::systemProgramPath("veltra-no-such-program"), std::nullopt);
#endif
}

TEST(WindowsCommandLine, QuotesByTheMicrosoftArgvRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},           {"", "\"\""},           {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},       {"a\\b", "a\\b"},       {"a b\\", "\"a b\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""}, {"tab\t", "\"tab\t\""}, {"/d", "/d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vp::quoteWindowsArgument(c.in), c.out) << c.in;
  }
  EXPECT_EQ(vp::buildWindowsCommandLine("C:\\Windows\\System32\\reg.exe", {"query", "a b"}),
            "\"C:\\Windows\\System32\\reg.exe\" query \"a b\"");
}
