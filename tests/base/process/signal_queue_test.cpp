// SIGINT and SIGTERM as queue events: the first signal is kept, later ones
// are dropped while it waits, and the end of the watch gives the signals
// back their usual effect. SIGHUP as an event of its own, which never
// takes the stop's slot.
#include "base/process/signal_queue.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/net/event_fd.h"

namespace qnh::process {

using net::EventFd;
using net::WaitForAny;

namespace {

TEST(SignalQueueTest, KeepsTheFirstSignalAndDropsTheRest) {
  Result<EventFd> ready = EventFd::Create();
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  SignalQueue queue(std::move(ready).value());
  {
    SignalWatch watch(queue);
    ::raise(SIGTERM);
    ::raise(SIGINT);  // finds the queue full
    ASSERT_EQ(WaitForAny({queue.fd()}, std::chrono::seconds(5)), 0u);
    EXPECT_EQ(queue.TryTake().String(), "terminated");
    EXPECT_EQ(queue.TryTake().number, 0);
    EXPECT_FALSE(WaitForAny({queue.fd()}, std::chrono::milliseconds(0)));

    ::raise(SIGINT);  // room again
    EXPECT_EQ(queue.TryTake().String(), "interrupt");
  }
  for (int signo : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    ::sigaction(signo, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signo;
  }
}

TEST(SignalQueueTest, AHangupTakesNoSlotOfTheStop) {
  ASSERT_FALSE(CatchHangups());
  Result<EventFd> ready = EventFd::Create();
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  SignalQueue queue(std::move(ready).value());
  SignalWatch watch(queue);
  ::raise(SIGHUP);  // handled: the test goes on
  ::raise(SIGHUP);
  ::raise(SIGTERM);
  EXPECT_EQ(queue.TryTake().String(), "terminated");
  ASSERT_EQ(WaitForAny({HangupFd()}, std::chrono::seconds(5)), 0u);
  EXPECT_TRUE(TakeHangup());  // both hangups, taken at once
  EXPECT_FALSE(TakeHangup());
  EXPECT_FALSE(WaitForAny({HangupFd()}, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace qnh::process
