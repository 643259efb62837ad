// Keeps the daemon's memory bounded whatever its clients send.
//
// The gRPC library bounds its memory with a quota, but in the version the
// daemon is built on the quota's reclamation goes first to connections
// that are merely idle, and a client that keeps reconnecting keeps it busy
// there: a header flood on another connection then grew without end. So
// the daemon watches its own heap. It looks at the connections the
// connection budget holds (connection_budget.h); when the memory in use
// passes kHeapBound, the guard shuts down the connection that is feeding it
// (the one whose kernel counters show it sent the most in the last one to
// two seconds, if that is a lot), and the library then drops that
// connection with everything it held. Only TCP connections have such
// counters: a UNIX socket's clients are local processes allowed to open its
// file, and are not watched.
//
// Only bytes arriving can feed the heap, so the guard watches only while
// they arrive: it waits on the budget's events (connection_budget.h)
// without a time-out, and bytes on any connection start its ticks, every
// kTick, until a whole window (kTicksPerWindow ticks) passes without any.
// An idle daemon, connections held open or not, wakes it for nothing but
// what the budget has due.
//
// The same thread sweeps the budget: at every tick while it watches, and
// otherwise on the budget's events and when the budget says a sweep is
// due, so that the slots of the connections the server has closed come
// free within kClosedLook of their hang-up, and stuck connections are shut
// down when they become stuck (within a tick while bytes arrive).
//
// The same thread gives freed memory back to the system once a burst is
// over: glibc keeps what the program frees for reuse and returns little of
// it by itself. When the freed memory held in its arenas has grown by more
// than kTrimThreshold since the last trim, malloc_trim returns the free
// pages; under a steady load nothing is trimmed. It looks every
// kTicksPerTrimLook ticks while it watches and when it stops watching.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include "base/file_descriptor.h"
#include "base/net/event_fd.h"
#include "log/logger.h"
#include "service/connection_budget.h"

namespace qnh::service {

class MemoryGuard {
 public:
  // Heap in use above which the guard cuts off the connection feeding it.
  // 1,000 reports in progress hold a fraction of it.
  static constexpr size_t kHeapBound = size_t{128} << 20;
  // Bytes a connection must have sent in the last one to two seconds to be
  // cut off; a kubelet's Checks send a few hundred.
  static constexpr uint64_t kFeeding = uint64_t{256} << 10;
  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr int kTicksPerWindow = 10;  // 1 s
  // Growth of the freed memory, since the last trim, that ends a burst.
  static constexpr size_t kTrimThreshold = size_t{8} << 20;
  static constexpr int kTicksPerTrimLook = 50;  // 5 s

  // A guard over `connections`, not yet running.
  MemoryGuard(const log::Logger& logger, ConnectionBudget& connections, net::EventFd stop);
  // Stops the thread, if started, and waits for it.
  ~MemoryGuard();
  MemoryGuard(const MemoryGuard&) = delete;
  MemoryGuard& operator=(const MemoryGuard&) = delete;

  // Starts the guard's thread; raising `stop` ends it. Everything it needs
  // is made by now, so that it works with the descriptor table full. Fails
  // when no thread can be started.
  Error Start();

 private:
  // Bytes the kernel had received from a connection when the previous and
  // the current window began.
  struct Received {
    uint64_t at_previous_window = 0;
    uint64_t at_this_window = 0;
  };

  void Run();
  // Ticks while bytes arrive: sweeps, cuts off a feeder past the bound,
  // trims. Returns false when stopped, true once a window has passed
  // without bytes.
  bool Watch();
  // Returns the freed memory to the system when it has grown enough since
  // the last trim.
  void TrimIfGrown();
  // When the memory in use passes the bound, shuts down the connection that
  // sent the most since the previous window began, if that is at least
  // kFeeding. Forgets connections that have gone; at `new_window`, starts
  // a window.
  void CutOffFeeder(bool new_window);
  // The connection that sent the most since the previous window began, by
  // its serial number in the budget.
  std::pair<uint64_t, uint64_t> HeaviestFeeder(bool new_window);
  size_t HeapInUse() const;

  const log::Logger logger_;
  ConnectionBudget& connections_;
  const UniqueFd statm_fd_;  // /proc/self/statm, read at every look
  std::map<uint64_t, Received> received_;  // by the budget's serial number; the guard's thread only
  size_t free_after_trim_ = 0;  // freed memory in the arenas at the last trim; the guard's thread only
  net::EventFd stop_;
  std::thread thread_;
};

}  // namespace qnh::service
