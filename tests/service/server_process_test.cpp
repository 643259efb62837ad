// The program as its operators and clients meet it: the standard health
// answers over TCP and UNIX sockets, the stop on SIGTERM or SIGINT, SIGHUP
// and the log file, what the service manager is told, the records and exit
// status of a failed start, and silence when the logger has no destination.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "service/grpc_library_log.h"
#include "service/manager_socket.h"
#include "service/notifier.h"
#include "support/daemon_process.h"
#include "support/log_records.h"
#include "support/loopback_port.h"

namespace qnh::service {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using qnh::testing::DaemonProcess;
using qnh::testing::TempDir;
using qnh::testing::LogRecord;
using qnh::testing::WithMessage;
using testing::ManagerSocket;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kGenerous = seconds(20);  // bound on waits that should end at once

std::string Config(std::string_view protocol, std::string_view ip, int port, bool logged = true) {
  std::string log_section = logged ? "log:\n  use_stdout: true\n  debug: true\n" : "";
  return fmt::format("{}server:\n  ip: \"{}\"\n  port: {}\n  protocol: \"{}\"\n", log_section, ip, port, protocol);
}

// Waits until the server listens; false when it never does.
bool WaitListening(const DaemonProcess& server) {
  return server.child().WaitForStdout("starting GRPC-server at", kGenerous);
}

// A channel to the server listening on `target`, or on its TCP port when empty.
std::shared_ptr<grpc::Channel> Channel(const DaemonProcess& server, std::string target = "") {
  SilenceGrpcLibraryLog();
  // An idle gRPC C++ client reads its connection only on this poll, so it
  // would answer the ping of the server's graceful stop up to 5 s late
  // (clients of other languages answer at once). Read before gRPC starts.
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "20", 0);
  if (target.empty()) target = fmt::format("127.0.0.1:{}", server.WaitListeningPort(kGenerous).value_or(0));
  return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
}

grpc::Status Check(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                   HealthCheckResponse& response) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
  HealthCheckRequest request;
  request.set_service(service);
  return Health::NewStub(channel)->Check(&ctx, request, &response);
}

const LogRecord kWaitForInterrupt{"debug", "wait for interrupt", {}};
LogRecord Starting(const std::string& addr) { return {"info", "starting GRPC-server at " + addr, {}}; }
LogRecord GotSignal(const std::string& sig) { return {"debug", "got a signal", {{"sig", sig}}}; }
const LogRecord kStopped{"debug", "GRPC-server has been stopped", {}};

TEST(ServerProcessTest, CheckAnswersServingForAnyServiceName) {
  TempDir sockets;
  const std::string unix_path = sockets.path() + "/qnh.sock";
  struct Listening {
    const char* protocol;
    std::string ip;
    std::string target;  // empty: the TCP port found in /proc
  } listenings[] = {
      {"tcp", "127.0.0.1", ""},
      // The address text "<ip>:<port>" is the socket's path.
      {"unix", unix_path, "unix:" + unix_path + ":0"},
  };
  for (const Listening& l : listenings) {
    SCOPED_TRACE(l.protocol);
    DaemonProcess server(Config(l.protocol, l.ip, 0));
    ASSERT_TRUE(WaitListening(server)) << server.child().Stdout();
    auto channel = Channel(server, l.target);
    for (const char* name : {"", "quornodehealth.QuorNodeHealth", "grpc.health.v1.Health", "no.such.Service"}) {
      HealthCheckResponse response;
      grpc::Status status = Check(channel, name, response);
      ASSERT_TRUE(status.ok()) << name << ": " << status.error_message();
      EXPECT_EQ(response.status(), HealthCheckResponse::SERVING) << name;
    }
    server.child().Signal(SIGTERM);
    EXPECT_EQ(server.child().Wait(kGenerous), 0);
  }
}

TEST(ServerProcessTest, WatchIsRefused) {
  DaemonProcess server(Config("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(WaitListening(server));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
  auto stream = Health::NewStub(Channel(server))->Watch(&ctx, HealthCheckRequest());
  HealthCheckResponse response;
  EXPECT_FALSE(stream->Read(&response));
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "Watching is not supported");
  EXPECT_TRUE(server.Records().size() == 2) << "Watch writes no record";
}

TEST(ServerProcessTest, SignalStopsGracefully) {
  struct Case {
    int signo;
    const char* sig;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    DaemonProcess server(Config("tcp", "127.0.0.1", 0));
    ASSERT_TRUE(WaitListening(server));
    // A client that stays connected, idle, must not hold up the stop.
    auto channel = Channel(server);
    HealthCheckResponse response;
    ASSERT_TRUE(Check(channel, "", response).ok());

    server.child().Signal(c.signo);
    EXPECT_EQ(server.child().Wait(kGenerous), 0);
    // The info record keeps the configured port 0, not the one the system chose.
    EXPECT_EQ(server.Records(), (std::vector<LogRecord>{kWaitForInterrupt, Starting("127.0.0.1:0"), GotSignal(c.sig), kStopped}));
    EXPECT_EQ(server.child().Stderr().find('\n'), server.child().Stderr().size() - 1)
        << "only the configuration line on standard error: " << server.child().Stderr();
  }
}

// A log-rotation script or a supervisor that sends SIGUSR1 or SIGUSR2 to
// every daemon must not stop the service.
TEST(ServerProcessTest, UserSignalsAreIgnored) {
  DaemonProcess server(Config("tcp", "127.0.0.1", 0));
  ASSERT_TRUE(WaitListening(server));
  server.child().Signal(SIGUSR1);
  server.child().Signal(SIGUSR2);
  EXPECT_FALSE(server.child().Wait(milliseconds(300))) << "a user signal ended the process";
  HealthCheckResponse response;
  EXPECT_TRUE(Check(Channel(server), "", response).ok());
  server.child().Signal(SIGTERM);
  EXPECT_EQ(server.child().Wait(kGenerous), 0);
}

TEST(ServerProcessTest, SecondSignalDuringStopChangesNothing) {
  // A report whose kubelet takes the connection and never answers holds the
  // graceful stop open for its 3 s time-out; the other components refuse.
  qnh::testing::LoopbackSocket kubelet(SOCK_CLOEXEC), refusing(SOCK_CLOEXEC);
  ASSERT_EQ(::listen(kubelet.fd(), 16), 0);
  DaemonProcess server(Config("tcp", "127.0.0.1", 0) +
                       fmt::format("http_healthzcheck:\n  http_timeout: 3\n  check_attempts: 1\n"
                                   "grpc_healthzcheck:\n  grpc_dial_deadline: 1\n"
                                   "kubelet:\n  address: {0}\nkubeapiserver:\n  address: {1}\n"
                                   "quornodeadm:\n  address: {1}\ncontainerd:\n  socket_path: /nonexistent.sock\n",
                                   kubelet.address(), refusing.address()));
  ASSERT_TRUE(WaitListening(server));
  auto stub = quornodehealth::QuorNodeHealth::NewStub(Channel(server));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(30));
  quornodehealth::GetReportTask task;
  quornodehealth::GetReportResponse response;
  std::optional<grpc::Status> status;
  std::thread call([&] { status = stub->GetHealthReport(&context, task, &response); });
  const bool started = server.child().WaitForStdout("get node health report", kGenerous);
  if (!started) call.join();
  ASSERT_TRUE(started) << server.child().Stdout() << (status ? status->error_message() : "");

  server.child().Signal(SIGTERM);
  ASSERT_TRUE(server.child().WaitForStdout("got a signal", kGenerous));
  server.child().Signal(SIGINT);
  server.child().Signal(SIGTERM);
  EXPECT_FALSE(server.child().Wait(milliseconds(500))) << "a later signal ended the stop";

  EXPECT_EQ(server.child().Wait(kGenerous), 0);
  call.join();
  EXPECT_TRUE(status && status->ok()) << "the report in progress was not answered";
  std::vector<LogRecord> lifecycle;
  for (const LogRecord& r : server.Records()) {
    if (r.level == "debug" || (r.level == "info" && r.msg.starts_with("starting"))) lifecycle.push_back(r);
  }
  EXPECT_EQ(lifecycle, (std::vector<LogRecord>{kWaitForInterrupt, Starting("127.0.0.1:0"), GotSignal("terminated"), kStopped}));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// SIGHUP reopens the log file, as logrotate's postrotate asks after moving
// it away, never stops the daemon, and never takes the place of a SIGTERM
// right after it.
TEST(ServerProcessTest, HangupReopensTheLogFileAndNeverStopsTheDaemon) {
  TempDir dir;
  const std::string file = dir.path() + "/app.log";
  const std::string moved = file + ".1";
  struct Case {
    const char* name;
    bool log_file;
    bool path_taken;  // a directory takes the moved file's path
    std::optional<LogRecord> record;
  } cases[] = {
      {"moved away", true, false, LogRecord{"info", "log file reopened", {{"file", file}}}},
      {"path taken", true, true,
       LogRecord{"error", "log file not reopened", {{"error", "open sink \"" + file + "\": open " + file + ": Is a directory"}}}},
      {"no log file", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = Config("tcp", "127.0.0.1", 0);
    if (c.log_file) config.replace(0, 5, "log:\n  file: " + file + "\n");  // the log section comes first
    DaemonProcess server(config);
    ASSERT_TRUE(WaitListening(server)) << server.child().Stderr();
    if (c.log_file) { ASSERT_EQ(std::rename(file.c_str(), moved.c_str()), 0); }
    if (c.path_taken) { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); }

    server.child().Signal(SIGHUP);
    if (c.record) {
      ASSERT_TRUE(server.WaitForRecord(c.record->msg, kGenerous)) << server.child().Stdout();
      EXPECT_EQ(WithMessage(server.Records(), c.record->msg), std::vector<LogRecord>{*c.record});
      // The record went to the file in use after the SIGHUP: the new one, or the old one kept.
      const std::string now_written = ReadFile(c.path_taken ? moved : file);
      EXPECT_NE(now_written.find("\"msg\":\"" + c.record->msg + "\""), std::string::npos) << now_written;
      if (!c.path_taken) { EXPECT_EQ(ReadFile(moved).find(c.record->msg), std::string::npos); }
    } else {
      EXPECT_FALSE(server.child().Wait(milliseconds(300))) << "SIGHUP ended the process";
    }
    HealthCheckResponse response;
    EXPECT_TRUE(Check(Channel(server), "", response).ok());

    server.child().Signal(SIGHUP);
    server.child().Signal(SIGTERM);
    EXPECT_EQ(server.child().Wait(kGenerous), 0);
    EXPECT_EQ(WithMessage(server.Records(), "got a signal"), std::vector<LogRecord>{GotSignal("terminated")});
    EXPECT_EQ(WithMessage(server.Records(), "GRPC-server has been stopped"), std::vector<LogRecord>{kStopped});
    if (c.path_taken) ::rmdir(file.c_str());
    std::remove(file.c_str());
    std::remove(moved.c_str());
  }
}

// The daemon started with `env` added to its environment, as systemd sets
// $NOTIFY_SOCKET and $WATCHDOG_USEC.
std::unique_ptr<DaemonProcess> StartWith(const std::string& config,
                                         const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  auto server = std::make_unique<DaemonProcess>(config);
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  return server;
}

// What the service manager hears: READY=1 once every listener serves (a
// Check succeeds at once, without waiting for the channel), pings at half
// the watchdog's interval when it watches this process, STOPPING=1 when a
// stop begins; from a start that fails, only its fatal error as the status.
TEST(ServerProcessTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  TempDir dir;
  const std::string ready = ReadyMessage("serving plaintext on port 0, metrics on 127.0.0.1:0");
  const std::string ping(kWatchdogMessage);
  struct Case {
    const char* name;
    std::string notify_socket;
    const char* protocol;
    std::optional<std::string> watchdog_pid;
    std::vector<std::string> heard;  // a run of pings as one
  } cases[] = {
      {"watched", "@qnh-server-process-test-" + std::to_string(::getpid()), "unix", std::nullopt,
       {ready, ping, StoppingMessage()}},
      {"another process's watchdog", dir.path() + "/notify", "unix", "1", {ready, StoppingMessage()}},
      {"failed start", dir.path() + "/notify-failed", "tcpx", std::nullopt,
       {StatusMessage("error starting quor-node-health app: error starting GRPC-server: failed to listen: "
                      "listen tcpx: unknown network tcpx")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerSocket manager(c.notify_socket);
    ASSERT_TRUE(manager.bound());
    const std::string socket_path = dir.path() + "/qnh.sock";
    std::vector<std::pair<std::string, std::string>> env = {{"NOTIFY_SOCKET", c.notify_socket},
                                                           {"WATCHDOG_USEC", "200000"}};
    if (c.watchdog_pid) env.emplace_back("WATCHDOG_PID", *c.watchdog_pid);
    std::unique_ptr<DaemonProcess> server =
        StartWith(Config(c.protocol, socket_path, 0) + "metrics:\n  address: 127.0.0.1:0\n", env);
    const bool starts = c.heard.front() == ready;
    if (!starts) {
      EXPECT_EQ(server->child().Wait(kGenerous), 1);
    } else {
      ASSERT_EQ(manager.Receive(kGenerous), ready) << server->child().Stdout();
      HealthCheckResponse response;
      EXPECT_TRUE(Check(Channel(*server, "unix:" + socket_path + ":0"), "", response).ok());
      std::this_thread::sleep_for(milliseconds(500));  // five intervals of 100 ms
      server->child().Signal(SIGTERM);
      EXPECT_EQ(server->child().Wait(kGenerous), 0);
    }
    std::vector<std::string> heard = starts ? std::vector{ready} : std::vector<std::string>{};
    int pings = 0;
    for (std::string message; !(message = manager.Receive(milliseconds(200))).empty();) {
      pings += message == ping;
      if (message != ping || heard.empty() || heard.back() != ping) heard.push_back(message);
    }
    EXPECT_EQ(heard, c.heard);
    if (c.heard.size() == 3) { EXPECT_GE(pings, 4); }
  }
}

TEST(ServerProcessTest, ListenFailureEndsWithThreeRecords) {
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof in;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&in), &len);
  const int busy_port = ntohs(in.sin_port);

  struct Case {
    const char* protocol;
    int port;
    std::string cause;
  } cases[] = {
      {"", 0, "listen : unknown network "},
      {"sctp", 0, "listen sctp: unknown network sctp"},
      {"tcp", busy_port, fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", busy_port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    DaemonProcess server(Config(c.protocol, "127.0.0.1", c.port));
    EXPECT_EQ(server.child().Wait(kGenerous), 1);
    EXPECT_EQ(server.Records(), (std::vector<LogRecord>{
                                  kWaitForInterrupt,
                                  {"error", "failed to listen", {{"error", c.cause}}},
                                  {"error", "error starting GRPC-server", {{"error", "failed to listen: " + c.cause}}},
                                  {"fatal", "error starting quor-node-health app",
                                   {{"error", "error starting GRPC-server: failed to listen: " + c.cause}}},
                              }));
  }
  ::close(busy);
}

TEST(ServerProcessTest, WithoutLogDestinationOnlyTheConfigLineIsPrinted) {
  // A start that fails (no network kind) and one that stops on a signal.
  for (bool starts : {false, true}) {
    SCOPED_TRACE(starts ? "stopped" : "failed");
    DaemonProcess server(starts ? Config("tcp", "127.0.0.1", 0, false) : "");
    if (starts) {
      // Nothing is printed, so the socket tells when the server is up.
      server.WaitListeningPort(kGenerous);
      server.child().Signal(SIGTERM);
    }
    EXPECT_EQ(server.child().Wait(kGenerous), starts ? 0 : 1);
    EXPECT_EQ(server.child().Stdout(), "");
    std::string err = server.child().Stderr();
    EXPECT_NE(err.find(" Config loaded from: " + server.config_path() + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

}  // namespace
}  // namespace qnh::service
