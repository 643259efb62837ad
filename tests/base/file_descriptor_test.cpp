#include "base/file_descriptor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// Only what resolves to a regular file is read: a FIFO with no writer, a
// device or a socket would make a reader wait for ever or read without end.
TEST(ReadWholeFileTest, OnlyRegularFilesAreRead) {
  char templ[] = "/tmp/qnh-read-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string regular = dir + "/regular", fifo = dir + "/fifo", link = dir + "/link", sock = dir + "/sock";
  ASSERT_FALSE(WriteAll(UniqueFd(::open(regular.c_str(), O_WRONLY | O_CREAT, 0600)).get(), "text"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    std::string error;  // empty: read as "text"
  } cases[] = {
      {regular, ""},
      {link, ""},  // as ConfigMap and Secret mounts are
      {dir, "read " + dir + ": Is a directory"},
      {fifo, "read " + fifo + ": not a regular file (a FIFO)"},
      {"/dev/zero", "read /dev/zero: not a regular file (a character device)"},
      {sock, "read " + sock + ": not a regular file (a socket)"},
      {dir + "/missing", "read " + dir + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<std::string> read = ReadWholeFile(c.path, 100, "file");
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.path << ": " << read.error().text();
      EXPECT_EQ(read.value(), "text");
    } else {
      EXPECT_EQ(read.ok() ? "" : read.error().text(), c.error) << c.path;
    }
  }
  EXPECT_EQ(ReadWholeFile(regular, 3, "file").error().text(), "file " + regular + " is larger than 3 bytes");
  // Beyond the first buffer, which the file's size sets, not the bound.
  const std::string large = dir + "/large", text(10000, 'x');
  ASSERT_FALSE(WriteAll(UniqueFd(::open(large.c_str(), O_WRONLY | O_CREAT, 0600)).get(), text));
  EXPECT_EQ(ReadWholeFile(large, 1 << 20, "file").value(), text);
  EXPECT_EQ(ReadWholeFile(large, 9999, "file").error().text(), "file " + large + " is larger than 9999 bytes");
  EXPECT_EQ(ReadWholeFile(large, 10000, "file").value(), text);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qnh
