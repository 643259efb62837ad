// A stand-in for a daemon's grpc.health.v1 endpoint (containerd, quor-node-adm).
//
// The server listens on a UNIX socket path and/or on 127.0.0.1 with a port
// the system picks, and answers `Check` for the whole server (empty service
// name) with a status that can be switched while it runs, including never
// answering at all. It can also run without the health service, like a
// daemon that offers other services only. Destroying it stops the server at
// once and ends calls that are still waiting, so it can never wedge a test.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "base/error.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"

namespace qnh::fakes {

enum class HealthAnswer {
  kServing,
  kNotServing,
  kServiceUnknown,
  kUnknown,
  kNever,  // hold the call until the client's deadline or the server's stop
};

struct GrpcHealthServerOptions {
  std::string unix_path{};      // listen on this UNIX socket path when set
  bool tcp = false;             // listen on 127.0.0.1, port chosen by the system
  bool health_service = true;   // false: offer another service only, as a daemon may
  HealthAnswer answer = HealthAnswer::kServing;
};

class GrpcHealthServer {
 public:
  static Result<std::unique_ptr<GrpcHealthServer>> Start(const GrpcHealthServerOptions& options);
  ~GrpcHealthServer();

  GrpcHealthServer(const GrpcHealthServer&) = delete;
  GrpcHealthServer& operator=(const GrpcHealthServer&) = delete;

  void SetAnswer(HealthAnswer answer) { answer_ = answer; }

  // "127.0.0.1:<port>"; empty without a TCP listener.
  const std::string& tcp_address() const { return tcp_address_; }
  // "unix://<path>"; empty without a UNIX listener.
  const std::string& unix_target() const { return unix_target_; }

  // The peer of every `Check` call received so far, in arrival order.
  std::vector<std::string> CheckPeers() const;

 private:
  class HealthService;

  GrpcHealthServer();

  std::atomic<HealthAnswer> answer_{HealthAnswer::kServing};
  mutable std::mutex mu_;
  std::vector<std::string> peers_;
  std::string tcp_address_;
  std::string unix_target_;
  // Declared before the server, which must stop before the service goes.
  std::unique_ptr<HealthService> service_;
  // Unimplemented throughout; it only gives a server without health service
  // something to serve, which the library requires.
  quornodehealth::QuorNodeHealth::CallbackService other_service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace qnh::fakes
