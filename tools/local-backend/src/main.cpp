// Runs the local backend on its own, for a local run of the application against loopback.
//
//   veltra_local_backend [--http-port N] [--https-port N]... [--tls-dir DIR]
//                        [--controller HOST:PORT] [--controller-secret S] [--mixed-port N]
//                        [--proxy-port N] [--latest-app-build N] [--no-auth]
//
// Prints one "origin <url>" line per origin and, with HTTPS, "ca <path>" for the test CA.

#include "veltra/local_backend/local_backend.h"
#include "veltra/local_backend/test_tls.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <memory>

// Each option is copied into BackendOptions only when given, so unset options keep the
// BackendOptions defaults.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  const QCommandLineOption httpPort(QStringLiteral("http-port"),
                                    QStringLiteral("Plain HTTP origin port (0: any)."),
                                    QStringLiteral("port"));
  const QCommandLineOption httpsPort(
      QStringLiteral("https-port"), QStringLiteral("HTTPS origin port; repeatable."), QStringLiteral("port"));
  const QCommandLineOption tlsDir(QStringLiteral("tls-dir"),
                                  QStringLiteral("Folder for the test certificates."), QStringLiteral("dir"));
  const QCommandLineOption controller(QStringLiteral("controller"),
                                      QStringLiteral("Core controller address in node configurations."),
                                      QStringLiteral("host:port"));
  const QCommandLineOption secret(QStringLiteral("controller-secret"),
                                  QStringLiteral("Core controller secret."), QStringLiteral("secret"));
  const QCommandLineOption mixedPort(QStringLiteral("mixed-port"),
                                     QStringLiteral("Local proxy port in configurations."),
                                     QStringLiteral("port"));
  const QCommandLineOption proxyPort(QStringLiteral("proxy-port"),
                                     QStringLiteral("Port the nodes' proxies point at."),
                                     QStringLiteral("port"));
  const QCommandLineOption latestBuild(QStringLiteral("latest-app-build"),
                                       QStringLiteral("Builds below this are offered an update (0: none)."),
                                       QStringLiteral("build"));
  const QCommandLineOption noAuth(QStringLiteral("no-auth"), QStringLiteral("Do not check bearer tokens."));
  parser.addOptions(
      {httpPort, httpsPort, tlsDir, controller, secret, mixedPort, proxyPort, latestBuild, noAuth});
  parser.process(app);

  veltra::localbackend::BackendOptions options;
  if (parser.isSet(controller)) options.controllerAddress = parser.value(controller).toStdString();
  if (parser.isSet(secret)) options.controllerSecret = parser.value(secret).toStdString();
  if (parser.isSet(mixedPort)) options.mixedPort = parser.value(mixedPort).toInt();
  if (parser.isSet(proxyPort)) options.proxyServerPort = parser.value(proxyPort).toInt();
  if (parser.isSet(latestBuild)) options.latestAppBuild = parser.value(latestBuild).toInt();
  // Bearer tokens are checked unless --no-auth is given.
  options.requireAuth = !parser.isSet(noAuth);

  veltra::localbackend::LocalBackend backend(options);
  QTextStream out(stdout);
  bool any = false;

  // An HTTP origin is made when --http-port is given or when no HTTPS port is, so a bare run still
  // serves plain HTTP. Without --http-port the value is empty, toUInt gives 0, and the system
  // picks the port.
  if (parser.isSet(httpPort) || !parser.isSet(httpsPort)) {
    const QUrl url = backend.addHttpOrigin(static_cast<quint16>(parser.value(httpPort).toUInt()));
    if (url.isEmpty()) {
      std::fprintf(stderr, "cannot listen on the HTTP port\n");
      return 1;
    }
    // Qt::endl flushes, so a process reading stdout sees each origin line at once.
    out << "origin " << url.toString() << Qt::endl;
    any = true;
  }

  // Holds the generated certificate folder when --tls-dir is absent. It lives until main returns,
  // so the printed CA file stays on disk while the backend runs.
  std::unique_ptr<QTemporaryDir> tempDir;
  if (parser.isSet(httpsPort)) {
    QString dir = parser.value(tlsDir);
    if (dir.isEmpty()) {
      tempDir = std::make_unique<QTemporaryDir>();
      dir = tempDir->path();
    }
    // Creates a named folder that does not exist yet.
    QDir().mkpath(dir);
    QString error;
    // One set of test certificates is shared by every HTTPS origin.
    const auto tls = veltra::localbackend::makeTestTls(dir, &error);
    if (!tls) {
      std::fprintf(stderr, "cannot make test certificates: %s\n", qPrintable(error));
      return 1;
    }
    out << "ca " << tls->caPath << Qt::endl;
    // Each --https-port value becomes its own origin. A value that is not a number reads as 0 and
    // listens on any free port.
    for (const QString& port : parser.values(httpsPort)) {
      const QUrl url = backend.addHttpsOrigin(tls->cert, tls->key, static_cast<quint16>(port.toUInt()));
      if (url.isEmpty()) {
        std::fprintf(stderr, "cannot listen on HTTPS port %s\n", qPrintable(port));
        return 1;
      }
      out << "origin " << url.toString() << Qt::endl;
      any = true;
    }
  }
  return any ? app.exec() : 1;
}
