// An eventfd that cannot be made is an error value, not the end of the
// process: what a daemon started with its descriptor table full must see.
#include "service/event_fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace qnh::service {
namespace {

// Lowers the descriptor limit so that exactly `room` more can be opened.
void LeaveRoomFor(int room) {
  const int lowest_free = ::fcntl(0, F_DUPFD, 0);
  ::close(lowest_free);
  const rlim_t limit = static_cast<rlim_t>(lowest_free + room);
  const rlimit lowered{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::exit(2);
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
          std::exit(refused && EventFd::CreateMany(c.room).ok() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "room " << c.room << ", asked " << c.asked;
  }
}

}  // namespace
}  // namespace qnh::service
