// RAII handles and error values for OpenSSL objects: the server's
// certificate checks and the TLS fakes use them.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace qnh {

struct OpenSSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(STACK_OF(X509)* certs) const { sk_X509_pop_free(certs, X509_free); }
  void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
template <typename T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;

// "<what>: <reason>" from OpenSSL's error queue, which it then clears.
inline Error OpenSSLError(std::string_view what) {
  char reason[256] = "unknown reason";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return Error::New(fmt::format("{}: {}", what, reason));
}

}  // namespace qnh
