#include "base/net/poll.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace qnh::net {
namespace {

// About twelve days: poll(2) takes an int of milliseconds.
constexpr int64_t kLongestWait = int64_t{1} << 30;

// poll(2)'s time-out for `deadline`: whole milliseconds rounded up, so the
// wait never ends before it; -1 for no deadline.
int Timeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kLongestWait));
}

}  // namespace

int PollUntil(std::span<pollfd> fds, std::optional<SteadyTime> deadline) {
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), Timeout(deadline));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return ready;
    // A wait cut short by the clamp of a far deadline goes on.
    if (ready == 0 && std::chrono::steady_clock::now() >= *deadline) return 0;
  }
}

}  // namespace qnh::net
