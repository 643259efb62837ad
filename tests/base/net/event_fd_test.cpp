// An eventfd that cannot be made is an error value, not the end of the
// process: what a daemon started with its descriptor table full must see.
#include "base/net/event_fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace qnh::net {
namespace {

// Fills the descriptor table but for `room` places.
void LeaveRoomFor(int room) {
  const rlimit lowered{64, 64};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::exit(2);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  for (int i = 0; i < room; ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
}

TEST(EventFdTest, FullDescriptorTableGivesAnErrorAndKeepsNothingOpen) {
  struct Case {
    int room;
    size_t asked;
  } cases[] = {{0, 1}, {2, 3}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          LeaveRoomFor(c.room);
          Result<std::vector<EventFd>> made = EventFd::CreateMany(c.asked);
          const bool refused = !made.ok() && made.error().text() == "eventfd: Too many open files";
          // Those made before the failure are closed again: the room is back.
          // _exit: the leak checker's exit handler needs descriptors of its own.
          ::_exit(refused && EventFd::CreateMany(c.room).ok() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "room " << c.room << ", asked " << c.asked;
  }
}

}  // namespace
}  // namespace qnh::net
