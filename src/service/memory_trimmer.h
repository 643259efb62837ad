// Gives the memory a burst of work freed back to the system.
//
// glibc keeps freed memory in its arenas for reuse and returns little of
// it by itself, so after a burst (a thousand reports at once, a client's
// flood of streams) the daemon would stay at its peak size for good. A
// thread of its own looks every few seconds at how much freed memory the
// arenas hold; when that has grown by more than a threshold since the last
// look that trimmed, the burst is over and malloc_trim returns the free
// pages. Under a steady load the freed amount moves little and nothing is
// trimmed.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "service/event_fd.h"

namespace qnh::service {

class MemoryTrimmer {
 public:
  static constexpr std::chrono::seconds kInterval{5};
  static constexpr size_t kThreshold = size_t{8} << 20;

  // Starts the thread.
  MemoryTrimmer();
  // Stops the thread and waits for it.
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

 private:
  void Run() const;

  EventFd stop_;
  std::thread thread_;
};

}  // namespace qnh::service
