// SIGINT and SIGTERM as events: a queue with room for one signal, and a
// watch that delivers the two signals into it instead of ending the process.
// SIGHUP, apart from them: an event of its own for the whole process.
//
// The signal handlers only store the number and raise an EventFd, both
// async-signal-safe, so delivery never waits. A signal that finds the queue
// full is dropped: only the first signal of a stop counts. A SIGHUP never
// enters the queue, so it cannot take the slot of a SIGTERM that follows.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "base/net/event_fd.h"

namespace qnh::process {

// A signal number whose text is the system's name for it ("interrupt",
// "terminated"), as logged in the "sig" field.
struct Signal {
  int number = 0;
  std::string String() const;
};

class SignalQueue {
 public:
  // `ready` becomes readable while a signal waits.
  explicit SignalQueue(net::EventFd ready) : ready_(std::move(ready)) {}

  // Keeps `signo` unless a signal is already waiting; async-signal-safe.
  void Offer(int signo) noexcept;
  // The waiting signal, leaving the queue empty; number 0 when there is none.
  Signal TryTake();
  // Readable while a signal waits.
  int fd() const { return ready_.fd(); }

 private:
  std::atomic<int> slot_{0};
  net::EventFd ready_;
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

// SIGHUP asks for the log file to be reopened and never stops the process.
// `CatchHangups`, run once as the process starts, makes the eventfd that
// stands for a waiting hangup and installs the handler, which only raises
// it. The eventfd lives as long as the process, so a handler running on any
// thread at any time writes to it and to nothing else. Fails when no
// eventfd can be made (SIGHUP is then ignored).
Error CatchHangups();

// Readable while a hangup waits to be taken; -1 before CatchHangups.
int HangupFd();

// True when a hangup came since the process started or since the last
// call; takes it.
bool TakeHangup();

}  // namespace qnh::process
