#include "service/memory_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "metrics/registry.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, not glibc's, serves the program's memory.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qnh::service {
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

// The identity of what `fd` refers to now, 0 when it is no socket.
ino_t SocketInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

std::string PeerOf(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "a client";
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "a local client";
}

// Freed memory glibc's arenas hold; 0 under the sanitizer's allocator.
size_t FreeInArenas() {
#if defined(__SANITIZE_ADDRESS__)
  return 0;
#else
  return ::mallinfo2().fordblks;
#endif
}

}  // namespace

MemoryGuard::MemoryGuard(const log::Logger& logger, EventFd stop)
    : logger_(logger),
      statm_fd_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)),
      stop_(std::move(stop)),
      thread_([this] { Run(); }) {}

MemoryGuard::~MemoryGuard() {
  stop_.Raise();
  thread_.join();
}

void MemoryGuard::Watch(int fd) {
  std::lock_guard lock(mu_);
  const uint64_t received = BytesReceived(fd);
  connections_[fd] = Connection{SocketInode(fd), received, received};
}

void MemoryGuard::Run() {
  size_t free_after_trim = 0;  // freed memory in the arenas at the last trim
  for (int tick = 1; !WaitForAny({stop_.fd()}, kTick); ++tick) {
    CutOffFeeder(tick % kTicksPerWindow == 0);
    if (tick % kTicksPerTrimLook != 0) continue;
    const size_t free_now = FreeInArenas();
    if (free_now > free_after_trim + kTrimThreshold) {
      ::malloc_trim(0);
      free_after_trim = free_now;  // trimming returns pages, the chunks stay free
    } else if (free_now < free_after_trim) {
      free_after_trim = free_now;  // reused since: the next burst counts from here
    }
  }
}

std::pair<int, uint64_t> MemoryGuard::HeaviestFeeder(bool new_window) {
  std::pair<int, uint64_t> heaviest{-1, 0};
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto& [fd, conn] = *it;
    if (SocketInode(fd) != conn.inode) {  // closed by the server; the descriptor may be reused
      it = connections_.erase(it);
      continue;
    }
    const uint64_t received = BytesReceived(fd);
    const uint64_t fed = received > conn.at_previous_window ? received - conn.at_previous_window : 0;
    if (fed > heaviest.second) heaviest = {fd, fed};
    if (new_window) conn = Connection{conn.inode, conn.at_this_window, received};
    ++it;
  }
  return heaviest;
}

void MemoryGuard::CutOffFeeder(bool new_window) {
  std::lock_guard lock(mu_);
  const auto [fd, fed] = HeaviestFeeder(new_window);
  if (fed < kFeeding || HeapInUse() <= kHeapBound) return;
  const std::string peer = PeerOf(fd);
  // The server sees the connection end and drops it with all it holds.
  ::shutdown(fd, SHUT_RDWR);
  if (metrics::Registry* registry = metrics::Active()) registry->memory_guard_closes.Add();
  connections_.erase(fd);
  logger_.Error("GRPC-server closed a connection",
                log::NamedError(Error::New(fmt::format("{} sent {} KiB in the last 2 s while the memory in use passed {} MiB",
                                                       peer, fed >> 10, kHeapBound >> 20))));
}

size_t MemoryGuard::HeapInUse() const {
#if defined(__SANITIZE_ADDRESS__)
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
