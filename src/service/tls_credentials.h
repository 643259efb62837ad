// The credentials the report port speaks TLS with, and their rotation.
//
// At start the operator's files are checked (tls_files.h) and a copy of
// what passed is written to a directory of the daemon's own (mode 0700,
// files 0600) under the runtime directory: $RUNTIME_DIRECTORY, which
// systemd sets for the unit and the DaemonSet points at a memory-backed
// volume, else /tmp. gRPC's own TLS server credentials read that copy
// through its file-watching certificate provider, once a second.
//
// A thread looks at the operator's files every refresh_interval. When they
// have changed (path, inode, size or modification time) it checks them
// again: a pair that passes replaces the copy with one rename and is served
// to new connections within a second, with the info record "TLS
// certificate files reloaded"; one that fails leaves the copy, and the
// connections it serves, as they were, with one error record "TLS
// certificate files refused" {error} per change seen, not one per look.
// Connections already open keep the certificate they were made with. The
// directory goes when the object does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/security/server_credentials.h>

#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "service/client_identity.h"
#include "service/event_fd.h"

namespace qnh::service {

class TLSCredentials {
 public:
  // Checks the files of `tls` and makes the copy, the credentials and the
  // refresh thread. Fails with the reason of the first file that does not
  // pass, or when the copy cannot be written.
  static Result<std::unique_ptr<TLSCredentials>> Start(const log::Logger& logger, const config::TLSConfig& tls);
  // Stops the refresh thread and removes the copy.
  ~TLSCredentials();
  TLSCredentials(const TLSCredentials&) = delete;
  TLSCredentials& operator=(const TLSCredentials&) = delete;

  // For the TLS listener's acceptor: mutual TLS when a client CA is set,
  // with the identity check when allowed_clients are.
  std::shared_ptr<grpc::ServerCredentials> credentials() const { return credentials_; }

  // For the metrics: the certificate served to new connections expires
  // then (Unix seconds); calls refused by the identity check; rotated files
  // refused.
  int64_t certificate_not_after() const { return not_after_.load(std::memory_order_relaxed); }
  uint64_t refused_identities() const { return identity_check_ ? identity_check_->refused() : 0; }
  uint64_t refused_rotations() const { return refused_rotations_.load(std::memory_order_relaxed); }

  // What the refresh thread compares to tell a change: each file's path,
  // device, inode, size and modification time, or the errno of its stat.
  using FilesSeen = std::string;

 private:
  TLSCredentials(const log::Logger& logger, const config::TLSConfig& tls, EventFd stop);
  Error Install(std::chrono::system_clock::time_point now);
  void Refresh();

  const log::Logger& logger_;
  const config::TLSConfig tls_;
  std::string dir_;  // the copy's directory
  FilesSeen seen_;
  std::atomic<int64_t> not_after_{0};
  std::atomic<uint64_t> refused_rotations_{0};
  std::shared_ptr<ClientIdentityCheck> identity_check_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  EventFd stop_;
  std::thread thread_;
};

}  // namespace qnh::service
