// The Linux program: its verbs, and "console" serving the socket for the request table.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "request_table.h"
#include "test_support.h"
#include "veltra/core/clash_ffi.h"

namespace vt = veltra::test;
using namespace std::chrono_literals;

namespace {

// Both programs come from the test binary's own folder, and each test copies them into a fresh
// install folder instead of running them in place.
const vt::fs::path kService = vt::programDir() / "veltra_helper_service";
const vt::fs::path kClient = vt::programDir() / "service_test_client";

// An installation of its own: the service and the test client side by side, run in "console".
class Console : public ::testing::Test {
 protected:
  // Puts both programs side by side in install, where the service keeps its log (see logFile), and
  // points the socket, work and lock folders into the temporary folder. The service counts as
  // ready once a ping reply starts with ANSWER, polled for up to 10 s. A failed ASSERT here leaves
  // only launch, so the test body goes on.
  void launch(bool withCore) {
    vt::fs::create_directories(install);
    vt::fs::copy_file(kService, install / "veltra_helper_service");
    vt::fs::copy_file(kClient, install / "service_test_client");
    if (withCore) {
      vt::fs::copy_file(vt::standinCoreFile(), install / CLASH_FFI_LIBRARY_NAME);
    }
    child = vt::Child::start(install / "veltra_helper_service", {"console", "ignored", "arguments"},
                             {{"VELTRA_HELPER_SOCKET", socket},
                              {"VELTRA_HELPER_WORK_DIR", vt::utf8(dir.path() / "work")},
                              {"VELTRA_HELPER_LOCK_DIR", vt::utf8(dir.path() / "lock")}});
    ASSERT_TRUE(child);
    ASSERT_TRUE(vt::waitUntil([&] { return send("{\"action\":\"ping\"}\n").rfind("ANSWER", 0) == 0; }, 10s))
        << child->outSoFar();
  }

  // Every call writes its request to the same file and lets the test client send it, so calls must
  // not overlap. The tests compare the client's stdout, such as ANSWER, NOANSWER or CLOSED lines.
  // closeEarly adds close-early to the client's arguments.
  std::string send(const std::string& request, bool closeEarly = false) {
    vt::writeFile(dir.path() / "request", request);
    std::vector<std::string> args{"send", socket, vt::utf8(dir.path() / "request")};
    if (closeEarly) args.push_back("close-early");
    return vt::runProgram(install / "service_test_client", args, 60s).out;
  }

  vt::fs::path logFile() const { return install / "veltra-helper.log"; }

  // Declared first because install and socket are built from it. Members are destroyed in reverse
  // order, so child goes before the temporary folder.
  vt::TempDir dir;
  vt::fs::path install = dir.path() / "install";
  std::string socket = vt::utf8(dir.path() / "helper.sock");
  std::unique_ptr<vt::Child> child;
};

}  // namespace

TEST_F(Console, ServesTheRequestTableOverTheSocket) {
  launch(false);
  vt::LogReader started(logFile());
  EXPECT_NE(vt::readFile(logFile()).find("running in console mode"), std::string::npos);
  // Each row gets its own LogReader, so a row with no answer is checked only against the log lines
  // added while it ran.
  for (const auto& row : vt::requestTable()) {
    SCOPED_TRACE(row.name);
    vt::LogReader log(logFile());
    std::string out = send(row.request);
    if (!row.answer.empty()) {
      EXPECT_EQ(out, "ANSWER " + row.answer);
    } else {
      EXPECT_EQ(out.rfind("NOANSWER", 0), 0u) << out;
      EXPECT_TRUE(log.waitFor(row.log, 5s)) << log.added();
    }
  }
  // Clients that break off, and a 100 MB line, are dropped and the next client is served.
  vt::LogReader log(logFile());
  EXPECT_EQ(send("{\"action\":\"pi", true), "CLOSED\n");
  EXPECT_TRUE(log.waitFor("pipe handle error: ReadFile failed: 109", 5s)) << log.added();
  // send-repeat sends the one-letter text 104857600 times, and the client's output must begin with
  // WRITE.
  auto big = vt::runProgram(install / "service_test_client", {"send-repeat", socket, "a", "104857600"}, 60s);
  EXPECT_EQ(big.out.rfind("WRITE ", 0), 0u) << big.out;
  EXPECT_TRUE(log.waitFor("pipe handle error: request too large", 10s)) << log.added();
  // Relies on the first table row answering this same ping request.
  EXPECT_EQ(send("{\"action\":\"ping\"}\n"), "ANSWER " + vt::requestTable()[0].answer);
  // The whole log, from the start of the run to here, must not contain this text.
  EXPECT_EQ(vt::readFile(logFile()).find("hunter2"), std::string::npos);
}

TEST_F(Console, StartsStatusAndStopsTheStandInCore) {
  launch(true);
  int port = vt::freeLoopbackPort();
  std::string config = vt::standinConfig(port);
  std::string escaped;
  // Only double quotes are escaped, so this embeds the config as a JSON string only while it holds
  // no backslash or control character.
  for (char c : config) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(send("{\"id\":\"1\",\"action\":\"start\",\"config\":\"" + escaped + "\"}\n"),
            "ANSWER {\"id\":\"1\",\"ok\":true,\"error\":null,\"data\":null}\n");
  EXPECT_EQ(vt::httpGetStatus(port, "/version", 2s), 200);
  EXPECT_EQ(send("{\"id\":\"2\",\"action\":\"status\"}\n"),
            "ANSWER "
            "{\"id\":\"2\",\"ok\":true,\"error\":null,\"data\":{\"error\":null,\"running\":true,\"state\":"
            "\"running\"}}\n");
  EXPECT_EQ(send("{\"id\":\"3\",\"action\":\"start\",\"config\":\"{}\"}\n"),
            "ANSWER {\"id\":\"3\",\"ok\":false,\"error\":\"core already running\",\"data\":null}\n");
  EXPECT_EQ(send("{\"id\":\"4\",\"action\":\"stop\"}\n"),
            "ANSWER {\"id\":\"4\",\"ok\":true,\"error\":null,\"data\":null}\n");
  // The tests take -1 to mean that nothing answers on the port.
  EXPECT_EQ(vt::httpGetStatus(port, "/version", 500ms), -1);
  // The configuration text never reaches the service log.
  EXPECT_EQ(vt::readFile(logFile()).find("external-controller"), std::string::npos);
  EXPECT_TRUE(vt::fs::exists(dir.path() / "work" / "log"));
}

TEST(ProgramVerbs, WithoutAServiceManagerTheVerbsFailClearly) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string dispatcher =
      "Error: failed to start service dispatcher\n\nCaused by:\n    the program was not started by a service "
      "manager";
  // Install with a capital letter gets the same dispatcher error as no verb at all, so these cases
  // show that verb matching is case-sensitive.
  const Case cases[] = {
      {{}, dispatcher},
      {{"Install"}, dispatcher},
      {{"run", "install"}, dispatcher},
      {{"install"}, "Error: failed to install service\n\nCaused by:\n    no service manager"},
      {{"uninstall"}, "Error: failed to uninstall service\n\nCaused by:\n    no service manager"},
  };
  for (const auto& c : cases) {
    auto result = vt::runProgram(kService, c.args, 20s);
    EXPECT_EQ(result.exitCode, 1);
    // This is a prefix test, so further lines may follow the expected text on stderr.
    EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
  }
}
