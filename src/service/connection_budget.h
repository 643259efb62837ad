// How many client connections the daemon holds, which ones, and for whom.
//
// Every connection costs descriptors and memory, idle or not, and both run
// out for the whole process: a report whose probe cannot open a socket
// would blame a healthy component. So the connections of every listener
// draw on one budget, derived once at start by `DeriveConnectionLimits`
// from the descriptor limit and from the memory an idle connection holds,
// after a reserve for the report rounds and the stop. Each peer address
// holds at most a smaller share. At the total, a new connection evicts the
// connection that has gone longest without a call, when one has no call
// in flight, so that many source addresses cannot shut the controller out;
// otherwise it is refused. Refusals and evictions are counted in one warn
// record per interval, never one per connection.
//
// When the server closes a connection it owns the descriptor, and the
// number is free for the next socket at once. The budget therefore keeps a
// duplicate of every descriptor it admits: the duplicate holds the socket,
// so its inode cannot be reused, and the server has closed its side when
// its descriptor number no longer shows that inode. A shutdown() through
// the duplicate always reaches the same socket.
//
// Calls in flight are counted per connection by the peer text gRPC gives
// each call ("ipv4:127.0.0.1:5000"), through `CallCounter`. UNIX-socket
// clients share one peer text, so their calls cannot be told apart: their
// connections count toward the total, hold no per-peer share, and are
// never evicted or closed as unused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <grpcpp/support/server_interceptor.h>

#include "base/file_descriptor.h"
#include "log/logger.h"
#include "metrics/registry.h"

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
// One peer address holds at most this share of the total.
inline constexpr size_t kPeerShare = 8;

// The one formula (README "Connections"):
//   by descriptors = (limit - kFixedDescriptors - kDescriptorsPerReport x reports) / kDescriptorsPerConnection
//   by memory      = kConnectionMemory / kMemoryPerConnection
//   total          = max(1, min(by descriptors, by memory))
//   per peer       = max(1, total / kPeerShare)
// `reports` is the number of report rounds that may run at once.
ConnectionLimits DeriveConnectionLimits(uint64_t descriptor_limit, int64_t reports);

class ConnectionBudget {
 public:
  // How often at most the warn record on refusals and evictions is written.
  static constexpr std::chrono::seconds kRecordInterval{10};
  // A connection whose last call ended this recently is not closed by
  // `CloseUnused`: the call's answer may still be on its way out.
  static constexpr std::chrono::milliseconds kAnswerFlush{50};

  ConnectionBudget(const log::Logger& logger, ConnectionLimits limits);
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  const ConnectionLimits& limits() const { return limits_; }

  // A connection just accepted, before the server takes it: true when it
  // holds a slot now (evicting an unused connection if the total is
  // reached); false when it is refused, and the caller closes it. Also
  // false when no duplicate can be made (descriptors or memory run out).
  bool Admit(int fd);

  // A connection held outside the gRPC server (the metrics endpoint's,
  // which keeps its own smaller caps): it counts toward the total, and is
  // refused when the total is reached rather than evicting a gRPC client.
  bool TakeSlot();
  void GiveSlot();

  // A call began or ended on the connection of `peer` (gRPC's peer text).
  void CallStarted(std::string_view peer);
  void CallEnded(std::string_view peer);

  // Forgets the connections the server has closed, and writes the warn
  // record when refusals or evictions happened and the interval has passed.
  void Sweep();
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

  size_t open() const;

 private:
  struct Connection {
    UniqueFd duplicate;
    int server_fd = -1;
    ino_t inode = 0;
    std::string peer;  // gRPC's peer text; "" for a UNIX-socket client
    std::string address;  // the peer's address without the port
    int calls = 0;
    std::chrono::steady_clock::time_point unused_since;
    bool closing = false;  // by CloseOnceIdle
  };
  using Table = std::map<uint64_t, Connection>;

  Table::iterator Find(std::string_view peer);
  // The TCP connection with no call in flight unused the longest.
  Table::iterator LongestUnused();
  void Release(Table::iterator it);
  // Releases the connections whose descriptor the server has closed.
  void ForgetClosed();
  void RecordLimits();
  // Counts a refusal for the record and the metrics.
  void Refuse(size_t& since_record, metrics::ConnectionLimit limit);
  // The open connections, for the metrics.
  void Publish() const;

  const log::Logger& logger_;
  const ConnectionLimits limits_;
  mutable std::mutex mu_;
  Table connections_;
  size_t outside_ = 0;  // slots taken by TakeSlot
  uint64_t next_serial_ = 0;
  std::unordered_map<std::string, uint64_t> by_peer_;
  std::unordered_map<std::string, size_t> per_address_;
  // Since the last record.
  size_t refused_per_peer_ = 0, refused_total_ = 0, evicted_ = 0;
  std::chrono::steady_clock::time_point last_record_{};
};

// The budget of the server that runs now, for the listeners outside it
// (the metrics endpoint, which starts first and stops last); null while
// none runs. Holding it keeps the budget alive.
std::shared_ptr<ConnectionBudget> RunningBudget();
void SetRunningBudget(std::shared_ptr<ConnectionBudget> budget);

// Makes one interceptor per call that tells `budget` when the call begins
// and when it has ended.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallCounter(ConnectionBudget& budget);

// The peer of a connection in gRPC's text: "ipv4:127.0.0.1:5000",
// "ipv6:[::1]:5000" (an IPv4 address mapped into IPv6 as IPv4); "" for
// other sockets. `address` gets the part without the port.
std::string PeerText(int fd, std::string* address);

}  // namespace qnh::service
