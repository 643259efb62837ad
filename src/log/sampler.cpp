/*
 * Hashes each message with 32-bit FNV-1a to pick a counter, and counts the records in one-second
 * windows to decide which ones are written.
 */
#include "log/sampler.h"

namespace qnh::log::detail {

uint32_t Fnv1a32(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

uint64_t Sampler::Counter::Increment(int64_t now) {
  int64_t end = window_end.load(std::memory_order_acquire);
  // fetch_add returns the old count, so adding one gives this record's 1-based place in the
  // window.
  if (end > now) return count.fetch_add(1, std::memory_order_acq_rel) + 1;
  count.store(1, std::memory_order_release);
  if (!window_end.compare_exchange_strong(end, now + kWindowNanoseconds, std::memory_order_acq_rel)) {
    return count.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  return 1;
}

bool Sampler::Allow(int level, std::string_view message, int64_t now) {
  Counter& counter = counters_[level][Fnv1a32(message) % kCountersPerLevel];
  const uint64_t n = counter.Increment(now);
  // With both bounds at 100, records 1 to 100 pass, then 200, 300 and so on; record 150 is
  // dropped.
  return n <= kFirst || (n - kFirst) % kThereafter == 0;
}

}  // namespace qnh::log::detail
