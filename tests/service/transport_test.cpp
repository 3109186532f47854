#include <gtest/gtest.h>

#include "host_fixture.h"
#include "server_fixture.h"
#include "service_test_log.h"
#include "veltra/platform/pipe_client.h"
#include "veltra/platform/pipe_server.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace vs = veltra::service;
namespace vt = veltra::test;
namespace vp = veltra::platform;
using namespace std::chrono_literals;

namespace {

const std::string kPing = "{\"action\":\"ping\"}\n";

class Transport : public ::testing::Test {
 protected:
  Transport() : log(vt::testLogFile()) {
    settings.name = vt::testPipeName(folders.dir);
    settings.ioTimeout = 400ms;
    settings.finishTimeout = 400ms;
  }

  void serve() {
    server = std::make_unique<vt::InProcessServer>(state, settings);
    ASSERT_TRUE(vt::waitForPing(settings.name, 10s));
  }

  vt::LogReader log;
  vt::HostFolders folders{false};
  vs::CoreState state{folders.options()};
  vs::PipeServerSettings settings = vs::default_pipe_server_settings();
  std::unique_ptr<vt::InProcessServer> server;
};

}  // namespace

TEST_F(Transport, NoServerIsNotFound) {
  unsigned long code = 0;
  auto client = vp::PipeClient::connect(settings.name, 100ms, &code);
  EXPECT_FALSE(client.isOpen());
  EXPECT_EQ(code, vp::pipe_error::kNotFound);
}

TEST_F(Transport, BadClientsAreDroppedWithTheirLogLineAndTheNextIsServed) {
  struct Case {
    const char* name;
    std::function<void()> client;
    std::string log;
    // Windows: a client gone before the server's connect wait ends is let go without a line
    // (the instance waits again); one the server has begun to read is logged.
    bool mayGoUnseen;
    // The server's wait for a request: long where the client's close must end the read (a
    // loaded machine can take longer than 400 ms to report it), short where the wait must.
    std::chrono::milliseconds ioTimeout;
  };
  const Case cases[] = {
      {"closes before the line feed",
       [&] {
         unsigned long code = 0;
         auto c = vt::connectTo(settings.name, &code);
         EXPECT_TRUE(c.isOpen()) << code;
         EXPECT_TRUE(c.writeAll("{\"action\":\"pi", 2s, &code)) << code;
       },
#ifdef _WIN32
       "pipe handle error: ReadFile failed: 109", true, 10s},
#else
       "pipe handle error: ReadFile failed: 109", false, 10s},
#endif
      {"sends no line feed and waits",
       [&] {
         unsigned long code = 0;
         auto c = vt::connectTo(settings.name, &code);
         EXPECT_TRUE(c.isOpen()) << code;
         EXPECT_TRUE(c.writeAll("{\"action\":\"pi", 2s, &code)) << code;
         std::string line;
         EXPECT_FALSE(c.readLine(&line, 5s, 1024, &code));
       },
       "pipe handle error: no complete request within 400 ms", false, 400ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    settings.ioTimeout = c.ioTimeout;
    serve();
    vt::LogReader lines(vt::testLogFile());
    c.client();
    vt::Exchange next = vt::exchange(settings.name, kPing);
    EXPECT_TRUE(next.answered) << next.code;
    // Clients are served side by side: the bad one's line may come after the next answer.
    const bool logged = lines.waitFor(c.log, c.mayGoUnseen ? 2s : 10s);
    if (c.mayGoUnseen && lines.added().find("pipe ") == std::string::npos) continue;
    EXPECT_TRUE(logged) << lines.added();
  }
}

TEST_F(Transport, AClientThatClosesWithoutARequestIsANormalEnd) {
  serve();
  vt::LogReader lines(vt::testLogFile());
  for (int i = 0; i < 5; ++i) {
    unsigned long code = 0;
    auto c = vt::connectTo(settings.name, &code);
    EXPECT_TRUE(c.isOpen()) << code;
    c.close();
  }
  // The next client is served once the closed ones have been taken in turn.
  vt::Exchange next = vt::exchange(settings.name, kPing);
  EXPECT_TRUE(next.answered) << next.code;
  EXPECT_EQ(lines.added().find("pipe handle error"), std::string::npos) << lines.added();
}

TEST_F(Transport, A100MegabyteLineIsCutAtTheBoundAndTheNextClientIsServed) {
  // Made before the connect: filling 100 MB on a loaded machine can outlast the first-byte wait.
  const std::string line(100u << 20, 'a');
  settings.ioTimeout = 30s;
  serve();
  unsigned long code = 0;
  auto c = vt::connectTo(settings.name, &code);
  ASSERT_TRUE(c.isOpen()) << code;
  EXPECT_FALSE(c.writeAll(line, 30s, &code));
  EXPECT_TRUE(log.waitFor(
      "pipe handle error: request too large (more than " + std::to_string(vs::kMaxRequestBytes) + " bytes)",
      10s))
      << log.added();
  c.close();
  EXPECT_TRUE(vt::exchange(settings.name, kPing).answered);
}

TEST_F(Transport, ClientSeesTheServersProgramAndAnAnswerInSeveralReads) {
  serve();
  unsigned long code = 0;
  auto client = vt::connectTo(settings.name, &code);
  ASSERT_TRUE(client.isOpen()) << code;
  std::string peer = client.peerExecutablePath(&code);
  EXPECT_TRUE(vs::program_in_folder(peer, vt::utf8(vt::programDir()))) << peer << " " << code;
  // An id of 10,000 bytes makes an answer longer than one 4096-byte read.
  std::string id(10000, 'i');
  ASSERT_TRUE(client.writeAll("{\"id\":\"" + id + "\",\"action\":\"ping\"}\n", 2s, &code));
  std::string line;
  ASSERT_TRUE(client.readLine(&line, 5s, 1 << 20, &code)) << code;
  EXPECT_EQ(line, "{\"id\":\"" + id + "\",\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}");
}

TEST_F(Transport, AProgramOutsideTheServiceFolderIsRefused) {
  serve();
  vt::TempDir elsewhere;
  auto copy = elsewhere.path() / vt::programFile("service_test_client");
  vt::fs::copy_file(vt::programDir() / vt::programFile("service_test_client"), copy);
  vt::writeFile(elsewhere.path() / "ping.txt", kPing);

  auto outside = vt::runProgram(copy, {"send", settings.name, vt::utf8(elsewhere.path() / "ping.txt")}, 30s);
  // Dropped before its request is read: no answer, whether its write or its read notices first.
  EXPECT_FALSE(outside.out.empty()) << outside.err;
  EXPECT_EQ(outside.out.find("ANSWER {"), std::string::npos) << outside.out;
  EXPECT_TRUE(log.waitFor("pipe client refused: program outside the service folder: ", 5s)) << log.added();
  EXPECT_NE(log.added().find(vt::programFile("service_test_client")), std::string::npos);

  auto beside = vt::runProgram(vt::programDir() / vt::programFile("service_test_client"),
                               {"send", settings.name, vt::utf8(elsewhere.path() / "ping.txt")}, 30s);
  EXPECT_EQ(beside.out, "ANSWER {\"id\":null,\"ok\":true,\"error\":null,\"data\":{\"pong\":true}}\n")
      << beside.err;
}

TEST_F(Transport, ARefusedProgramPathCannotForgeALogLine) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names cannot hold control characters";
#endif
  serve();
  // A folder name that carries a line of its own, as a local user may choose one.
  const std::string forged = "[SystemTime { intervals: 1 }] core running";
  vt::TempDir elsewhere;
  const auto folder = elsewhere.path() / ("bin\n" + forged + "\n\x1b[2Kx");
  vt::fs::create_directories(folder);
  const auto copy = folder / vt::programFile("service_test_client");
  vt::fs::copy_file(vt::programDir() / vt::programFile("service_test_client"), copy);
  vt::writeFile(elsewhere.path() / "ping.txt", kPing);
  auto outside = vt::runProgram(copy, {"send", settings.name, vt::utf8(elsewhere.path() / "ping.txt")}, 30s);
  ASSERT_TRUE(log.waitFor("pipe client refused: program outside the service folder: ", 5s)) << log.added();
  const std::string added = log.added();
  EXPECT_EQ(added.find("\n" + forged), std::string::npos) << added;
  EXPECT_EQ(added.find('\x1b'), std::string::npos) << added;
  EXPECT_NE(added.find("bin\\n" + forged + "\\n\\x1b[2Kx"), std::string::npos) << added;
}

TEST_F(Transport, AClientThatSendsNothingHoldsTheServerOnlyBriefly) {
  const std::string name = settings.name;
  settings = vs::default_pipe_server_settings();  // the bounds a service runs with
  settings.name = name;
  serve();
  unsigned long code = 0;
  auto silent = vt::connectTo(settings.name, &code);
  ASSERT_TRUE(silent.isOpen()) << code;
  // Another user's ping comes right behind it and gets its answer within its own time-out.
  vt::Exchange next = vt::exchange(settings.name, kPing, 2s);
  EXPECT_TRUE(next.answered) << next.code;
  EXPECT_TRUE(log.waitFor("pipe handle error: no request within 500 ms", 5s)) << log.added();
  std::string line;
  EXPECT_FALSE(silent.readLine(&line, 5s, 1024, &code));
  EXPECT_NE(code, vp::pipe_error::kTimeout) << "the server has closed the silent connection";
}

TEST_F(Transport, RepeatedRefusalsAreLoggedOncePerIntervalWithACount) {
  // Shared with the clock: the server thread may read it after this body ends, until the
  // fixture stops the server.
  auto minutes = std::make_shared<std::atomic<int>>(0);
  settings.clientDir = vt::utf8(folders.dir.path());  // this program lies elsewhere: refused
  settings.clock = [minutes] {
    return std::chrono::steady_clock::time_point(std::chrono::minutes(minutes->load()));
  };
  server = std::make_unique<vt::InProcessServer>(state, settings);
  vt::LogReader lines(vt::testLogFile());
  // Each client is dropped before its request is read; its read ends when it has been counted.
  const auto refusedClient = [&] {
    unsigned long code = 0;
    vp::PipeClient c;
    ASSERT_TRUE(vt::waitUntil([&] { return (c = vt::connectTo(settings.name, &code)).isOpen(); }, 10s))
        << code;
    std::string line;
    EXPECT_FALSE(c.readLine(&line, 10s, 1024, &code));
  };
  for (int i = 0; i < 30; ++i) refusedClient();
  *minutes = 2;
  refusedClient();
  ASSERT_TRUE(lines.waitFor("more like it since the last such line", 10s)) << lines.added();
  const std::string added = lines.added();
  std::size_t count = 0;
  for (std::size_t at = added.find("pipe client refused"); at != std::string::npos;
       at = added.find("pipe client refused", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << added;
  EXPECT_NE(added.find("(29 more like it since the last such line)"), std::string::npos) << added;
}

TEST_F(Transport, AClientBetweenTwoRequestsAlwaysFindsThePipe) {
  serve();
  // Back to back, as a start sends ping, stop, ping, start: the next instance listens already.
  int notFound = 0;
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    unsigned long code = 0;
    auto client = vp::PipeClient::connect(settings.name, 2s, &code);
    if (!client.isOpen()) {
      if (code == vp::pipe_error::kNotFound) ++notFound;
      continue;
    }
    std::string line;
    if (client.writeAll(kPing, 5s, &code) && client.readLine(&line, 5s, 1 << 16, &code) &&
        line.find("\"pong\":true") != std::string::npos) {
      ++answered;
    }
  }
  EXPECT_EQ(notFound, 0);
  EXPECT_EQ(answered, 200);
}

TEST_F(Transport, ABusyPipeIsWaitedForOnceThenReportedBusy) {
  vp::PipeServerOptions options;
  options.name = settings.name;
  options.sddl = vs::kPipeSddl;
  options.maxInstances = 1;
  vp::PipeServer raw(options);
  std::unique_ptr<vp::PipeServerConnection> first;
  std::thread acceptor([&] {
    vp::PipeFailure failure;
    first = raw.accept(&failure);
  });
  unsigned long code = 0;
  vp::PipeClient one;
  ASSERT_TRUE(vt::waitUntil(
      [&] { return (one = vp::PipeClient::connect(settings.name, 50ms, &code)).isOpen(); }, 5s));
  acceptor.join();
  ASSERT_TRUE(first);
  // Nobody accepts any more: further clients find the pipe busy (on POSIX once the backlog is full).
  std::vector<vp::PipeClient> queued;
  for (int i = 0; i < 8; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto c = vp::PipeClient::connect(settings.name, 200ms, &code);
    if (!c.isOpen()) {
      EXPECT_EQ(code, vp::pipe_error::kBusy);
      EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
      return;
    }
    queued.push_back(std::move(c));
  }
  ADD_FAILURE() << "the pipe never reported busy";
}

TEST_F(Transport, ANameHeldBySomeoneElseIsNotShared) {
#ifdef _WIN32
  HANDLE squatter =
      ::CreateNamedPipeW(std::wstring(settings.name.begin(), settings.name.end()).c_str(), PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  HANDLE probe = ::CreateNamedPipeW(std::wstring(settings.name.begin(), settings.name.end()).c_str(),
                                    PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(probe);
    ::CloseHandle(squatter);
    GTEST_SKIP() << "this system does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE (Wine); Windows does";
  }
#else
  int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", settings.name.c_str());
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);
#endif
  server = std::make_unique<vt::InProcessServer>(state, settings);
  EXPECT_TRUE(log.waitFor("pipe accept error: CreateNamedPipeW failed: 5", 5s)) << log.added();
#ifdef _WIN32
  ::CloseHandle(squatter);
#else
  ::close(squatter);  // a stale socket file is taken over
#endif
  EXPECT_TRUE(vt::waitForPing(settings.name, 10s));
}

#ifdef _WIN32
TEST_F(Transport, ADescriptorThatCannotBeBuiltStopsTheServer) {
  settings.sddl = "D:(this is no SDDL)";
  server = std::make_unique<vt::InProcessServer>(state, settings);
  ASSERT_TRUE(vt::waitUntil([&] { return server->ended(); }, 5s));
  EXPECT_TRUE(server->flag.load());
  std::string lines = log.added();
  EXPECT_NE(lines.find("ERROR: security descriptor init failed: "
                       "ConvertStringSecurityDescriptorToSecurityDescriptorW failed: "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("pipe accept error: security descriptor init failed: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("ERROR: security descriptor init failed; stopping service"), std::string::npos)
      << lines;
}
#endif
