// The connection budget over real loopback sockets: who is refused, who is
// evicted, and that the budget never acts on a socket the server did not
// hand it, even when the server's descriptor number has been reused.
#include "service/connection_budget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "metrics/registry.h"
#include "service/memory_guard.h"
#include "support/loopback_port.h"

namespace qnh::service {
namespace {

using std::chrono::milliseconds;

log::Logger Silent() { return log::InitLogger({"", false, false}).value(); }

// A connection to `server` from the loopback address `source`, and the
// server's side of it.
struct Pair {
  UniqueFd client;
  UniqueFd server;
};

// A client connected from `source`, not yet accepted.
UniqueFd Dial(const testing::LoopbackSocket& server, const char* source) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return client;
}

Pair Connect(const testing::LoopbackSocket& server, const char* source) {
  UniqueFd client = Dial(server, source);
  return {std::move(client), UniqueFd(::accept(server.fd(), nullptr, nullptr))};
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The server's side has been shut down or closed: the client reads the end.
bool Ended(const Pair& pair) {
  pollfd p{pair.client.get(), POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 200) == 1 && ::recv(pair.client.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

// A registry published for one test.
struct ActiveRegistry {
  ActiveRegistry() { metrics::Activate(&registry); }
  ~ActiveRegistry() { metrics::Activate(nullptr); }
  metrics::Registry registry{std::vector<std::string>{}};
};

class ConnectionBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::listen(listener_.fd(), 16), 0); }
  testing::LoopbackSocket listener_;
  log::Logger logger_ = Silent();
};

// One address holds its share; at the total, the connection unused the
// longest and with no call in flight makes room; with every connection
// busy, a newcomer is refused.
TEST_F(ConnectionBudgetTest, RefusesAndEvicts) {
  ActiveRegistry figures;
  ConnectionBudget budget(logger_, {3, 2});
  Pair a1 = Connect(listener_, "127.0.0.2"), a2 = Connect(listener_, "127.0.0.2"), a3 = Connect(listener_, "127.0.0.2");
  EXPECT_TRUE(budget.Admit(a1.server.get()));
  EXPECT_TRUE(budget.Admit(a2.server.get()));
  EXPECT_FALSE(budget.Admit(a3.server.get())) << "past the share of one address";

  // a1 is the oldest, but has a call in flight: a2 goes.
  budget.CallStarted("ipv4:127.0.0.2:" + std::to_string(LocalPort(a1.client.get())));
  Pair b = Connect(listener_, "127.0.0.3"), c = Connect(listener_, "127.0.0.4"), d = Connect(listener_, "127.0.0.5");
  EXPECT_TRUE(budget.Admit(b.server.get()));
  EXPECT_TRUE(budget.Admit(c.server.get()));
  EXPECT_TRUE(Ended(a2));
  EXPECT_FALSE(Ended(a1));
  budget.CallStarted("ipv4:127.0.0.3:" + std::to_string(LocalPort(b.client.get())));
  budget.CallStarted("ipv4:127.0.0.4:" + std::to_string(LocalPort(c.client.get())));
  EXPECT_FALSE(budget.Admit(d.server.get())) << "every connection is busy";
  EXPECT_EQ(budget.open(), 3u);

  const metrics::Registry& r = figures.registry;
  EXPECT_EQ(r.connections_refused[static_cast<size_t>(metrics::ConnectionLimit::kPerAddress)].Value(), 1u);
  EXPECT_EQ(r.connections_refused[static_cast<size_t>(metrics::ConnectionLimit::kTotal)].Value(), 1u);
  EXPECT_EQ(r.connections_evicted.Value(), 1u);
  EXPECT_EQ(r.connections.Value(), 3);
}

// A slot taken outside the server (the metrics endpoint's) counts toward
// the total: at the total it is refused without evicting a gRPC client,
// and a gRPC connection finds no room while it is held.
TEST_F(ConnectionBudgetTest, SlotsOutsideTheServerShareTheTotal) {
  ActiveRegistry figures;
  ConnectionBudget budget(logger_, {2, 2});
  Pair a = Connect(listener_, "127.0.0.2"), b = Connect(listener_, "127.0.0.3");
  EXPECT_TRUE(budget.Admit(a.server.get()));
  EXPECT_TRUE(budget.TakeSlot());
  EXPECT_FALSE(budget.TakeSlot()) << "at the total";
  EXPECT_FALSE(Ended(a)) << "a scrape evicts nobody";
  EXPECT_EQ(figures.registry.connections.Value(), 2);
  EXPECT_TRUE(budget.Admit(b.server.get())) << "evicts the unused gRPC connection, not the slot";
  EXPECT_TRUE(Ended(a));
  EXPECT_EQ(budget.open(), 2u);
  budget.GiveSlot();
  EXPECT_EQ(budget.open(), 1u);
  EXPECT_EQ(figures.registry.connections.Value(), 1);
  EXPECT_EQ(figures.registry.connections_refused[static_cast<size_t>(metrics::ConnectionLimit::kTotal)].Value(), 1u);
}

// The server closes its descriptor and the number goes to a new socket:
// the budget forgets the old connection, and shutting down unused
// connections never reaches the new socket.
TEST_F(ConnectionBudgetTest, ReusedDescriptorNumberIsNotTheConnection) {
  for (bool swept : {true, false}) {
    SCOPED_TRACE(swept ? "swept before" : "not swept");
    ConnectionBudget budget(logger_, {8, 8});
    Pair old_pair = Connect(listener_, "127.0.0.2");
    const int number = old_pair.server.get();
    ASSERT_TRUE(budget.Admit(number));
    Pair reused{Dial(listener_, "127.0.0.2"), UniqueFd()};
    old_pair.server.reset();  // the server closes its side
    reused.server.reset(::accept(listener_.fd(), nullptr, nullptr));
    ASSERT_EQ(reused.server.get(), number) << "the number was not reused";
    if (swept) {
      budget.Sweep();
      EXPECT_EQ(budget.open(), 0u);
    }
    std::this_thread::sleep_for(ConnectionBudget::kAnswerFlush + milliseconds(10));
    budget.CloseUnused();
    EXPECT_FALSE(Ended(reused)) << "the new socket on the same number was shut down";
    EXPECT_TRUE(Ended(old_pair)) << "the old connection stayed open";
  }
}

// The memory guard's thread sweeps the budget and reads every connection's
// counters while another thread admits connections: none is lost or cut
// off (the heap is far below the bound). The server sides close only once
// the guard has ended: the sweep looks at the server's descriptor, which
// the server may close at any time, and that descriptor-level race is by
// design (the budget's duplicate keeps the socket's inode from reuse).
TEST_F(ConnectionBudgetTest, TheGuardReadsTheBudgetWhileConnectionsArrive) {
  constexpr int kRounds = 20, kEach = 8;
  ConnectionBudget budget(logger_, {256, 256});
  std::vector<Pair> pairs;
  {
    MemoryGuard guard(logger_, budget, EventFd::Create().value());
    ASSERT_TRUE(guard.Start().ok());
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kEach; ++i) {
        pairs.push_back(Connect(listener_, "127.0.0.1"));
        EXPECT_TRUE(budget.Admit(pairs.back().server.get()));
      }
      std::this_thread::sleep_for(milliseconds(15));
    }
    std::this_thread::sleep_for(2 * MemoryGuard::kTick);
  }
  EXPECT_EQ(budget.open(), size_t{kRounds * kEach});
}

}  // namespace
}  // namespace qnh::service
