// The pipe client against scripted peers on real Unix sockets, and its pure parts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "channel/windows_service_client.h"
#include "common/app_logger.h"
#include "scripted_peer.h"
#include "veltra/test/qt_async.h"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;
using test::ScriptedPeer;
namespace vt = veltra::test;

// Each test gets a fresh temporary folder for the log and the socket, a logger that writes into
// it, and an RPC client installed as the one WindowsServiceClient uses. The static client calls
// therefore reach the socket in this folder.
class PipeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The logger is reset before it is pointed at this test's folder, so log() reads only what
    // this test wrote.
    AppLogger::resetForTesting();
    AppLogger::initAt(dir_.filePath("log"));
    useSocket(socketPath());
  }
  void TearDown() override {
    // Removes the installed client before dir_ and rpc_ are destroyed, so no later test reaches
    // this test's socket path.
    WindowsServiceClient::setRpcForTesting(nullptr);
    AppLogger::resetForTesting();
  }

  std::string socketPath() const { return dir_.filePath("helper.sock").toStdString(); }

  // busyWait is how long a busy open waits before its one further try. trustedUser adds one uid
  // whose server is accepted; without it, a server run by another user is refused, as
  // ServerOfAnotherUserIsNotTheService shows.
  void useSocket(const std::string& path, std::chrono::milliseconds busyWait = 100ms,
                 std::optional<std::int64_t> trustedUser = std::nullopt) {
    WindowsPipeRpcClient::Settings settings;
    settings.pipe.pipeName = path;
    settings.pipe.busyWait = busyWait;
    settings.pipe.trust.trustedUserId = trustedUser;
    // Long: exchanges that must succeed do so on a slow machine; the cases that wait for a
    // time-out set a short one of their own.
    settings.defaultTimeout = 10s;
    rpc_ = std::make_shared<const WindowsPipeRpcClient>(settings);
    WindowsServiceClient::setRpcForTesting(rpc_);
  }

  // Replaces the transport with a function that receives the request text and the time-out and
  // returns the answer line or throws. This lets a test script failures that a local socket cannot
  // produce.
  void useExchange(WindowsPipeRpcClient::Exchange exchange) {
    WindowsPipeRpcClient::Settings settings;
    settings.exchange = std::move(exchange);
    rpc_ = std::make_shared<const WindowsPipeRpcClient>(settings);
    WindowsServiceClient::setRpcForTesting(rpc_);
  }

  // Flushes first because the logger may still hold lines that are not yet in the file. An
  // unreadable file reads as empty text.
  QString log() const {
    AppLogger::flush();
    QFile f(dir_.filePath("log/app.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  WindowsServiceAvailability availability() {
    return vt::runTask(WindowsServiceClient::checkAvailability(), 10s);
  }

  // Runs a request and gives its answer, or the text form of its failure.
  std::variant<HelperRpcResponse, std::string> exchange(std::chrono::milliseconds timeout = 1000ms) {
    // The outer 10 s only bounds the wait on the task. The inner timeout is the request's own
    // limit, so a short timeout fails well inside it.
    try {
      return vt::runTask(rpc_->request(QStringLiteral("ping"), json::object(), timeout), 10s);
    } catch (const HelperPipeError& e) {
      return e.toString();
    } catch (const WindowsPipeException& e) {
      return e.toString();
    }
  }

  QTemporaryDir dir_;
  std::shared_ptr<const WindowsPipeRpcClient> rpc_;
};

TEST_F(PipeClientTest, AvailabilityTable) {
  // Nothing listens: not installed, quietly.
  EXPECT_EQ(availability(), WindowsServiceAvailability::notInstalled);
  EXPECT_FALSE(vt::runTask(WindowsServiceClient::isAvailable(), 10s));

  {
    // The answer's id differs from the request's and the peer is still reported as available.
    ScriptedPeer peer(socketPath(), test::answer({R"({"id":"other","ok":true})"
                                                  "\n"}));
    ASSERT_TRUE(peer.listening());
    peer.serve();
    EXPECT_EQ(availability(), WindowsServiceAvailability::available);  // the id is never compared
    EXPECT_TRUE(vt::runTask(WindowsServiceClient::isAvailable(), 10s));
    // The two requests come from checkAvailability and isAvailable, one each, so each call opens
    // its own exchange.
    EXPECT_EQ(peer.requests().size(), 2u);  // nothing cached
  }
  // Each line parses but is not a plain boolean true "ok": a refusal, a string, a number and an
  // array. All of them map to error.
  for (const char* line :
       {R"({"ok":false,"error":"nope"})", R"({"ok":"true"})", R"({"ok":1})", R"([true])"}) {
    ScriptedPeer peer(socketPath(), test::answer({std::string(line) + "\n"}));
    peer.serve();
    EXPECT_EQ(availability(), WindowsServiceAvailability::error) << line;
  }
  // Refusals and malformed answers give error without logging a failed check. Only the time-out
  // further down writes that line.
  EXPECT_THAT(log().toStdString(), Not(HasSubstr("availability check failed")));

  // Busy twice: the backlog is full for the first open and after the one wait.
  {
    // The backlog is 0 and serve() is never called, so nothing accepts and connections pile up.
    ScriptedPeer peer(socketPath(), test::answer({}), 0);
    std::vector<int> fillers;
    // Non-blocking connects fill the backlog until the kernel answers EAGAIN, with 16 tries as the
    // bound. The descriptor of the failing connect is kept as well, so it is closed with the
    // others.
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, socketPath().data(), socketPath().size());
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fillers.push_back(fd);
      if (rc != 0 && errno == EAGAIN) break;
    }
    try {
      // A direct request, without the availability mapping, shows the raw code the client raises
      // when the socket is busy.
      vt::runTask(rpc_->request(QStringLiteral("ping")), 10s);
      ADD_FAILURE() << "a full backlog was not busy";
    } catch (const WindowsPipeException& e) {
      // 231 is what the client raises when the open is still busy after its one wait.
      EXPECT_EQ(e.code(), 231);
    }
    // A busy socket maps to error, not to notInstalled.
    EXPECT_EQ(availability(), WindowsServiceAvailability::error);
    for (int fd : fillers) ::close(fd);
  }
  EXPECT_THAT(log().toStdString(), Not(HasSubstr("availability check failed")));

  // Access denied (root passes every file permission here, so the peer is scripted).
  useExchange(
      [](const std::string&, std::chrono::milliseconds) -> std::string { throw WindowsPipeException(5); });
  // A thrown code 5 maps to accessDenied.
  EXPECT_EQ(availability(), WindowsServiceAvailability::accessDenied);
  useExchange(
      [](const std::string&, std::chrono::milliseconds) -> std::string { throw WindowsPipeException(3); });
  // A thrown code 3 maps to notInstalled, the same result as nothing listening.
  EXPECT_EQ(availability(), WindowsServiceAvailability::notInstalled);

  // An answer that never comes: the time-out, logged.
  useSocket(socketPath());
  {
    // The script holds the connection without answering until the peer stops, so only the client's
    // time-out can end the exchange.
    ScriptedPeer peer(socketPath(), [](int, const std::string&, const std::atomic<bool>& stopping) {
      ScriptedPeer::holdUntilStopped(stopping);
    });
    peer.serve();
    // Copies the current settings and shortens only the default time-out, so the check's request
    // ends on the 200 ms limit instead of 10 s.
    WindowsPipeRpcClient::Settings slow = rpc_->settings();
    slow.defaultTimeout = 200ms;
    WindowsServiceClient::setRpcForTesting(std::make_shared<const WindowsPipeRpcClient>(slow));
    EXPECT_EQ(availability(), WindowsServiceAvailability::error);
  }
  // The time-out is the one availability failure that is logged, with the failure's text form
  // appended.
  EXPECT_THAT(
      log().toStdString(),
      HasSubstr(
          "[CORE] Windows service availability check failed: Exception: helper request \"ping\" timed out"));
}

// In each case the peer writes its pieces with 20 ms pauses between them, and the table gives what
// the client makes of them.
TEST_F(PipeClientTest, ReadLoopTable) {
  const std::string big(5000, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string expect;  // the answer's error text, or the failure's text form
  };
  // The client reads up to the first line feed, or up to the close if none arrives, and ignores
  // anything after it. A carriage return after the JSON does not change the answer. Invalid or
  // overlong UTF-8 fails before parsing, a close before any byte fails with code 109 in the text,
  // and unparsable text becomes an answer whose error is "invalid helper response".
  const std::vector<Case> cases = {
      {"chunks longer than one read",
       {R"({"ok":false,"error":")", big.substr(0, 4000), big.substr(4000) + "\"}\n"},
       big},
      {"no line feed, then the end", {R"({"ok":false,"error":"whole"})"}, "whole"},
      {"bytes after the line feed", {"{\"ok\":false,\"error\":\"first\"}\n{\"ok\":true}\n"}, "first"},
      {"carriage return kept, then garbage", {"{\"ok\":false,\"error\":\"cr\"}\r\n"}, "cr"},
      {"invalid UTF-8",
       {"{\"ok\":false,\"error\":\"\xC3\x28\"}\n"},
       "Exception: pipe answer is not valid UTF-8"},
      {"overlong UTF-8",
       {"{\"ok\":false,\"error\":\"\xC0\xAF\"}\n"},
       "Exception: pipe answer is not valid UTF-8"},
      {"closed before any byte", {}, "Exception: pipe read failed: 109"},
      {"garbage", {"not json at all\n"}, "invalid helper response"},
  };
  // Each case gets a new peer on the same path. The constructor unlinks the file, and the previous
  // peer's destructor has already removed it.
  for (const Case& c : cases) {
    ScriptedPeer peer(socketPath(), test::answer(c.pieces));
    peer.serve();
    auto got = exchange();
    // A parsed answer is checked for ok being false and for its error text; a failure is checked
    // by its text form.
    if (auto* response = std::get_if<HelperRpcResponse>(&got)) {
      EXPECT_FALSE(response->ok) << c.what;
      EXPECT_EQ(response->error.value_or("").toStdString(), c.expect) << c.what;
    } else {
      EXPECT_EQ(std::get<std::string>(got), c.expect) << c.what;
    }
  }
  // A syntax error is logged with its byte position only, and the received text itself never
  // reaches the log.
  EXPECT_THAT(log().toStdString(),
              HasSubstr("[CORE] Failed to parse helper response: JSON syntax error at byte"));
  EXPECT_THAT(log().toStdString(), Not(HasSubstr("not json at all")));

  // A peer that holds the pipe open: the caller's time-out, while the worker ends on its own.
  ScriptedPeer holder(socketPath(), [](int, const std::string&, const std::atomic<bool>& stopping) {
    ScriptedPeer::holdUntilStopped(stopping);
  });
  holder.serve();
  // The 150 ms limit appears in the message. The holder keeps its connection until it goes out of
  // scope at the end of the test.
  EXPECT_EQ(std::get<std::string>(exchange(150ms)),
            "Exception: helper request \"ping\" timed out after 150 ms");
}

TEST_F(PipeClientTest, StartSendsOneUtf8LineAndMapsRefusals) {
  std::string reply = R"({"ok":false,"error":"missing config"})"
                      "\n";
  // Guards reply, which the script reads on the peer thread while the test changes it between
  // calls.
  std::mutex m;
  ScriptedPeer peer(socketPath(), [&](int fd, const std::string&, const std::atomic<bool>&) {
    std::lock_guard lock(m);
    ScriptedPeer::writePieces(fd, {reply});
  });
  peer.serve();
  // The config holds a line feed and non-ASCII characters. The request must therefore escape that
  // line feed inside the JSON string but keep the UTF-8 bytes as they are.
  const QString config = QStringLiteral("{\n  \"name\": \"Zürich ✓\"\n}");
  try {
    vt::runTask(WindowsServiceClient::startCore(config), 10s);
    ADD_FAILURE() << "a refused start succeeded";
  } catch (const HelperPipeError& e) {
    EXPECT_EQ(e.toString(), "Exception: missing config");
  }
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0];
  // Because the config's own line feed is escaped, the only raw line feed is the terminator.
  EXPECT_EQ(sent.find('\n'), sent.size() - 1);  // exactly one line feed, at the end
  json request = json::parse(sent);
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.items()) keys.push_back(key);
  // Keys are compared in the order they were sent: id, action, config. ordered_json keeps the
  // order of the parsed text.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "action", "config"}));
  EXPECT_EQ(request["action"], "start");
  EXPECT_EQ(QString::fromStdString(request["config"].get<std::string>()), config);
  EXPECT_NE(sent.find("Zürich ✓"), std::string::npos);  // UTF-8 as it stands, not escaped

  {
    std::lock_guard lock(m);
    // An answer with ok false and no error text makes the client use a message of its own for each
    // action.
    reply = "{\"ok\":false}\n";
  }
  for (bool start : {true, false}) {
    try {
      vt::runTask(start ? WindowsServiceClient::startCore(config) : WindowsServiceClient::stopCore(), 10s);
      ADD_FAILURE();
    } catch (const HelperPipeError& e) {
      EXPECT_EQ(e.toString(), start ? "Exception: service start failed" : "Exception: service stop failed");
    }
  }
  {
    std::lock_guard lock(m);
    reply = "{\"ok\":true}\n";
  }
  EXPECT_NO_THROW(vt::runTask(WindowsServiceClient::stopCore(), 10s));
}

// A server run by another user is not the service: nothing is written to it.
TEST_F(PipeClientTest, ServerOfAnotherUserIsNotTheService) {
  QDir(dir_.path()).mkdir("open");
  // With 0711 on the test folder, another user can pass through it without listing it. With 0777
  // on "open", uid 65534 can create its socket there.
  ASSERT_EQ(::chmod(dir_.path().toLocal8Bit().constData(), 0711), 0);
  ASSERT_EQ(::chmod(dir_.filePath("open").toLocal8Bit().constData(), 0777), 0);
  const std::string path = dir_.filePath("open/helper.sock").toStdString();
  // The first run is untrusted, and the client must refuse before writing. The second run trusts
  // uid 65534, and the ping goes through.
  for (bool trusted : {false, true}) {
    // The child reports over this pipe: 'r' once it is listening, then 'w' if it received any
    // bytes or '0' if not.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    pid_t child = ::fork();
    if (child == 0) {
      // Only system calls from here on.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      // The socket is created only after the child has switched to uid 65534, so that user runs
      // the server.
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(s, 4) != 0)
        ::_exit(3);
      char ready = 'r';
      (void)!::write(report[1], &ready, 1);
      pollfd p{s, POLLIN, 0};
      // If no client connects within 5 s, the child exits without its second report and the
      // parent's read of the result fails.
      if (::poll(&p, 1, 5000) <= 0) ::_exit(4);
      int c = ::accept(s, nullptr, nullptr);
      char buffer[512];
      ssize_t got = 0;
      for (;;) {
        pollfd q{c, POLLIN, 0};
        // Reads until a read ends in a line feed and then answers ok. A closed client, or 3 s of
        // silence, ends the loop.
        if (::poll(&q, 1, 3000) <= 0) break;
        ssize_t n = ::read(c, buffer, sizeof(buffer));
        if (n <= 0) break;
        got += n;
        if (buffer[n - 1] == '\n') {
          static const char kOk[] = "{\"ok\":true}\n";
          (void)!::write(c, kOk, sizeof(kOk) - 1);
          break;
        }
      }
      // The child sends 'w' only when the client wrote something, so '0' in the untrusted run
      // shows that nothing was sent.
      char count = got > 0 ? 'w' : '0';
      (void)!::write(report[1], &count, 1);
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(report[1]);
    char ready = 0;
    // Blocks until the child is listening, so the client cannot find the path missing.
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    useSocket(path, 100ms, trusted ? std::optional<std::int64_t>(65534) : std::nullopt);
    EXPECT_EQ(availability(),
              trusted ? WindowsServiceAvailability::available : WindowsServiceAvailability::notInstalled);
    char written = 0;
    ASSERT_EQ(::read(report[0], &written, 1), 1);
    EXPECT_EQ(written, trusted ? 'w' : '0') << "trusted=" << trusted;
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  // The refusal is logged together with the uid the server runs as.
  EXPECT_THAT(log().toStdString(), HasSubstr("Pipe server refused: the pipe server runs as user 65534"));
}

// fromJsonLine does not throw on these inputs. A non-object or unparsable line becomes ok false
// with error "invalid helper response". A numeric id or error is kept as text, only a boolean true
// counts as ok, and missing data dumps as null.
TEST(HelperRpcResponse, FromJsonLineTable) {
  struct Case {
    const char* line;
    std::optional<QString> id;
    bool ok;
    std::optional<QString> error;
    const char* data;
  };
  const Case cases[] = {
      {R"({"id":"7","ok":true,"error":null,"data":{"a":1}})", QString("7"), true, std::nullopt, R"({"a":1})"},
      {R"({"id":12,"ok":false,"error":"bad"})", QString("12"), false, QString("bad"), "null"},
      {R"({"ok":"true","error":3})", std::nullopt, false, QString("3"), "null"},
      {R"({"ok":1,"data":[1]})", std::nullopt, false, std::nullopt, "[1]"},
      {R"([{"ok":true}])", std::nullopt, false, QString("invalid helper response"), "null"},
      {R"("text")", std::nullopt, false, QString("invalid helper response"), "null"},
      {R"({"ok":true)", std::nullopt, false, QString("invalid helper response"), "null"},
  };
  for (const Case& c : cases) {
    auto r = HelperRpcResponse::fromJsonLine(c.line);
    EXPECT_EQ(r.id, c.id) << c.line;
    EXPECT_EQ(r.ok, c.ok) << c.line;
    EXPECT_EQ(r.error, c.error) << c.line;
    EXPECT_EQ(r.data.dump(), c.data) << c.line;
  }
}

TEST(HelperRpcText, EnvelopeAndFailureForms) {
  // A field named action replaces the envelope's value in place, so "override" keeps the second
  // position. Other fields follow in their own order.
  json fields = {{"config", "c"}, {"action", "override"}};
  EXPECT_EQ(buildHelperRequestEnvelope("1", "start", fields).dump(),
            R"({"id":"1","action":"override","config":"c"})");
  EXPECT_EQ(WindowsPipeException(231).toString(),
            "WindowsPipeException(code=231, message=pipe open failed: 231)");
  EXPECT_EQ(HelperPipeError("pipe write failed: 232").toString(), "Exception: pipe write failed: 232");
  EXPECT_EQ(toString(WindowsServiceAvailability::notInstalled), "WindowsServiceAvailability.notInstalled");
  // These three checks cover a UTF-8-encoded surrogate, a code point past the Unicode range and a
  // four-byte character followed by ASCII.
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_TRUE(isValidUtf8("\xF0\x9F\x98\x80 ok"));
}

}  // namespace
}  // namespace veltra
