// A core belongs to the user who started it: other users see its status but can neither stop
// nor replace it; root can. The clients run as other users through setpriv (the tests run as
// root); uids without an account of their own serve as well as named ones.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host_fixture.h"
#include "server_fixture.h"
#include "service_test_log.h"

namespace vs = veltra::service;
namespace vt = veltra::test;
namespace vp = veltra::platform;
using namespace std::chrono_literals;

namespace {

constexpr int kAlice = 64101;
constexpr int kBob = 64102;

class Owner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    // Other users reach the socket and the request files in this folder.
    ::chmod(folders.dir.path().c_str(), 0755);
    settings.name = vt::testPipeName(folders.dir);
    server = std::make_unique<vt::InProcessServer>(state, settings);
    ASSERT_TRUE(vt::waitForPing(settings.name, 10s));
  }
  void TearDown() override {
    if (server) vs::stop_core(state);
  }

  static std::vector<std::string> asUser(int uid, std::vector<std::string> args) {
    std::vector<std::string> as{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                "--clear-groups", vt::utf8(vt::programDir() / "service_test_client")};
    as.insert(as.end(), args.begin(), args.end());
    return as;
  }

  // One exchange from the test client as that uid (-1: this process's user, root), within the
  // limit when one is given.
  std::string send(int uid, const std::string& request, std::chrono::milliseconds limit = {}) {
    const auto file = folders.dir.path() / vt::uniqueName("request");
    vt::writeFile(file, request);
    ::chmod(file.c_str(), 0644);
    std::vector<std::string> args{"send", settings.name, vt::utf8(file)};
    if (limit.count() > 0) args.push_back(std::to_string(limit.count()));
    if (uid < 0) return vt::runProgram(vt::programDir() / "service_test_client", args, 60s).out;
    return vt::runProgram("/usr/bin/setpriv", asUser(uid, args), 60s).out;
  }

  std::string startRequest() {
    std::string config = vt::standinConfig(port);
    std::string escaped;
    for (char c : config) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "{\"id\":\"s\",\"action\":\"start\",\"config\":\"" + escaped + "\"}\n";
  }
  std::string start(int uid) { return send(uid, startRequest()); }
  std::string stop(int uid) { return send(uid, "{\"id\":\"t\",\"action\":\"stop\"}\n"); }
  bool serves() { return vt::httpGetStatus(port, "/version", 2s) == 200; }

  vt::HostFolders folders{true};
  vs::CoreState state{folders.options()};
  vs::PipeServerSettings settings = vs::default_pipe_server_settings();
  std::unique_ptr<vt::InProcessServer> server;
  int port = vt::freeLoopbackPort();

  const std::string ok = "ANSWER {\"id\":\"t\",\"ok\":true,\"error\":null,\"data\":null}\n";
  const std::string started = "ANSWER {\"id\":\"s\",\"ok\":true,\"error\":null,\"data\":null}\n";
};

}  // namespace

TEST_F(Owner, AnotherUserSeesTheStatusButIsRefusedStopAndStart) {
  vt::LogReader log(vt::testLogFile());
  ASSERT_EQ(start(kAlice), started);
  EXPECT_EQ(
      send(kBob, "{\"id\":\"q\",\"action\":\"status\"}\n"),
      "ANSWER {\"id\":\"q\",\"ok\":true,\"error\":null,\"data\":{\"error\":null,\"running\":true,\"state\":"
      "\"running\"}}\n");
  EXPECT_EQ(stop(kBob),
            "ANSWER {\"id\":\"t\",\"ok\":false,\"error\":\"core belongs to another user\",\"data\":null}\n");
  EXPECT_EQ(start(kBob),
            "ANSWER {\"id\":\"s\",\"ok\":false,\"error\":\"core belongs to another user\",\"data\":null}\n");
  EXPECT_TRUE(serves()) << "the owner's core still runs";
  EXPECT_EQ(state.snapshot().status, vs::CoreStatus::Running);
  // The owner itself gets the protocol's own answer to a second start, and may stop it.
  EXPECT_EQ(start(kAlice),
            "ANSWER {\"id\":\"s\",\"ok\":false,\"error\":\"core already running\",\"data\":null}\n");
  EXPECT_EQ(stop(kAlice), ok);
  EXPECT_FALSE(serves());
  // With no core up, anyone may start one, and it is then theirs.
  ASSERT_EQ(start(kBob), started);
  EXPECT_EQ(stop(kAlice),
            "ANSWER {\"id\":\"t\",\"ok\":false,\"error\":\"core belongs to another user\",\"data\":null}\n");
  EXPECT_EQ(stop(kBob), ok);

  const std::string lines = log.added();
  for (const std::string& text : {"start asked by uid " + std::to_string(kAlice) + " (process ",
                                  "stop refused for uid " + std::to_string(kBob) + " (process ",
                                  "start refused for uid " + std::to_string(kBob) + " (process ",
                                  std::string("core belongs to another user")}) {
    EXPECT_NE(lines.find(text), std::string::npos) << text << "\n" << lines;
  }
}

TEST_F(Owner, RootStopsAndReplacesAnyUsersCore) {
  ASSERT_EQ(start(kAlice), started);
  EXPECT_EQ(start(-1),
            "ANSWER {\"id\":\"s\",\"ok\":false,\"error\":\"core already running\",\"data\":null}\n");
  EXPECT_EQ(stop(-1), ok);
  EXPECT_FALSE(serves());
  // Root's core is refused to an ordinary user.
  ASSERT_EQ(start(-1), started);
  EXPECT_EQ(stop(kAlice),
            "ANSWER {\"id\":\"t\",\"ok\":false,\"error\":\"core belongs to another user\",\"data\":null}\n");
  EXPECT_TRUE(serves());
}

TEST_F(Owner, SlowClientsOfOneUserHoldUpNoOtherUser) {
  // Eight clients of one user, each sending a byte every 400 ms for as long as the service lets it.
  std::vector<std::unique_ptr<vt::Child>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(
        vt::Child::start("/usr/bin/setpriv", asUser(kAlice, {"trickle", settings.name, "400", "30"})));
    ASSERT_TRUE(slow.back());
  }
  for (auto& child : slow) {
    ASSERT_TRUE(vt::waitUntil([&] { return child->outSoFar().find("SENDING") != std::string::npos; }, 20s))
        << child->outSoFar();
  }
  // Another user's requests are answered within the client's own limits (2 s, 30 s, 2 s).
  EXPECT_EQ(send(kBob, "{\"id\":\"p\",\"action\":\"ping\"}\n", 2s),
            "ANSWER {\"id\":\"p\",\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}\n");
  EXPECT_EQ(send(kBob, startRequest(), 30s), started);
  EXPECT_EQ(send(kBob, "{\"id\":\"t\",\"action\":\"stop\"}\n", 2s), ok);
  // The slow ones are cut at the service's bound for a whole request.
  for (auto& child : slow) {
    auto result = child->wait(30s);
    EXPECT_EQ(result.out.find("SENT"), std::string::npos) << result.out;
  }
}

TEST_F(Owner, ClientsBeyondAUsersShareAreRefusedAtOnce) {
  server.reset();
  settings.firstByteTimeout = 20s;  // idle clients hold their places for the whole test
  settings.ioTimeout = 20s;
  server = std::make_unique<vt::InProcessServer>(state, settings);
  ASSERT_TRUE(vt::waitForPing(settings.name, 10s));
  vt::LogReader log(vt::testLogFile());
  // This program's own user (root) opens more clients than its share: four are served, sixteen
  // wait in line, and the rest are let go at once.
  std::vector<vp::PipeClient> idle;
  for (int i = 0; i < 24; ++i) {
    unsigned long code = 0;
    idle.push_back(vt::connectTo(settings.name, &code));
    ASSERT_TRUE(idle.back().isOpen()) << code;
  }
  int dropped = 0;
  for (auto& client : idle) {
    std::string line;
    unsigned long code = 0;
    if (!client.readLine(&line, 300ms, 1024, &code) && code != vp::pipe_error::kTimeout) ++dropped;
  }
  EXPECT_EQ(dropped, 4);
  EXPECT_TRUE(log.waitFor("pipe client refused: too many clients of user 0 at once", 5s)) << log.added();
  EXPECT_EQ(send(kBob, "{\"id\":\"p\",\"action\":\"ping\"}\n", 2s),
            "ANSWER {\"id\":\"p\",\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}\n");
}
