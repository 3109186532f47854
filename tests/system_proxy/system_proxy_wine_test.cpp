// The engine against Wine's own reg.exe and rundll32.exe in the test prefix.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "services/system_proxy_commands.h"
#include "veltra/platform/env.h"
#include "veltra/platform/process_info.h"
#include "veltra/platform/process_runner.h"

using namespace veltra;
namespace vp = veltra::platform;

namespace {

// Resolves the program to its system path; when it cannot be found, gives a result that did not
// start. Its fields are copied from the last attempt, so after three failed starts the caller sees
// that attempt's error.
ProxyRunResult runSystem(const std::string& program, const std::vector<std::string>& args) {
  ProxyRunResult out;
  std::optional<std::string> path = vp::systemProgramPath(program);
  if (!path) {
    out.error = "no such system program";
    return out;
  }
  // Wine's CreateProcess now and then fails with ERROR_INTERNAL_ERROR while the machine is loaded
  // with the rest of the suite; a program that started and failed is never tried again.
  vp::ProcessResult r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt gets the same 20 s timeout and the same 64 * 1024 limit.
    r = vp::runProcess(*path, args, {std::chrono::seconds(20), 64 * 1024});
    if (r.started) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  out.started = r.started;
  out.exitCode = r.exitCode;
  out.standardOutput = r.standardOutput;
  out.standardError = r.standardError;
  out.error = r.error;
  return out;
}

// Backs the engine's backup with a plain file. A missing file reads as no backup. Writing nullopt
// deletes the file and reports true even if nothing was there. Any other value truncates the file
// and reports the stream's state after close, so a failed write gives false.
SystemProxyEngine::Store fileStore(const std::string& path) {
  return {[path]() -> std::optional<std::string> {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
              return std::nullopt;
            }
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
          },
          [path](const std::optional<std::string>& v) {
            if (!v) {
              std::remove(path.c_str());
              return true;
            }
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << *v;
            out.close();
            return static_cast<bool>(out);
          }};
}

// Joins each log message with its detail as "message: detail". A null lines drops the log, as the
// child and recovery runs do.
std::unique_ptr<SystemProxyEngine> engineWith(const std::string& storePath, std::vector<std::string>* lines) {
  return std::make_unique<SystemProxyEngine>(
      makeWindowsProxyDialect(), runSystem, fileStore(storePath),
      [lines](SystemProxyEngine::Level, const std::string& m, const std::string& d) {
        if (lines != nullptr) {
          lines->push_back(m + (d.empty() ? "" : ": " + d));
        }
      });
}

std::optional<std::string> query(const std::string& name) {
  ProxyRunResult r = runSystem("reg", winproxy::queryRegValueArgs(name));
  EXPECT_TRUE(r.started) << r.error;
  // reg exits non-zero when the value does not exist, which reads as absent.
  if (r.exitCode != 0) {
    return std::nullopt;
  }
  return winproxy::parseRegQueryValue(r.standardOutput, name);
}

void set(const std::vector<std::string>& args) {
  ProxyRunResult r = runSystem("reg", args);
  // The ASSERT only returns from this helper; the calling test goes on.
  ASSERT_TRUE(r.started && r.exitCode == 0) << r.error << r.standardError;
}

// The user's baseline: proxy off, no server, a blank-only override, a PAC address and AutoDetect
// on. The delete's result is ignored because the value may already be missing.
void userValues() {
  set(winproxy::setRegDwordArgs("ProxyEnable", 0));
  runSystem("reg", winproxy::deleteRegValueArgs("ProxyServer"));
  set(winproxy::setRegStringArgs("ProxyOverride", "   "));
  set(winproxy::setRegStringArgs("AutoConfigURL", "http://wpad.example/proxy.pac"));
  set(winproxy::setRegDwordArgs("AutoDetect", 1));
}

void expectUserValues() {
  EXPECT_EQ(query("ProxyEnable"), "0x0");
  EXPECT_EQ(query("ProxyServer"), std::nullopt);
  EXPECT_EQ(query("ProxyOverride"), std::nullopt);  // blanks only were recorded as absent
  EXPECT_EQ(query("AutoConfigURL"), "http://wpad.example/proxy.pac");
  EXPECT_EQ(query("AutoDetect"), "0x1");
}

std::string storePath(const char* name) {
  // Falls back to the executable's directory when TEMP is unset.
  return vp::getEnv("TEMP").value_or(vp::executableDir()) + "\\" + name;
}

}  // namespace

TEST(WineRegistry, ApplyWritesTheValuesAndRestoreBringsTheUsersBack) {
  userValues();
  std::string store = storePath("veltra-proxy-backup-1.json");
  // A backup file left by an earlier run would otherwise be recovered and spoil the test.
  std::remove(store.c_str());
  std::vector<std::string> lines;
  auto engine = engineWith(store, &lines);
  engine->apply(20080);
  EXPECT_TRUE(engine->applied());
  EXPECT_EQ(query("ProxyEnable"), "0x1");
  // One port is written for all three schemes.
  EXPECT_EQ(query("ProxyServer"), "http=127.0.0.1:20080;https=127.0.0.1:20080;socks=127.0.0.1:20080");
  EXPECT_EQ(query("ProxyOverride"), "<local>");
  EXPECT_EQ(query("AutoDetect"), "0x0");
  // Apply clears the PAC address and turns AutoDetect off, so that only the local proxy is used.
  EXPECT_EQ(query("AutoConfigURL"), std::nullopt);
  // Wine's rundll32 lacks the refresh entry and ends non-zero; that does not fail the apply.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "System proxy applied successfully"), lines.end());
  engine->restore();
  expectUserValues();
  // Neither apply nor restore may log a failure.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
  }
  std::ifstream left(store);
  // A completed restore deletes the backup file.
  EXPECT_FALSE(left.good());
}

// Run as a child by the next test: applies, then ends the process at once as a kill would.
TEST(WineRegistry, ChildAppliesThenIsKilled) {
  std::optional<std::string> store = vp::getEnv("VELTRA_PROXY_CHILD_STORE");
  // Only the parent test sets this variable, so a normal suite run skips this test instead of
  // killing itself.
  if (!store) {
    GTEST_SKIP() << "only run as the child of BackupSurvivesAKilledProcess";
  }
  auto engine = engineWith(*store, nullptr);
  engine->apply(7892);
  // TerminateProcess skips normal exit, so output is flushed first. Exit code 9 tells the parent
  // the apply finished.
  std::fflush(stdout);
  ::TerminateProcess(::GetCurrentProcess(), 9);
}

TEST(WineRegistry, BackupSurvivesAKilledProcessAndIsRestoredAtTheNextStart) {
  userValues();
  set(winproxy::setRegStringArgs("ProxyServer", "corp-proxy:3128"));
  std::string store = storePath("veltra-proxy-backup-2.json");
  std::remove(store.c_str());
  ASSERT_TRUE(vp::setEnv("VELTRA_PROXY_CHILD_STORE", store));
  // Runs this same test binary, filtered to the child test, which inherits the variable. The
  // variable is removed right after so it does not linger in this process.
  vp::ProcessResult child =
      vp::runProcess(vp::executablePath(), {"--gtest_filter=WineRegistry.ChildAppliesThenIsKilled"},
                     {std::chrono::seconds(60), 64 * 1024});
  vp::unsetEnv("VELTRA_PROXY_CHILD_STORE");
  ASSERT_TRUE(child.started) << child.error;
  EXPECT_EQ(child.exitCode, 9) << child.standardOutput;
  // The killed run left its values and its backup.
  EXPECT_EQ(query("ProxyServer"), "http=127.0.0.1:7892;https=127.0.0.1:7892;socks=127.0.0.1:7892");
  {
    std::ifstream left(store);
    EXPECT_TRUE(left.good());
  }
  // The next start restores the user's values and forgets the backup.
  auto next = engineWith(store, nullptr);
  // A fresh engine finds the file backup and restores from it.
  next->recoverLeftover();
  EXPECT_EQ(query("ProxyServer"), "corp-proxy:3128");
  EXPECT_EQ(query("ProxyEnable"), "0x0");
  EXPECT_EQ(query("AutoConfigURL"), "http://wpad.example/proxy.pac");
  EXPECT_EQ(query("AutoDetect"), "0x1");
  std::ifstream gone(store);
  EXPECT_FALSE(gone.good());
}

namespace {

// The five values as reg.exe shows them (name, type and data), or "absent".
std::vector<std::string> allValues() {
  // Reads each value's own output line so that types are compared as well as data. A line counts
  // only if it starts with the name followed by a space or tab, so a longer name that shares the
  // prefix is not taken. The last matching line wins.
  std::vector<std::string> out;
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect"}) {
    ProxyRunResult r = runSystem("reg", winproxy::queryRegValueArgs(name));
    std::string line = std::string(name) + " absent";
    std::istringstream lines(r.exitCode == 0 ? r.standardOutput : std::string());
    for (std::string text; std::getline(lines, text);) {
      text = trimmed(text);
      if (text.rfind(std::string(name) + " ", 0) == 0 || text.rfind(std::string(name) + "\t", 0) == 0)
        line = text;
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace

// A local proxy program of the user's in the client's own form, on another port, beside a PAC
// address, AutoDetect and an override list: whichever way the client ends, every value is back.
TEST(WineRegistry, ALocalProxyOfTheUsersInTheClientsOwnFormComesBackValueForValue) {
  // The user's proxy has exactly the form the client writes, differing only by port. Restore must
  // bring it back rather than take it for the client's own.
  auto usersOwn = [] {
    set(winproxy::setRegDwordArgs("ProxyEnable", 1));
    set(winproxy::setRegStringArgs("ProxyServer", winproxy::proxyServerValue(8888)));
    set(winproxy::setRegStringArgs("ProxyOverride", "<local>;*.corp.example"));
    set(winproxy::setRegStringArgs("AutoConfigURL", "http://wpad.corp.example/proxy.pac"));
    set(winproxy::setRegDwordArgs("AutoDetect", 1));
  };
  struct Case {
    const char* what;
    bool killed;
  };
  for (const Case& c : {Case{"apply and restore", false}, Case{"killed while applied, then a start", true}}) {
    SCOPED_TRACE(c.what);
    usersOwn();
    // A snapshot of name, type and data before the run, compared after whichever way the client
    // ended.
    const std::vector<std::string> users = allValues();
    std::string store = storePath("veltra-proxy-backup-3.json");
    std::remove(store.c_str());
    if (c.killed) {
      ASSERT_TRUE(vp::setEnv("VELTRA_PROXY_CHILD_STORE", store));
      vp::ProcessResult child =
          vp::runProcess(vp::executablePath(), {"--gtest_filter=WineRegistry.ChildAppliesThenIsKilled"},
                         {std::chrono::seconds(60), 64 * 1024});
      vp::unsetEnv("VELTRA_PROXY_CHILD_STORE");
      ASSERT_TRUE(child.started) << child.error;
      ASSERT_EQ(child.exitCode, 9) << child.standardOutput;
      ASSERT_EQ(query("ProxyServer"), winproxy::proxyServerValue(7892));
      // The temporary engine runs its recovery and is destroyed within this statement.
      engineWith(store, nullptr)->recoverLeftover();
    } else {
      auto engine = engineWith(store, nullptr);
      engine->apply(20080);
      ASSERT_EQ(query("ProxyServer"), winproxy::proxyServerValue(20080));
      ASSERT_EQ(query("AutoConfigURL"), std::nullopt);
      engine->restore();
    }
    EXPECT_EQ(allValues(), users);
    std::ifstream gone(store);
    EXPECT_FALSE(gone.good());
  }

  // Set by hand between a crash and the next start, it is the user's: the start leaves it.
  std::string store = storePath("veltra-proxy-backup-4.json");
  std::remove(store.c_str());
  ASSERT_TRUE(vp::setEnv("VELTRA_PROXY_CHILD_STORE", store));
  vp::ProcessResult child =
      vp::runProcess(vp::executablePath(), {"--gtest_filter=WineRegistry.ChildAppliesThenIsKilled"},
                     {std::chrono::seconds(60), 64 * 1024});
  vp::unsetEnv("VELTRA_PROXY_CHILD_STORE");
  ASSERT_EQ(child.exitCode, 9) << child.standardOutput;
  // The user sets values by hand after the kill but before the next start. Recovery must keep
  // these values and still delete the stale backup.
  usersOwn();
  const std::vector<std::string> users = allValues();
  engineWith(store, nullptr)->recoverLeftover();
  EXPECT_EQ(allValues(), users);
  std::ifstream gone(store);
  EXPECT_FALSE(gone.good());
}

TEST(WineRegistry, QueryOfRealOutputReadsEveryType) {
  set(winproxy::setRegStringArgs("VeltraTestText", "a b;c=d"));
  set(winproxy::setRegDwordArgs("VeltraTestNumber", 4294967295LL));
  EXPECT_EQ(query("VeltraTestText"), "a b;c=d");
  // reg matches value names regardless of case, and so does the parse.
  EXPECT_EQ(query("veltratesttext"), "a b;c=d");
  std::optional<std::string> number = query("VeltraTestNumber");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(winproxy::parseRegDword(*number), 4294967295LL);
  // A name that only begins like another value's does not read that value.
  EXPECT_EQ(query("VeltraTest"), std::nullopt);
  // Cleanup; the results are not checked.
  runSystem("reg", winproxy::deleteRegValueArgs("VeltraTestText"));
  runSystem("reg", winproxy::deleteRegValueArgs("VeltraTestNumber"));
}
