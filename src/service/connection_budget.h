// How many client connections the daemon holds, which ones, and for whom.
//
// Every connection costs descriptors and memory, idle or not, and both run
// out for the whole process: a report whose probe cannot open a socket
// would blame a healthy component. So the connections of every listener
// draw on one budget, derived once at start by `DeriveConnectionLimits`
// from the descriptor limit and from the memory an idle connection holds,
// after a reserve for the report rounds and the stop. `SplitConnectionLimits`
// gives the health listener and the metrics endpoint shares of their own,
// so that neither can take what the report port needs; each peer address
// holds at most an eighth of its listener's share (an IPv6 address counts
// by its /64, which one host usually holds whole).
//
// Progress, not presence, holds a slot. A connection is stuck when an
// answer it was handed `kStuckAfter` ago has not left (a peer that never
// reads, or holds its flow-control window at zero: the call then never
// ends), or when it has held no call the daemon can see for the idle bound
// (kConnectionIdleBound, server_limits.h) and `kStuckAfter` more (the gRPC
// server would have closed an idle one by then, so it holds a request that
// has not arrived whole; the server shows a call only once its request
// has). `Sweep` shuts a stuck connection down whatever else it has in
// flight.
//
// At a share's total a new connection evicts one of that share, chosen in
// this order: connections that have never completed a call before those
// that have, then those of the address holding the most connections, then
// the one longest without progress. Never evicted: a connection the daemon
// is still answering a call of, or whose answers still out were all handed
// over, or whose last call ended, within `kAnswerFlush`; for each address,
// the connection that completed a call last, within the idle bound (the
// controller's kept channel); a connection that completed a report call
// over mutual TLS (an allowed identity: a new connection is not
// authenticated yet, so it never evicts one). With none to evict the new
// one is refused. Refusals, evictions and stuck connections are counted in
// one warn record per interval, never one per connection.
//
// When the server closes a connection it owns the descriptor, and the
// number is free for the next socket at once. The budget therefore keeps a
// duplicate of every descriptor it admits: the duplicate holds the socket,
// so its inode cannot be reused, and the server has closed its side when
// its descriptor number no longer shows that inode. A shutdown() through
// the duplicate always reaches the same socket.
//
// Nothing here runs on a clock of its own: the memory guard's thread
// sweeps (memory_guard.h). Each duplicate sits in an epoll set,
// `events_fd()`, that becomes readable when bytes arrive on a connection
// (once per arrival: edge-triggered) and when one hangs up. The gRPC
// server shuts a socket down (shutdown(SHUT_RDWR), which sends the peer
// its FIN whatever the duplicate holds) before it closes its descriptor,
// so a hang-up is the sign that a slot is about to come free: the sweep
// then looks whether the server has closed it, at once and again after
// kClosedLook, each wait twice the last up to kStuckAfter; a connection
// whose calls still run is looked at again when the last ends. `Sweep`
// says when it is next due (a stuck bound, a distrusted connection's
// close, the warn record), and a thread that makes something due sooner
// raises `events_fd()`. With no connection the budget wakes nobody.
//
// Calls are tied to their connection by the peer text gRPC gives each call
// ("ipv4:127.0.0.1:5000", net::PeerText), through `CallCounter`. UNIX-socket clients share
// one peer text, so their calls cannot be told apart: their connections
// count toward their share, hold no per-peer share, and are never evicted,
// closed as stuck or closed as unused.
//
// Thread-safe: the serving threads admit, gRPC's threads report calls, the
// memory guard's thread sweeps and takes the events, the metrics
// endpoint's thread takes slots.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <grpcpp/support/server_interceptor.h>

#include "base/file_descriptor.h"
#include "log/logger.h"
#include "metrics/admission.h"
#include "metrics/registry.h"
#include "base/net/event_fd.h"

namespace qnh::service {

struct ConnectionLimits {
  size_t total = 0;     // connections the daemon holds at once
  size_t per_peer = 0;  // of which one peer address holds at most
  bool operator==(const ConnectionLimits&) const = default;
};

// Descriptors the daemon holds whatever its load (listener, eventfds, the
// gRPC library's epoll and wake-ups, log file, /proc files: 18 measured
// idle), with room to spare for the stop.
inline constexpr uint64_t kFixedDescriptors = 64;
// Descriptors one report round holds at most at a time: its probe's
// connection and the resolver's UDP and TCP sockets, and one to spare.
inline constexpr uint64_t kDescriptorsPerReport = 4;
// The server's descriptor and the budget's duplicate.
inline constexpr uint64_t kDescriptorsPerConnection = 2;
// Memory one idle plaintext connection holds in the daemon: 16.5 KiB
// resident measured for a connection past its handshake, doubled for the
// header tables and buffers of one that has made calls.
inline constexpr size_t kMemoryPerConnection = size_t{32} << 10;
// The memory all idle connections together may hold: an eighth of the heap
// bound of the memory guard, which a 192 MiB pod limit sits above.
inline constexpr size_t kConnectionMemory = size_t{16} << 20;
// One peer address holds at most this share of its listener's share.
inline constexpr size_t kPeerShare = 8;
// The health listener's share is this part of the total.
inline constexpr size_t kHealthShare = 8;
// The metrics endpoint's share: its own cap on connections
// (metrics/endpoint.h), at most an eighth of the total.
inline constexpr size_t kMetricsConnections = 16;

// The one formula (docs/operations.md, "Connections and descriptors"):
//   by descriptors = (limit - kFixedDescriptors - kDescriptorsPerReport x reports) / kDescriptorsPerConnection
//   by memory      = kConnectionMemory / kMemoryPerConnection
//   total          = max(1, min(by descriptors, by memory))
//   per peer       = max(1, total / kPeerShare)
// `reports` is the number of report rounds that may run at once.
ConnectionLimits DeriveConnectionLimits(uint64_t descriptor_limit, int64_t reports);

// The listeners whose connections draw on a share of their own.
enum class Share : size_t { kReport, kHealth, kMetrics };
inline constexpr size_t kShareCount = 3;

// The total split between the listeners that are on:
//   metrics = min(kMetricsConnections, max(1, total / 8))    with the metrics endpoint, else 0
//   health  = max(1, total / kHealthShare)                   with server.health_port, else 0
//   report  = max(1, total - metrics - health)               server.port and tls.port together
// each with its per-peer part, max(1, share / kPeerShare).
using ConnectionShares = std::array<ConnectionLimits, kShareCount>;
ConnectionShares SplitConnectionLimits(ConnectionLimits all, bool health_listener, bool metrics_endpoint);

class ConnectionBudget final : public metrics::EndpointSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // How often at most the warn record on refusals and evictions is written.
  static constexpr std::chrono::seconds kRecordInterval{10};
  // A connection that completed a call, or was handed an answer, this
  // recently is neither evicted nor closed by `CloseUnused`: the answer
  // may still be on its way out.
  static constexpr std::chrono::milliseconds kAnswerFlush{50};
  // An answer not gone this long after it was handed to gRPC, or a request
  // not arrived whole this long past the idle bound, makes the connection
  // stuck. A reader that is alive takes a few round trips for an answer of
  // a few KB; 10 s is above TCP's first five retransmissions (6.2 s) and
  // far below the idle bound. A report round in progress does not count:
  // only the time after its answer was handed over does.
  static constexpr std::chrono::seconds kStuckAfter{10};
  // After a hang-up, the first wait before the sweep looks again whether
  // the server has closed the connection: it closes one with no call in
  // flight right after shutting it down, so the slot comes free within
  // this (the connections gauge drops), and a newcomer at a limit finds it
  // free at once whatever the sweep has done.
  static constexpr std::chrono::milliseconds kClosedLook{100};
  // No sweep is due.
  static constexpr Clock::time_point kNeverDue = Clock::time_point::max();

  // `figures`: where refusals, evictions and the connections held are
  // counted; null where the metrics are off. `now` reads the clock; tests
  // pass their own.
  ConnectionBudget(const log::Logger& logger, ConnectionShares shares, metrics::Registry* figures,
                   std::function<Clock::time_point()> now = Clock::now);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  const ConnectionLimits& limits(Share share) const { return shares_[static_cast<size_t>(share)].limits; }

  // A connection just accepted by the listener of `share`, before the
  // server takes it: true when it holds a slot now (evicting another of
  // the share if its total is reached); false when it is refused, and the
  // caller closes it. Also false when no duplicate can be made
  // (descriptors or memory run out).
  bool Admit(int fd, Share share);

  // A connection of the metrics endpoint, which keeps its own smaller caps
  // and chooses among its own connections: a slot of the metrics share,
  // refused when that share is taken.
  bool TakeSlot() override;
  void GiveSlot() override;
  size_t MetricsShare() const override { return limits(Share::kMetrics).total; }

  // One call as the budget follows it, from `CallStarted` to `CallEnded`.
  struct Call {
    uint64_t connection = 0;  // 0: on no connection the budget holds
    Clock::time_point answered{};  // when its answer was handed over; epoch: not yet
    bool authenticated = false;
  };
  // A call began on the connection of `peer` (gRPC's peer text); its
  // request has arrived whole.
  Call CallStarted(std::string_view peer);
  // Its answer (status, and message if any) was handed to gRPC;
  // `authenticated`: a report call of an allowed mutual-TLS identity.
  void AnswerHandedOver(Call& call, bool authenticated);
  // The call has ended: its answer left, or it was cancelled.
  void CallEnded(const Call& call);

  // Forgets the connections the server has closed, shuts down the stuck
  // ones, and writes the warn record when refusals, evictions or stuck
  // connections happened and the interval has passed. Returns when the
  // next sweep is due, kNeverDue when nothing is until an event. With
  // `ticking` the caller sweeps again within a tick anyway, and nothing
  // raises `events_fd()` for what comes due meanwhile.
  Clock::time_point Sweep(bool ticking = false);

  // The epoll set the memory guard waits on when nothing is due; -1 when
  // it could not be made (the guard then sweeps every tick).
  int events_fd() const { return events_.get(); }
  // Takes what `events_fd()` holds: notes the hang-ups for the next sweep.
  // True when bytes arrived on a connection since the last call (or a
  // connection is not in the set, so that arrivals cannot be seen).
  bool TakeEvents();
  // The budget's clock.
  Clock::time_point now() const { return now_(); }
  // Shuts down every connection with no call in flight (the stop): the
  // server then drops it, clients that ignore its GOAWAY included.
  void CloseUnused();
  // Shuts down the connection of `peer` (gRPC's peer text) at a sweep once
  // it has no call in flight and an answer has had kAnswerFlush to go out
  // (a client the TLS trust no longer vouches for).
  void CloseOnceIdle(std::string_view peer);

  // Calls `look` with each TCP connection held, by a serial number and a
  // descriptor of its socket that stays valid during the call.
  void ForEachTCP(const std::function<void(uint64_t serial, int fd)>& look);
  // Shuts down the connection `serial` and releases its slot; its peer's
  // address, or "" when it is no longer held.
  std::string CutOff(uint64_t serial);

  // The connections held, of all shares.
  size_t open() const;
  // Where its figures go, and those of what cuts its connections off (the
  // memory guard); null where the metrics are off.
  metrics::Registry* figures() const { return figures_; }

 private:
  struct BudgetedConnection {
    UniqueFd duplicate;
    int server_fd = -1;
    ino_t inode = 0;
    std::string peer;     // gRPC's peer text; "" for a UNIX-socket client
    std::string address;  // the peer's address without the port (IPv6: its /64)
    Share share = Share::kReport;
    int calls = 0;  // in flight
    // When the answers of the calls in flight were handed over, oldest
    // first; the calls beyond them are still being answered.
    std::vector<Clock::time_point> answers_out;
    Clock::time_point last_progress;  // accepted, a call began or ended, an answer handed over
    Clock::time_point last_completed{};  // epoch: never
    bool authenticated = false;
    bool closing = false;  // by CloseOnceIdle
    bool watched = false;  // in the epoll set
    // Hung up: when the sweep looks again whether the server has closed
    // it, and the wait after that. Epoch: not hung up.
    Clock::time_point closed_look{};
    Clock::duration closed_wait{};
  };
  using Table = std::map<uint64_t, BudgetedConnection>;

  struct Pool {
    ConnectionLimits limits;
    size_t open = 0;
    std::unordered_map<std::string, size_t> per_address;
  };

  Pool& pool(Share share) { return shares_[static_cast<size_t>(share)]; }
  Table::iterator Find(std::string_view peer);
  // The connection of `share` to evict for a newcomer; end() when none may go.
  Table::iterator EvictionVictim(Share share, Clock::time_point now);
  bool Stuck(const BudgetedConnection& c, Clock::time_point now) const;
  void Release(Table::iterator it);
  // Releases the connections whose descriptor the server has closed (of
  // `address` only, when given).
  void ForgetClosed(const std::string* address = nullptr);
  void CloseStuck();
  // Shuts down the connections CloseOnceIdle marked, once idle and their
  // last answer has had kAnswerFlush to go out.
  void CloseDistrusted();
  void RecordLimits();
  // When the warn record may next be written, from `now`.
  Clock::time_point RecordDue(Clock::time_point now) const;
  // The earliest time a sweep has something to do, from `now`.
  Clock::time_point NextDue(Clock::time_point now) const;
  // Something comes due at `when`: wakes the guard if it waits for later.
  void DueBy(Clock::time_point when);
  // A connection hung up, or its last call ended after it did: the
  // sweep looks whether the server has closed it.
  void LookSoon(BudgetedConnection& c, Clock::time_point now);
  // Counts a refusal for the record and the metrics.
  void Refuse(size_t& since_record, metrics::ConnectionLimit limit);
  // The open connections, for the metrics.
  void Publish() const;

  const log::Logger& logger_;
  metrics::Registry* const figures_;
  const std::function<Clock::time_point()> now_;
  std::array<Pool, kShareCount> shares_;
  // The duplicates (by serial number) and `due_soon_` (number 0).
  UniqueFd events_;
  std::optional<net::EventFd> due_soon_;
  mutable std::mutex mu_;
  Table connections_;
  size_t unwatched_ = 0;  // held connections outside the epoll set
  // When the guard sweeps next, as the last sweep said; the minimum while it ticks.
  Clock::time_point next_due_ = Clock::time_point::min();
  uint64_t next_serial_ = 1;
  // Looked up by a view of the call's peer text, without a copy.
  struct PeerHash {
    using is_transparent = void;
    size_t operator()(std::string_view peer) const { return std::hash<std::string_view>{}(peer); }
  };
  std::unordered_map<std::string, uint64_t, PeerHash, std::equal_to<>> by_peer_;
  // Since the last record.
  size_t refused_per_peer_ = 0, refused_total_ = 0, evicted_ = 0, stuck_ = 0;
  Clock::time_point last_record_{};
};

// The budget of the server that runs now, for the listeners outside it
// (the metrics endpoint, which starts first and stops last): the command
// makes one for its run and hands it to both. Null while no server runs;
// holding it keeps the budget alive.
class RunningBudget final : public metrics::EndpointAdmission {
 public:
  std::shared_ptr<metrics::EndpointSlots> Slots() const override { return budget_.load(); }
  void Set(std::shared_ptr<ConnectionBudget> budget) { budget_.store(std::move(budget)); }

 private:
  std::atomic<std::shared_ptr<ConnectionBudget>> budget_;
};

// Makes one interceptor per call that tells `budget` when the call begins,
// when its answer is handed over, and when it has ended.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallCounter(ConnectionBudget& budget);

}  // namespace qnh::service
