/*
 * Decides, through libcrypto calls obtained from crypto::calls(), whether a peer's TLS chain
 * verifies with only the extra CAs as anchors. Each libcrypto object is held by a unique_ptr with
 * a deleter bound to the same call table, so every early return frees the store, context, stack
 * and certificates. parse converts Qt certificates to X509 via DER. excusable admits only
 * missing-anchor error kinds. Verification then builds a store of anchors and a stack of sent
 * intermediates, and checks the chain with server defaults, partial-chain anchoring and a name or
 * IP match.
 */
#include "http/extra_ca_trust.h"

#include "common/crypto_calls.h"

#include <QHostAddress>

#include <memory>

namespace veltra {

namespace {

struct X509Free {
  const crypto::Calls* c;
  void operator()(X509* x) const { c->X509_free(x); }
};
struct StoreFree {
  const crypto::Calls* c;
  void operator()(X509_STORE* s) const { c->X509_STORE_free(s); }
};
struct StoreCtxFree {
  const crypto::Calls* c;
  void operator()(X509_STORE_CTX* x) const { c->X509_STORE_CTX_free(x); }
};
// The stack owns the certificates pushed onto it, so each is popped and freed before the stack
// itself.
struct StackFree {
  const crypto::Calls* c;
  void operator()(STACK_OF(X509) * s) const {
    auto* stack = reinterpret_cast<OPENSSL_STACK*>(s);
    while (c->OPENSSL_sk_num(stack) > 0) c->X509_free(static_cast<X509*>(c->OPENSSL_sk_pop(stack)));
    c->OPENSSL_sk_free(stack);
  }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null when d2i_X509 cannot decode the DER; callers treat that as not vouched for.
X509Ptr parse(const crypto::Calls* c, const QSslCertificate& certificate) {
  const QByteArray der = certificate.toDer();
  const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
  return X509Ptr(c->d2i_X509(nullptr, &data, der.size()), X509Free{c});
}

// One error of any other kind (an expired or mismatched certificate) refuses the whole chain.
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
  // An empty error list means there is nothing to excuse.
  if (chain.isEmpty() || errors.isEmpty() || extraCas.isEmpty() || hostName.isEmpty()) return false;
  if (!excusable(errors)) return false;

  // Without libcrypto nothing is vouched for.
  const crypto::Calls* c = crypto::calls();
  if (c == nullptr) return false;

  std::unique_ptr<X509_STORE, StoreFree> store(c->X509_STORE_new(), StoreFree{c});
  if (!store) return false;
  for (const QSslCertificate& ca : extraCas) {
    X509Ptr anchor = parse(c, ca);
    // The store keeps its own reference, so the anchor may be freed at the end of each turn.
    if (!anchor || c->X509_STORE_add_cert(store.get(), anchor.get()) != 1) return false;
  }
  X509Ptr leaf = parse(c, chain.first());
  std::unique_ptr<STACK_OF(X509), StackFree> sent(reinterpret_cast<STACK_OF(X509)*>(c->OPENSSL_sk_new_null()),
                                                  StackFree{c});
  if (!leaf || !sent) return false;
  // Index 0 is the leaf; the certificates after it become untrusted intermediates, in the order
  // sent.
  for (qsizetype i = 1; i < chain.size(); ++i) {
    X509Ptr next = parse(c, chain.at(i));
    if (!next || c->OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(sent.get()), next.get()) == 0)
      return false;
    // After a successful push the stack owns the certificate; StackFree frees it later.
    next.release();
  }

  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(c->X509_STORE_CTX_new(), StoreCtxFree{c});
  if (!context || c->X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), sent.get()) != 1)
    return false;
  if (c->X509_STORE_CTX_set_default(context.get(), "ssl_server") != 1) return false;
  X509_VERIFY_PARAM* param = c->X509_STORE_CTX_get0_param(context.get());
  // An extra CA is an anchor even when it is not a root of its own.
  c->X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  const QByteArray host = hostName.toUtf8();
  if (QHostAddress(hostName).isNull()) {
    c->X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (c->X509_VERIFY_PARAM_set1_host(param, host.constData(), static_cast<size_t>(host.size())) != 1)
      return false;
  } else if (c->X509_VERIFY_PARAM_set1_ip_asc(param, host.constData()) != 1) {
    return false;
  }
  // Only 1 means verified; 0 and negative error results both give false.
  return c->X509_verify_cert(context.get()) == 1;
}

}  // namespace veltra
