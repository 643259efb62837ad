// The service manager's notifications: their texts, the socket address that
// $NOTIFY_SOCKET names (a path or an abstract name), the watchdog's
// interval, and the datagrams as a test socket receives them.
#include "service/notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "service/manager_socket.h"
#include "support/child_process.h"

namespace qnh::service {
namespace {

using std::chrono::milliseconds;
using testing::ManagerSocket;

TEST(NotifierTest, Messages) {
  EXPECT_EQ(ReadyMessage("serving plaintext on port 63203"), "READY=1\nSTATUS=serving plaintext on port 63203");
  // A line break in the status would begin an assignment of its own.
  EXPECT_EQ(ReadyMessage("a\nREADY=0"), "READY=1\nSTATUS=a READY=0");
  EXPECT_EQ(StatusMessage("error starting: x\ny"), "STATUS=error starting: x y");
  EXPECT_EQ(StoppingMessage(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(kWatchdogMessage, "WATCHDOG=1");
}

// The socket address's bytes: sun_path and the length the system calls take.
std::string AddressBytes(const net::SocketAddress& address) {
  // The address's length counts sun_family as well, so subtracting the offset of sun_path leaves
  // only the sun_path bytes in use. For "/run/systemd/notify" that is 19 characters plus the
  // terminating zero: 20 bytes.
  const auto* un = reinterpret_cast<const sockaddr_un*>(&address.storage);
  return std::string(un->sun_path, address.length - offsetof(sockaddr_un, sun_path));
}

TEST(NotifierTest, NotifySocketAddresses) {
  // sun_path holds a path with its terminating zero, or a zero and a name.
  constexpr size_t kRoom = sizeof(sockaddr_un::sun_path);
  // A path needs one byte for its terminating zero, so the longest path is kRoom - 1 characters.
  // An abstract name has no terminator, and its "@" becomes the leading zero, so it may take all
  // kRoom bytes.
  std::string longest_path(kRoom - 1, 'p'), longest_name(kRoom, 'n');
  longest_path.front() = '/';
  longest_name.front() = '@';
  std::string path_bytes(longest_path), name_bytes(longest_name);
  path_bytes.push_back('\0');
  // The "@" is written into sun_path as the zero that marks an abstract name.
  name_bytes.front() = '\0';
  const struct Case {
    std::string value;
    std::string bytes;  // empty: refused
  } cases[] = {
      {"/run/systemd/notify", std::string("/run/systemd/notify\0", 20)},
      {"@/org/freedesktop/systemd1/notify/42", std::string("\0/org/freedesktop/systemd1/notify/42", 36)},
      {longest_path, path_bytes},
      {longest_name, name_bytes},
      {longest_path + "p", ""},
      {longest_name + "n", ""},
      {"run/systemd/notify", ""},
      {"@", ""},
      {"vsock:2:1234", ""},
  };
  for (const Case& c : cases) {
    Result<net::SocketAddress> address = NotifySocketAddress(c.value);
    if (c.bytes.empty()) {
      EXPECT_FALSE(address.ok()) << c.value;
      continue;
    }
    // ASSERT ends the test at the first accepted case that fails, so address.value() is only read
    // for a result that is ok.
    ASSERT_TRUE(address.ok()) << c.value << ": " << address.error().text();
    EXPECT_EQ(address.value().family(), AF_UNIX);
    EXPECT_EQ(AddressBytes(address.value()), c.bytes) << c.value;
  }
  // A relative path is checked apart from the table, because the table only records whether a
  // value is refused, not the error's text.
  Result<net::SocketAddress> relative = NotifySocketAddress("notify");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().text(),
            R"(NOTIFY_SOCKET "notify": neither an absolute path nor an abstract name beginning with "@")");
}

// The interval is half of WATCHDOG_USEC: 30000000 µs is 30 s, which gives 15000 ms. A value of "1"
// still gives 1 ms rather than zero. The largest 64-bit value gives 3600000 ms, an hour. A set
// WATCHDOG_PID must equal `self`; an empty or non-numeric one counts as not this process.
TEST(NotifierTest, WatchdogPingsAtHalfTheIntervalForThisProcessOnly) {
  // The pid is handed in rather than read, so the cases never depend on the test's real pid.
  const pid_t self = 4242;
  const struct Case {
    const char* usec;
    const char* pid;
    std::optional<milliseconds> interval;
  } cases[] = {
      {"30000000", nullptr, milliseconds(15000)},
      {"30000000", "4242", milliseconds(15000)},
      {"30000000", "4243", std::nullopt},  // another process's watchdog
      {"30000000", "", std::nullopt},
      {"30000000", "x", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"-30000000", nullptr, std::nullopt},
      {"30s", nullptr, std::nullopt},
      {"1", nullptr, milliseconds(1)},
      {"18446744073709551615", nullptr, milliseconds(3600000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WatchdogPingInterval(c.usec, c.pid, self), c.interval)
        << (c.usec ? c.usec : "unset") << ", pid " << (c.pid ? c.pid : "unset");
  }
}

// The environment as systemd sets it, for the one test that reads it.
class Environment {
 public:
  Environment(const char* notify_socket, const char* watchdog_usec, const char* watchdog_pid) {
    Set("NOTIFY_SOCKET", notify_socket);
    Set("WATCHDOG_USEC", watchdog_usec);
    Set("WATCHDOG_PID", watchdog_pid);
  }
  ~Environment() {
    // All three variables are unset whatever was set, so later tests start with none of them.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  }

 private:
  // A null value unsets the variable, so nothing set by an earlier case carries over.
  static void Set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
};

// WATCHDOG_USEC is 20000000 in every case, so a matching or absent WATCHDOG_PID gives a 10000 ms
// interval. Pid "1" is not this process, so the third case gets none.
TEST(NotifierTest, DatagramsReachTheSocketThatTheEnvironmentNames) {
  qnh::testing::TempDir dir;
  // The pid keeps the abstract name apart from other runs, and as WATCHDOG_PID it matches this
  // process.
  const std::string self = std::to_string(::getpid());
  const struct Case {
    std::string notify_socket;
    const char* watchdog_pid;
    std::optional<milliseconds> interval;
  } cases[] = {
      {"@qnh-notifier-test-" + self, nullptr, milliseconds(10000)},
      {dir.path() + "/notify", self.c_str(), milliseconds(10000)},
      {dir.path() + "/notify-other", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notify_socket);
    // The manager binds before the notifier is made; at the end of each iteration its destructor
    // unlinks the socket file of a path.
    ManagerSocket manager(c.notify_socket);
    ASSERT_TRUE(manager.bound());
    Environment env(c.notify_socket.c_str(), "20000000", c.watchdog_pid);
    Result<std::unique_ptr<Notifier>> notifier = NotifierFromEnvironment();
    ASSERT_TRUE(notifier.ok()) << notifier.error().text();
    EXPECT_EQ(notifier.value()->WatchdogInterval(), c.interval);
    for (const std::string& message : {ReadyMessage("serving"), std::string(kWatchdogMessage), StoppingMessage()}) {
      // Notify returns an Error that tests false when the datagram was sent.
      ASSERT_FALSE(notifier.value()->Notify(message)) << message;
      // Each message arrives as one datagram with exactly the text sent; Receive gives "" if
      // nothing comes within a second.
      EXPECT_EQ(manager.Receive(), message);
    }
  }
}

TEST(NotifierTest, WithoutNotifySocketNothingIsSentOrPinged) {
  // Whether NOTIFY_SOCKET is unset or empty, the result is the NullNotifier, with no watchdog even
  // though WATCHDOG_USEC is set.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    Environment env(unset, "20000000", nullptr);
    Result<std::unique_ptr<Notifier>> notifier = NotifierFromEnvironment();
    ASSERT_TRUE(notifier.ok());
    EXPECT_NE(dynamic_cast<NullNotifier*>(notifier.value().get()), nullptr);
    EXPECT_EQ(notifier.value()->WatchdogInterval(), std::nullopt);
  }
  // A value that is set but neither an absolute path nor an "@" name is an error, not a
  // NullNotifier.
  Environment env("relative/notify", nullptr, nullptr);
  EXPECT_FALSE(NotifierFromEnvironment().ok());
}

// A manager that has gone: the failure is a value, never a signal or a wait.
TEST(NotifierTest, ASocketWithNobodyBehindItIsAnError) {
  qnh::testing::TempDir dir;
  const std::string path = dir.path() + "/gone";
  Environment env(path.c_str(), nullptr, nullptr);
  Result<std::unique_ptr<Notifier>> notifier = NotifierFromEnvironment();
  // Nothing is bound at the path, yet the notifier is still made; only the send fails, and it
  // reports ENOENT's text.
  ASSERT_TRUE(notifier.ok());
  const Error err = notifier.value()->Notify(kWatchdogMessage);
  EXPECT_EQ(err.text(), "notify the service manager: sendto: No such file or directory");
}

}  // namespace
}  // namespace qnh::service
