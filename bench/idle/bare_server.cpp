// A bare callback server on the daemon's accept path, for idle_bench to
// set the daemon against: grpc.health.v1 Check answered SERVING at once by
// a callback service, on connections that a thread of its own accepts
// from a listening socket and hands to gRPC through an external connection
// acceptor, as the daemon's serving threads do, with the daemon's server
// limits; no interceptor, no connection budget, no memory guard, no
// report queue. What remains of its wake-ups and costs is gRPC's own.
//
//   idle_bare_server PORT [CERT KEY]   (with CERT and KEY: TLS, as the
//                                       daemon's tls section serves it)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "base/net/event_fd.h"
#include "base/net/listener.h"
#include "service/server_limits.h"

namespace {

class BareHealth final : public grpc::health::v1::Health::CallbackService {
  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context, const grpc::health::v1::HealthCheckRequest*,
                                  grpc::health::v1::HealthCheckResponse* response) override {
    response->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

std::string Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::shared_ptr<grpc::ServerCredentials> Credentials(int argc, char** argv) {
  if (argc < 4) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({Read(argv[3]), Read(argv[2])});
  return grpc::SslServerCredentials(options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: idle_bare_server PORT [CERT KEY]\n");
    return 1;
  }
  qnh::Result<qnh::net::Listener> listener =
      qnh::net::Listener::Listen("tcp", fmt::format("127.0.0.1:{}", argv[1]));
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  BareHealth service;
  grpc::ServerBuilder builder;
  qnh::service::ApplyServerLimits(builder);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, Credentials(argc, argv));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  qnh::Result<qnh::net::EventFd> never = qnh::net::EventFd::Create();
  if (server == nullptr || !never.ok()) return 1;
  const int listener_fd = listener.value().fd();
  std::thread serving([&] {
    (void)listener.value().AcceptUntil(never.value(), [&](int fd) {
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters conn;
      conn.listener_fd = listener_fd;
      conn.fd = fd;
      acceptor->HandleNewConnection(&conn);
    });
  });
  server->Wait();  // until the benchmark kills it
  return 0;
}
