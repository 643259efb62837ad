// A wake-up that a thread, or a signal handler, can raise and that the
// waiting side watches with poll() together with other descriptors.
//
// The server's main task waits for whichever comes first of several events
// (a start error, a signal, the end of the stop, a timer); each of them is
// an EventFd, so one poll() call waits for all of them at once.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/file_descriptor.h"

namespace qnh::net {

class EventFd {
 public:
  // A new eventfd, or the error when no descriptor is to be had.
  static Result<EventFd> Create();
  // `count` new ones, or the error of the first that could not be made.
  static Result<std::vector<EventFd>> CreateMany(size_t count);

  EventFd(EventFd&& other) noexcept = default;
  EventFd& operator=(EventFd&&) = delete;

  int fd() const { return fd_.get(); }
  // Makes the descriptor readable; safe in a signal handler.
  void Raise() const noexcept;
  // Makes it unreadable again until the next Raise().
  void Clear() const noexcept;

 private:
  explicit EventFd(int fd) : fd_(fd) {}

  UniqueFd fd_;
};

// Blocks until one of `fds` is readable and returns its position in the
// list; nullopt when `timeout` (if any) passes first.
std::optional<size_t> WaitForAny(std::initializer_list<int> fds,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace qnh::net
