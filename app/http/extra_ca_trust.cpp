#include "http/extra_ca_trust.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace veltra {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const QSslCertificate& certificate) {
  const QByteArray der = certificate.toDer();
  const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
  return X509Ptr(d2i_X509(nullptr, &data, der.size()));
}

bool issuedAndSignedBy(X509* subject, X509* ca) {
  EVP_PKEY* key = X509_get0_pubkey(ca);
  return key != nullptr && X509_check_issued(ca, subject) == X509_V_OK && X509_verify(subject, key) == 1;
}

}  // namespace

bool extraCaVouchesFor(const QList<QSslCertificate>& chain, const QList<QSslError>& errors,
                       const QList<QSslCertificate>& extraCas) {
  if (chain.isEmpty() || errors.isEmpty() || extraCas.isEmpty()) return false;
  for (const QSslError& error : errors) {
    switch (error.error()) {
      case QSslError::UnableToGetIssuerCertificate:
      case QSslError::UnableToGetLocalIssuerCertificate:
      case QSslError::UnableToVerifyFirstCertificate:
      case QSslError::CertificateUntrusted:
      case QSslError::SelfSignedCertificateInChain:
        break;
      default:
        return false;
    }
  }
  const QSslCertificate& last = chain.last();
  if (extraCas.contains(last)) return true;
  X509Ptr top = parse(last);
  if (!top) return false;
  for (const QSslCertificate& ca : extraCas) {
    X509Ptr anchor = parse(ca);
    if (anchor && issuedAndSignedBy(top.get(), anchor.get())) return true;
  }
  return false;
}

}  // namespace veltra
