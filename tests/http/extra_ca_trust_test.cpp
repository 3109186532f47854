#include "http/extra_ca_trust.h"

#include "common/app_settings.h"
#include "http/http_client.h"
#include "veltra/local_backend/local_backend.h"
#include "veltra/local_backend/test_tls.h"
#include "veltra/test/qt_async.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

namespace veltra {
namespace {

using localbackend::LocalBackend;

class ExtraCaTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    QString error;
    auto tls = localbackend::makeTestTls(dir_->path(), &error);
    ASSERT_TRUE(tls.has_value()) << error.toStdString();
    tls_ = new localbackend::TestTls(*tls);
    auto forged = localbackend::makeForgedTls(dir_->path(), *tls_, &error);
    ASSERT_TRUE(forged.has_value()) << error.toStdString();
    forged_ = new localbackend::ForgedTls(*forged);
  }
  static void TearDownTestSuite() {
    delete forged_;
    delete tls_;
    delete dir_;
  }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline localbackend::TestTls* tls_ = nullptr;
  static inline localbackend::ForgedTls* forged_ = nullptr;
};

// The local run's CA excuses only what a missing trust anchor explains, and only for a chain that
// verifies up to it for the host asked for; everything else about a certificate still fails.
TEST_F(ExtraCaTrust, ExcusesOnlyTheMissingAnchorOfAChainTheCaSignedForThatHost) {
  const auto& tls = *tls_;
  const auto& forged = *forged_;
  const QSslError unknownIssuer(QSslError::UnableToGetIssuerCertificate, tls.cert);
  const QSslError untrusted(QSslError::CertificateUntrusted, tls.cert);
  const QSslError wrongHost(QSslError::HostNameMismatch, tls.cert);
  const QSslError expired(QSslError::CertificateExpired, tls.cert);
  const QString loopback = QStringLiteral("127.0.0.1");
  struct Case {
    const char* name;
    QList<QSslCertificate> chain;
    QList<QSslError> errors;
    QList<QSslCertificate> cas;
    QString host;
    bool vouched;
  };
  const Case cases[] = {
      {"signed by the CA, issuer unknown", {tls.cert}, {unknownIssuer}, {tls.ca}, loopback, true},
      {"the CA itself ends the chain", {tls.cert, tls.ca}, {untrusted}, {tls.ca}, loopback, true},
      {"the CA among other anchors", {tls.cert}, {unknownIssuer}, {forged.ca, tls.ca}, loopback, true},
      {"signed by the CA for a name, asked by that name",
       {forged.otherHostCert},
       {unknownIssuer},
       {tls.ca},
       QStringLiteral("other.example"),
       true},
      {"also a wrong host name", {tls.cert}, {unknownIssuer, wrongHost}, {tls.ca}, loopback, false},
      {"also expired", {tls.cert}, {unknownIssuer, expired}, {tls.ca}, loopback, false},
      {"self-signed by someone else", {tls.rogueCert}, {unknownIssuer}, {tls.ca}, loopback, false},
      {"forged: own CA's certificate with the CA appended",
       {forged.cert, tls.ca},
       {unknownIssuer},
       {tls.ca},
       loopback,
       false},
      {"forged: own CA sent along, then the CA",
       {forged.cert, forged.ca, tls.ca},
       {untrusted},
       {tls.ca},
       loopback,
       false},
      {"the CA's own certificate as the server's", {tls.ca}, {untrusted}, {tls.ca}, loopback, false},
      {"signed by the CA for another host",
       {forged.otherHostCert, tls.ca},
       {unknownIssuer},
       {tls.ca},
       loopback,
       false},
      {"signed by the CA for another name",
       {tls.cert},
       {unknownIssuer},
       {tls.ca},
       QStringLiteral("www.googleapis.com"),
       false},
      {"no host to check", {tls.cert}, {unknownIssuer}, {tls.ca}, QString(), false},
      {"no extra CA (a user's build)", {tls.cert}, {unknownIssuer}, {}, loopback, false},
      {"no chain", {}, {unknownIssuer}, {tls.ca}, loopback, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extraCaVouchesFor(c.chain, c.errors, c.cas, c.host), c.vouched) << c.name;
  }
}

// Answers CONNECT with a tunnel to the named port on loopback, whatever the name (the client
// proxies no loopback address, so the tests ask by name), and records what it was asked for.
class ConnectProxy : public QTcpServer {
 public:
  ConnectProxy() {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* client = nextPendingConnection()) serve(client);
    });
  }
  QStringList asked;

 private:
  void serve(QTcpSocket* client) {
    auto head = std::make_shared<QByteArray>();
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    connect(client, &QTcpSocket::readyRead, client, [this, client, head] {
      if (client->property("tunnel").toBool()) return;
      *head += client->readAll();
      const qsizetype end = head->indexOf("\r\n\r\n");
      if (end < 0) return;
      const QList<QByteArray> words = head->left(head->indexOf("\r\n")).split(' ');
      const qsizetype colon = words.size() < 2 ? -1 : words[1].lastIndexOf(':');
      if (words.size() < 2 || words[0] != "CONNECT" || colon < 0) {
        client->disconnectFromHost();
        return;
      }
      asked.append(QString::fromLatin1(words[1]));
      const QByteArray rest = head->mid(end + 4);
      auto* upstream = new QTcpSocket(client);
      client->setProperty("tunnel", true);
      // A socket the proxy ends while it is still connected (the proxy's own end) closes its
      // tunnel from its destructor, where it is no longer a QTcpSocket.
      QPointer<QAbstractSocket> down(client);
      connect(upstream, &QTcpSocket::connected, client, [client, upstream, rest] {
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!rest.isEmpty()) upstream->write(rest);
        connect(client, &QTcpSocket::readyRead, upstream,
                [client, upstream] { upstream->write(client->readAll()); });
        if (client->bytesAvailable() > 0) upstream->write(client->readAll());
      });
      connect(upstream, &QTcpSocket::readyRead, client,
              [client, upstream] { client->write(upstream->readAll()); });
      connect(upstream, &QTcpSocket::disconnected, client, [down] {
        if (down && down->state() != QAbstractSocket::UnconnectedState) down->disconnectFromHost();
      });
      connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
      upstream->connectToHost(QHostAddress::LocalHost, words[1].mid(colon + 1).toUShort());
    });
  }
};

// Only the application's proxy is set here; it is put back whatever happens.
struct ApplicationProxy {
  explicit ApplicationProxy(quint16 port) {
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
  }
  ~ApplicationProxy() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }
};

// A server that sends a certificate of a CA of its own with the local run's CA appended is
// refused, directly and through a CONNECT proxy, as is a certificate of the local CA for another
// host; the local run's own servers are not.
TEST_F(ExtraCaTrust, ForgedChainIsRefusedDirectlyAndThroughAConnectProxy) {
  AppSettings settings = AppSettings::defaults();
  settings.extraCaCertificates = {tls_->ca};
  AppSettings::set(settings);
  localbackend::BackendOptions options;
  options.requireAuth = false;
  LocalBackend backend(options);
  const QUrl genuine = backend.addHttpsOrigin(tls_->cert, tls_->key);
  const QUrl forged = backend.addHttpsOrigin(QList<QSslCertificate>{forged_->cert, tls_->ca}, forged_->key);
  const QUrl otherHost =
      backend.addHttpsOrigin(QList<QSslCertificate>{forged_->otherHostCert, tls_->ca}, forged_->otherHostKey);
  ASSERT_FALSE(genuine.isEmpty() || forged.isEmpty() || otherHost.isEmpty());

  // A client of its own for each request: no connection is reused from one case to the next.
  const auto fetch = [](const QUrl& origin, const QString& host) -> std::optional<HttpFailureKind> {
    QUrl url = origin;
    url.setHost(host);
    HttpClientConfig config;
    config.baseUrl = url.toString();
    HttpClient client(config);
    try {
      test::runTask(client.fetch(client.newRequest("GET", QStringLiteral("/v1/geoIp"))),
                    std::chrono::seconds(30));
      return std::nullopt;
    } catch (const HttpFailure& failure) {
      return failure.kind;
    }
  };
  const QString loopback = QStringLiteral("127.0.0.1");
  const QString other = QStringLiteral("other.example");
  EXPECT_EQ(fetch(genuine, loopback), std::nullopt);
  EXPECT_EQ(fetch(forged, loopback), HttpFailureKind::badCertificate);
  EXPECT_EQ(fetch(otherHost, loopback), HttpFailureKind::badCertificate);
  EXPECT_EQ(backend.count(QStringLiteral("/v1/geoIp")), 1);

  ConnectProxy proxy;
  ASSERT_TRUE(proxy.isListening());
  {
    ApplicationProxy through(proxy.serverPort());
    EXPECT_EQ(fetch(otherHost, other), std::nullopt);
    EXPECT_EQ(fetch(forged, other), HttpFailureKind::badCertificate);
    EXPECT_EQ(fetch(genuine, QStringLiteral("www.googleapis.com")), HttpFailureKind::badCertificate);
  }
  EXPECT_EQ(proxy.asked.size(), 3);  // every case went through the tunnel
  // Only the genuine servers were ever asked anything.
  EXPECT_EQ(backend.count(QStringLiteral("/v1/geoIp")), 2);
  AppSettings::set(AppSettings::defaults());
}

// The library a user gets reads no CA from its environment; only the test build's library does.
// The name of the variable stands for the code that reads it.
TEST(LocalRunTrust, OnlyTheTestBuildsLibraryReadsACaFromTheEnvironment) {
  const auto holdsTheHook = [](const char* path) {
    QFile file(QString::fromUtf8(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    return file.readAll().contains("VELTRA_EXTRA_CA_FILE");
  };
  EXPECT_FALSE(holdsTheHook(VELTRA_TEST_APP_LIBRARY));
#ifdef VELTRA_TEST_APP_TEST_LIBRARY
  EXPECT_TRUE(holdsTheHook(VELTRA_TEST_APP_TEST_LIBRARY));
#endif
#ifdef VELTRA_TEST_WINDOWS_INSTALL_APP
  if (!QFile::exists(QStringLiteral(VELTRA_TEST_WINDOWS_INSTALL_APP))) {
    GTEST_SKIP() << "the Windows program is not laid out";
  }
  EXPECT_FALSE(holdsTheHook(VELTRA_TEST_WINDOWS_INSTALL_APP));
  EXPECT_TRUE(holdsTheHook(VELTRA_TEST_WINDOWS_TEST_APP));
#endif
}

}  // namespace
}  // namespace veltra
