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
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// What the memory guard sleeps until: the earliest bound a sweep has to
// act on, or nothing at all while no connection is held or every call is a
// report round still being made.
TEST_F(ConnectionBudgetTest, SweepSaysWhenItIsNextDue) {
  const auto idle = kConnectionIdleBound + ConnectionBudget::kStuckAfter;
  struct Case {
    const char* name;
    // Acts on the connection of `peer` (nullptr: none held); returns when
    // the next sweep is due, from the start.
    std::function<std::optional<Clock::duration>(ConnectionBudget&, const std::string* peer)> act;
  } cases[] = {
      {"no connection: never", [](ConnectionBudget&, const std::string*) { return std::nullopt; }},
      {"a connection without a call: at the idle bound and the stuck bound",
       [&](ConnectionBudget&, const std::string*) { return Clock::duration(idle); }},
      {"a report round in progress: never",
       [](ConnectionBudget& b, const std::string* peer) {
         b.CallStarted(*peer);
         return std::nullopt;
       }},
      {"an answer handed over: when it would be stuck",
       [](ConnectionBudget& b, const std::string* peer) {
         ConnectionBudget::Call call = b.CallStarted(*peer);
         b.AnswerHandedOver(call, false);
         return Clock::duration(ConnectionBudget::kStuckAfter);
       }},
      {"a distrusted connection with no call: once its last answer has had the flush",
       [](ConnectionBudget& b, const std::string* peer) {
         b.CloseOnceIdle(*peer);
         return ConnectionBudget::kAnswerFlush + Clock::duration(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({8, 8}));
    const auto start = now_;
    Pair pair = Connect(listener_, "127.0.0.2");
    const std::string peer = Peer(pair);
    const bool held = std::string_view(c.name).find("no connection") == std::string_view::npos;
    if (held) {
      ASSERT_TRUE(budget->Admit(pair.server.get(), Share::kReport));
    }
    const std::optional<Clock::duration> due = c.act(*budget, held ? &peer : nullptr);
    EXPECT_EQ(budget->Sweep(), due ? start + *due : ConnectionBudget::kNeverDue);
  }

  // A refusal: the warn record is due at once, then not again for its interval.
  std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({1, 1}));
  Pair first = Connect(listener_, "127.0.0.2"), second = Connect(listener_, "127.0.0.2");
  ASSERT_TRUE(budget->Admit(first.server.get(), Share::kReport));
  ASSERT_FALSE(budget->Admit(second.server.get(), Share::kReport));
  EXPECT_EQ(budget->Sweep(), now_ + kConnectionIdleBound + ConnectionBudget::kStuckAfter) << "the record is written";
  Pair third = Connect(listener_, "127.0.0.2");
  ASSERT_FALSE(budget->Admit(third.server.get(), Share::kReport));
  EXPECT_EQ(budget->Sweep(), now_ + ConnectionBudget::kRecordInterval);
}

// The memory guard waits on the budget's events: bytes arriving, a
// connection the server shuts down and closes, as gRPC does, and
// something that comes due sooner than the last sweep said; nothing else
// wakes it.
TEST_F(ConnectionBudgetTest, EventsWakeTheGuardOnlyForWhatChangesItsWait) {
  std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({8, 8}));
  ASSERT_GE(budget->events_fd(), 0);
  auto raised = [&] {
    pollfd p{budget->events_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  EXPECT_EQ(budget->Sweep(), ConnectionBudget::kNeverDue);
  EXPECT_FALSE(raised());

  Pair pair = Connect(listener_, "127.0.0.2");
  ASSERT_TRUE(budget->Admit(pair.server.get(), Share::kReport));
  EXPECT_TRUE(raised()) << "a held connection brings the idle bound";
  EXPECT_FALSE(budget->TakeEvents()) << "no bytes arrived";
  EXPECT_EQ(budget->Sweep(), now_ + kConnectionIdleBound + ConnectionBudget::kStuckAfter);

  ConnectionBudget::Call call = budget->CallStarted(Peer(pair));
  EXPECT_FALSE(raised()) << "a call begun brings nothing sooner";
  budget->AnswerHandedOver(call, false);
  EXPECT_TRUE(raised()) << "an answer out brings the stuck bound";
  budget->TakeEvents();
  EXPECT_EQ(budget->Sweep(), now_ + ConnectionBudget::kStuckAfter);
  now_ += seconds(1);
  ConnectionBudget::Call later = budget->CallStarted(Peer(pair));
  budget->AnswerHandedOver(later, false);
  EXPECT_FALSE(raised()) << "a later answer's bound comes after the one waited for";

  ASSERT_EQ(::send(pair.client.get(), "x", 1, 0), 1);
  EXPECT_TRUE(raised());
  EXPECT_TRUE(budget->TakeEvents()) << "bytes arrived";
  EXPECT_FALSE(budget->TakeEvents()) << "told once per arrival";

  budget->CallEnded(call);
  budget->CallEnded(later);
  budget->TakeEvents();
  budget->Sweep();
  ::shutdown(pair.server.get(), SHUT_RDWR);
  EXPECT_TRUE(raised()) << "the server shut the connection down";
  budget->TakeEvents();
  EXPECT_EQ(budget->Sweep(), now_ + ConnectionBudget::kClosedLook) << "not closed yet: looked at again";
  EXPECT_EQ(budget->open(), 1u);
  pair.server.reset();
  now_ += ConnectionBudget::kClosedLook;
  EXPECT_EQ(budget->Sweep(), ConnectionBudget::kNeverDue);
  EXPECT_EQ(budget->open(), 0u) << "its slot came free";
}

// A client that reset its connection may connect again from the same
// port before the server has closed the old one: the new connection keeps
// its calls, and the stuck rule, when the old one is forgotten.
TEST_F(ConnectionBudgetTest, APeerTextReusedByANewConnectionStaysItsOwn) {
  std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({8, 8}));
  auto from_port = [&](uint16_t port) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    const int on = 1;
    ::setsockopt(client.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(listener_.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return Pair{std::move(client), UniqueFd(::accept(listener_.fd(), nullptr, nullptr))};
  };
  Pair old_pair = from_port(0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(old_pair.client.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  ASSERT_TRUE(budget->Admit(old_pair.server.get(), Share::kReport));
  const std::string peer = Peer(old_pair);
  const linger reset{1, 0};
  ::setsockopt(old_pair.client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  old_pair.client.reset();  // a reset: the port is free again at once
  Pair new_pair = from_port(ntohs(bound.sin_port));
  ASSERT_EQ(Peer(new_pair), peer);
  ASSERT_TRUE(budget->Admit(new_pair.server.get(), Share::kReport));
  old_pair.server.reset();  // the server closes the old one
  budget->Sweep();
  ASSERT_EQ(budget->open(), 1u);

  ConnectionBudget::Call call = budget->CallStarted(Peer(new_pair));
  budget->AnswerHandedOver(call, false);
  now_ += ConnectionBudget::kStuckAfter;
  budget->Sweep();
  EXPECT_TRUE(Ended(new_pair)) << "the new connection's answer was not followed";
}

// A call names its peer as gRPC writes it: an IPv4 text as it is, an
// IPv6 one with its brackets percent-encoded. Either way the call reaches
// its connection, whose answer not gone is then found stuck.
TEST_F(ConnectionBudgetTest, ACallFindsItsConnectionByGRPCsPeerText) {
  UniqueFd v6_listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  socklen_t v6_len = sizeof v6;
  ASSERT_EQ(::bind(v6_listener.get(), reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0);
  ASSERT_EQ(::getsockname(v6_listener.get(), reinterpret_cast<sockaddr*>(&v6), &v6_len), 0);
  ASSERT_EQ(::listen(v6_listener.get(), 8), 0);
  auto connect_v6 = [&] {
    UniqueFd client(::socket(AF_INET6, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&v6), sizeof v6), 0);
    return Pair{std::move(client), UniqueFd(::accept(v6_listener.get(), nullptr, nullptr))};
  };
  auto grpc_text = [](std::string peer) {
    for (auto [from, to] : {std::pair{"[", "%5B"}, std::pair{"]", "%5D"}}) {
      if (size_t at = peer.find(from); at != std::string::npos) peer.replace(at, 1, to);
    }
    return peer;
  };
  struct Case {
    const char* name;
    std::function<Pair()> connect;
  } cases[] = {
      {"IPv4", [&] { return Connect(listener_, "127.0.0.2"); }},
      {"IPv6", connect_v6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ConnectionBudget> budget = Budget(ReportOnly({8, 8}));
    Pair pair = c.connect();
    ASSERT_TRUE(budget->Admit(pair.server.get(), Share::kReport));
    ConnectionBudget::Call call = budget->CallStarted(grpc_text(Peer(pair)));
    budget->AnswerHandedOver(call, false);
    now_ += ConnectionBudget::kStuckAfter;
    budget->Sweep();
    EXPECT_TRUE(Ended(pair)) << Peer(pair) << " was not found by " << grpc_text(Peer(pair));
  }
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

// With the guard waiting on the budget's events, a connection the server
// shuts down and closes (as gRPC does: no byte arrives) gives its slot
// back within moments, without a tick.
TEST(ConnectionBudgetThreadsTest, TheGuardFreesAClosedConnectionsSlot) {
  testing::LoopbackSocket listener;
  ASSERT_EQ(::listen(listener.fd(), 16), 0);
  log::Logger logger = Silent();
  ConnectionBudget budget(logger, ReportOnly({8, 8}), nullptr);
  MemoryGuard guard(logger, budget, net::EventFd::Create().value());
  ASSERT_TRUE(guard.Start().ok());
  Pair pair = Connect(listener, "127.0.0.1");
  ASSERT_TRUE(budget.Admit(pair.server.get(), Share::kReport));
  ::shutdown(pair.server.get(), SHUT_RDWR);
  // Closed as gRPC closes it, unseen by ThreadSanitizer (whose suppressions
  // ignore the library's calls): the guard's look at the descriptor number
  // races with the close by design, and tells a closed one by its inode.
  ::syscall(SYS_close, pair.server.release());
  const auto until = Clock::now() + seconds(5);
  while (budget.open() > 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(budget.open(), 0u);
}

}  // namespace
}  // namespace qnh::service
