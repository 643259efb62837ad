// The process-wide step of start-up, in forked children: it changes the
// process it runs in.
#include "command/process.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/process/signal_queue.h"
#include "log/logger.h"

namespace qnh::app {
namespace {

void OwnHandler(int) {}

log::Logger Silent() { return log::InitLogger({"", false, false}).value(); }

// SIGPIPE, SIGUSR1 and SIGUSR2 would end the process; SIGHUP is not this
// step's (it has its handler from the process's start).
TEST(ConfigureProcessTest, IgnoresSignalsThatWouldEndItUnlessTheProgramHandlesThem) {
  using Disposition = void (*)(int);
  struct Case {
    const char* name;
    Disposition before, after;
  } cases[] = {
      {"default", SIG_DFL, SIG_IGN},
      {"already ignored", SIG_IGN, SIG_IGN},
      {"own handler", OwnHandler, OwnHandler},
  };
  for (int signo : {SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP}) {
    for (const Case& c : cases) {
      const Disposition after = signo == SIGHUP ? c.before : c.after;
      EXPECT_EXIT(
          {
            ::signal(signo, c.before);
            ConfigureProcess(Silent());
            struct sigaction now {};
            ::sigaction(signo, nullptr, &now);
            std::exit(now.sa_handler == after ? 0 : 1);
          },
          ::testing::ExitedWithCode(0), "")
          << ::strsignal(signo) << ", " << c.name;
    }
  }
}

// From the process's start, a SIGHUP (a log rotation, or a terminal that
// went away) waits to be taken and never ends the process.
TEST(CatchHangupsFromTheStartTest, ASighupNeverEndsTheProcess) {
  EXPECT_EXIT(
      {
        CatchHangupsFromTheStart();
        ::raise(SIGHUP);
        std::exit(process::TakeHangup() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The soft descriptor limit goes up to the hard one, and stays when equal.
TEST(ConfigureProcessTest, RaisesTheDescriptorLimitToTheHardOne) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  ASSERT_GT(start.rlim_max, rlim_t{64});
  for (rlim_t soft : {rlim_t{64}, start.rlim_max}) {
    rlimit before = start;
    before.rlim_cur = soft;
    EXPECT_EXIT(
        {
          ::setrlimit(RLIMIT_NOFILE, &before);
          ConfigureProcess(Silent());
          rlimit now{};
          ::getrlimit(RLIMIT_NOFILE, &now);
          std::exit(now.rlim_cur == start.rlim_max && now.rlim_max == start.rlim_max ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "soft limit " << soft;
  }
}

}  // namespace
}  // namespace qnh::app
