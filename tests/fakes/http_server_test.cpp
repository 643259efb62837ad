// The loopback HTTP fake must never wedge the test that uses it: a client
// left waiting on a silent connection is let go when the server stops.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "fakes/tls_cert.h"
#include "support/child_process.h"

namespace qnh::fakes {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A raw client socket connected to 127.0.0.1:`port`.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  void Send(const std::string& data) const { ASSERT_EQ(::send(fd_, data.data(), data.size(), 0), ssize_t(data.size())); }

  // True when the server closes the connection within `timeout`; what it
  // sends before that is read and dropped.
  bool ClosedWithin(std::chrono::milliseconds timeout) const {
    const auto give_up = Clock::now() + timeout;
    char ignored[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(fd_, ignored, sizeof ignored, 0) <= 0) return true;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(HTTPServerTest, StoppingEndsSilentConnections) {
  testing::TempDir dir;
  const Result<std::string> pem = WriteSelfSignedPEM("fake.example", dir.path());
  ASSERT_TRUE(pem.ok()) << pem.error().text();
  struct Case {
    const char* name;
    HTTPServer::Options options;
    std::string sent;  // what the client sends before it waits
  };
  const Case cases[] = {
      {"request never answered", {}, "GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"request head never finished", {}, "GET /hang HTTP/1.1\r\n"},
      {"TLS handshake never begun", {pem.value(), pem.value()}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<HTTPServer>> server = HTTPServer::Start(c.options);
    ASSERT_TRUE(server.ok()) << server.error().text();
    server.value()->Hang("/hang");
    const RawClient client(server.value()->port());
    ASSERT_TRUE(client.connected());
    if (!c.sent.empty()) client.Send(c.sent);
    EXPECT_FALSE(client.ClosedWithin(200ms));

    // Stopping must not wait for the client; the client then sees the end.
    auto stopped = std::async(std::launch::async, [&] { server.value().reset(); });
    EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(client.ClosedWithin(2s));
  }
}

TEST(HTTPServerTest, RefusedPortTakesNoConnections) {
  Result<std::unique_ptr<HTTPServer>> server = HTTPServer::Start();
  ASSERT_TRUE(server.ok());
  const uint16_t port = server.value()->port();
  EXPECT_TRUE(RawClient(port).connected());
  server.value()->Refuse();
  EXPECT_FALSE(RawClient(port).connected());
}

}  // namespace
}  // namespace qnh::fakes
