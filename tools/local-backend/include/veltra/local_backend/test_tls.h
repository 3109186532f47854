#pragma once

// Certificates for the local backend, made at run time with the openssl program.

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <optional>

namespace veltra::localbackend {

struct TestTls {
  QString caPath;        // PEM file of the test CA, for clients that trust it
  QSslCertificate ca;    // the test CA
  QSslCertificate cert;  // server certificate for 127.0.0.1, ::1 and localhost, signed by the CA
  QSslKey key;
  QSslCertificate rogueCert;  // self-signed certificate for the same names, trusted by nobody
  QSslKey rogueKey;
};

// Makes a CA, a server certificate signed by it and a self-signed one in `dir` (which must exist).
// Runs /usr/bin/openssl directly, never through a shell. On failure returns nothing and sets `error`.
std::optional<TestTls> makeTestTls(const QString& dir, QString* error = nullptr);

// Certificates that a client trusting only the test CA must refuse.
struct ForgedTls {
  QSslCertificate ca;    // a CA of its own, trusted by nobody
  QSslCertificate cert;  // for 127.0.0.1, ::1, localhost and other.example, signed by that CA
  QSslKey key;
  QSslCertificate otherHostCert;  // signed by the test CA, for the name other.example only
  QSslKey otherHostKey;
};

// Makes them in `dir` (which must exist), the test CA's key taken from beside `tls.caPath`.
std::optional<ForgedTls> makeForgedTls(const QString& dir, const TestTls& tls, QString* error = nullptr);

}  // namespace veltra::localbackend
