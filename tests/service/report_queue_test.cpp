// The report queue driven from several threads at once without gRPC, so
// that ThreadSanitizer sees every thread involved: calls handed in
// concurrently, rounds on the queue's threads, waits, refusals and the
// threads' reuse and end; the oldest round's start, which the watchdog
// reads from the run's main loop.
#include "service/report_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/testing.h"
#include "service/start_server.h"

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

// A round that runs until the test releases it.
class GatedCall final : public ReportQueue::Call {
 public:
  void Run() override {
    std::unique_lock lock(mu_);
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void Refuse(const grpc::Status&) override {}
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [this] { return started_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

// Polls the queue's oldest round until it is no longer `was`.
std::optional<ReportQueue::Clock::time_point> OldestOnceChanged(
    const ReportQueue& queue, std::optional<ReportQueue::Clock::time_point> was) {
  const auto until = ReportQueue::Clock::now() + 5s;
  std::optional<ReportQueue::Clock::time_point> now = queue.OldestRoundStart();
  while (now == was && ReportQueue::Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    now = queue.OldestRoundStart();
  }
  return now;
}

// The watchdog's rule on the queue's oldest round, at times the test picks:
// hung only once the round has run past the bound, and only the oldest
// round running counts.
TEST(ReportQueueThreadsTest, TheWatchdogJudgesTheOldestRoundAgainstTheBound) {
  using Clock = ReportQueue::Clock;
  constexpr Clock::duration kBound = 87s + kHungRoundMargin;
  log::testing::CapturedLog log;
  GatedCall older, younger;
  ReportQueue queue(ReportLimits{}, log.logger());
  EXPECT_EQ(queue.OldestRoundStart(), std::nullopt);
  EXPECT_FALSE(ReportRoundHung(Clock::now() + 24h, queue.OldestRoundStart(), kBound)) << "nothing runs";

  queue.Submit(&older, "10.0.0.1", Clock::now() + 1h);
  ASSERT_TRUE(older.WaitStarted());
  const std::optional<Clock::time_point> first = queue.OldestRoundStart();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(2ms);
  queue.Submit(&younger, "10.0.0.2", Clock::now() + 1h);
  ASSERT_TRUE(younger.WaitStarted());
  EXPECT_EQ(queue.OldestRoundStart(), first);
  const struct {
    Clock::duration running;
    bool hung;
  } cases[] = {{0s, false}, {kBound - 1ms, false}, {kBound, false}, {kBound + 1ns, true}, {24h, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReportRoundHung(*first + c.running, first, kBound), c.hung) << c.running.count();
  }

  // The older round ends: the younger one, begun later, is not hung at the
  // moment that would have hung the older.
  older.Release();
  const std::optional<Clock::time_point> second = OldestOnceChanged(queue, first);
  ASSERT_TRUE(second);
  EXPECT_GE(*second - *first, 2ms);
  EXPECT_FALSE(ReportRoundHung(*first + kBound + 1ms, second, kBound));
  younger.Release();
  EXPECT_EQ(OldestOnceChanged(queue, second), std::nullopt);
}

// Refused calls counted in the warn records so far.
int64_t RecordedWaitEnded(const log::testing::CapturedLog& log) {
  int64_t counted = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("GRPC-server refused report calls") == std::string::npos) continue;
    counted += std::stoll(line.substr(line.find(R"("wait_ended":)") + 13));
  }
  return counted;
}

// Every refusal reaches a warn record, also one counted within the interval
// while no call waits: the watch thread keeps looking until the record is due.
TEST(ReportQueueThreadsTest, ARefusalCountedWhileNothingWaitsStillReachesARecord) {
  using Clock = ReportQueue::Clock;
  ReportLimits limits;
  limits.max_running = 1;
  limits.record_interval = 100ms;
  log::testing::CapturedLog log;
  GatedCall running;
  Tally tally;
  CountedCall late(tally), later(tally);
  ReportQueue queue(limits, log.logger());
  queue.Submit(&running, "10.0.0.1", Clock::now() + 1h);
  ASSERT_TRUE(running.WaitStarted());
  const auto recorded = [&](int64_t refused) {
    const auto until = Clock::now() + 5s;
    while (RecordedWaitEnded(log) < refused && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return RecordedWaitEnded(log) == refused;
  };
  queue.Submit(&late, "10.0.0.2", Clock::now());  // no room for a round: the first record at once
  EXPECT_TRUE(recorded(1));
  queue.Submit(&later, "10.0.0.2", Clock::now());  // within the interval: the next record's
  EXPECT_TRUE(recorded(2));
  running.Release();
  EXPECT_EQ(tally.refused, 2);
}

}  // namespace
}  // namespace qnh::service
