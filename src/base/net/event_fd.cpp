#include "base/net/event_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/net/poll.h"

namespace qnh::net {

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
  std::optional<net::SteadyTime> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    const int n = net::PollUntil(polled, deadline);
    if (n == 0) return std::nullopt;
    // A failure (ENOMEM) passes: the wait goes on.
    if (n < 0) continue;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents != 0) return i;
    }
  }
}

}  // namespace qnh::net
