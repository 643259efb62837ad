#include "service/event_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qnh::service {

Result<EventFd> EventFd::Create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error::FromErrno("eventfd");
  return EventFd(fd);
}

Result<std::vector<EventFd>> EventFd::CreateMany(size_t count) {
  std::vector<EventFd> made;
  made.reserve(count);
  while (made.size() < count) {
    Result<EventFd> one = Create();
    if (!one.ok()) return one.error();
    made.push_back(std::move(one).value());
  }
  return made;
}

void EventFd::Raise() const noexcept {
  int saved = errno;  // a signal handler must leave errno as it found it
  uint64_t one = 1;
  // A plain write(2): WriteAll may allocate its error, which a signal
  // handler must not; an eventfd takes 8 bytes whole or not at all.
  (void)!::write(fd_.get(), &one, sizeof one);
  errno = saved;
}

void EventFd::Clear() const noexcept {
  uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

std::optional<size_t> WaitForAny(std::initializer_list<int> fds,
                                 std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    int n = ::poll(polled.data(), polled.size(), wait_ms);
    // EINTR: a signal handler ran (its EventFd tells); ENOMEM passes.
    if (n < 0) continue;
    if (n == 0) return std::nullopt;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents != 0) return i;
    }
  }
}

}  // namespace qnh::service
