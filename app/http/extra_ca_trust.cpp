#include "http/extra_ca_trust.h"

#include <QHostAddress>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace veltra {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const QSslCertificate& certificate) {
  const QByteArray der = certificate.toDer();
  const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
  return X509Ptr(d2i_X509(nullptr, &data, der.size()));
}

bool excusable(const QList<QSslError>& errors) {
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
  return true;
}

}  // namespace

bool extraCaVouchesFor(const QList<QSslCertificate>& chain, const QList<QSslError>& errors,
                       const QList<QSslCertificate>& extraCas, const QString& hostName) {
  if (chain.isEmpty() || errors.isEmpty() || extraCas.isEmpty() || hostName.isEmpty()) return false;
  if (!excusable(errors)) return false;

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return false;
  for (const QSslCertificate& ca : extraCas) {
    X509Ptr anchor = parse(ca);
    if (!anchor || X509_STORE_add_cert(store.get(), anchor.get()) != 1) return false;
  }
  X509Ptr leaf = parse(chain.first());
  std::unique_ptr<STACK_OF(X509), StackFree> sent(sk_X509_new_null());
  if (!leaf || !sent) return false;
  for (qsizetype i = 1; i < chain.size(); ++i) {
    X509Ptr next = parse(chain.at(i));
    if (!next || sk_X509_push(sent.get(), next.get()) == 0) return false;
    next.release();
  }

  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), sent.get()) != 1) return false;
  if (X509_STORE_CTX_set_default(context.get(), "ssl_server") != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // An extra CA is an anchor even when it is not a root of its own.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  const QByteArray host = hostName.toUtf8();
  if (QHostAddress(hostName).isNull()) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.constData(), static_cast<size_t>(host.size())) != 1)
      return false;
  } else if (X509_VERIFY_PARAM_set1_ip_asc(param, host.constData()) != 1) {
    return false;
  }
  return X509_verify_cert(context.get()) == 1;
}

}  // namespace veltra
