// Sampling: per level and message, the first 100 records of a one-second
// window, then every 100th; a new window starts the count again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "log/testing.h"

namespace qnh::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Records carry their sequence number in "n"; returns those written.
std::vector<int> WrittenNumbers(const testing::CapturedLog& captured) {
  std::vector<int> numbers;
  for (const std::string& line : captured.Lines()) {
    const size_t at = line.find(R"("n":)");
    numbers.push_back(at == std::string::npos ? -1 : std::stoi(line.substr(at + 4)));
  }
  return numbers;
}

std::vector<int> Range(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

class SamplingTest : public ::testing::Test {
 protected:
  system_clock::time_point now_ = system_clock::time_point(1'700'000'000s);
  testing::CapturedLog captured_{Level::kDebug, {.clock = [this] { return now_; }, .sampling = true}};
  const Logger& logger_ = captured_.logger();
};

TEST_F(SamplingTest, FirstHundredThenEveryHundredthAndAgainInTheNextWindow) {
  for (int n = 1; n <= 250; ++n) {
    now_ += 1ms;  // 250 ms: all in the window that the first record opened
    logger_.Info("probe failed", Int("n", n));
  }
  std::vector<int> expected = Range(1, 100);
  expected.push_back(200);
  EXPECT_EQ(WrittenNumbers(captured_), expected);

  now_ = system_clock::time_point(1'700'000'001s) + 1ms;  // the window's end: a new one begins
  for (int n = 1001; n <= 1150; ++n) logger_.Info("probe failed", Int("n", n));
  const std::vector<int> second_window = Range(1001, 1100);
  expected.insert(expected.end(), second_window.begin(), second_window.end());
  EXPECT_EQ(WrittenNumbers(captured_), expected);
}

TEST_F(SamplingTest, LevelsAndMessagesCountApartDerivedLoggersShare) {
  for (int n = 1; n <= 100; ++n) logger_.Info("a", Int("n", n));
  logger_.Warn("a", Int("n", 201));                     // another level
  logger_.Info("b", Int("n", 202));                     // another message
  logger_.WithTaskID("t").Info("a", Int("n", 203));     // the 101st "a" at info: dropped
  std::vector<int> expected = Range(1, 100);
  expected.insert(expected.end(), {201, 202});
  EXPECT_EQ(WrittenNumbers(captured_), expected);
}

TEST_F(SamplingTest, ConcurrentCountingLosesNoRecord) {
  constexpr int kThreads = 4, kPerThread = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kPerThread; ++i) logger_.Error("busy");
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 4000 counts in one window: the first 100, then the 200th, ..., 4000th.
  EXPECT_EQ(captured_.Lines().size(), 100u + (kThreads * kPerThread - 100) / 100);
}

}  // namespace
}  // namespace qnh::log
