// TLS for the metrics endpoint (`metrics.tls`): the OpenSSL context its
// connections take, the client trust and identity checks, and the rotation
// of its files.
//
// The files are checked as the report port's are (tls/files.h, errors
// named "metrics.tls.key_file /etc/k.pem: ..."), and what passed is loaded
// from memory into an OpenSSL context; nothing is written to disk, and the
// process is made undumpable as with the report port's TLS. The context
// speaks TLS 1.2 and 1.3, keeps no session and issues no ticket: a resumed
// session would skip the client's verification, so a revoked or no longer
// allowed client could come back on a ticket issued before a rotation; a
// scraper keeps its connection, so a full handshake per connection costs
// little. With `client_ca_file` a client must present a certificate; its
// chain is verified against the client trust in force (tls/trust.h, CRLs
// included) and its identity against `allowed_clients`, in the handshake:
// a refused client gets no HTTP at all, only a failed handshake (a 403
// would still answer it). On a kept connection the trust is checked again
// before each request once it has changed, so a revocation reaches it: the
// connection is then closed unanswered.
//
// The endpoint's loop looks at the files as the report port's refresh
// does (tls/file_watch.h): when inotify says they changed, once they
// have been left alone for a second, at most refresh_interval after the
// first change, and every refresh_interval where inotify cannot tell (warn
// record "TLS certificate files looked at every refresh_interval"
// {error}); a CRL's next update is waited for on an alarm of the real-time
// clock. Changed files that pass make a new context for new connections
// (connections open keep theirs), and the client trust changes for every
// connection; one that does not leaves the last good in force. The records are the report
// port's, their errors named by "metrics.tls": info "TLS certificate files
// reloaded", error "TLS certificate files refused" {error} once per change,
// error "TLS CRL past its next update, kept in force" {error}, warn "client
// identity not allowed" {identity, listener} and "client certificate no
// longer trusted" {identity, error, listener}. The figures are the
// endpoint's own, `metrics_tls_*` (registry.h): a refused scraper is not a
// refused controller.
//
// Threads: everything runs on the endpoint's loop thread, `Start` before
// it runs.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "tls/file_watch.h"
#include "tls/rotation.h"
#include "tls/trust.h"

namespace qnh::metrics {

class EndpointTLS {
 public:
  // What a connection's client was last found to be trusted under.
  struct ClientCheck {
    uint64_t generation = 0;
    std::chrono::system_clock::time_point until;
  };

  // Checks the files of `tls` and makes the first context; the errors name
  // the file and the reason, as the report port's do.
  static Result<std::unique_ptr<EndpointTLS>> Start(const log::Logger& logger, const config::TLSConfig& tls,
                                                    Registry& registry);

  // The context a new connection takes; `Attach` its ClientCheck to its SSL.
  std::shared_ptr<boost::asio::ssl::context> context() const { return context_; }
  // Where the handshake's verification notes what it found of the client
  // of `ssl` (Asio keeps the SSL's app data for itself).
  static void Attach(SSL* ssl, ClientCheck* check);
  // For the loop to wait on, -1 when there is none: readable when the
  // files may have changed (then `TakeChanges`), when the CRLs' next update
  // has come (then `CRLAlarm`).
  int watch_fd() const { return watch_ ? watch_->fd() : -1; }
  int crl_alarm_fd() const { return crl_alarm_ ? crl_alarm_->fd() : -1; }
  void TakeChanges();
  void CRLAlarm();
  // When to `Refresh` next; nullopt: only once `TakeChanges` saw a change.
  std::optional<std::chrono::steady_clock::time_point> next_look() const;
  // One look at the files, as described above.
  void Refresh();

  // Whether the client of `ssl` (a completed handshake) is still trusted,
  // verified again when the trust changed since `check` or the chain's
  // first expiry passed.
  bool StillTrusted(SSL* ssl, ClientCheck& check);
  // Counts a failed handshake of a client by its reason, unless the
  // client's verification already counted it.
  void HandshakeFailed(const boost::system::error_code& ec);

 private:
  EndpointTLS(const log::Logger& logger, const config::TLSConfig& tls, Registry& registry);
  Error InstallIdentity(tls::ServerIdentity& identity);
  Error InstallTrust(const tls::ClientTrustFiles& files);
  Error MakeContext();
  void RotationRefused(std::string_view message, const Error& err);
  // Looks at the files on the clock from now on, and says why.
  void OnTheClock(const Error& why);
  void SetCRLAlarm();
  // The handshake's verification of the client's chain, as OpenSSL's
  // certificate verification callback.
  static int VerifyClient(X509_STORE_CTX* store, void* self);
  // X509_V_OK, or the verification error the refusal is answered with.
  int Verified(X509* leaf, STACK_OF(X509) * chain, ClientCheck* check);
  bool verify_clients() const { return !rotation_.files().ClientCAFile.empty(); }

  const log::Logger& logger_;
  Registry& registry_;
  tls::TrustStore trust_;
  std::vector<OpenSSLPtr<X509>> chain_;  // the certificate chain served, leaf first
  OpenSSLPtr<EVP_PKEY> key_;
  std::vector<OpenSSLPtr<X509>> client_cas_;  // their names go to the clients
  std::shared_ptr<boost::asio::ssl::context> context_;
  tls::Rotation rotation_;  // after what its installers reach
  std::optional<tls::FileWatch> watch_;          // none: on the clock
  std::optional<tls::RealTimeAlarm> crl_alarm_;  // with a client CA
  tls::LookSchedule schedule_;
};

}  // namespace qnh::metrics
