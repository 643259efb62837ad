#include "service/client_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/server_context.h>

#include "service/client_identity.h"
#include "service/server_limits.h"

namespace qnh::service {

using std::chrono::system_clock;
using metrics::HandshakeFailure;

namespace {

// The client's certificate, and the other certificates it sent (empty
// when it sent none; they may hold a root, which verifies nothing).
constexpr char kCertificateProperty[] = "x509_pem_cert";
constexpr char kChainProperty[] = "x509_pem_cert_chain";
// Connections the table keeps before it forgets those that cannot still be
// open: above any connection budget (at most 512).
constexpr size_t kMaxSeen = 1024;

void CountRefusal(HandshakeFailure reason) {
  if (metrics::Registry* registry = metrics::Active()) {
    registry->tls_handshake_failures[static_cast<size_t>(reason)].Add();
  }
}

// Lets a chain pass whose issuer has no list (a CRL file need not cover
// every CA), and a list past its next update: the last good one stays in
// force (the refresh thread says so in a record).
int AllowMissingOrStaleList(int ok, X509_STORE_CTX* ctx) {
  const int err = X509_STORE_CTX_get_error(ctx);
  if (ok == 0 && (err == X509_V_ERR_UNABLE_TO_GET_CRL || err == X509_V_ERR_CRL_HAS_EXPIRED)) return 1;
  return ok;
}

HandshakeFailure ReasonOf(int err) {
  switch (err) {
    case X509_V_ERR_CERT_REVOKED: return HandshakeFailure::kRevokedCertificate;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return HandshakeFailure::kExpiredCertificate;
    default: return HandshakeFailure::kUntrustedCertificate;
  }
}

system_clock::time_point TimePoint(const ASN1_TIME* when) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(when, &tm) != 1) return {};
  return system_clock::from_time_t(timegm(&tm));
}

TrustVerdict Refused(HandshakeFailure reason, std::string why) { return {false, reason, std::move(why), {}}; }

// The first value of `property` in the connection's auth context; empty when none.
std::string_view Property(const grpc::AuthContext& context, const char* property) {
  const std::vector<grpc::string_ref> values = context.FindPropertyValues(property);
  return values.empty() ? std::string_view() : std::string_view(values.front().data(), values.front().size());
}

std::string_view View(grpc::string_ref ref) { return std::string_view(ref.data(), ref.size()); }

// The identities of a connection's certificate, for the refusal's record.
std::string IdentityOf(const grpc::AuthContext& context) { return ShownIdentities(PresentedIdentities(context)); }

}  // namespace

struct ClientTrust::Generation {
  uint64_t number = 0;
  OpenSSLPtr<X509_STORE> store;
  bool with_crls = false;
};

ClientTrust::ClientTrust(const log::Logger& logger, std::function<void(std::string_view)> close_peer)
    : logger_(logger), close_peer_(std::move(close_peer)) {}

void ClientTrust::Install(const ClientTrustFiles& files) {
  auto next = std::make_shared<Generation>();
  std::shared_ptr<const Generation> last = current_.load();
  next->number = last ? last->number + 1 : 1;
  next->store.reset(X509_STORE_new());
  for (const auto& ca : files.cas) X509_STORE_add_cert(next->store.get(), ca.get());
  for (const auto& crl : files.crls) X509_STORE_add_crl(next->store.get(), crl.get());
  next->with_crls = !files.crls.empty();
  ERR_clear_error();  // a CA given twice
  current_.store(std::move(next));
}

TrustVerdict ClientTrust::Verify(std::string_view certificate_pem, std::string_view chain_pem,
                                  system_clock::time_point now) const {
  std::shared_ptr<const Generation> trust = current_.load();
  OpenSSLPtr<BIO> leaf_in(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  OpenSSLPtr<X509> leaf(PEM_read_bio_X509(leaf_in.get(), nullptr, nullptr, nullptr));
  OpenSSLPtr<BIO> in(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  OpenSSLPtr<STACK_OF(X509)> rest(sk_X509_new_null());
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) sk_X509_push(rest.get(), cert);
  ERR_clear_error();
  if (!leaf || !trust) return Refused(HandshakeFailure::kUntrustedCertificate, "no client certificate to verify");

  OpenSSLPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), trust->store.get(), leaf.get(), rest.get()) != 1) {
    ERR_clear_error();
    return Refused(HandshakeFailure::kOther, "the client certificate could not be verified");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  X509_STORE_CTX_set_time(ctx.get(), 0, system_clock::to_time_t(now));
  if (trust->with_crls) X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  X509_STORE_CTX_set_verify_cb(ctx.get(), AllowMissingOrStaleList);
  const bool verified = X509_verify_cert(ctx.get()) == 1;
  const int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (!verified) {
    return Refused(ReasonOf(err), fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(err)));
  }
  TrustVerdict verdict{true, {}, {}, TimePoint(X509_get0_notAfter(leaf.get()))};
  for (int i = 0; i < sk_X509_num(rest.get()); ++i) {
    verdict.until = std::min(verdict.until, TimePoint(X509_get0_notAfter(sk_X509_value(rest.get(), i))));
  }
  return verdict;
}

TrustVerdict ClientTrust::CheckCall(const grpc::AuthContext& context) {
  const std::string_view certificate = Property(context, kCertificateProperty);
  if (certificate.empty()) return Refused(HandshakeFailure::kUntrustedCertificate, "no client certificate");
  const std::string_view chain = Property(context, kChainProperty);
  const void* connection = certificate.data();
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(certificate.data()), certificate.size(), digest.data());
  const uint64_t generation = current_.load()->number;
  const auto now = system_clock::now();
  const auto steady_now = std::chrono::steady_clock::now();

  std::string peer;
  {
    std::lock_guard lock(mu_);
    auto it = seen_.find(connection);
    if (it != seen_.end() && it->second.digest == digest) {
      Seen& entry = it->second;
      entry.last_call = steady_now;
      peer = entry.peer;
      if (entry.generation == generation && now < entry.verdict.until) {
        if (!entry.verdict.trusted && !peer.empty()) close_peer_(peer);
        return entry.verdict;
      }
    }
  }
  TrustVerdict verdict = Verify(certificate, chain, now);
  {
    std::lock_guard lock(mu_);
    if (seen_.size() >= kMaxSeen) Prune(steady_now);
    seen_[connection] = Seen{digest, generation, verdict, peer, steady_now};
  }
  if (!verdict.trusted) {
    CountRefusal(verdict.reason);
    logger_.Warn("client certificate no longer trusted", log::String("identity", IdentityOf(context)),
                 log::NamedError(Error::New(verdict.why)));
    if (!peer.empty()) close_peer_(peer);
  }
  return verdict;
}

void ClientTrust::NotePeer(const grpc::AuthContext& context, std::string_view peer) {
  const std::string_view certificate = Property(context, kCertificateProperty);
  if (certificate.empty()) return;  // a plaintext call
  std::lock_guard lock(mu_);
  auto it = seen_.find(certificate.data());
  if (it != seen_.end() && it->second.peer.empty()) it->second.peer = peer;
}

void ClientTrust::Prune(std::chrono::steady_clock::time_point now) {
  // A connection without a call for the idle bound has been closed by the server.
  std::erase_if(seen_, [now](const auto& entry) { return now - entry.second.last_call > kConnectionIdleBound; });
  if (seen_.size() >= kMaxSeen) seen_.clear();  // a cache: calls verify afresh
}

namespace {

class Verifier final : public grpc::experimental::ExternalCertificateVerifier {
 public:
  explicit Verifier(std::shared_ptr<ClientTrust> trust) : trust_(std::move(trust)) {}

  // Runs on the thread of the handshake: a few signature checks.
  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    TrustVerdict verdict =
        trust_->Verify(View(request->peer_cert()), View(request->peer_cert_full_chain()), system_clock::now());
    if (!verdict.trusted) CountRefusal(verdict.reason);
    *sync_status = verdict.trusted ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, verdict.why);
    return true;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  const std::shared_ptr<ClientTrust> trust_;
};

class PeerNoteFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit PeerNoteFactory(std::shared_ptr<ClientTrust> trust) : trust_(std::move(trust)) {}
  // Asked as the call starts, once the processor has let it through; it
  // makes no interceptor (null), the note is all it does.
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    grpc::ServerContextBase* context = info->server_context();
    if (std::shared_ptr<const grpc::AuthContext> auth = context->auth_context()) {
      trust_->NotePeer(*auth, context->peer());
    }
    return nullptr;
  }

 private:
  const std::shared_ptr<ClientTrust> trust_;
};

}  // namespace

std::shared_ptr<grpc::experimental::CertificateVerifier> ClientTrust::HandshakeVerifier() {
  return grpc::experimental::ExternalCertificateVerifier::Create<Verifier>(shared_from_this());
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> ClientTrust::PeerRecorder() {
  return std::make_unique<PeerNoteFactory>(shared_from_this());
}

}  // namespace qnh::service
