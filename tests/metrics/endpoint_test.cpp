// The metrics endpoint on loopback: what it answers, and that a hostile
// scraper can hold no more than its limits allow.
#include "metrics/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/file_descriptor.h"
#include "support/h2_attackers.h"
#include "support/h2_client.h"
#include "support/loopback_port.h"

namespace qnh::metrics {
namespace {

using namespace std::chrono_literals;

UniqueFd Connect(uint16_t port) {
  UniqueFd fd(testing::ConnectToLoopback(port));
  EXPECT_TRUE(fd.valid());
  return fd;
}

// Sends `bytes` (as much as the peer takes) and reads until the endpoint
// closes the connection or `wait` passes; "<open>" is appended in that case.
std::string Exchange(int fd, const std::string& bytes, std::chrono::milliseconds wait = 3s) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return answer + "<open>";
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return answer;
    answer.append(buf, static_cast<size_t>(n));
  }
}

std::string Get(uint16_t port, const std::string& request) {
  UniqueFd fd = Connect(port);
  return Exchange(fd.get(), request);
}

// Polls until the endpoint holds `want` connections.
bool WaitForConnections(const Registry& registry, double want) {
  for (int i = 0; i < 200 && registry.scrape_connections.Value() != want; ++i) std::this_thread::sleep_for(10ms);
  return registry.scrape_connections.Value() == want;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A server's budget as the endpoint sees it: a metrics share of `share`
// connections, of which `room` slots are free (the rest held by the
// server's side), counted from the endpoint's thread, read from the test's.
class FakeSlots final : public EndpointSlots {
 public:
  FakeSlots(size_t share, size_t room) : share_(share), room_(room) {}
  size_t MetricsShare() const override { return share_; }
  bool TakeSlot() override {
    if (taken_ >= room_) return false;
    ++taken_;
    return true;
  }
  void GiveSlot() override { --taken_; }
  size_t taken() const { return taken_; }

 private:
  const size_t share_;
  const size_t room_;
  std::atomic<size_t> taken_{0};
};

class FakeAdmission final : public EndpointAdmission {
 public:
  std::shared_ptr<EndpointSlots> Slots() const override { return std::atomic_load(&slots_); }
  void Set(std::shared_ptr<EndpointSlots> slots) { std::atomic_store(&slots_, std::move(slots)); }

 private:
  std::shared_ptr<EndpointSlots> slots_;
};

class EndpointTest : public ::testing::Test {
 protected:
  void Start(EndpointLimits limits = {}, const EndpointAdmission* admission = nullptr) {
    Result<std::unique_ptr<Endpoint>> started = Endpoint::Start("127.0.0.1:0", registry_, limits, nullptr, admission);
    ASSERT_TRUE(started.ok()) << started.error().text();
    endpoint_ = std::move(started).value();
  }
  uint16_t port() const { return endpoint_->port(); }

  Registry registry_{{"kubelet"}};
  std::unique_ptr<Endpoint> endpoint_;
};

TEST_F(EndpointTest, AnswersOnlyGetAndHeadOfMetrics) {
  Start();
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(Get(port(), c.request)), c.status) << c.request;

  const std::string page = Get(port(), cases[0].request);
  EXPECT_NE(page.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.find("\nquor_node_health_reports_total{outcome=\"answered\"} 0\n"), std::string::npos);
  const std::string head = Get(port(), cases[2].request);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << "HEAD has no body";
  EXPECT_NE(Get(port(), cases[3].request).find("Allow: GET, HEAD\r\n"), std::string::npos);
}

TEST_F(EndpointTest, KeepAliveServesSeveralScrapesOnOneConnection) {
  Start();
  UniqueFd fd = Connect(port());
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answers = Exchange(fd.get(), get + get, 500ms);
  size_t first = answers.find("HTTP/1.1 200 OK");
  EXPECT_NE(answers.find("HTTP/1.1 200 OK", first + 1), std::string::npos);
  EXPECT_TRUE(answers.ends_with("<open>"));
}

// While a server runs, its budget bounds the endpoint too: a connection
// that finds no free slot is closed unanswered, each one gives its slot
// back to the budget it took it from, even once that server has gone, and
// the metrics share caps the connections held (a silent one makes room).
TEST_F(EndpointTest, AServersBudgetBoundsTheEndpointWhileItRuns) {
  FakeAdmission admission;
  Start({}, &admission);
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  auto slots = std::make_shared<FakeSlots>(16, 1);
  admission.Set(slots);
  {
    UniqueFd held = Connect(port());
    EXPECT_EQ(StatusLine(Exchange(held.get(), get, 500ms)), "HTTP/1.1 200 OK");
    EXPECT_EQ(slots->taken(), 1u);
    UniqueFd refused = Connect(port());
    EXPECT_EQ(Exchange(refused.get(), get), "") << "closed unanswered past the share";
    admission.Set(nullptr);  // the server stops; the held connection keeps its slot
    UniqueFd after = Connect(port());
    EXPECT_EQ(StatusLine(Exchange(after.get(), get, 500ms)), "HTTP/1.1 200 OK");
  }
  ASSERT_TRUE(WaitForConnections(registry_, 0));
  EXPECT_EQ(slots->taken(), 0u);

  admission.Set(std::make_shared<FakeSlots>(1, 16));
  UniqueFd silent = Connect(port());
  EXPECT_EQ(StatusLine(Exchange(silent.get(), get, 500ms)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Get(port(), "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(registry_.scrape_evictions.Value(), 1u);
}

TEST_F(EndpointTest, AStartOnAPortInUseSaysSo) {
  testing::LoopbackSocket taken;
  ASSERT_EQ(::listen(taken.fd(), 1), 0);
  Result<std::unique_ptr<Endpoint>> started = Endpoint::Start(taken.address(), registry_);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "listen tcp " + taken.address() + ": bind: address already in use");
  Result<std::unique_ptr<Endpoint>> bad = Endpoint::Start("127.0.0.1", registry_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "listen tcp: address 127.0.0.1: missing port in address");
}

// Hostile requests end with the connection closed, within the time-out,
// and the endpoint still answers the next scraper.
TEST_F(EndpointTest, OversizedOrSlowRequestsAreCutOff) {
  EndpointLimits limits;
  limits.timeout = 1s;
  Start(limits);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a request line without end", "GET /" + std::string(64 << 10, 'a')},
      {"a 1 MB header", "GET /metrics HTTP/1.1\r\nX: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
      {"a body", "POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'c')},
      {"silence", ""},
      {"half a request", "GET /metrics HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const Case& c : cases) {
    UniqueFd fd = Connect(port());
    const auto start = std::chrono::steady_clock::now();
    std::string answer = Exchange(fd.get(), c.bytes, 3s);
    EXPECT_FALSE(answer.ends_with("<open>")) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << c.what;
    EXPECT_EQ(answer.find("200 OK"), std::string::npos) << c.what;
  }
  EXPECT_EQ(StatusLine(Get(port(), "GET /metrics HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

TEST_F(EndpointTest, OneAddressHoldsNoMoreThanItsShare) {
  EndpointLimits limits;
  limits.max_per_address = 3;
  Start(limits);
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect(port()));
  UniqueFd extra = Connect(port());
  EXPECT_EQ(Exchange(extra.get(), "", 1s), "") << "closed at once";
  EXPECT_EQ(registry_.scrape_refusals[0].Value(), 1u);
  EXPECT_EQ(registry_.scrape_connections.Value(), 3);
  held.pop_back();
  ASSERT_TRUE(WaitForConnections(registry_, 2));
  EXPECT_EQ(StatusLine(Get(port(), "GET /metrics HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

// Connections that send nothing, 2,000 at once from 100 addresses and more
// all the while: the endpoint holds at most its cap of them, and a
// scraper's connection takes the place of one, so that its scrapes are
// answered long before a silent connection's time-out would free a slot.
TEST_F(EndpointTest, SilentConnectionsGiveWayToAScraper) {
  Start();  // the cap of 16, 4 per address, a time-out of 10 s
  const std::vector<std::string> sources = testing::h2::LoopbackSources(9 * 256 + 1, 100);
  std::vector<std::unique_ptr<testing::h2::Connection>> silent;
  for (int i = 0; i < 2000; ++i) {
    try {
      silent.push_back(std::make_unique<testing::h2::Connection>(port(), sources[i % sources.size()], ""));
    } catch (const std::runtime_error&) {
      // the backlog is full for a moment
    }
  }
  ASSERT_TRUE(WaitForConnections(registry_, 16));
  testing::h2::ConnectionChurn more(port(), sources, 2, 1000, "");
  for (int scrape = 0; scrape < 4; ++scrape) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StatusLine(Get(port(), "GET /metrics HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK") << "scrape " << scrape;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "scrape " << scrape << " waited for a time-out";
    EXPECT_LE(registry_.scrape_connections.Value(), 16) << "past the cap";
  }
  EXPECT_GT(registry_.scrape_evictions.Value(), 0u);
}

}  // namespace
}  // namespace qnh::metrics
