#include "bare_exchanges.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <openssl/ssl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <fmt/format.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace qnh::bench {
namespace {

constexpr std::string_view kUnix = "unix://";

// A blocking connect to "unix://<path>" or "<IPv4>:<port>"; -1 on failure.
int Connect(const std::string& target) {
  if (target.rfind(kUnix, 0) == 0) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, target.c_str() + kUnix.size(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }
  const size_t colon = target.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

bool CheckOn(const std::shared_ptr<grpc::Channel>& channel) {
  using namespace std::chrono_literals;
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + 10s);
  call.set_wait_for_ready(true);
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status =
      grpc::health::v1::Health::NewStub(channel)->Check(&call, grpc::health::v1::HealthCheckRequest(), &response);
  return status.ok() && response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

}  // namespace

bool BareGet(const std::string& url) {
  const bool tls = url.rfind("https://", 0) == 0;
  const std::string rest = url.substr(tls ? 8 : 7);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash), path = rest.substr(slash);
  const int fd = Connect(authority);
  if (fd < 0) return false;
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", path, authority);
  char head[4096];
  int got = 0;
  if (!tls) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      got = static_cast<int>(::recv(fd, head, sizeof head, 0));
    }
  } else {
    // A fresh context each time: no session, nothing checked.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      got = SSL_read(ssl, head, sizeof head);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
  }
  ::close(fd);
  return got >= 12 && std::string_view(head + 9, 3) == "200";
}

bool BareHealthCheck(const std::string& target) {
  using namespace std::chrono_literals;
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 5s)) return false;
  return CheckOn(channel);
}

bool FdChannelHealthCheck(const std::string& target) {
  const int fd = Connect(target);
  if (fd < 0) return false;
  return CheckOn(grpc::CreateInsecureChannelFromFd(target, fd));  // the channel owns the socket
}

}  // namespace qnh::bench
