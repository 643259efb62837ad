#include "probes/libraries.h"

#include <ares.h>
#include <openssl/crypto.h>

#include <atomic>

#include <fmt/format.h>

#include "base/openssl_handles.h"

namespace qnh::healthzcheck {
namespace {

// The initialised instance, and its context once made: set before the
// probes' threads exist, read by them.
std::atomic<ProbeLibraries*> initialised{nullptr};
std::atomic<SSL_CTX*> shared_context{nullptr};

// OpenSSL's SSL library, then the probes' TLS settings (libraries.h).
// Reads take whatever has arrived in one recv, rather than a recv per
// record header and body.
Result<OpenSSLPtr<SSL_CTX>> InitSSL() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    return OpenSSLError("OPENSSL_init_ssl");
  }
  OpenSSLPtr<SSL_CTX> made(SSL_CTX_new(TLS_client_method()));
  if (!made) return OpenSSLError("SSL_CTX_new");
  SSL_CTX_set_verify(made.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(made.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(made.get(), SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_read_ahead(made.get(), 1);
  static const unsigned char kHTTP11[] = "\x08http/1.1";
  if (SSL_CTX_set_alpn_protos(made.get(), kHTTP11, sizeof kHTTP11 - 1) != 0) {
    return OpenSSLError("SSL_CTX_set_alpn_protos");
  }
  return made;
}

Error Failed(const Error& cause) { return Error::Wrap("error initialising probe libraries", cause); }

}  // namespace

Error ProbeLibraries::Init() {
  ProbeLibraries* none = nullptr;
  if (!initialised.compare_exchange_strong(none, this)) {
    return Failed(Error::New(none == this ? "initialised twice" : "another instance is initialised"));
  }
  if (const int status = ares_library_init(ARES_LIB_INIT_ALL); status != ARES_SUCCESS) {
    initialised.store(nullptr);
    return Failed(Error::New(fmt::format("ares_library_init: {}", ares_strerror(status))));
  }
  Result<OpenSSLPtr<SSL_CTX>> context = InitSSL();
  if (!context.ok()) {
    ares_library_cleanup();
    initialised.store(nullptr);
    return Failed(context.error());
  }
  context_ = std::move(context).value().release();
  shared_context.store(context_, std::memory_order_release);
  return {};
}

ProbeLibraries::~ProbeLibraries() {
  if (initialised.load() != this) return;
  shared_context.store(nullptr, std::memory_order_release);
  // A connection still open holds a reference of its own to the context.
  SSL_CTX_free(context_);
  ares_library_cleanup();
  initialised.store(nullptr);
}

SSL_CTX* ProbeLibraries::TLSContext() { return shared_context.load(std::memory_order_acquire); }

}  // namespace qnh::healthzcheck
