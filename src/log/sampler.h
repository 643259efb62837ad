// Sampling of log records: per level and message, the first 100 records of
// each one-second window are written, then every 100th.
//
// Counters are chosen by level and by the 32-bit FNV-1a hash of the message
// (low 12 bits), so different messages may share one. They are lock-free:
// a window restart is one compare-and-swap of the window's end; a thread
// that loses it counts its record in the window the winner started.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace qnh::log::detail {

class Sampler {
 public:
  static constexpr int kLevels = 5;
  static constexpr uint32_t kCountersPerLevel = 4096;
  static constexpr int64_t kWindowNanoseconds = 1'000'000'000;
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;

  // Counts the record; true when it is to be written.
  bool Allow(int level, std::string_view message, int64_t now_nanoseconds);

 private:
  struct Counter {
    std::atomic<int64_t> window_end{0};
    std::atomic<uint64_t> count{0};
    uint64_t Increment(int64_t now_nanoseconds);
  };
  std::array<std::array<Counter, kCountersPerLevel>, kLevels> counters_;
};

uint32_t Fnv1a32(std::string_view text);

}  // namespace qnh::log::detail
