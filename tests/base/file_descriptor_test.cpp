#include "base/file_descriptor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_pipe.h"

namespace qnh {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItOwnsExactlyOnce) {
  TestPipe pipe;
  const int a = pipe.read_end.release();
  const int b = pipe.write_end.release();
  EXPECT_FALSE(pipe.read_end.valid());
  EXPECT_TRUE(IsOpen(a));  // released, not closed
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), a);
    UniqueFd second(b);
    moved = std::move(second);  // closes a, owns b
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(IsOpen(b));
    moved.reset(b);  // the same descriptor again: kept open
    EXPECT_TRUE(IsOpen(b));
  }
  EXPECT_FALSE(IsOpen(b));
}

void Interrupt(int) {}

// A writer blocked on a full pipe is interrupted again and again: its writes
// come back short or with EINTR, and every byte must still arrive once, in order.
TEST(WriteAllTest, ResumesAfterShortAndInterruptedWrites) {
  struct sigaction action{};
  action.sa_handler = &Interrupt;  // no SA_RESTART: blocked writes return early
  struct sigaction previous;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  TestPipe pipe;
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  Error written;
  std::thread writer([&] {
    written = WriteAll(pipe.write_end.get(), sent);
    pipe.write_end.reset();  // the reader sees the end even if the write gave up early
  });

  std::string received;
  char chunk[4096];
  for (;;) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = ::read(pipe.read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_FALSE(written) << written.text();
  EXPECT_TRUE(received == sent);
}

TEST(WriteAllTest, FailureNamesTheCallAndTheReason) {
  TestPipe pipe;
  EXPECT_EQ(WriteAll(pipe.read_end.get(), "x").text(), "write: Bad file descriptor");
  EXPECT_EQ(WriteAll(pipe.read_end.get(), "x", "write /dev/x").text(), "write /dev/x: Bad file descriptor");
  EXPECT_FALSE(WriteAll(pipe.read_end.get(), ""));  // nothing to write: no call at all
}

}  // namespace
}  // namespace qnh
