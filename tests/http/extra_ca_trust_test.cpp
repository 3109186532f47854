#include "http/extra_ca_trust.h"

#include "veltra/local_backend/test_tls.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace veltra {
namespace {

// The local run's CA excuses only what a missing trust anchor explains, and only for a chain it
// signed; everything else about a certificate still fails.
TEST(ExtraCaTrust, ExcusesOnlyTheMissingAnchorOfAChainTheCaSigned) {
  QTemporaryDir dir;
  QString error;
  const auto tls = localbackend::makeTestTls(dir.path(), &error);
  ASSERT_TRUE(tls.has_value()) << error.toStdString();
  const QSslError unknownIssuer(QSslError::UnableToGetIssuerCertificate, tls->cert);
  const QSslError untrusted(QSslError::CertificateUntrusted, tls->cert);
  const QSslError wrongHost(QSslError::HostNameMismatch, tls->cert);
  const QSslError expired(QSslError::CertificateExpired, tls->cert);
  struct Case {
    const char* name;
    QList<QSslCertificate> chain;
    QList<QSslError> errors;
    QList<QSslCertificate> cas;
    bool vouched;
  };
  const Case cases[] = {
      {"signed by the CA, issuer unknown", {tls->cert}, {unknownIssuer}, {tls->ca}, true},
      {"the CA itself ends the chain", {tls->cert, tls->ca}, {untrusted}, {tls->ca}, true},
      {"also a wrong host name", {tls->cert}, {unknownIssuer, wrongHost}, {tls->ca}, false},
      {"also expired", {tls->cert}, {unknownIssuer, expired}, {tls->ca}, false},
      {"self-signed by someone else", {tls->rogueCert}, {unknownIssuer}, {tls->ca}, false},
      {"no extra CA (a user's build)", {tls->cert}, {unknownIssuer}, {}, false},
      {"no chain", {}, {unknownIssuer}, {tls->ca}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extraCaVouchesFor(c.chain, c.errors, c.cas), c.vouched) << c.name;
  }
}

}  // namespace
}  // namespace veltra
