// The process-wide step of start-up, in forked children: it changes the
// process it runs in.
#include "command/process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace qnh::app {
namespace {

void OwnHandler(int) {}

TEST(ConfigureProcessTest, IgnoresSigpipeUnlessTheProgramHandlesIt) {
  using Disposition = void (*)(int);
  struct Case {
    const char* name;
    Disposition before, after;
  } cases[] = {
      {"default", SIG_DFL, SIG_IGN},
      {"already ignored", SIG_IGN, SIG_IGN},
      {"own handler", OwnHandler, OwnHandler},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::signal(SIGPIPE, c.before);
          ConfigureProcess();
          struct sigaction now {};
          ::sigaction(SIGPIPE, nullptr, &now);
          std::exit(now.sa_handler == c.after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
}  // namespace qnh::app
