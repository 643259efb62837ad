#include "service/memory_trimmer.h"

#include <malloc.h>

namespace qnh::service {

MemoryTrimmer::MemoryTrimmer() : thread_([this] { Run(); }) {}

MemoryTrimmer::~MemoryTrimmer() {
  stop_.Raise();
  thread_.join();
}

void MemoryTrimmer::Run() const {
  size_t free_after_trim = 0;  // freed bytes the arenas held at the last trim
  while (!WaitForAny({stop_.fd()}, kInterval)) {
    const size_t free_now = ::mallinfo2().fordblks;
    if (free_now > free_after_trim + kThreshold) {
      ::malloc_trim(0);
      free_after_trim = free_now;  // trimming returns pages, the chunks stay free
    } else if (free_now < free_after_trim) {
      free_after_trim = free_now;  // reused since: the next burst counts from here
    }
  }
}

}  // namespace qnh::service
