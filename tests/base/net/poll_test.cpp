/*
 * Tests `PollUntil` on a pipe's read end. It returns 1 when data is ready and 0 when the deadline
 * passes. A deadline already passed still polls once, so ready data is seen. No deadline waits
 * until ready. A signal that interrupts poll(2) does not end the wait early.
 */
#include "base/net/poll.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_pipe.h"

namespace qnh::net {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One byte makes the read end readable; the byte is never read.
void Fill(const TestPipe& pipe) { EXPECT_EQ(::write(pipe.write_end.get(), "x", 1), 1); }

// Watches only the read end for POLLIN.
int PollRead(const TestPipe& pipe, std::optional<SteadyTime> deadline) {
  pollfd watched{pipe.read_end.get(), POLLIN, 0};
  return PollUntil({&watched, 1}, deadline);
}

TEST(PollUntilTest, ReadyOrTimedOutByTheDeadline) {
  struct Case {
    const char* name;
    bool ready;
    milliseconds deadline_from_now;
    int want;
  } cases[] = {
      {"ready", true, milliseconds(1000), 1},
      {"ready at a passed deadline: still seen", true, milliseconds(-10), 1},
      {"idle at a passed deadline", false, milliseconds(-10), 0},
      {"idle until the deadline", false, milliseconds(30), 0},
  };
  for (const Case& c : cases) {
    TestPipe pipe;
    if (c.ready) Fill(pipe);
    const SteadyTime deadline = Clock::now() + c.deadline_from_now;
    EXPECT_EQ(PollRead(pipe, deadline), c.want) << c.name;
    // A timeout must not come early: the clock must have reached the deadline when 0 comes back.
    if (c.want == 0) {
      EXPECT_GE(Clock::now(), deadline) << c.name << ": ended before the deadline";
    }
  }
}

// The writer's 20 ms delay ensures the poll is already blocked when data arrives.
TEST(PollUntilTest, WithoutDeadlineWaitsUntilReady) {
  TestPipe pipe;
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    Fill(pipe);
  });
  EXPECT_EQ(PollRead(pipe, std::nullopt), 1);
  writer.join();
}

// A signal that interrupts poll(2) does not end the wait before its deadline.
TEST(PollUntilTest, SignalDoesNotEndTheWait) {
  // An empty handler means SIGUSR1 interrupts the poll instead of terminating the process.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  TestPipe pipe;
  // The signal is aimed at this thread, the one blocked in the poll.
  const pthread_t waiter = ::pthread_self();
  std::thread signaller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ::pthread_kill(waiter, SIGUSR1);
  });
  const SteadyTime deadline = Clock::now() + milliseconds(100);
  // The pipe stays empty, so the only way out before 100 ms would be the interrupted poll.
  EXPECT_EQ(PollRead(pipe, deadline), 0);
  EXPECT_GE(Clock::now(), deadline);
  signaller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace qnh::net
