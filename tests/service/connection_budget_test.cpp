// The connection budget over real loopback sockets, on a clock the test
// moves: who is refused, who is evicted and in what order, which
// connections are stuck, and that the budget never acts on a socket the
// server did not hand it, even when the server's descriptor number has
// been reused.
#include "service/connection_budget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/net/event_fd.h"
#include "base/net/peer_address.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "service/memory_guard.h"
#include "service/server_limits.h"
#include "support/loopback_port.h"

namespace qnh::service {
namespace {

using Clock = ConnectionBudget::Clock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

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

// gRPC's peer text for the server's side of `pair`.
std::string Peer(const Pair& pair) {
  std::string address;
  return net::PeerText(pair.server.get(), &address);
}

// The server's side has been shut down or closed: the client reads the end.
bool Ended(const Pair& pair, milliseconds wait = milliseconds(200)) {
  pollfd p{pair.client.get(), POLLIN, 0};
  char byte;
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::recv(pair.client.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

ConnectionShares ReportOnly(ConnectionLimits report) { return {report, ConnectionLimits{}, ConnectionLimits{}}; }

// What a held connection has done when a newcomer arrives at the total.
enum class Did {
  kNothing,        // no call yet
  kCompleted,      // a call completed
  kAuthenticated,  // a report call of an allowed mutual-TLS identity completed
  kAnswering,      // a call whose answer the daemon is still making
  kAnswerOut,      // a call whose answer was handed over and has not left
  kAnswersPiling,  // the same, and another answer handed over 10 ms before the newcomer
};

struct Held {
  const char* source;
  Did did;
  Clock::duration ago;  // how long before the newcomer it did it
};

class ConnectionBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::listen(listener_.fd(), 64), 0); }

  std::unique_ptr<ConnectionBudget> Budget(ConnectionShares shares, metrics::Registry* figures = nullptr) {
    return std::make_unique<ConnectionBudget>(logger_, shares, figures, [this] { return now_; });
  }

  // Does `did` on the connection of `peer` now; `arrival` is when the
  // newcomer comes.
  void Act(ConnectionBudget& budget, const std::string& peer, Did did, Clock::time_point arrival) {
    if (did == Did::kNothing) return;
    ConnectionBudget::Call call = budget.CallStarted(peer);
    if (did == Did::kAnswering) return;
    budget.AnswerHandedOver(call, did == Did::kAuthenticated);
    if (did == Did::kAnswersPiling) {
      const auto then = now_;
      now_ = arrival - milliseconds(10);
      ConnectionBudget::Call next = budget.CallStarted(peer);
      budget.AnswerHandedOver(next, false);
      now_ = then;
    }
    if (did != Did::kAnswerOut && did != Did::kAnswersPiling) budget.CallEnded(call);
  }

  testing::LoopbackSocket listener_;
  log::Logger logger_ = Silent();
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(24));
};

// The budget at its total; the newcomer from 127.0.0.99 evicts one held
// connection, or is refused when every one must stay.
TEST_F(ConnectionBudgetTest, EvictionOrderAtTheTotal) {
  constexpr int kRefused = -1;
  struct Case {
    const char* name;
    std::vector<Held> held;
    int evicted;  // index into `held`, or kRefused
  } cases[] = {
      {"a connection that never completed a call goes before those that did, older or not",
       {{"127.0.0.3", Did::kCompleted, seconds(90)}, {"127.0.0.3", Did::kCompleted, seconds(80)},
        {"127.0.0.4", Did::kNothing, seconds(1)}},
       2},
      {"then the address holding the most connections",
       {{"127.0.0.3", Did::kNothing, seconds(60)}, {"127.0.0.2", Did::kNothing, seconds(5)},
        {"127.0.0.2", Did::kNothing, seconds(1)}},
       1},
      {"then the connection longest without progress",
       {{"127.0.0.3", Did::kNothing, seconds(10)}, {"127.0.0.2", Did::kNothing, seconds(30)},
        {"127.0.0.4", Did::kNothing, seconds(20)}},
       1},
      {"a call the daemon is still answering keeps its connection",
       {{"127.0.0.2", Did::kAnswering, minutes(10)}, {"127.0.0.3", Did::kNothing, seconds(1)}},
       1},
      {"an answer handed over longer ago than the flush does not",
       {{"127.0.0.2", Did::kAnswerOut, seconds(5)}, {"127.0.0.3", Did::kNothing, seconds(1)}},
       0},
      {"an answer just handed over does",
       {{"127.0.0.2", Did::kAnswerOut, milliseconds(10)}, {"127.0.0.3", Did::kNothing, seconds(1)}},
       1},
      {"but not behind an answer out for longer",
       {{"127.0.0.2", Did::kAnswersPiling, seconds(5)}, {"127.0.0.3", Did::kNothing, milliseconds(5)}},
       0},
      {"each address keeps the connection that completed a call last, within the idle bound",
       {{"127.0.0.2", Did::kCompleted, minutes(4)}, {"127.0.0.3", Did::kCompleted, minutes(1)}},
       kRefused},
      {"but only that one",
       {{"127.0.0.2", Did::kCompleted, minutes(4)}, {"127.0.0.3", Did::kCompleted, minutes(3)},
        {"127.0.0.3", Did::kCompleted, minutes(2)}},
       1},
      {"past the idle bound it is no longer kept",
       {{"127.0.0.2", Did::kCompleted, minutes(6)}, {"127.0.0.3", Did::kCompleted, minutes(1)}},
       0},
      {"an authenticated connection is never evicted",
       {{"127.0.0.2", Did::kAuthenticated, minutes(50)}, {"127.0.0.2", Did::kAuthenticated, minutes(40)},
        {"127.0.0.3", Did::kAnswering, seconds(1)}},
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto arrival = now_ + minutes(60);
    std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({c.held.size(), c.held.size()}));
    std::vector<Pair> pairs;
    for (const Held& h : c.held) {
      now_ = arrival - h.ago;
      pairs.push_back(Connect(listener_, h.source));
      ASSERT_TRUE(budget->Admit(pairs.back().server.get(), Share::kReport));
      Act(*budget, Peer(pairs.back()), h.did, arrival);
    }
    now_ = arrival;
    Pair newcomer = Connect(listener_, "127.0.0.99");
    EXPECT_EQ(budget->Admit(newcomer.server.get(), Share::kReport), c.evicted != kRefused);
    for (size_t i = 0; i < pairs.size(); ++i) {
      const bool evicted = static_cast<int>(i) == c.evicted;
      EXPECT_EQ(Ended(pairs[i], milliseconds(evicted ? 200 : 0)), evicted) << "held connection " << i;
    }
    EXPECT_EQ(budget->open(), c.held.size());
  }
}

// Each listener draws on its own share: a full health share evicts only
// its own, a full metrics share refuses a scrape and touches no gRPC
// client, and one address holds at most its part of the share.
TEST_F(ConnectionBudgetTest, SharesAreSeparate) {
  metrics::Registry figures{std::vector<std::string>{}};
  std::unique_ptr<ConnectionBudget> budget =
      Budget({ConnectionLimits{1, 1}, ConnectionLimits{2, 1}, ConnectionLimits{1, 1}}, &figures);
  Pair report = Connect(listener_, "127.0.0.2");
  Pair health = Connect(listener_, "127.0.0.3");
  ASSERT_TRUE(budget->Admit(report.server.get(), Share::kReport));
  ASSERT_TRUE(budget->Admit(health.server.get(), Share::kHealth));
  Pair same_address = Connect(listener_, "127.0.0.3");
  EXPECT_FALSE(budget->Admit(same_address.server.get(), Share::kHealth)) << "past its address's part";
  Pair second = Connect(listener_, "127.0.0.4"), third = Connect(listener_, "127.0.0.5");
  now_ += seconds(1);
  EXPECT_TRUE(budget->Admit(second.server.get(), Share::kHealth));
  EXPECT_TRUE(budget->Admit(third.server.get(), Share::kHealth));
  EXPECT_TRUE(Ended(health)) << "the health share evicts its own";
  EXPECT_FALSE(Ended(report, milliseconds(0))) << "a health client evicted a report client";

  EXPECT_TRUE(budget->TakeSlot());
  EXPECT_FALSE(budget->TakeSlot()) << "past the metrics share";
  EXPECT_FALSE(Ended(report, milliseconds(0))) << "a scrape evicted a report client";
  EXPECT_EQ(budget->open(), 4u);
  budget->GiveSlot();
  EXPECT_EQ(budget->open(), 3u);

  const metrics::Registry& r = figures;
  EXPECT_EQ(r.connections_refused[static_cast<size_t>(metrics::ConnectionLimit::kPerAddress)].Value(), 1u);
  EXPECT_EQ(r.connections_refused[static_cast<size_t>(metrics::ConnectionLimit::kTotal)].Value(), 1u);
  EXPECT_EQ(r.connections_evicted.Value(), 1u);
  EXPECT_EQ(r.connections.Value(), 3);
}

// A client that opens a connection per call, as a kubelet's probes do:
// a connection the server has closed gives its address's part back at
// once, before any sweep.
TEST_F(ConnectionBudgetTest, AClosedConnectionGivesItsAddressPartBack) {
  std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({8, 1}));
  Pair first = Connect(listener_, "127.0.0.2");
  ASSERT_TRUE(budget->Admit(first.server.get(), Share::kReport));
  first.server.reset();  // the server closes it
  Pair second = Connect(listener_, "127.0.0.2");
  EXPECT_TRUE(budget->Admit(second.server.get(), Share::kReport));
  Pair third = Connect(listener_, "127.0.0.2");
  EXPECT_FALSE(budget->Admit(third.server.get(), Share::kReport)) << "past its address's part";
}

// A connection is stuck, and shut down whatever else it has in flight,
// when an answer it was handed has not left for the bound, or when it has
// held no call the daemon sees for the idle bound and the bound more.
TEST_F(ConnectionBudgetTest, StuckConnectionsAreShutDown) {
  const auto stuck = ConnectionBudget::kStuckAfter;
  const auto idle = kConnectionIdleBound + ConnectionBudget::kStuckAfter;
  struct Case {
    const char* name;
    // Acts on the connection of `peer` from the start; returns the time
    // since the start at which it is stuck.
    std::function<Clock::duration(ConnectionBudget&, const std::string& peer)> act;
  } cases[] = {
      {"an answer not gone",
       [&](ConnectionBudget& b, const std::string& peer) {
         ConnectionBudget::Call call = b.CallStarted(peer);
         b.AnswerHandedOver(call, false);
         return Clock::duration(stuck);
       }},
      {"an answer not gone beside a report still being made",
       [&](ConnectionBudget& b, const std::string& peer) {
         b.CallStarted(peer);
         ConnectionBudget::Call call = b.CallStarted(peer);
         b.AnswerHandedOver(call, false);
         return Clock::duration(stuck);
       }},
      {"the oldest answer still out counts, not one that left",
       [&](ConnectionBudget& b, const std::string& peer) {
         ConnectionBudget::Call first = b.CallStarted(peer), second = b.CallStarted(peer);
         b.AnswerHandedOver(first, false);
         now_ += seconds(3);
         b.AnswerHandedOver(second, false);
         b.CallEnded(first);
         return Clock::duration(seconds(3) + stuck);
       }},
      {"no call since the idle bound and the bound more (a request that never arrived whole)",
       [&](ConnectionBudget& b, const std::string& peer) {
         ConnectionBudget::Call call = b.CallStarted(peer);
         b.AnswerHandedOver(call, false);
         b.CallEnded(call);
         return Clock::duration(idle);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({8, 8}));
    Pair pair = Connect(listener_, "127.0.0.2");
    ASSERT_TRUE(budget->Admit(pair.server.get(), Share::kReport));
    const auto start = now_;
    const Clock::duration stuck_at = c.act(*budget, Peer(pair));
    now_ = start + stuck_at - milliseconds(1);
    budget->Sweep();
    EXPECT_FALSE(Ended(pair, milliseconds(0))) << "shut down before it was stuck";
    now_ = start + stuck_at;
    budget->Sweep();
    EXPECT_TRUE(Ended(pair)) << "still open once stuck";
    EXPECT_EQ(budget->open(), 0u);
  }

  // A report round in progress is no stuck answer, however long it takes.
  std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({8, 8}));
  Pair working = Connect(listener_, "127.0.0.2");
  ASSERT_TRUE(budget->Admit(working.server.get(), Share::kReport));
  budget->CallStarted(Peer(working));
  now_ += std::chrono::hours(1);
  budget->Sweep();
  EXPECT_FALSE(Ended(working, milliseconds(0)));
}

// The server closes its descriptor and the number goes to a new socket:
// the budget forgets the old connection, and shutting down unused
// connections never reaches the new socket.
TEST_F(ConnectionBudgetTest, ReusedDescriptorNumberIsNotTheConnection) {
  for (bool swept : {true, false}) {
    SCOPED_TRACE(swept ? "swept before" : "not swept");
    std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({8, 8}));
    Pair old_pair = Connect(listener_, "127.0.0.2");
    const int number = old_pair.server.get();
    ASSERT_TRUE(budget->Admit(number, Share::kReport));
    Pair reused{Dial(listener_, "127.0.0.2"), UniqueFd()};
    old_pair.server.reset();  // the server closes its side
    reused.server.reset(::accept(listener_.fd(), nullptr, nullptr));
    ASSERT_EQ(reused.server.get(), number) << "the number was not reused";
    if (swept) {
      budget->Sweep();
      EXPECT_EQ(budget->open(), 0u);
    }
    now_ += ConnectionBudget::kAnswerFlush + milliseconds(10);
    budget->CloseUnused();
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
TEST(ConnectionBudgetThreadsTest, TheGuardReadsTheBudgetWhileConnectionsArrive) {
  constexpr int kRounds = 20, kEach = 8;
  testing::LoopbackSocket listener;
  ASSERT_EQ(::listen(listener.fd(), 16), 0);
  log::Logger logger = Silent();
  ConnectionBudget budget(logger, ReportOnly({256, 256}), nullptr);
  std::vector<Pair> pairs;
  {
    MemoryGuard guard(logger, budget, net::EventFd::Create().value());
    ASSERT_TRUE(guard.Start().ok());
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kEach; ++i) {
        pairs.push_back(Connect(listener, "127.0.0.1"));
        EXPECT_TRUE(budget.Admit(pairs.back().server.get(), Share::kReport));
      }
      std::this_thread::sleep_for(milliseconds(15));
    }
    std::this_thread::sleep_for(2 * MemoryGuard::kTick);
  }
  EXPECT_EQ(budget.open(), size_t{kRounds * kEach});
}

}  // namespace
}  // namespace qnh::service
