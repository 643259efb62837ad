/*
 * Checks a client's certificate chain against the trust generation in force. `Install` builds a
 * fresh X509_STORE from the CA and CRL files and numbers it one past the current generation. It
 * then publishes it with a single atomic store, so a reader sees either the old or the new
 * generation whole. `Verify` loads the shared_ptr once, which keeps that generation alive for the
 * whole check even if `Install` replaces it meanwhile. It sets client purpose, the caller's clock
 * and, only when lists were given, CRL checks, then turns OpenSSL's error into a `Refusal` and the
 * earliest notAfter into the verdict's expiry. The PEM overload parses both texts and delegates.
 */
#include "tls/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/openssl_handles.h"

namespace qnh::tls {

using std::chrono::system_clock;

namespace {

// Lets a chain pass whose issuer has no list (a CRL file need not cover
// every CA), and a list past its next update: the last good one stays in
// force (the refresher says so in a record).
int AllowMissingOrStaleList(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL calls this for each problem it finds; returning 1 turns these two errors into a pass
  // and verification goes on, while any other error keeps its `ok` of 0 and fails the chain.
  const int err = X509_STORE_CTX_get_error(ctx);
  if (ok == 0 && (err == X509_V_ERR_UNABLE_TO_GET_CRL || err == X509_V_ERR_CRL_HAS_EXPIRED)) return 1;
  return ok;
}

// Revoked maps to kRevoked, both validity-window errors map to kExpired, and every other code,
// such as an unknown issuer, maps to kUntrusted.
Refusal ReasonOf(int err) {
  switch (err) {
    case X509_V_ERR_CERT_REVOKED: return Refusal::kRevoked;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return Refusal::kExpired;
    default: return Refusal::kUntrusted;
  }
}

// timegm reads the broken-down time as UTC. A time that cannot be converted yields the default
// time_point, the clock's epoch, which then wins the `std::min` in `Verify`.
system_clock::time_point TimePoint(const ASN1_TIME* when) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(when, &tm) != 1) return {};
  return system_clock::from_time_t(timegm(&tm));
}

TrustVerdict Refused(Refusal reason, std::string why) { return {false, reason, std::move(why), {}}; }

}  // namespace

struct TrustStore::Generation {
  uint64_t number = 0;
  OpenSSLPtr<X509_STORE> store;
  bool with_crls = false;
};

void TrustStore::Install(const ClientTrustFiles& files) {
  auto next = std::make_shared<Generation>();
  std::shared_ptr<const Generation> last = current_.load();
  // The first generation is 1, so `generation()` returning 0 means nothing was installed yet.
  next->number = last ? last->number + 1 : 1;
  next->store.reset(X509_STORE_new());
  for (const auto& ca : files.cas) X509_STORE_add_cert(next->store.get(), ca.get());
  for (const auto& crl : files.crls) X509_STORE_add_crl(next->store.get(), crl.get());
  // CRL checking is switched on later only when at least one list was given.
  next->with_crls = !files.crls.empty();
  // A rejected add leaves an entry on this thread's OpenSSL error queue, and a later call on the
  // same thread could read it as its own failure.
  ERR_clear_error();  // a CA given twice
  // Publishing happens only after the store is complete, so no reader sees a half-filled
  // generation.
  current_.store(std::move(next));
}

uint64_t TrustStore::generation() const {
  std::shared_ptr<const Generation> trust = current_.load();
  return trust ? trust->number : 0;
}

TrustVerdict TrustStore::Verify(X509* leaf, STACK_OF(X509) * rest, system_clock::time_point now) const {
  // Holding this shared_ptr pins the generation until the function returns, even if `Install` runs
  // concurrently.
  std::shared_ptr<const Generation> trust = current_.load();
  if (leaf == nullptr || !trust) return Refused(Refusal::kUntrusted, "no client certificate to verify");

  OpenSSLPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  // An allocation or init failure is not a verdict on the chain, hence kOther.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), trust->store.get(), leaf, rest) != 1) {
    ERR_clear_error();
    return Refused(Refusal::kOther, "the client certificate could not be verified");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  // Validity and CRL dates are checked against the caller's `now` rather than the wall clock, so
  // tests and rechecks can pick the instant.
  X509_STORE_CTX_set_time(ctx.get(), 0, system_clock::to_time_t(now));
  // CRL_CHECK_ALL extends revocation checks from the leaf to every certificate in the chain.
  if (trust->with_crls) X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  X509_STORE_CTX_set_verify_cb(ctx.get(), AllowMissingOrStaleList);
  const bool verified = X509_verify_cert(ctx.get()) == 1;
  // The error must be read before the queue is cleared; on success it is unused.
  const int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (!verified) {
    return Refused(ReasonOf(err), fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(err)));
  }
  // `until` starts at the leaf's notAfter and is lowered to the earliest notAfter in `rest`. For
  // example, a leaf ending in 90 days sent with an intermediate ending in 30 days gives a verdict
  // that holds for 30 days.
  TrustVerdict verdict{true, {}, {}, TimePoint(X509_get0_notAfter(leaf))};
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i) {
    verdict.until = std::min(verdict.until, TimePoint(X509_get0_notAfter(sk_X509_value(rest, i))));
  }
  return verdict;
}

TrustVerdict TrustStore::Verify(std::string_view certificate_pem, std::string_view chain_pem,
                                system_clock::time_point now) const {
  // An empty text makes the read below fail, so `leaf` is null and the delegated `Verify` refuses
  // with "no client certificate to verify".
  OpenSSLPtr<BIO> leaf_in(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  OpenSSLPtr<X509> leaf(PEM_read_bio_X509(leaf_in.get(), nullptr, nullptr, nullptr));
  OpenSSLPtr<BIO> in(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  OpenSSLPtr<STACK_OF(X509)> rest(sk_X509_new_null());
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) sk_X509_push(rest.get(), cert);
  // Reaching the end of the text leaves a PEM error on the queue even when all blocks were read.
  ERR_clear_error();
  return Verify(leaf.get(), rest.get(), now);
}

}  // namespace qnh::tls
