// Waiting on descriptors with poll(2) until a deadline on the steady clock.
// The probes wait on their sockets and the server on its event descriptors
// the same way: a signal does not end the wait early, and the time left is
// measured again before every poll.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <span>

namespace qnh::net {

using SteadyTime = std::chrono::steady_clock::time_point;

// Polls `fds` until one is ready or `deadline` passes (none: no limit),
// polling again after EINTR. Polls at least once, so a descriptor that is
// already ready is seen even at a passed deadline. Returns poll(2)'s count:
// 0 when the deadline passed, -1 with errno on any failure but EINTR.
int PollUntil(std::span<pollfd> fds, std::optional<SteadyTime> deadline);

}  // namespace qnh::net
