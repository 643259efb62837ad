// The report queue driven from several threads at once without gRPC, so
// that ThreadSanitizer sees every thread involved: calls handed in
// concurrently, rounds on the queue's threads, waits, refusals and the
// threads' reuse and end.
#include "service/report_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "log/testing.h"

namespace qnh::service {
namespace {

using namespace std::chrono_literals;

// Counts the rounds running at once; each round takes a millisecond.
struct Tally {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
};

class CountedCall final : public ReportQueue::Call {
 public:
  explicit CountedCall(Tally& tally) : tally_(tally) {}
  void Run() override {
    const int now = ++tally_.running;
    int most = tally_.most.load();
    while (now > most && !tally_.most.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(1ms);
    --tally_.running;
    ++tally_.ran;
  }
  void Refuse(const grpc::Status&) override { ++tally_.refused; }

 private:
  Tally& tally_;
};

TEST(ReportQueueThreadsTest, CallsFromManyThreadsRunWithinTheBoundsOrAreRefused) {
  constexpr int kSenders = 4, kCallsEach = 25;
  ReportLimits limits;
  limits.max_running = 3;
  limits.max_per_peer = 2;
  limits.max_waiting = 8;
  limits.idle_timeout = 50ms;  // threads end and start again during the run
  log::testing::CapturedLog log;
  Tally tally;
  std::vector<CountedCall> calls(kSenders * kCallsEach, CountedCall(tally));
  {
    ReportQueue queue(limits, log.logger());
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kCallsEach; ++i) {
          queue.Submit(&calls[s * kCallsEach + i], "10.0.0." + std::to_string(s % 2),
                       ReportQueue::Clock::now() + 5s);
          if (i % 5 == 0) std::this_thread::sleep_for(2ms);
        }
      });
    }
    for (auto& t : senders) t.join();
  }  // the queue's end refuses what still waits and joins its threads
  EXPECT_EQ(tally.ran + tally.refused, kSenders * kCallsEach);
  EXPECT_GT(tally.ran, 0);
  EXPECT_LE(tally.most, limits.max_running);
}

}  // namespace
}  // namespace qnh::service
