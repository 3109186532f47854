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

}  // namespace veltra::localbackend
