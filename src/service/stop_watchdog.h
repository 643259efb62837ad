// The last word on how long a stop takes.
//
// After SIGTERM the server's run stops gracefully, then by force; but the
// process still has to tear itself down after that, and the gRPC library's
// teardown can wait for ever for threads it could not start. The watchdog
// is a thread made at start, before anything can run short, that ends the
// process with _exit() at a deadline set when the stop begins, whatever the
// process is doing then. It writes nothing: the logger may be gone by then.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/net/event_fd.h"

namespace qnh::service {

class StopWatchdog {
 public:
  // Starts the watchdog's thread, which outlives the object: it ends with
  // the process. Fails when no eventfd or no thread is to be had.
  static Result<StopWatchdog> Start();

  // From now on the process ends with `status` at `deadline` at the latest.
  // The first call counts.
  void Arm(std::chrono::steady_clock::time_point deadline, int status);

 private:
  struct Shared {
    explicit Shared(net::EventFd armed) : armed(std::move(armed)) {}
    net::EventFd armed;
    std::atomic<bool> set{false};
    std::atomic<int64_t> deadline_ns{0};
    std::atomic<int> status{0};
  };
  explicit StopWatchdog(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace qnh::service
