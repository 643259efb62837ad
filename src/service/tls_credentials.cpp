#include "service/tls_credentials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "base/file_descriptor.h"
#include "base/process/start_thread.h"
#include "metrics/registry.h"
#include "tls/files.h"

// Linux 6.3's; older kernels refuse it with EINVAL, and the copy is made without.
#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

namespace qnh::service {

using net::EventFd;
using net::WaitForAny;
using process::StartThread;
using tls::FileWatch;
using tls::LookSchedule;
using tls::RealTimeAlarm;

namespace {

using std::chrono::system_clock;

// The configuration section the files come from, as errors name it.
constexpr std::string_view kSection = "server.tls";
// How often the library reads the copies (a few KB from memory, on a thread
// of its own): the coarsest period that keeps "a rotated pair serves new
// connections within a second". Its file watcher has no other trigger, and
// gRPC 1.51 offers no public provider that could be told of a change.
constexpr unsigned kCopyWatchSeconds = 1;
// With a CRL directory set, gRPC 1.51 installs its verification callback,
// which lets a missing list pass and logs the OpenSSL error of a client
// chain it refuses ("Certificate verify failed with code 10"): the only way
// the program learns that a client's certificate had expired rather than
// come from another CA. A device holds no list and nothing can be put under
// it, so it revokes nothing and leaves nothing to remove; the CRLs the
// daemon applies are the client trust's (client_trust.h).
constexpr char kNoRevocationsDir[] = "/dev/null";
// The longest wait between two looks at the files, whatever the setting:
// the wait's deadline must not overflow.
constexpr std::chrono::seconds kLongestRefreshWait{std::chrono::hours(24 * 365)};
// What earlier versions named the directory of their copy.
constexpr std::string_view kLeftCopyPrefix = "quor-node-health-tls.";

// A memfd the kernel lets nobody change once written, nor any process
// execute.
Result<UniqueFd> SealedMemory(std::string_view name, std::string_view content) {
  const std::string label = fmt::format("quor-node-health-{}", name);
  UniqueFd fd(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL));
  if (!fd.valid() && errno == EINVAL) fd.reset(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return Error::FromErrno("memfd_create " + label);
  if (Error err = WriteAll(fd.get(), content, "write " + label)) return err;
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return Error::FromErrno("seal " + label);
  }
  return fd;
}

std::shared_ptr<grpc::ServerCredentials> MakeCredentials(const std::string& identity, const std::string& client_ca,
                                                         const std::shared_ptr<ClientTrust>& trust,
                                                         const std::shared_ptr<ClientIdentityCheck>& check) {
  auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(identity, identity, client_ca,
                                                                                        kCopyWatchSeconds);
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  options.watch_identity_key_cert_pairs();
  if (trust) {
    options.watch_root_certs();
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.set_crl_directory(kNoRevocationsDir);
    options.set_certificate_verifier(trust->HandshakeVerifier());
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::experimental::TlsServerCredentials(options);
  if (credentials && check) credentials->SetAuthMetadataProcessor(check);
  return credentials;
}

}  // namespace

Error TLSCredentials::SealedCopy::Put(std::string_view name, std::string_view content) {
  Result<UniqueFd> made = SealedMemory(name, content);
  if (!made.ok()) return Error::Wrap("server.tls: the checked copy cannot be made", made.error());
  if (!fd_.valid()) {
    fd_ = std::move(made).value();
    return Error();
  }
  // The path names this descriptor number; dup3 swaps what it refers to at once.
  if (::dup3(made.value().get(), fd_.get(), O_CLOEXEC) < 0) {
    return Error::Wrap("server.tls: the checked copy cannot be made", Error::FromErrno("dup3"));
  }
  return Error();
}

std::string TLSCredentials::SealedCopy::path() const { return fmt::format("/proc/self/fd/{}", fd_.get()); }

TLSCredentials::TLSCredentials(const log::Logger& logger, const config::TLSConfig& tls, EventFd stop,
                               metrics::Registry* figures)
    : logger_(logger),
      figures_(figures),
      rotation_(tls, std::string(kSection),
                {[this](const tls::ClientTrustFiles& files) { return InstallTrust(files); },
                 [this](tls::ServerIdentity& identity) { return InstallIdentity(identity); }}),
      stop_(std::move(stop)) {}

TLSCredentials::~TLSCredentials() {
  stop_.Raise();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<TLSCredentials>> TLSCredentials::Start(const log::Logger& logger, const config::TLSConfig& tls,
                                                               std::function<void(std::string_view)> close_peer,
                                                               metrics::Registry* figures) {
  Result<EventFd> stop = EventFd::Create();
  if (!stop.ok()) return stop.error();
  if (Error err = tls::KeepKeyOutOfCoreDumps()) return err;
  std::unique_ptr<TLSCredentials> made(new TLSCredentials(logger, tls, std::move(stop).value(), figures));
  // Watched before the files are read, so that no change after it goes unseen.
  Result<FileWatch> watch = FileWatch::Start({tls.CertFile, tls.KeyFile, tls.ClientCAFile, tls.CRLFile});
  if (watch.ok()) {
    made->watch_.emplace(std::move(watch).value());
  } else {
    made->OnTheClock(watch.error());
  }
  if (!tls.ClientCAFile.empty()) {
    made->trust_ = std::make_shared<ClientTrust>(logger, std::move(close_peer), figures);
    Result<RealTimeAlarm> alarm = RealTimeAlarm::Make();
    if (!alarm.ok()) return alarm.error();
    made->crl_alarm_.emplace(std::move(alarm).value());
  }
  if (Error err = made->rotation_.Install(system_clock::now())) return err;
  made->ArmCRLTimer();
  if (made->trust_) {
    made->identity_check_ = std::make_shared<ClientIdentityCheck>(logger, made->trust_, tls.AllowedClients);
  }
  made->credentials_ = MakeCredentials(made->identity_.path(), made->trust_ ? made->client_ca_.path() : "",
                                       made->trust_, made->identity_check_);
  if (!made->credentials_) return Error::New("server.tls: gRPC made no TLS credentials of the files");
  Result<std::thread> thread = StartThread([raw = made.get()] { raw->Refresh(); });
  if (!thread.ok()) return thread.error();
  made->thread_ = std::move(thread).value();
  return made;
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> TLSCredentials::PeerRecorder() const {
  return trust_ ? trust_->PeerRecorder() : nullptr;
}

Error TLSCredentials::InstallTrust(const tls::ClientTrustFiles& files) {
  if (Error err = client_ca_.Put("client-ca", files.ca_pem)) return err;
  trust_->Install(files);
  return Error();
}

Error TLSCredentials::InstallIdentity(tls::ServerIdentity& identity) {
  if (Error err = identity_.Put("identity", identity.pem)) return err;
  if (metrics::Registry* registry = figures_) {
    registry->tls_certificate_expiry.Set(static_cast<double>(system_clock::to_time_t(identity.not_after)));
    registry->tls_certificate_not_before.Set(static_cast<double>(system_clock::to_time_t(identity.not_before)));
  }
  return Error();
}

void TLSCredentials::Refused(std::string_view message, const Error& err) {
  if (metrics::Registry* registry = figures_) registry->tls_rotations_refused.Add();
  logger_.Error(message, log::NamedError(err));
}

void TLSCredentials::ArmCRLTimer() {
  if (crl_alarm_) crl_alarm_->Set(rotation_.CRLsStaleAt());
}

void TLSCredentials::OnTheClock(const Error& why) {
  watch_.reset();
  logger_.Warn("TLS certificate files looked at every refresh_interval", log::NamedError(why));
}

void TLSCredentials::Look() {
  const system_clock::time_point now = system_clock::now();
  const tls::Rotation::Look look = rotation_.LookAgain(now);
  if (look.outcome == tls::Rotation::Outcome::kRefused) Refused("TLS certificate files refused", look.error);
  if (look.outcome == tls::Rotation::Outcome::kReloaded) logger_.Info("TLS certificate files reloaded");
  if (Error stale = rotation_.StaleCRLs(now)) Refused("TLS CRL past its next update, kept in force", stale);
  ArmCRLTimer();
}

void TLSCredentials::Refresh() {
  using Steady = std::chrono::steady_clock;
  const std::chrono::seconds interval = std::clamp(std::chrono::seconds(rotation_.files().RefreshInterval),
                                                   std::chrono::seconds(1), kLongestRefreshWait);
  LookSchedule schedule(interval, Steady::now());
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    if (auto at = schedule.next(watch_ && watch_->complete())) {
      wait = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(*at - Steady::now()));
    }
    const std::optional<size_t> woke =
        WaitForAny({stop_.fd(), watch_ ? watch_->fd() : -1, crl_alarm_ ? crl_alarm_->fd() : -1}, wait);
    if (woke == 0u) return;
    if (woke == 1u) {
      Result<bool> changed = watch_->TakeChanges();
      if (!changed.ok()) {
        OnTheClock(changed.error());
        schedule.Unwatched(Steady::now());
      } else if (changed.value()) {
        schedule.Changed(Steady::now());
      }
      continue;
    }
    if (woke == 2u) {
      crl_alarm_->Take();
      if (Error stale = rotation_.StaleCRLs(system_clock::now())) {
        Refused("TLS CRL past its next update, kept in force", stale);
      }
      ArmCRLTimer();
      continue;
    }
    Look();
    schedule.Looked(Steady::now());
  }
}

void RemoveLeftCopies(const log::Logger& logger) {
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");  // systemd's; may list several
  if (runtime == nullptr || *runtime == '\0') return;
  const std::string base = std::string(runtime).substr(0, std::string_view(runtime).find(':'));
  std::error_code err;
  for (const auto& entry : std::filesystem::directory_iterator(base, err)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(kLeftCopyPrefix) || !entry.is_directory(err) || entry.is_symlink(err)) continue;
    UniqueFd dir(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;  // another process holds it
    std::filesystem::remove_all(entry.path(), err);
    logger.Info("removed a TLS copy an earlier run left", log::String("path", entry.path().string()));
  }
}

}  // namespace qnh::service
