/*
 * Exercises LocalBackend, a local HTTP and HTTPS test server, through Qt's own network stack. A
 * suite-wide setup builds TLS material once in a temporary directory. gtest creates a new fixture
 * for every test, so each test gets a fresh QNetworkAccessManager and LocalBackend, and origins
 * and scripts do not carry over between tests. The send helper trusts the generated CA, issues one
 * request, spins the event loop until the reply finishes, and copies out the status, error and
 * body before scheduling the reply's deletion. The tests cover served routes, the request journal,
 * bearer token checks, TLS and timeout failures, per-route scripts and the node data the backend
 * hands out.
 */
#include "veltra/local_backend/local_backend.h"
#include "veltra/local_backend/test_tls.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <memory>

using namespace veltra::localbackend;
using json = nlohmann::ordered_json;

namespace {

// Holds what send copies out of a finished reply; status stays 0 when no HTTP response arrived, as
// in the reset case below.
struct Answer {
  int status = 0;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QByteArray body;
};

class LocalBackendTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. makeTestTls writes its files under the temporary directory, and
  // a failure reports its error text and leaves tls_ null. Both objects are static heap pointers,
  // so they outlive every test until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    QString error;
    auto made = makeTestTls(dir_->path(), &error);
    ASSERT_TRUE(made.has_value()) << error.toStdString();
    tls_ = new TestTls(*made);
  }
  // Deletes the TLS material before the directory that holds its files.
  static void TearDownTestSuite() {
    delete tls_;
    delete dir_;
  }

  Answer send(const QUrl& url, const QByteArray& method = "GET", const QByteArray& body = {},
              const QList<QPair<QByteArray, QByteArray>>& headers = {}, int timeoutMs = 5000) {
    QNetworkRequest request(url);
    // Starts from the default configuration and adds only the generated CA, so certificates from
    // that CA are accepted while the rogue pair still fails the handshake.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.addCaCertificate(tls_->ca);
    request.setSslConfiguration(ssl);
    // This timeout is what aborts hanging and stalling origins; those tests pass 300 ms and expect
    // OperationCanceledError.
    request.setTransferTimeout(timeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    for (const auto& [k, v] : headers) request.setRawHeader(k, v);
    QNetworkReply* reply = nam_.sendCustomRequest(request, method, body);
    // Spins the event loop for up to ten seconds; the reply is read even if it never finished, and
    // the failed expectation reports that.
    EXPECT_TRUE(veltra::test::spinUntil([&] { return reply->isFinished(); }, std::chrono::seconds(10)));
    Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->error(),
                  reply->readAll()};
    // deleteLater defers deletion to the event loop instead of destroying the reply while Qt may
    // still be handling it.
    reply->deleteLater();
    return answer;
  }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline TestTls* tls_ = nullptr;
  // Declared before backend_, so the manager is built first and destroyed after the backend.
  QNetworkAccessManager nam_;
  LocalBackend backend_;
};

TEST_F(LocalBackendTest, ServesHttpsAndHttpOriginsAndJournalsHeadersAndBodies) {
  // Each add call opens a new origin and returns its base URL, which is empty on failure; request
  // paths are resolved against it.
  const QUrl https = backend_.addHttpsOrigin(tls_->cert, tls_->key);
  const QUrl http = backend_.addHttpOrigin();
  ASSERT_FALSE(https.isEmpty());
  ASSERT_FALSE(http.isEmpty());

  const Answer geo = send(https.resolved(QUrl("/v1/geoIp")));
  EXPECT_EQ(geo.status, 200);
  EXPECT_EQ(json::parse(geo.body.toStdString())["data"]["ip"], "203.0.113.45");

  const QByteArray body =
      R"({"loginType":"guest","account":"dev-1","device":{"uuid":"dev-1"},"referrer":"Windows"})";
  // Sends a custom header named device so the journal check below can confirm that headers are
  // recorded.
  const Answer login = send(http.resolved(QUrl("/v1/user/login")), "POST", body, {{"device", "ZGV2"}});
  ASSERT_EQ(login.status, 200);
  const json user = json::parse(login.body.toStdString());
  EXPECT_EQ(user["code"], 0);
  const std::string token = user["data"]["token"];
  EXPECT_FALSE(token.empty());

  // The journal holds the two requests in arrival order, the geoIp GET and then the login POST,
  // each with scheme, method, port, body and headers.
  const auto entries = backend_.journal();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].scheme, "https");
  EXPECT_EQ(entries[0].method, "GET");
  EXPECT_EQ(entries[1].scheme, "http");
  EXPECT_EQ(entries[1].port, http.port());
  EXPECT_EQ(entries[1].body, body);
  // The header was sent as device and is looked up as Device.
  EXPECT_EQ(entries[1].header("Device"), QByteArray("ZGV2"));

  // The token opens the account routes; none or an unknown one gets 401.
  EXPECT_EQ(send(https.resolved(QUrl("/v1/user")), "GET", {},
                 {{"Authorization", "Bearer " + QByteArray::fromStdString(token)}})
                .status,
            200);
  EXPECT_EQ(send(https.resolved(QUrl("/v1/user"))).status, 401);
  EXPECT_EQ(send(https.resolved(QUrl("/v1/user")), "GET", {}, {{"Authorization", "Bearer nope"}}).status,
            401);
}

TEST_F(LocalBackendTest, UntrustedCertificateAndStallingOriginFailAtTheClient) {
  const QUrl rogue = backend_.addHttpsOrigin(tls_->rogueCert, tls_->rogueKey);
  // The rogue certificate does not chain to the CA that send trusts, so the client rejects the
  // handshake.
  EXPECT_EQ(send(rogue.resolved(QUrl("/v1/geoIp"))).error, QNetworkReply::SslHandshakeFailedError);

  const QUrl stalling = backend_.addStallingOrigin();
  // A stalling origin never answers, so the 300 ms transfer timeout cancels the reply.
  EXPECT_EQ(send(stalling.resolved(QUrl("/v1/geoIp")), "GET", {}, {}, 300).error,
            QNetworkReply::OperationCanceledError);
  // Neither failed request leaves a journal entry.
  EXPECT_TRUE(backend_.journal().isEmpty());
}

TEST_F(LocalBackendTest, ScriptsPerRouteAndOrigin) {
  const QUrl a = backend_.addHttpsOrigin(tls_->cert, tls_->key);
  const QUrl b = backend_.addHttpsOrigin(tls_->cert, tls_->key);
  const QUrl geoA = a.resolved(QUrl("/v1/geoIp"));
  const QUrl geoB = b.resolved(QUrl("/v1/geoIp"));

  // A script overrides one method and path; port limits it to origin a, and times limits it to two
  // uses.
  RouteScript twice503;
  twice503.status = 503;
  twice503.body = QByteArray("<html><body>Service Unavailable</body></html>");
  twice503.contentType = "text/html";
  twice503.times = 2;
  twice503.port = static_cast<quint16>(a.port());
  backend_.script("GET", "/v1/geoIp", twice503);

  EXPECT_EQ(send(geoB).status, 200);  // other origin unaffected
  const Answer first = send(geoA);
  EXPECT_EQ(first.status, 503);
  EXPECT_TRUE(first.body.startsWith("<html>"));
  EXPECT_EQ(send(geoA).status, 503);
  EXPECT_EQ(send(geoA).status, 200);  // uses spent

  RouteScript hang;
  hang.action = RouteScript::Action::Hang;
  hang.times = 1;
  backend_.script("GET", "/v1/geoIp", hang);
  EXPECT_EQ(send(geoA, "GET", {}, {}, 300).error, QNetworkReply::OperationCanceledError);

  // A reset connection fails the request (Qt's own HTTP stack resends a reset request once, POST
  // included, when its body can be read again; the backend client guards against that).
  RouteScript reset;
  reset.action = RouteScript::Action::Reset;
  backend_.script("POST", "/v1/user/login", reset);
  const Answer dropped = send(a.resolved(QUrl("/v1/user/login")), "POST", "{}");
  EXPECT_NE(dropped.error, QNetworkReply::NoError);
  // No HTTP response arrived, so the status attribute reads 0.
  EXPECT_EQ(dropped.status, 0);
  // At least one hit, not exactly one, because the stack may resend the reset request.
  EXPECT_GE(backend_.count("/v1/user/login"), 1);

  RouteScript slow;
  // delayMs holds the answer back; the elapsed check allows 10 ms of timer slack under the 200 ms
  // delay.
  slow.delayMs = 200;
  slow.status = 429;
  slow.times = 1;
  backend_.script("GET", "/v1/geoIp", slow);
  QElapsedTimer timer;
  timer.start();
  EXPECT_EQ(send(geoA).status, 429);
  EXPECT_GE(timer.elapsed(), 190);

  // A closed origin refuses connections.
  backend_.closeOrigin(static_cast<quint16>(b.port()));
  EXPECT_EQ(send(geoB).error, QNetworkReply::ConnectionRefusedError);
}

// Checks the node list from the backend's data: it must span at least four areas, and each node's
// config must take one of two shapes.
TEST_F(LocalBackendTest, NodeDataPointsAtTheStandInCore) {
  BackendData& data = backend_.data();
  const json list = data.nodeList()["list"];
  std::set<std::string> areas;
  for (const auto& node : list) areas.insert(node["area"].get<std::string>());
  EXPECT_GE(areas.size(), 4u);

  int clash = 0, singBox = 0, placeholder = 0;
  for (const auto& node : list) {
    // Each listed id must yield an object config. Configs with a route key count as singBox and
    // open with a mixed inbound; the rest count as clash and point at loopback and fixed local
    // ports.
    const json config = data.nodeConfig(node["id"].get<long long>());
    ASSERT_TRUE(config.is_object());
    if (config.contains("route")) {
      ++singBox;
      EXPECT_EQ(config["inbounds"][0]["type"], "mixed");
    } else {
      ++clash;
      EXPECT_EQ(config["external-controller"], "127.0.0.1:9090");
      EXPECT_FALSE(config["secret"].get<std::string>().empty());
      EXPECT_EQ(config["mixed-port"], 7890);
      EXPECT_EQ(config["proxies"][0]["server"], "127.0.0.1");
    }
    // Searches the dumped JSON text, so the placeholder is found wherever it sits; exactly one
    // config must carry it.
    if (config.dump().find("VELTRA_NODE_AUTH_TOKEN") != std::string::npos) ++placeholder;
  }
  EXPECT_GE(clash, 3);
  EXPECT_EQ(singBox, 1);
  EXPECT_EQ(placeholder, 1);
}

}  // namespace
