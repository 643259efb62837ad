#include "service/memory_guard.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/process/start_thread.h"
#include "metrics/registry.h"

// Under AddressSanitizer or ThreadSanitizer the sanitizer's allocator, not
// glibc's, serves the program's memory, and the shadow memory swells the
// resident figures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QNH_SANITIZER_ALLOCATOR 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qnh::service {

using net::EventFd;
using net::WaitForAny;
using process::StartThread;

namespace {

// Bytes the kernel has received on a TCP connection; 0 for other sockets.
uint64_t BytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return 0;
  }
  return info.tcpi_bytes_received;
}

// Freed memory glibc's arenas hold; 0 under the sanitizer's allocator.
size_t FreeInArenas() {
#if defined(QNH_SANITIZER_ALLOCATOR)
  return 0;
#else
  return ::mallinfo2().fordblks;
#endif
}

}  // namespace

MemoryGuard::MemoryGuard(const log::Logger& logger, ConnectionBudget& connections, EventFd stop)
    : logger_(logger),
      connections_(connections),
      statm_fd_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)),
      stop_(std::move(stop)) {}

MemoryGuard::~MemoryGuard() {
  if (!thread_.joinable()) return;
  stop_.Raise();
  thread_.join();
}

Error MemoryGuard::Start() {
  Result<std::thread> started = StartThread([this] { Run(); }, "qnh-mem-guard");
  if (!started.ok()) return started.error();
  thread_ = std::move(started).value();
  return {};
}

void MemoryGuard::Run() {
  const int events = connections_.events_fd();
  for (;;) {
    if (events >= 0) {
      const ConnectionBudget::Clock::time_point due = connections_.Sweep();
      std::optional<std::chrono::milliseconds> wait;
      if (due != ConnectionBudget::kNeverDue) {
        wait = std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(due - connections_.now()));
      }
      const std::optional<size_t> woke = WaitForAny({stop_.fd(), events}, wait);
      if (woke == 0u) return;
      // A hang-up, something due sooner, or its time: sweep again.
      if (!woke || !connections_.TakeEvents()) continue;
    }
    if (!Watch()) return;
  }
}

bool MemoryGuard::Watch() {
  received_.clear();  // the first window starts now
  for (int tick = 1;; ++tick) {
    if (WaitForAny({stop_.fd()}, kTick)) return false;
    connections_.Sweep(/*ticking=*/true);
    const bool new_window = tick % kTicksPerWindow == 0;
    CutOffFeeder(new_window);
    if (tick % kTicksPerTrimLook == 0) TrimIfGrown();
    if (new_window && !connections_.TakeEvents()) {
      TrimIfGrown();
      return true;
    }
  }
}

void MemoryGuard::TrimIfGrown() {
  const size_t free_now = FreeInArenas();
  if (free_now > free_after_trim_ + kTrimThreshold) {
    ::malloc_trim(0);
    free_after_trim_ = free_now;  // trimming returns pages, the chunks stay free
  } else if (free_now < free_after_trim_) {
    free_after_trim_ = free_now;  // reused since: the next burst counts from here
  }
}

std::pair<uint64_t, uint64_t> MemoryGuard::HeaviestFeeder(bool new_window) {
  std::pair<uint64_t, uint64_t> heaviest{0, 0};
  std::map<uint64_t, Received> still_open;
  connections_.ForEachTCP([&](uint64_t serial, int fd) {
    const uint64_t received = BytesReceived(fd);
    auto known = received_.find(serial);
    Received r = known == received_.end() ? Received{received, received} : known->second;
    const uint64_t fed = received > r.at_previous_window ? received - r.at_previous_window : 0;
    if (fed > heaviest.second) heaviest = {serial, fed};
    if (new_window) r = Received{r.at_this_window, received};
    still_open.emplace(serial, r);
  });
  received_ = std::move(still_open);
  return heaviest;
}

void MemoryGuard::CutOffFeeder(bool new_window) {
  const auto [serial, fed] = HeaviestFeeder(new_window);
  if (fed < kFeeding || HeapInUse() <= kHeapBound) return;
  // The server sees the connection end and drops it with all it holds.
  const std::string peer = connections_.CutOff(serial);
  if (peer.empty()) return;  // closed meanwhile
  if (metrics::Registry* registry = connections_.figures()) registry->memory_guard_closes.Add();
  logger_.Error("GRPC-server closed a connection",
                log::NamedError(Error::New(fmt::format("{} sent {} KiB in the last 2 s while the memory in use passed {} MiB",
                                                       peer, fed >> 10, kHeapBound >> 20))));
}

size_t MemoryGuard::HeapInUse() const {
#if defined(QNH_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  // The resident anonymous memory bounds the heap in use from above and
  // costs one read; glibc's own count walks its arenas under their locks.
  char text[128] = "";
  const ssize_t n = statm_fd_.valid() ? ::pread(statm_fd_.get(), text, sizeof text - 1, 0) : -1;
  unsigned long size = 0, resident = 0, shared = 0;
  if (n > 0 && std::sscanf(text, "%lu %lu %lu", &size, &resident, &shared) == 3) {
    const size_t anonymous = (resident - shared) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (anonymous <= kHeapBound) return anonymous;
  }
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace qnh::service
