#include "service/client_trust.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/server_context.h>

#include "metrics/registry.h"
#include "service/client_identity.h"
#include "service/server_limits.h"
#include "tls/identity.h"

namespace qnh::service {

using std::chrono::system_clock;

namespace {

// The client's certificate, and the other certificates it sent (empty
// when it sent none; they may hold a root, which verifies nothing).
constexpr char kCertificateProperty[] = "x509_pem_cert";
constexpr char kChainProperty[] = "x509_pem_cert_chain";
// Connections the table keeps before it forgets those that cannot still be
// open: above any connection budget (at most 512).
constexpr size_t kMaxSeen = 1024;

void CountRefusal(metrics::Registry* registry, tls::Refusal reason) {
  if (registry != nullptr) {
    registry->tls_handshake_failures[static_cast<size_t>(metrics::HandshakeFailureOf(reason))].Add();
  }
}

TrustVerdict Refused(tls::Refusal reason, std::string why) { return {false, reason, std::move(why), {}}; }

// The first value of `property` in the connection's auth context; empty when none.
std::string_view Property(const grpc::AuthContext& context, const char* property) {
  const std::vector<grpc::string_ref> values = context.FindPropertyValues(property);
  return values.empty() ? std::string_view() : std::string_view(values.front().data(), values.front().size());
}

std::string_view View(grpc::string_ref ref) { return std::string_view(ref.data(), ref.size()); }

// The identities of a connection's certificate, for the refusal's record.
std::string IdentityOf(const grpc::AuthContext& context) { return tls::ShownIdentities(PresentedIdentities(context)); }

}  // namespace

ClientTrust::ClientTrust(const log::Logger& logger, std::function<void(std::string_view)> close_peer,
                         metrics::Registry* figures)
    : logger_(logger), figures_(figures), close_peer_(std::move(close_peer)) {}

TrustVerdict ClientTrust::CheckCall(const grpc::AuthContext& context) {
  const std::string_view certificate = Property(context, kCertificateProperty);
  if (certificate.empty()) return Refused(tls::Refusal::kUntrusted, "no client certificate");
  const std::string_view chain = Property(context, kChainProperty);
  const void* connection = certificate.data();
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(certificate.data()), certificate.size(), digest.data());
  const uint64_t generation = store_.generation();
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
    CountRefusal(figures_, verdict.reason);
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
    if (!verdict.trusted) CountRefusal(trust_->figures(), verdict.reason);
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
