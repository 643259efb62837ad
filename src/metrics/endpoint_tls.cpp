/*
 * Builds and keeps the OpenSSL server context for the metrics endpoint, and verifies its clients.
 * Start watches the files, then has rotation_ run the installers passed to it: InstallTrust and
 * InstallIdentity swap in new material, and MakeContext builds a fresh context from it. The loop
 * then calls TakeChanges, CRLAlarm and Refresh as their descriptors or next_look come due. During
 * a handshake, VerifyClient finds the ClientCheck that Attach stored on the SSL and records the
 * trust generation and expiry in it. StillTrusted later reuses that record, so a kept connection
 * is verified again only when the record no longer holds.
 */
#include "metrics/endpoint_tls.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/ssl/error.hpp>

#include "tls/identity.h"

namespace qnh::metrics {

namespace asio = boost::asio;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kSection = "metrics.tls";

// OpenSSL's reasons for bytes that are no TLS record of a version the
// endpoint speaks: a plaintext scraper's request, SSLv3, TLS 1.0 or 1.1.
bool NotTLS(int reason) {
  switch (reason) {
    // Any of these reasons makes HandshakeFailed count the failure as kNotTLS rather than kOther.
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_UNKNOWN_PROTOCOL: return true;
    default: return false;
  }
}

// The alert a refused chain is answered with.
int VerifyError(tls::Refusal reason) {
  switch (reason) {
    case tls::Refusal::kRevoked: return X509_V_ERR_CERT_REVOKED;
    case tls::Refusal::kExpired: return X509_V_ERR_CERT_HAS_EXPIRED;
    // kUntrusted and kOther leave the switch and get X509_V_ERR_CERT_UNTRUSTED below, as does any
    // value not listed.
    case tls::Refusal::kUntrusted:
    case tls::Refusal::kOther: break;
  }
  return X509_V_ERR_CERT_UNTRUSTED;
}

// The index of the SSL's extra data that holds the connection's ClientCheck.
int ClientCheckIndex() {
  // The static local is initialised once, so Attach and VerifyClient always use the same slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// Only the pointer is stored, so `check` must stay valid while a handshake on `ssl` can still
// reach VerifyClient.
void EndpointTLS::Attach(SSL* ssl, ClientCheck* check) { SSL_set_ex_data(ssl, ClientCheckIndex(), check); }

EndpointTLS::EndpointTLS(const log::Logger& logger, const config::TLSConfig& tls, Registry& registry)
    : logger_(logger),
      registry_(registry),
      rotation_(tls, std::string(kSection),
                {[this](const tls::ClientTrustFiles& files) { return InstallTrust(files); },
                 [this](tls::ServerIdentity& identity) { return InstallIdentity(identity); }}),
      // The configuration keeps the interval within 1 s to a day.
      schedule_(std::chrono::seconds(std::max<int64_t>(1, tls.RefreshInterval)), std::chrono::steady_clock::now()) {}

Result<std::unique_ptr<EndpointTLS>> EndpointTLS::Start(const log::Logger& logger, const config::TLSConfig& tls,
                                                        Registry& registry) {
  if (Error err = tls::KeepKeyOutOfCoreDumps()) return err;
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<EndpointTLS> made(new EndpointTLS(logger, tls, registry));
  // Watched before the files are read, so that no change after it goes unseen.
  Result<tls::FileWatch> watch =
      tls::FileWatch::Start({tls.CertFile, tls.KeyFile, tls.ClientCAFile, tls.CRLFile});
  // A watch that cannot start does not fail Start: OnTheClock logs why and leaves the files to be
  // looked at on the interval.
  if (watch.ok()) {
    made->watch_.emplace(std::move(watch).value());
  } else {
    made->OnTheClock(watch.error());
  }
  // A CRL alarm is needed only when clients are verified, and failing to get one fails Start.
  if (made->verify_clients()) {
    Result<tls::RealTimeAlarm> alarm = tls::RealTimeAlarm::Make();
    if (!alarm.ok()) return alarm.error();
    made->crl_alarm_.emplace(std::move(alarm).value());
  }
  // If installing fails, `made` is destroyed here along with its watch and alarm.
  if (Error err = made->rotation_.Install(system_clock::now())) return err;
  // The alarm is armed after the install, so that CRLsStaleAt reflects the CRLs just loaded.
  made->SetCRLAlarm();
  return made;
}

void EndpointTLS::TakeChanges() {
  // The loop calls this only when watch_fd is readable, which requires watch_ to be set.
  Result<bool> changed = watch_->TakeChanges();
  if (!changed.ok()) {
    OnTheClock(changed.error());
    // Dropping the watch puts the schedule back on the fixed interval.
    schedule_.Unwatched(std::chrono::steady_clock::now());
  } else if (changed.value()) {
    schedule_.Changed(std::chrono::steady_clock::now());
  }
}

void EndpointTLS::CRLAlarm() {
  crl_alarm_->Take();
  // A stale CRL is logged and counted but stays in force.
  if (Error stale = rotation_.StaleCRLs(system_clock::now())) {
    RotationRefused("TLS CRL past its next update, kept in force", stale);
  }
  SetCRLAlarm();
}

std::optional<std::chrono::steady_clock::time_point> EndpointTLS::next_look() const {
  // The schedule is told whether inotify covers every file; if not, it returns an interval time.
  return schedule_.next(watch_ && watch_->complete());
}

void EndpointTLS::OnTheClock(const Error& why) {
  watch_.reset();
  logger_.Warn("TLS certificate files looked at every refresh_interval", log::NamedError(why));
}

void EndpointTLS::SetCRLAlarm() {
  if (crl_alarm_) crl_alarm_->Set(rotation_.CRLsStaleAt());
}

Error EndpointTLS::InstallTrust(const tls::ClientTrustFiles& files) {
  std::vector<OpenSSLPtr<X509>> cas;
  for (const auto& ca : files.cas) {
    // Each CA gets its own reference, so client_cas_ holds them independently of `files`.
    X509_up_ref(ca.get());
    cas.emplace_back(ca.get());
  }
  std::swap(client_cas_, cas);
  trust_.Install(files);
  // The client CA names the handshake sends change with the bundle.
  if (Error err = context_ ? MakeContext() : Error()) {
    // Swapping back restores the previous CA list for the context that stays in force.
    std::swap(client_cas_, cas);
    return err;
  }
  return Error();
}

Error EndpointTLS::InstallIdentity(tls::ServerIdentity& identity) {
  // Swapping puts the new chain and key in place for MakeContext, and on failure swaps them back,
  // restoring both sides.
  std::swap(chain_, identity.chain);
  std::swap(key_, identity.key);
  if (Error err = MakeContext()) {
    std::swap(chain_, identity.chain);
    std::swap(key_, identity.key);
    return err;
  }
  // The gauges are set only after the context is built, as Unix seconds.
  registry_.scrape_tls_certificate_expiry.Set(static_cast<double>(system_clock::to_time_t(identity.not_after)));
  registry_.scrape_tls_certificate_not_before.Set(static_cast<double>(system_clock::to_time_t(identity.not_before)));
  return Error();
}

Error EndpointTLS::MakeContext() {
  std::shared_ptr<asio::ssl::context> made;
  try {
    made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const boost::system::system_error& e) {  // no memory for it
    return Error::New(fmt::format("{}: the TLS context cannot be made: {}", kSection, e.what()));
  }
  SSL_CTX* ctx = made->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // NO_TICKET covers TLS 1.2 and num_tickets 0 covers TLS 1.3, so neither version issues tickets.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // This needs a non-empty chain, leaf first. `loaded` stops the later steps at the first failure.
  bool loaded = SSL_CTX_use_certificate(ctx, chain_.front().get()) == 1;
  for (size_t i = 1; loaded && i < chain_.size(); ++i) loaded = SSL_CTX_add1_chain_cert(ctx, chain_[i].get()) == 1;
  loaded = loaded && SSL_CTX_use_PrivateKey(ctx, key_.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  if (verify_clients()) {
    // A certificate verify callback replaces OpenSSL's own chain verification with VerifyClient,
    // which receives `this`.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &EndpointTLS::VerifyClient, this);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& ca : client_cas_) {
      // Once a push fails or `names` is null, no further names are pushed and the context is
      // refused.
      loaded = loaded && names != nullptr && sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
    }
    SSL_CTX_set_client_CA_list(ctx, names);  // takes them, null included
  }
  // On failure context_ is untouched, so new connections keep taking the last good one.
  if (!loaded) return Error::Wrap(fmt::format("{}: the TLS context cannot be made", kSection), OpenSSLError("load"));
  // Connections already open hold their own shared_ptr to the old context.
  context_ = std::move(made);
  return Error();
}

void EndpointTLS::Refresh() {
  const system_clock::time_point now = system_clock::now();
  const tls::Rotation::Look look = rotation_.LookAgain(now);
  // An unchanged look logs nothing.
  if (look.outcome == tls::Rotation::Outcome::kRefused) RotationRefused("TLS certificate files refused", look.error);
  if (look.outcome == tls::Rotation::Outcome::kReloaded) logger_.Info("TLS certificate files reloaded");
  if (Error stale = rotation_.StaleCRLs(now)) RotationRefused("TLS CRL past its next update, kept in force", stale);
  SetCRLAlarm();
  // Uses the steady clock, so wall-clock jumps do not move the next look.
  schedule_.Looked(std::chrono::steady_clock::now());
}

void EndpointTLS::RotationRefused(std::string_view message, const Error& err) {
  registry_.scrape_tls_rotations_refused.Add();
  logger_.Error(message, log::NamedError(err));
}

int EndpointTLS::VerifyClient(X509_STORE_CTX* store, void* self) {
  // OpenSSL keeps the SSL in the store's extra data; if it is missing, the chain is still verified
  // but nothing is recorded.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl != nullptr ? static_cast<ClientCheck*>(SSL_get_ex_data(ssl, ClientCheckIndex())) : nullptr;
  const int err = static_cast<EndpointTLS*>(self)->Verified(X509_STORE_CTX_get0_cert(store),
                                                            X509_STORE_CTX_get0_untrusted(store), check);
  // The error chosen here becomes the alert the client sees, and returning 0 fails the handshake.
  X509_STORE_CTX_set_error(store, err);
  return err == X509_V_OK ? 1 : 0;
}

int EndpointTLS::Verified(X509* leaf, STACK_OF(X509) * chain, ClientCheck* check) {
  // The generation is read before verifying, so the check records the trust the verdict was made
  // under.
  const uint64_t generation = trust_.generation();
  const tls::TrustVerdict verdict = trust_.Verify(leaf, chain, system_clock::now());
  if (!verdict.trusted) {
    // HandshakeFailed skips CERTIFICATE_VERIFY_FAILED, so this refusal is counted once.
    registry_.scrape_tls_handshake_failures[static_cast<size_t>(HandshakeFailureOf(verdict.reason))].Add();
    return VerifyError(verdict.reason);
  }
  const std::vector<std::string>& allowed = rotation_.files().AllowedClients;
  // An empty allowed list accepts any client whose chain is trusted.
  if (!allowed.empty()) {
    const std::vector<std::string> presented = tls::CertificateIdentities(leaf);
    if (!tls::IsAllowed(presented, allowed)) {
      registry_.scrape_tls_identities_refused.Add();
      logger_.Warn("client identity not allowed", log::String("identity", tls::ShownIdentities(presented)),
                   log::String("listener", "metrics"));
      return X509_V_ERR_APPLICATION_VERIFICATION;
    }
  }
  // `until` is when this verdict stops holding, such as the first expiry in the chain.
  if (check != nullptr) *check = {generation, verdict.until};
  return X509_V_OK;
}

bool EndpointTLS::StillTrusted(SSL* ssl, ClientCheck& check) {
  if (!verify_clients()) return true;
  const uint64_t generation = trust_.generation();
  // For example, a check made at generation 3 is reused until `until` passes; once the trust is
  // reinstalled as generation 4, the chain is verified again.
  if (check.generation == generation && system_clock::now() < check.until) return true;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  const tls::TrustVerdict verdict = trust_.Verify(leaf, SSL_get_peer_cert_chain(ssl), system_clock::now());
  if (verdict.trusted) {
    check = {generation, verdict.until};
    return true;
  }
  registry_.scrape_tls_handshake_failures[static_cast<size_t>(HandshakeFailureOf(verdict.reason))].Add();
  logger_.Warn("client certificate no longer trusted",
               log::String("identity", tls::ShownIdentities(tls::CertificateIdentities(leaf))),
               log::NamedError(Error::New(verdict.why)), log::String("listener", "metrics"));
  return false;
}

void EndpointTLS::HandshakeFailed(const boost::system::error_code& ec) {
  // A peer that left or was cut by the time bound mid-handshake is not counted.
  if (ec.category() != asio::error::get_ssl_category()) return;
  // The error code packs OpenSSL's library and reason; only the reason is compared.
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) return;  // VerifyClient counted it
  HandshakeFailure failure = HandshakeFailure::kOther;
  if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) failure = HandshakeFailure::kNoClientCertificate;
  // This runs last, so a non-TLS reason is always counted as kNotTLS.
  if (NotTLS(reason)) failure = HandshakeFailure::kNotTLS;
  registry_.scrape_tls_handshake_failures[static_cast<size_t>(failure)].Add();
}

}  // namespace qnh::metrics
