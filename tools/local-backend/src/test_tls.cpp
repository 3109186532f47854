/*
 * Makes throwaway certificates for the local backend by running the openssl command-line tool and
 * reading its PEM output back into Qt types. makeTestTls writes a server extension file, then
 * creates a CA, a server key and request signed by that CA for the loopback names, and a separate
 * self-signed certificate for the same names. makeForgedTls adds a second, unrelated CA with its
 * own server certificate, plus a certificate for another host name signed by the test CA. Each
 * function runs its openssl steps in order, stops at the first failure, and reports through the
 * optional error string. makeForgedTls expects ca.key beside the CA file of the TestTls it is
 * given, which is where makeTestTls leaves it.
 */
#include "veltra/local_backend/test_tls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

namespace veltra::localbackend {

namespace {

// The tool is run from this fixed path; if it is absent there, runOpenssl reports that openssl did
// not run.
constexpr auto kOpenssl = "/usr/bin/openssl";

// Stdout and stderr are merged so a failure message carries openssl's own output. It waits up to
// 10 s for the start and 30 s for the finish. On a timeout the process is killed and briefly
// waited for, so no child is left running.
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
  // A crash or a non-zero exit counts as failure, and the message names the first argument, the
  // openssl subcommand.
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    if (error != nullptr) {
      *error = QStringLiteral("openssl %1 failed: %2")
                   .arg(args.value(0), QString::fromLocal8Bit(process.readAll()).trimmed());
    }
    return false;
  }
  return true;
}

// Returns true only when every byte was written; an existing file is truncated first.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// An unreadable file gives empty bytes, which the QSsl constructors turn into null objects that
// the callers check.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each new key is an EC P-256 key written without a passphrase (-nodes), which is how readKey can
// load it as QSsl::Ec.
const QStringList kEcKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
// Every certificate made here is valid for three days.
const QString kDays = QStringLiteral("3");
// Names IPv4 and IPv6 loopback plus localhost, so the certificates fit the URLs the backend
// prints.
const QString kLocalNames = QStringLiteral("IP:127.0.0.1,IP:::1,DNS:localhost");

// A new key and a certificate signed by that key, with the extensions given.
QStringList selfSigned(const QString& keyOut, const QString& crtOut, const QString& subject,
                       const QStringList& extensions) {
  // req -x509 makes the key and a self-signed certificate in one step, and each extension becomes
  // its own -addext pair.
  QStringList args = QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + kEcKey +
                     QStringList{QStringLiteral("-keyout"), keyOut, QStringLiteral("-out"),  crtOut,
                                 QStringLiteral("-days"),   kDays,  QStringLiteral("-subj"), subject};
  for (const QString& extension : extensions) args << QStringLiteral("-addext") << extension;
  return args;
}

// Basic constraints mark the certificate as a CA, and key usage limits it to signing certificates
// and revocation lists.
QStringList caCertificate(const QString& keyOut, const QString& crtOut, const QString& subject) {
  return selfSigned(keyOut, crtOut, subject,
                    {QStringLiteral("basicConstraints=critical,CA:TRUE"),
                     QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

// A new key and its signing request.
QStringList signingRequest(const QString& keyOut, const QString& csrOut, const QString& subject) {
  // Without -x509 the command writes a signing request rather than a certificate.
  return QStringList{QStringLiteral("req")} + kEcKey + QStringList{QStringLiteral("-keyout"), keyOut,
                                                                   QStringLiteral("-out"),    csrOut,
                                                                   QStringLiteral("-subj"),   subject};
}

// The request signed by the CA, with the extensions of the file.
QStringList signedBy(const QString& csrIn, const QString& ca, const QString& caKey, const QString& crtOut,
                     const QString& extFile) {
  // -CAcreateserial writes a serial file beside the CA certificate when none exists, so signing
  // also works in a fresh folder.
  return {QStringLiteral("x509"),
          QStringLiteral("-req"),
          QStringLiteral("-in"),
          csrIn,
          QStringLiteral("-CA"),
          ca,
          QStringLiteral("-CAkey"),
          caKey,
          QStringLiteral("-CAcreateserial"),
          QStringLiteral("-out"),
          crtOut,
          QStringLiteral("-days"),
          kDays,
          QStringLiteral("-extfile"),
          extFile};
}

// The extensions of a server's certificate for the names given.
QByteArray serverExtensions(const QString& names) {
  return "basicConstraints=CA:FALSE\n"
         "keyUsage=critical,digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n"
         "subjectAltName=" +
         names.toLatin1() + "\n";
}

// The first failing step stops the rest, and its message is the one left in error.
bool runAll(const QList<QStringList>& steps, QString* error) {
  for (const QStringList& args : steps) {
    if (!runOpenssl(args, error)) return false;
  }
  return true;
}

QSslCertificate readCertificate(const QString& path) { return QSslCertificate(readFile(path), QSsl::Pem); }
// Keys are read as EC to match kEcKey.
QSslKey readKey(const QString& path) { return QSslKey(readFile(path), QSsl::Ec, QSsl::Pem); }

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
  // The extension file must exist before the signing step reads it.
  if (!writeFile(ext, serverExtensions(kLocalNames))) {
    if (error != nullptr) *error = QStringLiteral("cannot write ") + ext;
    return std::nullopt;
  }
  // Order matters: the CA must exist before anything is signed, and the request before its signing
  // step. The rogue certificate carries the same subject and names as the server one but is signed
  // only by its own key, so it does not chain to the test CA.
  const QList<QStringList> steps = {
      caCertificate(caKey, caCrt, QStringLiteral("/CN=Veltra Local Test CA")),
      signingRequest(key, csr, QStringLiteral("/CN=127.0.0.1")),
      signedBy(csr, caCrt, caKey, crt, ext),
      selfSigned(rogueKey, rogueCrt, QStringLiteral("/CN=127.0.0.1"),
                 {QStringLiteral("subjectAltName=") + kLocalNames}),
  };
  if (!runAll(steps, error)) return std::nullopt;

  TestTls tls;
  tls.caPath = caCrt;
  tls.ca = readCertificate(caCrt);
  tls.cert = readCertificate(crt);
  tls.key = readKey(key);
  tls.rogueCert = readCertificate(rogueCrt);
  tls.rogueKey = readKey(rogueKey);
  // openssl can exit 0 and still leave output the Qt parsers cannot read, so each object is
  // checked.
  if (tls.ca.isNull() || tls.cert.isNull() || tls.key.isNull() || tls.rogueCert.isNull() ||
      tls.rogueKey.isNull()) {
    if (error != nullptr) *error = QStringLiteral("openssl output could not be read");
    return std::nullopt;
  }
  return tls;
}

std::optional<ForgedTls> makeForgedTls(const QString& dirPath, const TestTls& tls, QString* error) {
  const QDir dir(dirPath);
  // The test CA's key is looked up beside its certificate.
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
  // The forged certificate adds other.example to the loopback names, while the other-host
  // certificate names only other.example.
  if (!writeFile(ext, serverExtensions(kLocalNames + QStringLiteral(",DNS:other.example"))) ||
      !writeFile(otherExt, serverExtensions(QStringLiteral("DNS:other.example")))) {
    if (error != nullptr) *error = QStringLiteral("cannot write ") + ext;
    return std::nullopt;
  }
  const QList<QStringList> steps = {
      caCertificate(caKey, caCrt, QStringLiteral("/CN=Forged Test CA")),
      signingRequest(key, csr, QStringLiteral("/CN=127.0.0.1")),
      signedBy(csr, caCrt, caKey, crt, ext),
      signingRequest(otherKey, otherCsr, QStringLiteral("/CN=other.example")),
      signedBy(otherCsr, tls.caPath, testCaKey, otherCrt, otherExt),
  };
  if (!runAll(steps, error)) return std::nullopt;

  ForgedTls forged;
  forged.ca = readCertificate(caCrt);
  forged.cert = readCertificate(crt);
  forged.key = readKey(key);
  forged.otherHostCert = readCertificate(otherCrt);
  forged.otherHostKey = readKey(otherKey);
  if (forged.ca.isNull() || forged.cert.isNull() || forged.key.isNull() || forged.otherHostCert.isNull() ||
      forged.otherHostKey.isNull()) {
    if (error != nullptr) *error = QStringLiteral("openssl output could not be read");
    return std::nullopt;
  }
  return forged;
}

}  // namespace veltra::localbackend
