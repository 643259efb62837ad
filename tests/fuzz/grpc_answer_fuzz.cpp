// Fuzz target: the gRPC health probe's reading of what a server sends.
//
// The input is every byte the server sends on the connection, from its
// HTTP/2 settings to the last trailer, after which it closes its side. A
// server on a UNIX socket in a temporary directory sends them to each
// connection the probe's HealthConnection opens. Whatever the bytes, the
// connection and the Check end (at the latest at their deadline) in a status
// with a gRPC code.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "probes/grpc_health_connection.h"

namespace {

using qnh::healthzcheck::GrpcCode;
using qnh::healthzcheck::HealthConnection;
using namespace std::chrono_literals;

// Serves one connection at a time: sends the current input, closes its
// side, reads until the probe closes.
class ScriptedServer {
 public:
  ScriptedServer() {
    char dir[] = "/tmp/qnh-grpc-answer-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    path_ = std::string(dir) + "/server.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      std::abort();
    }
    std::thread([this] { Serve(); }).detach();  // lives as long as the process
  }

  std::string target() const { return "unix://" + path_; }

  void SetAnswer(std::string bytes) {
    const std::lock_guard lock(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string answer;
      {
        const std::lock_guard lock(mu_);
        answer = answer_;
      }
      for (size_t at = 0; at < answer.size();) {
        const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    }
  }

  std::string path_;
  int listener_ = -1;
  std::mutex mu_;
  std::string answer_;
};

ScriptedServer& Server() {
  static ScriptedServer* const server = new ScriptedServer();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedServer& server = Server();
  server.SetAnswer(std::string(reinterpret_cast<const char*>(data), size));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  qnh::Result<HealthConnection> connection = HealthConnection::Open(server.target(), deadline, 2s);
  if (!connection.ok()) return 0;
  const HealthConnection::Answer answer = connection.value().Check(deadline);
  const int code = static_cast<int>(answer.status.code);
  FUZZ_CHECK(code >= static_cast<int>(GrpcCode::kOK) && code <= static_cast<int>(GrpcCode::kUnauthenticated));
  FUZZ_CHECK(answer.status.ok() || !answer.status.message.empty());
  return 0;
}
