/*
 * Starts a detached thread that waits on an eventfd, then sleeps to the armed deadline and ends
 * the process with _exit. Arm stores the deadline and status, then raises the eventfd; both sides
 * share one shared_ptr, so the thread outlives the object.
 */
#include "service/stop_watchdog.h"

#include <unistd.h>

#include <thread>
#include <utility>

#include "base/process/start_thread.h"

namespace qnh::service {

using net::EventFd;
using net::WaitForAny;
using process::StartThread;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Result<StopWatchdog> StopWatchdog::Start() {
  Result<EventFd> armed = EventFd::Create();
  if (!armed.ok()) return armed.error();
  auto shared = std::make_shared<Shared>(std::move(armed).value());
  Result<std::thread> thread = StartThread([shared] {
    WaitForAny({shared->armed.fd()});
    // Read only after the wakeup, because Arm stores the values before raising the eventfd.
    const Clock::time_point deadline{Clock::duration(shared->deadline_ns.load())};
    std::this_thread::sleep_until(deadline);
    ::_exit(shared->status.load());
  }, "qnh-stop-wdog");
  if (!thread.ok()) return thread.error();
  thread.value().detach();
  return StopWatchdog(std::move(shared));
}

void StopWatchdog::Arm(Clock::time_point deadline, int status) {
  // The exchange lets only the first call store values; later calls change nothing.
  if (shared_->set.exchange(true)) return;
  shared_->deadline_ns = std::chrono::duration_cast<Clock::duration>(deadline.time_since_epoch()).count();
  shared_->status = status;
  shared_->armed.Raise();
}

}  // namespace qnh::service
