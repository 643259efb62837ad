// The credentials the report port speaks TLS with, and their rotation.
//
// At start the operator's files are checked (tls/files.h) and what passed
// is handed to gRPC's own TLS server credentials, whose file-watching
// certificate provider reads it once a second. Nothing of it touches a
// disk: each copy is a sealed memfd that the provider reads by its
// /proc/self/fd path, and a rotation swaps the descriptor behind that path
// in one dup3(). The memory goes with the process, however it ends. Once
// TLS is on, the process is also made undumpable with a core limit of 0:
// gRPC and OpenSSL keep the key in their own heap for the handshakes.
//
// A thread looks at the operator's files when they change (file_watch.h:
// inotify on the files, the links to them and their directories), once
// they have been left alone for a second (LookSchedule), and at most refresh_interval after
// the first change; where inotify cannot tell (a network or FUSE file
// system, no inotify instance to be had: the warn record "TLS certificate
// files looked at every refresh_interval" {error}), every refresh_interval.
// When they have changed (path, inode, size or modification time) it checks them
// again: a pair that passes replaces the copy and is served to new
// connections within a second (the library reads the copies once a second:
// its file watcher has no other trigger), with the info record "TLS certificate files
// reloaded"; one that fails leaves the copy, and the connections it serves,
// as they were, with one error record "TLS certificate files refused"
// {error} per change seen, not one per look. The CRLs' next update is
// waited for on a timer of the real-time clock. The client CA file and the CRL
// file are checked and put in force the same way, apart from the pair, as
// the client trust's next generation (client_trust.h), which reaches the
// connections already open at their next call. A CRL in force that passes
// its next update stays in force, with one error record "TLS CRL past its
// next update, kept in force" {error}. Connections already open keep the
// certificate they were made with.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/security/server_credentials.h>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/net/event_fd.h"
#include "config/config.h"
#include "log/logger.h"
#include "service/client_identity.h"
#include "service/client_trust.h"
#include "tls/file_watch.h"
#include "tls/files.h"
#include "tls/rotation.h"

namespace qnh::service {

class TLSCredentials {
 public:
  // Checks the files of `tls` and makes the copies, the credentials and
  // the refresh thread. Fails with the reason of the first file that does
  // not pass, or when a copy or the thread cannot be made. With mutual TLS,
  // `close_peer` closes the connection of a peer (gRPC's peer text) that
  // the client trust refuses, once it has no call in flight.
  static Result<std::unique_ptr<TLSCredentials>> Start(const log::Logger& logger, const config::TLSConfig& tls,
                                                       std::function<void(std::string_view peer)> close_peer,
                                                       metrics::Registry* figures);
  // Stops the refresh thread.
  ~TLSCredentials();
  TLSCredentials(const TLSCredentials&) = delete;
  TLSCredentials& operator=(const TLSCredentials&) = delete;

  // For the TLS listener's acceptor: mutual TLS when a client CA is set,
  // with the identity check when allowed_clients are.
  std::shared_ptr<grpc::ServerCredentials> credentials() const { return credentials_; }
  // With mutual TLS, for the TLS server's interceptors (client_trust.h); else null.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> PeerRecorder() const;

  // A copy the library reads by path, in a sealed memfd: "/proc/self/fd/N".
  class SealedCopy {
   public:
    // Puts `content` behind the path, which stays the same from the first
    // call on: a reader sees the old copy or the new one, never a part.
    Error Put(std::string_view name, std::string_view content);
    std::string path() const;

   private:
    UniqueFd fd_;
  };

 private:
  TLSCredentials(const log::Logger& logger, const config::TLSConfig& tls, net::EventFd stop,
                 metrics::Registry* figures);
  // The rotation's installers: put in force what passed.
  Error InstallTrust(const tls::ClientTrustFiles& files);
  Error InstallIdentity(tls::ServerIdentity& identity);
  void Refresh();
  // Looks at the files and puts in force what changed and passes.
  void Look();
  // Looks at the files on the clock from now on, and says why.
  void OnTheClock(const Error& why);
  // Sets the CRL timer to the second after the lists' next update; none
  // once said, or without lists.
  void ArmCRLTimer();
  // Counts a refused change, or stale CRLs kept, and writes its error record.
  void Refused(std::string_view message, const Error& err);

  const log::Logger& logger_;
  metrics::Registry* const figures_;  // null where the metrics are off
  SealedCopy identity_, client_ca_;
  std::shared_ptr<ClientTrust> trust_;  // with mutual TLS
  tls::Rotation rotation_;  // after what its installers reach
  std::shared_ptr<ClientIdentityCheck> identity_check_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  std::optional<tls::FileWatch> watch_;  // none: on the clock
  std::optional<tls::RealTimeAlarm> crl_alarm_;  // with mutual TLS
  net::EventFd stop_;
  std::thread thread_;
};

// Removes what earlier versions left in $RUNTIME_DIRECTORY when they did
// not end cleanly: directories "quor-node-health-tls.*" that held a copy
// of the certificate and key. A directory on which another process holds a
// lock (flock) is left alone. Only a run that serves calls this.
void RemoveLeftCopies(const log::Logger& logger);

}  // namespace qnh::service
