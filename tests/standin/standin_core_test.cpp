/*
 * Drives the core through real loopback sockets and checks its controller API, its mixed proxy
 * port, how it validates a start, how it shuts down and what it logs. Each test builds a JSON
 * configuration and starts a CoreRun on it in the fixture's temporary folder. It then talks to the
 * controller over HTTP or WebSocket, or to the mixed port as an HTTP or SOCKS5 proxy client.
 * getJson and startReady handle the bearer header and the wait for readiness, while mixedConfig
 * and openTunnel set up the proxy side. The core refuses a second run while one serves, so each
 * test's runs must end before another starts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "standin_support.h"

using namespace standin_test;
using json = nlohmann::ordered_json;

namespace {

std::string controllerAt(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Returns the parsed body only for a 200 answer whose body is valid JSON. A failed request, any
// other status or an unparsable body all give nullopt, so the result serves both as a liveness
// check and as the data. An empty secret sends no Authorization header.
std::optional<json> getJson(std::uint16_t port, const std::string& path, const std::string& secret = "") {
  std::vector<std::string> headers;
  if (!secret.empty()) headers.push_back("Authorization: Bearer " + secret);
  auto answer = httpGet(port, path, headers);
  if (!answer || answer->status != 200) return std::nullopt;
  // With exceptions off, a malformed body yields a discarded value instead of a throw.
  auto body = json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

// Whole milliseconds from since until now, truncated, on the support header's Clock.
long long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// Upper bounds on how fast something happens. Wine on a machine busy with the rest of the
// suite schedules threads far less promptly than Linux, so the Windows build gets more room;
// every bound still separates "at once" from a dial or a hang.
#ifdef _WIN32
constexpr long long kPromptFactor = 4;
#else
constexpr long long kPromptFactor = 1;
#endif
// Scales a timing ceiling by the platform factor. prompt(500) is 500 ms on Linux and 2000 ms on
// Windows builds.
long long prompt(long long ms) { return ms * kPromptFactor; }

// Gives each test a fresh temporary folder, used both as the working folder and to hold clash.log.
class StandinCore : public ::testing::Test {
 protected:
  // Every test needs the core loaded. Otherwise the load error text is printed and the test stops
  // before any run starts.
  void SetUp() override { ASSERT_TRUE(core().loaded()) << core().error; }

  // Serialises the configuration and starts a run with the fixture's log path and folder. The
  // returned object is the test's only handle on the run.
  std::unique_ptr<CoreRun> start(const json& config) {
    return std::make_unique<CoreRun>(config.dump(), logPath(), dir.path());
  }
  // Starts and waits until the controller answers.
  std::unique_ptr<CoreRun> startReady(const json& config, std::uint16_t port,
                                      const std::string& secret = "") {
    // A controller that never answers only marks the test failed. The run is still returned, so
    // the test goes on and the run stays with the caller.
    auto run = start(config);
    EXPECT_TRUE(waitReady(port, secret)) << "controller on " << port << " never became ready";
    return run;
  }
  // Every run in a test writes to this one file, so the log checks see the lines of refused starts
  // as well.
  std::string logPath() const { return dir.file("clash.log"); }

  TempDir dir;
};

// ---- controller API

TEST_F(StandinCore, ControllerAddressAndSecretComeFromEveryKeySpelling) {
  // Each case pairs one spelling of the controller key and address form with one spelling of the
  // secret key, so every spelling is exercised at least once.
  struct Case {
    const char* addressKey;
    const char* addressForm;  // %P is the port
    const char* secretKey;
    const char* secret;
  };
  const Case cases[] = {
      {"external-controller", "127.0.0.1:%P", "secret", "s-one"},
      {"external_controller", "http://127.0.0.1:%P", "external-controller-secret", "s-two"},
      {"externalController", "  127.0.0.1:%P  ", "externalControllerSecret", "s-three"},
      {"external-controller", "localhost:%P", "external_controller_secret", "s-four"},
      {"external-controller", "127.0.0.1:%P", "secret", ""},  // empty: no secret
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addressKey) + " / " + c.secretKey);
    std::uint16_t port = freePort();
    std::string address = std::regex_replace(c.addressForm, std::regex("%P"), std::to_string(port));
    json config = {{c.addressKey, address}, {c.secretKey, c.secret}};
    auto run = startReady(config, port, c.secret);
    std::string secret = c.secret;

    auto plain = httpGet(port, "/version");
    ASSERT_TRUE(plain);
    auto wrong = httpGet(port, "/version", {"Authorization: Bearer not-" + secret});
    ASSERT_TRUE(wrong);
    auto right = httpGet(port, "/version", {"Authorization: Bearer " + secret});
    ASSERT_TRUE(right);
    // With a secret set, both the missing token and the wrong token get 401. In the empty-secret
    // case the core has no secret, so all three requests succeed, including the one that sends
    // "Bearer not-".
    EXPECT_EQ(plain->status, secret.empty() ? 200 : 401);
    EXPECT_EQ(wrong->status, secret.empty() ? 200 : 401);
    EXPECT_EQ(right->status, 200);
    auto version = json::parse(right->body, nullptr, false);
    ASSERT_TRUE(version.is_object()) << right->body;
    EXPECT_TRUE(version["version"].is_string());

    // An unknown path asked for with valid credentials must give 404 rather than an authorisation
    // error.
    auto missing = httpGet(port, "/no/such/path", {"Authorization: Bearer " + secret});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
  }
}

// A sing-box document (told apart by "route") names its controller under experimental.clash_api,
// as the local backend's shadowsocks node does; a top-level key there means nothing.
TEST_F(StandinCore, ASingBoxDocumentsControllerComesFromItsClashApiSection) {
  // Only the clash_api section names the controller here. Readiness on that port shows the address
  // was read, and the 401 below shows the secret was read too.
  std::uint16_t port = freePort();
  json config = {{"experimental",
                  {{"clash_api", {{"external_controller", controllerAt(port)}, {"secret", "sb-secret"}}}}},
                 {"inbounds", json::array()},
                 {"route", {{"final", "direct"}}}};
  auto run = startReady(config, port, "sb-secret");
  auto wrong = httpGet(port, "/version", {"Authorization: Bearer not-sb-secret"});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401) << "a wrong secret must be refused";
  auto right = httpGet(port, "/version", {"Authorization: Bearer sb-secret"});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 200);
}

TEST_F(StandinCore, NullControllerKeysAreSkippedLikeTheClientDoes) {
  std::uint16_t port = freePort();
  // ordered_json keeps the null key first. The core must pass over it and go on to the next
  // spelling instead of failing the start.
  json config = {{"external-controller", nullptr}, {"external_controller", controllerAt(port)}};
  auto run = startReady(config, port);
  EXPECT_TRUE(getJson(port, "/version"));
}

TEST_F(StandinCore, KeepsConnectionsAliveUntilAskedToClose) {
  std::uint16_t port = freePort();
  // One connection carries two pipelined requests, and only the second asks for the connection to
  // close.
  auto run = startReady({{"external-controller", controllerAt(port)}}, port);
  Client client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(
      client.send("GET /version HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /connections HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Succeeds only if the core closes the socket within 3 seconds, which it must do once it has
  // answered the second request.
  ASSERT_TRUE(client.readToClose(3000)) << "the second request's Connection: close was not honoured";
  const std::string& all = client.buffer();
  // The buffer must begin with a 200 status line and hold a second one later on. The search starts
  // at offset 5 so the first is not matched again, and the second body must be the connections
  // listing.
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(all.find("HTTP/1.1 200", 5), std::string::npos) << all;
  EXPECT_NE(all.find("\"connections\""), std::string::npos) << all;
}

TEST_F(StandinCore, TrafficSocketSendsScriptedFiguresThatAlsoFeedTheTotals) {
  std::uint16_t port = freePort();
  // The x-standin controls script the per-interval figures (111 up, 222 down) and send them every
  // 40 ms.
  json config = {{"external-controller", controllerAt(port)},
                 {"secret", "tok"},
                 {"x-standin", {{"traffic", {{"up", 111}, {"down", 222}}}, {"traffic_interval_ms", 40}}}};
  auto run = startReady(config, port, "tok");

  WsClient refused;
  // Without the bearer token the WebSocket upgrade is answered with 401 instead of 101.
  EXPECT_EQ(refused.open(port, "/traffic").rfind("HTTP/1.1 401", 0), 0u);

  WsClient ws;
  std::string head = ws.open(port, "/traffic", {"Authorization: Bearer tok"});
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // The accept header must carry the value that the WebSocket handshake derives from the client
  // key, which WsClient holds as kAccept.
  EXPECT_NE(head.find(std::string("Sec-WebSocket-Accept: ") + WsClient::kAccept), std::string::npos) << head;
  for (int i = 0; i < 3; ++i) {
    auto frame = ws.readFrame(2000);
    ASSERT_TRUE(frame) << "no traffic frame " << i;
    // Opcode 0x1 is a text frame, and each of the first three frames must carry exactly the
    // scripted figures.
    EXPECT_EQ(frame->first, 0x1);
    EXPECT_EQ(json::parse(frame->second), json::parse(R"({"up":111,"down":222})"));
  }
  // At least three intervals have been counted by now, and more may have passed. So the totals are
  // checked as multiples: up is k times 111 for some k of at least 3, and down is k times 222,
  // which is twice up.
  auto totals = getJson(port, "/connections", "tok");
  ASSERT_TRUE(totals);
  auto up = (*totals)["uploadTotal"].get<std::uint64_t>();
  auto down = (*totals)["downloadTotal"].get<std::uint64_t>();
  EXPECT_GE(up, 3u * 111u);
  EXPECT_EQ(up % 111u, 0u);
  EXPECT_EQ(down, 2 * up);

  // Opcode 0x9 is a ping. Traffic text frames keep arriving, so they are skipped until the pong
  // (opcode 0xA) appears, which must echo the ping payload.
  ASSERT_TRUE(ws.sendFrame(0x9, "hi"));
  std::optional<std::pair<int, std::string>> frame;
  do {
    frame = ws.readFrame(2000);
  } while (frame && frame->first == 0x1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0xA);
  EXPECT_EQ(frame->second, "hi");
  // A close frame carrying status 1000 as two big-endian bytes. The core must answer with a close
  // frame of its own.
  ASSERT_TRUE(ws.sendFrame(0x8, std::string("\x03\xE8", 2)));
  do {
    frame = ws.readFrame(2000);
  } while (frame && frame->first == 0x1);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x8);
}

// ---- mixed port

json mixedConfig(bool singBox, std::uint16_t controller, std::uint16_t mixed,
                 json controls = json::object()) {
  // The test controls go into every config, even when empty, so both dialects carry them the same
  // way.
  json config = {{"external-controller", controllerAt(controller)}, {"x-standin", controls}};
  // The sing-box dialect is recognised by its route key and takes the mixed port from the inbound
  // of type mixed. The tun inbound listed before it means the right inbound has to be picked by
  // type, not by position. The clash dialect uses the top-level mixed-port key.
  if (singBox) {
    config["route"] = {{"rules", json::array()}};
    config["inbounds"] = json::array({{{"type", "tun"}, {"listen_port", 1}},
                                      {{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}});
  } else {
    config["mixed-port"] = mixed;
  }
  return config;
}

// Opens a tunnel to the destination through the mixed port; the client is ready to relay.
bool openTunnel(Client& client, const std::string& kind, std::uint16_t mixed, std::uint16_t target) {
  // For CONNECT, the core's reply head is read up to the blank line and dropped, so afterwards the
  // buffer holds only relayed bytes.
  if (!client.connect(mixed)) return false;
  if (kind == "CONNECT") {
    if (!client.send("CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"))
      return false;
    if (!client.readUntil("\r\n\r\n", 2000) || client.buffer().rfind("HTTP/1.1 200", 0) != 0) return false;
    client.take(client.buffer().find("\r\n\r\n") + 4);
    return true;
  }
  std::string request;
  // A SOCKS5 connect request is built from version 5, command CONNECT and a reserved zero,
  // followed by either a nine-byte domain (localhost) or the IPv4 address 127.0.0.1.
  if (kind == "SOCKS5 domain") {
    request = std::string("\x05\x01\x00\x03\x09", 5) + "localhost";
  } else {
    request = std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  }
  // The port follows in network byte order. Target 40123 is 0x9CBB, sent as 0x9C and then 0xBB.
  request.push_back(static_cast<char>(target >> 8));
  request.push_back(static_cast<char>(target & 0xFF));
  // The greeting offers only the no-authentication method, and the reply must choose it: version
  // 5, method 0.
  if (!client.send(std::string("\x05\x01\x00", 3)) || !client.readAtLeast(2, 2000) ||
      client.take(2) != std::string("\x05\x00", 2)) {
    return false;
  }
  // A reply carrying an IPv4 bound address is ten bytes long. Its second byte is the reply code,
  // and 0 means success.
  if (!client.send(request) || !client.readAtLeast(10, 2000)) return false;
  return client.take(10)[1] == 0x00;
}

TEST_F(StandinCore, TunnelsAreListedWithTheirCountsAndFeedTraffic) {
  EchoServer echo;
  std::uint16_t controller = freePort(), mixed = freePort();
  // Traffic frames every 40 ms let the relayed bytes show up well before the deadline below.
  auto run = startReady(mixedConfig(false, controller, mixed, {{"traffic_interval_ms", 40}}), controller);

  WsClient ws;
  ASSERT_EQ(ws.open(controller, "/traffic").rfind("HTTP/1.1 101", 0), 0u);
  std::uint64_t expectUp = 0;
  // One tunnel is open at a time, and it is closed and waited out of the listing before the next.
  // The listing therefore holds exactly that tunnel, and the totals grow by one payload per kind.
  for (const std::string kind : {"CONNECT", "SOCKS5 domain", "SOCKS5 IPv4"}) {
    SCOPED_TRACE(kind);
    Client tunnel;
    ASSERT_TRUE(openTunnel(tunnel, kind, mixed, echo.port()));
    const std::string payload = "hello through " + kind;
    ASSERT_TRUE(tunnel.send(payload));
    ASSERT_TRUE(tunnel.readAtLeast(payload.size(), 2000));
    EXPECT_EQ(tunnel.take(payload.size()), payload);
    expectUp += payload.size();

    auto listed = getJson(controller, "/connections");
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["connections"].size(), 1u) << listed->dump();
    const json& c = (*listed)["connections"][0];
    EXPECT_TRUE(c["id"].is_string());
    // The host is reported as the client named it: the domain for SOCKS5 domain requests and the
    // address text otherwise. The port comes back as a string.
    EXPECT_EQ(c["metadata"]["host"], kind == "SOCKS5 domain" ? "localhost" : "127.0.0.1");
    EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(echo.port()));
    // The echo server returns every byte, so a tunnel's upload equals its download, and the two
    // running totals stay equal.
    EXPECT_EQ(c["upload"], payload.size());
    EXPECT_EQ(c["download"], payload.size());
    EXPECT_EQ((*listed)["uploadTotal"], expectUp);
    EXPECT_EQ((*listed)["downloadTotal"], expectUp);
    tunnel.socket().close();
    EXPECT_TRUE(eventually([&] {
      auto now = getJson(controller, "/connections");
      return now && (*now)["connections"].empty();
    })) << "a closed tunnel stayed listed";
  }
  // The relayed bytes show up in /traffic intervals, neither lost nor counted twice.
  std::uint64_t up = 0, down = 0;
  // Generous waits: under Wine on a busy machine a frame can take over a second to arrive.
  auto deadline = Clock::now() + milliseconds(10000);
  // Frames are summed until both directions reach what was relayed or the deadline passes. The
  // sums must then equal the relayed amount exactly, so a byte counted in two intervals would show
  // up as excess.
  while ((up < expectUp || down < expectUp) && Clock::now() < deadline) {
    auto frame = ws.readFrame(3000);
    ASSERT_TRUE(frame);
    auto figures = json::parse(frame->second);
    up += figures["up"].get<std::uint64_t>();
    down += figures["down"].get<std::uint64_t>();
  }
  EXPECT_EQ(up, expectUp);
  EXPECT_EQ(down, expectUp);
}

TEST_F(StandinCore, RefusesEveryNonLoopbackDestinationWithoutDialling) {
  std::uint16_t controller = freePort(), mixed = freePort();
  auto run = startReady(mixedConfig(false, controller, mixed), controller);
  struct Case {
    const char* name;
    std::string greeting;  // SOCKS5 method offer, or empty for HTTP
    std::string request;
    std::string expectPrefix;
  };
  // Builds a SOCKS5 connect request to port 80 (bytes 0x00 0x50) for an address given with its
  // type byte, and with its length byte when it is a domain.
  auto socks = [](const std::string& address) {
    return std::string("\x05\x01\x00", 3) + address + std::string("\x00\x50", 2);
  };
  // Each destination is either not local or only looks local: a TEST-NET address, a plain name, a
  // name that begins with a loopback address, and a name that begins with localhost. HTTP refusals
  // are 403. SOCKS5 reply code 2 means the connection is not allowed by the ruleset.
  const Case cases[] = {
      {"CONNECT TEST-NET address", "", "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n\r\n",
       "HTTP/1.1 403"},
      {"forward TEST-NET address", "", "GET http://192.0.2.1/ HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n",
       "HTTP/1.1 403"},
      {"CONNECT name", "", "CONNECT example.invalid:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"forward loopback-looking name", "", "GET http://127.0.0.1.example.invalid/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403"},
      {"SOCKS5 name", std::string("\x05\x01\x00", 3), socks(std::string("\x03\x0f", 2) + "example.invalid"),
       std::string("\x05\x02", 2)},
      {"SOCKS5 localhost-prefixed name", std::string("\x05\x01\x00", 3),
       socks(std::string("\x03\x19", 2) + "localhost.example.invalid"), std::string("\x05\x02", 2)},
      {"SOCKS5 TEST-NET address", std::string("\x05\x01\x00", 3),
       socks(std::string("\x01\xc0\x00\x02\x01", 5)), std::string("\x05\x02", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.connect(mixed));
    auto began = Clock::now();
    // SOCKS5 cases first finish the method negotiation and drop its two-byte reply, so the prefix
    // checked next is the answer to the connect request itself.
    if (!c.greeting.empty()) {
      ASSERT_TRUE(client.send(c.greeting));
      ASSERT_TRUE(client.readAtLeast(2, 2000));
      client.take(2);
    }
    ASSERT_TRUE(client.send(c.request));
    ASSERT_TRUE(client.readAtLeast(c.expectPrefix.size(), 2000));
    EXPECT_EQ(client.buffer().substr(0, c.expectPrefix.size()), c.expectPrefix);
    // A dial of an unroutable address would take seconds; the refusal comes first.
    EXPECT_LT(elapsedMs(began), prompt(1000));
  }
  // Refused requests must leave no connection listed and no bytes counted, and the log must give
  // the reason for the refusal.
  auto listed = getJson(controller, "/connections");
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)["connections"].empty());
  EXPECT_EQ((*listed)["uploadTotal"], 0);
  EXPECT_EQ((*listed)["downloadTotal"], 0);
  EXPECT_NE(readFile(logPath()).find("refused: not a loopback destination"), std::string::npos);
}

TEST_F(StandinCore, MalformedRequestsGetAnAnswerAndLeaveTheCoreServing) {
  std::uint16_t controller = freePort(), mixed = freePort();
  auto run = startReady(mixedConfig(false, controller, mixed), controller);
  const std::uint16_t closedPort = freePort();  // nothing listens there
  const std::string closed = std::to_string(closedPort);
  const std::string socksOk("\x05\x01\x00", 3);
  // Builds a SOCKS5 connect request to any address and port. The port bytes are big-endian, as in
  // openTunnel.
  auto socksTo = [](const std::string& address, std::uint16_t port) {
    return std::string("\x05\x01\x00", 3) + address + static_cast<char>(port >> 8) +
           static_cast<char>(port & 0xFF);
  };
  // toController sends HTTP and WebSocket faults to the controller and proxy faults to the mixed
  // port.
  struct Case {
    const char* name;
    bool toController;
    std::string input;
    std::string expectPrefix;  // empty: the connection just ends
  };
  // Expected answers: 400 for a bad request, 431 for a head that is too large, 413 for a body that
  // is too large, 405 for a wrong method and 502 for a failed dial. For SOCKS5, method 0xFF means
  // no acceptable method, and after the 05 00 method reply the codes 7, 8 and 5 mean command not
  // supported, address type not supported and connection refused.
  const Case cases[] = {
      {"no request line", true, "garbage\r\n\r\n", "HTTP/1.1 400"},
      {"oversized head", true, "GET /version HTTP/1.1\r\nX: " + std::string(20000, 'a'), "HTTP/1.1 431"},
      {"oversized body", true, "POST /version HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", "HTTP/1.1 413"},
      {"wrong method", true, "POST /version HTTP/1.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 405"},
      {"unmasked client frame", true,
       std::string(
           "GET /traffic HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ") +
           WsClient::kKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n\x81\x02hi",
       "HTTP/1.1 101"},
      {"SOCKS5 without no-auth", false, std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
      {"SOCKS5 BIND", false, socksOk + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
       std::string("\x05\x00\x05\x07", 4)},
      {"SOCKS5 unknown address type", false, socksOk + std::string("\x05\x01\x00\x09", 4),
       std::string("\x05\x00\x05\x08", 4)},
      {"SOCKS5 to a closed port", false,
       socksOk + socksTo(std::string("\x01\x7f\x00\x00\x01", 5), closedPort),
       std::string("\x05\x00\x05\x05", 4)},
      {"SOCKS5 cut short", false, std::string("\x05\x01", 2), ""},
      {"CONNECT without port", false, "CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"CONNECT port out of range", false, "CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"CONNECT to a closed port", false, "CONNECT 127.0.0.1:" + closed + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502"},
      {"origin-form request", false, "GET /relative HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"https without CONNECT", false, "GET https://127.0.0.1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"user info in the target", false, "GET http://u@127.0.0.1:" + closed + "/ HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.connect(c.toController ? controller : mixed));
    // The send result is not asserted, so each case turns only on what the core answers.
    client.send(c.input);
    // The cut-short greeting gets no answer to wait for. Closing from this side leaves the checks
    // after the loop to show that the core still serves.
    if (c.expectPrefix.empty()) {
      client.socket().close();
      continue;
    }
    ASSERT_TRUE(client.readAtLeast(c.expectPrefix.size(), 2000)) << client.buffer();
    EXPECT_EQ(client.buffer().substr(0, c.expectPrefix.size()), c.expectPrefix);
    // Every answered fault must be followed by the core closing the connection.
    EXPECT_TRUE(client.readToClose(2000)) << "the connection stayed open after the refusal";
    // The 101 upgrade succeeds, and the unmasked frame that follows must draw a close frame:
    // opcode 8, two payload bytes, then status 1002 as big-endian bytes.
    if (std::string(c.name) == "unmasked client frame") {
      EXPECT_NE(client.buffer().find(std::string("\x88\x02\x03\xea", 4)), std::string::npos)
          << "no close frame with status 1002";
    }
  }
  // After every fault the controller still answers, no connection is left listed, and shutdown
  // still ends the run within the prompt bound.
  EXPECT_TRUE(getJson(controller, "/version"));
  auto listed = getJson(controller, "/connections");
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)["connections"].empty());
  auto began = Clock::now();
  core().shutdown();
  ASSERT_TRUE(run->waitEnded(milliseconds(2000)));
  EXPECT_LT(elapsedMs(began), prompt(500));
}

#ifndef _WIN32
TEST_F(StandinCore, RelaysPagesForCurlInBothDialectsAndCountsTheBytes) {
  const std::string page(5000, 'p');
  PageServer server(page + "end");
  // Each dialect gets fresh ports and a new run on the same page server.
  for (bool singBox : {false, true}) {
    SCOPED_TRACE(singBox ? "sing-box" : "clash");
    std::uint16_t controller = freePort(), mixed = freePort();
    auto run = startReady(mixedConfig(singBox, controller, mixed), controller);
    const std::string proxy = "127.0.0.1:" + std::to_string(mixed);
    const std::string byAddress = "http://127.0.0.1:" + std::to_string(server.port()) + "/page?x=1";
    const std::string byName = "http://localhost:" + std::to_string(server.port()) + "/page?x=1";
    // Three curl modes: plain forwarding with an absolute URL, -p which tunnels through CONNECT,
    // and --socks5-hostname which hands the name localhost to the proxy to resolve.
    const std::vector<std::vector<std::string>> modes = {
        {"-x", "http://" + proxy, byAddress},
        {"-p", "-x", "http://" + proxy, byAddress},
        {"--socks5-hostname", proxy, byName},
    };
    std::uint64_t lastDown = 0, lastUp = 0;
    for (const auto& mode : modes) {
      SCOPED_TRACE(mode[0]);
      // -sS hides progress but still prints errors, and --max-time stops a stuck relay after 5
      // seconds.
      std::vector<std::string> args = {"-sS", "--max-time", "5"};
      args.insert(args.end(), mode.begin(), mode.end());
      auto result = runCurl(args);
      ASSERT_EQ(result.exitCode, 0);
      EXPECT_EQ(result.out, page + "end");
      ASSERT_FALSE(server.requestLines().empty());
      EXPECT_EQ(server.requestLines().back(), "GET /page?x=1 HTTP/1.1");  // origin form upstream

      std::optional<json> totals;
      // Totals are read only once the listing is empty, so the finished transfer is fully counted.
      ASSERT_TRUE(eventually([&] {
        totals = getJson(controller, "/connections");
        return totals && (*totals)["connections"].empty();
      }));
      auto down = (*totals)["downloadTotal"].get<std::uint64_t>();
      auto up = (*totals)["uploadTotal"].get<std::uint64_t>();
      // The body is 5000 bytes plus "end", 5003 in all. Response headers add more, hence "at
      // least". Totals accumulate across the modes of one run, so each mode is compared against
      // the previous reading.
      EXPECT_GE(down - lastDown, page.size() + 3);
      EXPECT_GT(up, lastUp);
      lastDown = down;
      lastUp = up;
    }
  }
}
#endif

// ---- start-up errors

TEST_F(StandinCore, BadInputEndsTheStartAtOnceWithAnErrorText) {
  // The marker sits in each broken configuration so the error text and the log can be checked for
  // never echoing configuration content.
  const std::string marker = "MARKER-pass-7731";
  // A separate empty folder, with no driver file, serves as the working folder for the
  // permitted-TUN case.
  TempDir withoutDriver;
  struct Case {
    const char* name;
    std::string config;
    std::string workDir;  // empty: the fixture's folder
    // Passed to CoreRun as its fourth argument. Only the first case uses a value other than 1, and
    // it expects a refusal naming the flag.
    int flag;
    const char* expect;
  };
  std::uint16_t port = freePort();
  json valid = {{"external-controller", controllerAt(port)}, {"password", marker}};
  // Copies the valid config and overrides one key, so each case breaks exactly one thing.
  auto with = [&](const char* key, json value) {
    json c = valid;
    c[key] = value;
    return c.dump();
  };
  json tunPermitted = valid;
  tunPermitted["tun"] = {{"enable", true}};
  tunPermitted["x-standin"] = {{"tun_permitted", true}};
  // Each case pairs a fault with a word its error text must contain. The invalid-JSON case also
  // contains oops, which must never be echoed back.
  const Case cases[] = {
      {"flag other than 1", valid.dump(), "", 0, "flag"},
      {"missing folder", valid.dump(), dir.file("absent"), 1, "working folder"},
      {"not JSON", "{\"password\":\"" + marker + "\" oops", "", 1, "not valid JSON"},
      {"JSON array", "[\"" + marker + "\"]", "", 1, "JSON object"},
      {"JSON text", "\"" + marker + "\"", "", 1, "JSON object"},
      {"TUN without permission", with("tun", {{"enable", true}}), "", 1, "permission denied"},
      {"TUN permitted, no driver", tunPermitted.dump(), withoutDriver.path(), 1, "wintun.dll"},
      {"controller off loopback", with("external-controller", "192.0.2.7:9090"), "", 1, "loopback"},
      {"mixed port as text", with("mixed-port", "7890"), "", 1, "mixed-port"},
      {"test control of the wrong type", with("x-standin", {{"ready_delay_ms", "soon"}}), "", 1,
       "ready_delay_ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = Clock::now();
    CoreRun run(c.config, logPath(), c.workDir.empty() ? dir.path() : c.workDir, c.flag);
    ASSERT_TRUE(run.waitEnded(milliseconds(2000)));
    // A refused start must end within one second, scaled by the platform factor.
    EXPECT_LT(elapsedMs(began), prompt(1000));
    Outcome outcome = run.outcome();
    ASSERT_FALSE(outcome.panic);
    EXPECT_NE(outcome.text.find(c.expect), std::string::npos) << outcome.text;
    EXPECT_EQ(outcome.text.find(marker), std::string::npos) << outcome.text;
    EXPECT_EQ(outcome.text.find("oops"), std::string::npos) << outcome.text;
  }
  // Every case used the same controller port. A 300 ms probe shows that none of them left it
  // listening.
  EXPECT_FALSE(httpGet(port, "/version", {}, 300)) << "a refused start left a controller behind";
  EXPECT_EQ(readFile(logPath()).find(marker), std::string::npos);
}

TEST_F(StandinCore, TunRunsWithPermissionAndDriverAndOnlyWhenEnableIsTrue) {
  // A file named wintun.dll in the working folder meets the driver check that failed without it in
  // the start-up error test.
  writeFile(dir.file("wintun.dll"), "driver stand-in");
  // Only the JSON value true asks for TUN, and that case also grants permission. The text "true"
  // and false ask for nothing, so those runs need no permission and must keep serving.
  const json cases[] = {
      {{"tun", {{"enable", true}}}, {"x-standin", {{"tun_permitted", true}}}},
      {{"tun", {{"enable", "true"}}}},  // the text, not the JSON value: no TUN asked for
      {{"tun", {{"enable", false}}}},
  };
  // Taken by value so the controller key can be added to each copy.
  for (json config : cases) {
    SCOPED_TRACE(config.dump());
    std::uint16_t port = freePort();
    config["external-controller"] = controllerAt(port);
    auto run = startReady(config, port);
    EXPECT_FALSE(run->ended()) << run->outcome().text;
  }
}

TEST_F(StandinCore, RefusesBusyPortsAndASecondRunWhileOneServes) {
  std::string error;
  // Port 0 lets the system choose a port. Holding the listening socket keeps that port busy for
  // both cases.
  net::Socket holder = net::listenTcp("127.0.0.1", 0, &error);
  ASSERT_TRUE(holder.valid()) << error;
  const std::uint16_t busy = net::localPort(holder);
  const std::uint16_t port = freePort();

  const json busyController = {{"external-controller", controllerAt(busy)}};
  const json busyMixed = {{"external-controller", controllerAt(port)}, {"mixed-port", busy}};
  // The busy port is tried first as the controller and then as the mixed port, and each start must
  // end with the bind error.
  for (const json& config : {busyController, busyMixed}) {
    auto run = start(config);
    ASSERT_TRUE(run->waitEnded(milliseconds(2000)));
    EXPECT_NE(run->outcome().text.find("cannot be bound"), std::string::npos) << run->outcome().text;
  }

  auto first = startReady({{"external-controller", controllerAt(port)}}, port);
  // The second start uses a different controller port and is still refused, so the refusal comes
  // from the one-run limit and not from a port clash.
  CoreRun second(json{{"external-controller", controllerAt(freePort())}}.dump(), logPath(), dir.path());
  ASSERT_TRUE(second.waitEnded(milliseconds(2000)));
  EXPECT_NE(second.outcome().text.find("already running"), std::string::npos) << second.outcome().text;
  EXPECT_FALSE(first->ended());
  EXPECT_TRUE(getJson(port, "/version")) << "the refused second start disturbed the first run";
}

// ---- ending a run

TEST_F(StandinCore, ShutdownIsPromptIdempotentAndFreesTheSlot) {
  EXPECT_EQ(core().shutdown(), 0);  // nothing runs: a no-op
  EchoServer echo;
  std::uint16_t controller = freePort(), mixed = freePort();
  const json config = mixedConfig(false, controller, mixed);
  auto run = startReady(config, controller);
  // Open sessions must not hold the shutdown up.
  WsClient ws;
  ASSERT_EQ(ws.open(controller, "/traffic").rfind("HTTP/1.1 101", 0), 0u);
  // A live WebSocket, an open tunnel and an idle controller connection are all held across the
  // shutdown.
  Client tunnel;
  ASSERT_TRUE(openTunnel(tunnel, "CONNECT", mixed, echo.port()));
  Client idle;
  ASSERT_TRUE(idle.connect(controller));

  auto began = Clock::now();
  // Each shutdown call returns 0, whether a run is serving, already ending or gone, and the second
  // call must neither fail nor block.
  EXPECT_EQ(core().shutdown(), 0);
  EXPECT_EQ(core().shutdown(), 0);
  ASSERT_TRUE(run->waitEnded(milliseconds(2000)));
  EXPECT_LT(elapsedMs(began), prompt(500));
  EXPECT_FALSE(run->outcome().panic);
  // A requested shutdown ends with empty result text and no panic, unlike a scripted end that sets
  // end_result.
  EXPECT_EQ(run->outcome().text, "");
  EXPECT_EQ(core().shutdown(), 0);

  // Reusing the same ports shows that the run slot and both listeners were released.
  auto again = startReady(config, controller);
  EXPECT_FALSE(again->ended());
}

TEST_F(StandinCore, ScriptedEndReturnsItsResult) {
  struct Case {
    json controls;
    bool panic;
    const char* text;
  };
  // A scripted end after 100 ms reports its given text, a panic with empty text, or empty text
  // when neither is set.
  const Case cases[] = {
      {{{"end_after_ms", 100}, {"end_result", "scripted failure"}}, false, "scripted failure"},
      {{{"end_after_ms", 100}, {"end_panic", true}}, true, ""},
      {{{"end_after_ms", 100}}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controls.dump());
    std::uint16_t port = freePort();
    auto run = start({{"external-controller", controllerAt(port)}, {"x-standin", c.controls}});
    ASSERT_TRUE(run->waitEnded(milliseconds(3000)));
    EXPECT_EQ(run->outcome().panic, c.panic);
    EXPECT_EQ(run->outcome().text, c.text);
  }
}

TEST_F(StandinCore, ReadyDelayHoldsTheControllerBack) {
  std::uint16_t port = freePort();
  auto began = Clock::now();
  auto run = start({{"external-controller", controllerAt(port)}, {"x-standin", {{"ready_delay_ms", 600}}}});
  // During the 600 ms delay the controller must not answer a 200 ms probe. Readiness comes only
  // after the delay.
  EXPECT_FALSE(httpGet(port, "/version", {}, 200));
  ASSERT_TRUE(waitReady(port));
  EXPECT_GE(elapsedMs(began), 600);
}

TEST_F(StandinCore, SlowShutdownKeepsServingUntilItsDelayHasPassed) {
  std::uint16_t port = freePort();
  auto run = startReady(
      {{"external-controller", controllerAt(port)}, {"x-standin", {{"shutdown_delay_ms", 800}}}}, port);
  auto began = Clock::now();
  core().shutdown();
  // Right after shutdown is requested, still inside the 800 ms delay, the controller must keep
  // answering.
  EXPECT_TRUE(getJson(port, "/version"));
  ASSERT_TRUE(run->waitEnded(milliseconds(3000)));
  EXPECT_GE(elapsedMs(began), 800);
  EXPECT_EQ(run->outcome().text, "");
}

TEST_F(StandinCore, HungControllerAcceptsButNeverAnswersAndStillShutsDown) {
  std::uint16_t port = freePort();
  // The connect is retried because the listener may not exist yet when the run starts.
  auto run = start({{"external-controller", controllerAt(port)}, {"x-standin", {{"controller_hang", true}}}});
  Client client;
  ASSERT_TRUE(eventually([&] { return client.connect(port); }));
  ASSERT_TRUE(client.send("GET /version HTTP/1.1\r\nHost: x\r\n\r\n"));
  // No byte within 300 ms shows the hang. Shutdown must still end the run promptly despite the
  // stuck connection.
  EXPECT_FALSE(client.readAtLeast(1, 300));
  auto began = Clock::now();
  core().shutdown();
  ASSERT_TRUE(run->waitEnded(milliseconds(2000)));
  EXPECT_LT(elapsedMs(began), prompt(500));
}

// ---- the log

TEST_F(StandinCore, LogHoldsEventLinesButNeverTheConfiguration) {
  // Markers in the secret and in a proxy password let the whole log be searched for configuration
  // content.
  const std::string secret = "MARKER-secret-5512";
  const std::string password = "MARKER-pass-9043";
  std::uint16_t controller = freePort(), mixed = freePort();
  json config = mixedConfig(false, controller, mixed);
  config["secret"] = secret;
  config["proxies"] = json::array({{{"name", "node"}, {"type", "ss"}, {"password", password}}});
  {
    // The run ends with this block. Otherwise the broken start below would be refused as already
    // running, instead of logging the invalid JSON it is expected to. The request with the wrong
    // token adds a refused request during the run.
    auto run = startReady(config, controller, secret);
    httpGet(controller, "/version", {"Authorization: Bearer wrong"});
  }
  CoreRun broken("{\"password\":\"" + password + "\" broken", logPath(), dir.path());
  ASSERT_TRUE(broken.waitEnded(milliseconds(2000)));

  const std::string log = readFile(logPath());
  for (const std::string& event :
       std::vector<std::string>{"starting", "controller listening on " + controllerAt(controller),
                                "mixed port listening on 127.0.0.1:" + std::to_string(mixed),
                                "shutdown requested", "stopped", "not valid JSON"}) {
    EXPECT_NE(log.find(event), std::string::npos) << event << "\n" << log;
  }
  EXPECT_EQ(log.find("MARKER"), std::string::npos) << log;
  EXPECT_EQ(log.find("proxies"), std::string::npos) << log;
  // Each line is a UTC timestamp with milliseconds and a Z, then the level INFO, WARN or ERROR,
  // one space, and text that begins with a non-space character.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO|WARN|ERROR) \S.*)");
  std::size_t lines = 0;
  // Walks the log line by line. A final line without a newline fails the test, so every write must
  // end its line.
  for (std::size_t pos = 0; pos < log.size();) {
    auto end = log.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string text = log.substr(pos, end - pos);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    pos = end + 1;
    ++lines;
  }
  // At least one line per expected event.
  EXPECT_GE(lines, 6u);
}

}  // namespace
