#pragma once

// The libcrypto calls this program makes, through one table. Where libcrypto is a shared library
// (Linux) it is loaded at the first use, not with the application library: nothing before the
// first frame needs it, and loading it took about 2 ms of every start. Where it is linked in
// (Windows), the table holds the functions themselves.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

namespace veltra::crypto {

#define VELTRA_CRYPTO_CALLS(X)       \
  X(BIO_free)                        \
  X(BIO_new_mem_buf)                 \
  X(EVP_DigestVerify)                \
  X(EVP_DigestVerifyFinal)           \
  X(EVP_DigestVerifyInit)            \
  X(EVP_DigestVerifyUpdate)          \
  X(EVP_MD_CTX_free)                 \
  X(EVP_MD_CTX_new)                  \
  X(EVP_PKEY_free)                   \
  X(EVP_PKEY_get_base_id)            \
  X(EVP_sha256)                      \
  X(OPENSSL_sk_free)                 \
  X(OPENSSL_sk_new_null)             \
  X(OPENSSL_sk_num)                  \
  X(OPENSSL_sk_pop)                  \
  X(OPENSSL_sk_push)                 \
  X(PEM_read_bio_PUBKEY)             \
  X(X509_STORE_CTX_free)             \
  X(X509_STORE_CTX_get0_param)       \
  X(X509_STORE_CTX_init)             \
  X(X509_STORE_CTX_new)              \
  X(X509_STORE_CTX_set_default)      \
  X(X509_STORE_add_cert)             \
  X(X509_STORE_free)                 \
  X(X509_STORE_new)                  \
  X(X509_VERIFY_PARAM_set1_host)     \
  X(X509_VERIFY_PARAM_set1_ip_asc)   \
  X(X509_VERIFY_PARAM_set_flags)     \
  X(X509_VERIFY_PARAM_set_hostflags) \
  X(X509_free)                       \
  X(X509_verify_cert)                \
  X(d2i_X509)

struct Calls {
#define VELTRA_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  VELTRA_CRYPTO_CALLS(VELTRA_CRYPTO_MEMBER)
#undef VELTRA_CRYPTO_MEMBER
};

// The table, or null when libcrypto cannot be loaded or lacks one of the calls; then `why` (when
// given) says what failed. Loaded once per process; safe from any thread.
const Calls* calls(std::string* why = nullptr);

}  // namespace veltra::crypto
