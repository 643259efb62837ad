// SIGINT and SIGTERM as events: a queue with room for one signal, and a
// watch that delivers the two signals into it instead of ending the process.
//
// The signal handler only stores the number and raises an EventFd, both
// async-signal-safe, so delivery never waits. A signal that finds the queue
// full is dropped: only the first signal of a stop counts.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "service/event_fd.h"

namespace qnh::service {

// A signal number whose text is the system's name for it ("interrupt",
// "terminated"), as logged in the "sig" field.
struct Signal {
  int number = 0;
  std::string String() const;
};

class SignalQueue {
 public:
  // `ready` becomes readable while a signal waits.
  explicit SignalQueue(EventFd ready) : ready_(std::move(ready)) {}

  // Keeps `signo` unless a signal is already waiting; async-signal-safe.
  void Offer(int signo) noexcept;
  // The waiting signal, leaving the queue empty; number 0 when there is none.
  Signal TryTake();
  // Readable while a signal waits.
  int fd() const { return ready_.fd(); }

 private:
  std::atomic<int> slot_{0};
  EventFd ready_;
};

// While it exists, SIGINT and SIGTERM go into `queue`; its end restores the
// dispositions it found, so the two signals end the process again.
class SignalWatch {
 public:
  explicit SignalWatch(SignalQueue& queue);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
};

}  // namespace qnh::service
