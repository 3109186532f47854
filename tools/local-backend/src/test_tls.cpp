#include "veltra/local_backend/test_tls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

namespace veltra::localbackend {

namespace {

constexpr auto kOpenssl = "/usr/bin/openssl";

bool runOpenssl(const QStringList& args, QString* error) {
  QProcess process;
  process.setProgram(QString::fromLatin1(kOpenssl));
  process.setArguments(args);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start();
  if (!process.waitForStarted(10000) || !process.waitForFinished(30000)) {
    if (error != nullptr) *error = QStringLiteral("openssl did not run: ") + process.errorString();
    process.kill();
    process.waitForFinished(1000);
    return false;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    if (error != nullptr) {
      *error = QStringLiteral("openssl %1 failed: %2")
                   .arg(args.value(0), QString::fromLocal8Bit(process.readAll()).trimmed());
    }
    return false;
  }
  return true;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QStringList kEcKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};

}  // namespace

std::optional<TestTls> makeTestTls(const QString& dirPath, QString* error) {
  const QDir dir(dirPath);
  const QString caKey = dir.filePath(QStringLiteral("ca.key"));
  const QString caCrt = dir.filePath(QStringLiteral("ca.crt"));
  const QString key = dir.filePath(QStringLiteral("server.key"));
  const QString csr = dir.filePath(QStringLiteral("server.csr"));
  const QString crt = dir.filePath(QStringLiteral("server.crt"));
  const QString rogueKey = dir.filePath(QStringLiteral("rogue.key"));
  const QString rogueCrt = dir.filePath(QStringLiteral("rogue.crt"));
  const QString ext = dir.filePath(QStringLiteral("server.ext"));

  const QByteArray extText =
      "basicConstraints=CA:FALSE\n"
      "keyUsage=critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\n"
      "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n";
  if (!writeFile(ext, extText)) {
    if (error != nullptr) *error = QStringLiteral("cannot write ") + ext;
    return std::nullopt;
  }

  QStringList caArgs = {QStringLiteral("req"), QStringLiteral("-x509")};
  caArgs << kEcKey
         << QStringList{QStringLiteral("-keyout"), caKey,
                        QStringLiteral("-out"),    caCrt,
                        QStringLiteral("-days"),   QStringLiteral("3"),
                        QStringLiteral("-subj"),   QStringLiteral("/CN=Veltra Local Test CA"),
                        QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                        QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")};
  QStringList csrArgs = {QStringLiteral("req")};
  csrArgs << kEcKey << QStringList{QStringLiteral("-keyout"), key,
                                   QStringLiteral("-out"),    csr,
                                   QStringLiteral("-subj"),   QStringLiteral("/CN=127.0.0.1")};
  const QStringList signArgs = {QStringLiteral("x509"),
                                QStringLiteral("-req"),
                                QStringLiteral("-in"),
                                csr,
                                QStringLiteral("-CA"),
                                caCrt,
                                QStringLiteral("-CAkey"),
                                caKey,
                                QStringLiteral("-CAcreateserial"),
                                QStringLiteral("-out"),
                                crt,
                                QStringLiteral("-days"),
                                QStringLiteral("3"),
                                QStringLiteral("-extfile"),
                                ext};
  QStringList rogueArgs = {QStringLiteral("req"), QStringLiteral("-x509")};
  rogueArgs << kEcKey << QStringList{QStringLiteral("-keyout"),
                                     rogueKey,
                                     QStringLiteral("-out"),
                                     rogueCrt,
                                     QStringLiteral("-days"),
                                     QStringLiteral("3"),
                                     QStringLiteral("-subj"),
                                     QStringLiteral("/CN=127.0.0.1"),
                                     QStringLiteral("-addext"),
                                     QStringLiteral("subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost")};

  for (const QStringList* args :
       std::initializer_list<const QStringList*>{&caArgs, &csrArgs, &signArgs, &rogueArgs}) {
    if (!runOpenssl(*args, error)) return std::nullopt;
  }

  TestTls tls;
  tls.caPath = caCrt;
  tls.ca = QSslCertificate(readFile(caCrt), QSsl::Pem);
  tls.cert = QSslCertificate(readFile(crt), QSsl::Pem);
  tls.key = QSslKey(readFile(key), QSsl::Ec, QSsl::Pem);
  tls.rogueCert = QSslCertificate(readFile(rogueCrt), QSsl::Pem);
  tls.rogueKey = QSslKey(readFile(rogueKey), QSsl::Ec, QSsl::Pem);
  if (tls.ca.isNull() || tls.cert.isNull() || tls.key.isNull() || tls.rogueCert.isNull() ||
      tls.rogueKey.isNull()) {
    if (error != nullptr) *error = QStringLiteral("openssl output could not be read");
    return std::nullopt;
  }
  return tls;
}

std::optional<ForgedTls> makeForgedTls(const QString& dirPath, const TestTls& tls, QString* error) {
  const QDir dir(dirPath);
  const QString testCaKey = QFileInfo(tls.caPath).dir().filePath(QStringLiteral("ca.key"));
  const QString caKey = dir.filePath(QStringLiteral("forged-ca.key"));
  const QString caCrt = dir.filePath(QStringLiteral("forged-ca.crt"));
  const QString key = dir.filePath(QStringLiteral("forged.key"));
  const QString csr = dir.filePath(QStringLiteral("forged.csr"));
  const QString crt = dir.filePath(QStringLiteral("forged.crt"));
  const QString otherKey = dir.filePath(QStringLiteral("other.key"));
  const QString otherCsr = dir.filePath(QStringLiteral("other.csr"));
  const QString otherCrt = dir.filePath(QStringLiteral("other.crt"));
  const QString ext = dir.filePath(QStringLiteral("forged.ext"));
  const QString otherExt = dir.filePath(QStringLiteral("other.ext"));
  const QByteArray leafExt =
      "basicConstraints=CA:FALSE\n"
      "keyUsage=critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth\n";
  if (!writeFile(ext, leafExt + "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:other.example\n") ||
      !writeFile(otherExt, leafExt + "subjectAltName=DNS:other.example\n")) {
    if (error != nullptr) *error = QStringLiteral("cannot write ") + ext;
    return std::nullopt;
  }
  QStringList caArgs = {QStringLiteral("req"), QStringLiteral("-x509")};
  caArgs << kEcKey
         << QStringList{QStringLiteral("-keyout"), caKey,
                        QStringLiteral("-out"),    caCrt,
                        QStringLiteral("-days"),   QStringLiteral("3"),
                        QStringLiteral("-subj"),   QStringLiteral("/CN=Forged Test CA"),
                        QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                        QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")};
  const auto request = [](const QString& keyOut, const QString& csrOut, const QString& subject) {
    QStringList args = {QStringLiteral("req")};
    args << kEcKey << QStringList{QStringLiteral("-keyout"), keyOut, QStringLiteral("-out"), csrOut,
                                  QStringLiteral("-subj"),   subject};
    return args;
  };
  const auto sign = [](const QString& csrIn, const QString& ca, const QString& caKeyIn, const QString& out,
                       const QString& extFile) {
    return QStringList{QStringLiteral("x509"),
                       QStringLiteral("-req"),
                       QStringLiteral("-in"),
                       csrIn,
                       QStringLiteral("-CA"),
                       ca,
                       QStringLiteral("-CAkey"),
                       caKeyIn,
                       QStringLiteral("-CAcreateserial"),
                       QStringLiteral("-out"),
                       out,
                       QStringLiteral("-days"),
                       QStringLiteral("3"),
                       QStringLiteral("-extfile"),
                       extFile};
  };
  const QList<QStringList> steps = {
      caArgs,
      request(key, csr, QStringLiteral("/CN=127.0.0.1")),
      sign(csr, caCrt, caKey, crt, ext),
      request(otherKey, otherCsr, QStringLiteral("/CN=other.example")),
      sign(otherCsr, tls.caPath, testCaKey, otherCrt, otherExt),
  };
  for (const QStringList& args : steps) {
    if (!runOpenssl(args, error)) return std::nullopt;
  }
  ForgedTls forged;
  forged.ca = QSslCertificate(readFile(caCrt), QSsl::Pem);
  forged.cert = QSslCertificate(readFile(crt), QSsl::Pem);
  forged.key = QSslKey(readFile(key), QSsl::Ec, QSsl::Pem);
  forged.otherHostCert = QSslCertificate(readFile(otherCrt), QSsl::Pem);
  forged.otherHostKey = QSslKey(readFile(otherKey), QSsl::Ec, QSsl::Pem);
  if (forged.ca.isNull() || forged.cert.isNull() || forged.key.isNull() || forged.otherHostCert.isNull() ||
      forged.otherHostKey.isNull()) {
    if (error != nullptr) *error = QStringLiteral("openssl output could not be read");
    return std::nullopt;
  }
  return forged;
}

}  // namespace veltra::localbackend
