#include "service/tls_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "base/file_descriptor.h"
#include "metrics/registry.h"
#include "service/tls_files.h"

namespace qnh::service {
namespace {

using std::chrono::system_clock;

// How often the library reads the checked copy: a few KB from memory.
constexpr unsigned kCopyWatchSeconds = 1;
constexpr std::string_view kIdentityFile = "identity.pem";
constexpr std::string_view kClientCAFile = "client-ca.pem";
// An empty directory given to the library as its CRL directory. It holds
// no list, so it revokes nothing; with one set, gRPC 1.51 installs its
// verification callback, which lets a missing list pass and logs the
// OpenSSL error of a client chain it refuses ("Certificate verify failed
// with code 10"): the only way the program learns that a client's
// certificate had expired rather than come from another CA.
constexpr std::string_view kNoRevocationsDir = "crl";

std::string RuntimeBase() {
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");  // systemd's; may list several
  std::string base = runtime != nullptr && *runtime != '\0' ? runtime : "/tmp";
  return base.substr(0, base.find(':'));
}

Result<std::string> MakePrivateDirectory() {
  std::string templ = RuntimeBase() + "/quor-node-health-tls.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return Error::Wrap("server.tls: the checked copy's directory", Error::FromErrno("mkdtemp " + templ));
  }
  return templ;  // mkdtemp makes it 0700
}

// Writes `content` to `dir`/`name` as the owner's alone, in one rename, so
// that a reader sees the old file or the new one, never a part.
Error WriteCopy(const std::string& dir, std::string_view name, const std::string& content) {
  const std::string path = fmt::format("{}/{}", dir, name), next = path + ".next";
  ::unlink(next.c_str());
  UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Error::FromErrno("open " + next);
  if (Error err = WriteAll(fd.get(), content, "write " + next)) return err;
  fd.reset();
  if (::rename(next.c_str(), path.c_str()) != 0) return Error::FromErrno("rename " + next);
  return Error();
}

TLSCredentials::FilesSeen LookAt(const config::TLSConfig& tls) {
  TLSCredentials::FilesSeen seen;
  for (const std::string* path : {&tls.CertFile, &tls.KeyFile, &tls.ClientCAFile}) {
    struct stat st {};
    if (path->empty()) continue;
    if (::stat(path->c_str(), &st) != 0) {
      seen += fmt::format("{} errno {};", *path, errno);
      continue;
    }
    seen += fmt::format("{} {} {} {} {}.{};", *path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec);
  }
  return seen;
}

std::shared_ptr<grpc::ServerCredentials> MakeCredentials(const std::string& dir, const config::TLSConfig& tls,
                                                         const std::shared_ptr<ClientIdentityCheck>& check) {
  const std::string identity = fmt::format("{}/{}", dir, kIdentityFile);
  const std::string client_ca = tls.ClientCAFile.empty() ? "" : fmt::format("{}/{}", dir, kClientCAFile);
  auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(identity, identity, client_ca,
                                                                                        kCopyWatchSeconds);
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  options.watch_identity_key_cert_pairs();
  if (!client_ca.empty()) {
    options.watch_root_certs();
    options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.set_crl_directory(fmt::format("{}/{}", dir, kNoRevocationsDir));
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::experimental::TlsServerCredentials(options);
  if (credentials && check) credentials->SetAuthMetadataProcessor(check);
  return credentials;
}

}  // namespace

TLSCredentials::TLSCredentials(const log::Logger& logger, const config::TLSConfig& tls, EventFd stop)
    : logger_(logger), tls_(tls), stop_(std::move(stop)) {}

TLSCredentials::~TLSCredentials() {
  stop_.Raise();
  if (thread_.joinable()) thread_.join();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

Result<std::unique_ptr<TLSCredentials>> TLSCredentials::Start(const log::Logger& logger,
                                                               const config::TLSConfig& tls) {
  Result<EventFd> stop = EventFd::Create();
  if (!stop.ok()) return stop.error();
  std::unique_ptr<TLSCredentials> made(new TLSCredentials(logger, tls, std::move(stop).value()));
  made->seen_ = LookAt(tls);
  Result<std::string> dir = MakePrivateDirectory();
  if (!dir.ok()) return dir.error();
  made->dir_ = std::move(dir).value();
  if (Error err = made->Install(system_clock::now())) return err;  // the directory goes with `made`
  if (::mkdir(fmt::format("{}/{}", made->dir_, kNoRevocationsDir).c_str(), 0700) != 0) {
    return Error::Wrap("server.tls: the checked copy's directory", Error::FromErrno("mkdir " + made->dir_));
  }
  if (!tls.AllowedClients.empty()) {
    made->identity_check_ = std::make_shared<ClientIdentityCheck>(logger, tls.AllowedClients);
  }
  made->credentials_ = MakeCredentials(made->dir_, tls, made->identity_check_);
  if (!made->credentials_) return Error::New("server.tls: gRPC made no TLS credentials of the files");
  made->thread_ = std::thread(&TLSCredentials::Refresh, made.get());
  return made;
}

// Checks the operator's files and, when they pass, writes the copy: the
// client CA first, so that a new certificate is never served before the
// CA that comes with it.
Error TLSCredentials::Install(system_clock::time_point now) {
  Result<ServerIdentity> identity = LoadServerIdentity(tls_, now);
  if (!identity.ok()) return identity.error();
  if (!tls_.ClientCAFile.empty()) {
    Result<std::string> client_ca = LoadClientCA(tls_);
    if (!client_ca.ok()) return client_ca.error();
    if (Error err = WriteCopy(dir_, kClientCAFile, client_ca.value())) return err;
  }
  if (Error err = WriteCopy(dir_, kIdentityFile, identity.value().pem)) return err;
  not_after_.store(system_clock::to_time_t(identity.value().not_after), std::memory_order_relaxed);
  if (metrics::Registry* registry = metrics::Active()) {
    registry->tls_certificate_expiry.Set(static_cast<double>(not_after_.load(std::memory_order_relaxed)));
    registry->tls_certificate_not_before.Set(
        static_cast<double>(system_clock::to_time_t(identity.value().not_before)));
  }
  return Error();
}

void TLSCredentials::Refresh() {
  const std::chrono::seconds interval{tls_.RefreshInterval};
  while (!WaitForAny({stop_.fd()}, interval)) {
    FilesSeen now_seen = LookAt(tls_);
    if (now_seen == seen_) continue;
    seen_ = std::move(now_seen);
    if (Error err = Install(system_clock::now())) {
      refused_rotations_.fetch_add(1, std::memory_order_relaxed);
      if (metrics::Registry* registry = metrics::Active()) registry->tls_rotations_refused.Add();
      logger_.Error("TLS certificate files refused", log::NamedError(err));
      continue;
    }
    logger_.Info("TLS certificate files reloaded");
  }
}

}  // namespace qnh::service
