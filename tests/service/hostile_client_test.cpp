// The program against clients that break the rules, and against a full
// descriptor table: every such call ends in a clear refusal, one client
// cannot take the daemon's memory, and the daemon's other calls go on.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/deflate.h"
#include "support/daemon_process.h"
#include "support/h2_client.h"

namespace qnh::service {
namespace {

using qnh::testing::ChildProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace h2 = qnh::testing::h2;

constexpr auto kGenerous = seconds(20);  // bound on waits that should end at once
const std::string kCheck = "/grpc.health.v1.Health/Check";
const std::string kGetHealthReport = "/quornodehealth.QuorNodeHealth/GetHealthReport";
// A GetReportTask with task_id "t".
const std::string kReportTask("\x0a\x01t", 3);

// The daemon on a loopback port of the system's choice, logging to
// standard output; its components are never reached in these tests.
class Daemon {
 public:
  Daemon()
      : process_("log:\n  use_stdout: true\nserver:\n  ip: 127.0.0.1\n  port: 0\n  protocol: tcp\n"),
        port_(process_.WaitListeningPort(kGenerous).value_or(0)) {}

  int port() const { return port_; }
  ChildProcess& child() { return process_.child(); }
  // True when no call reached the health report.
  bool NoReportMade() const { return process_.child().Stdout().find("get node health report") == std::string::npos; }

 private:
  qnh::testing::DaemonProcess process_;
  int port_;
};

std::string Status(const h2::Answer& answer) {
  auto it = answer.trailers.find("grpc-status");
  return it == answer.trailers.end() ? "<none>" : it->second;
}

std::string Message(const h2::Answer& answer) {
  auto it = answer.trailers.find("grpc-message");
  return it == answer.trailers.end() ? "" : it->second;
}

// A plain Check on a fresh connection answers OK: the daemon still serves.
// Right after a flood the memory quota may still send new connections away
// for a moment, so it is tried until it succeeds.
void ExpectServing(int port) {
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  std::string status;
  do {
    h2::Connection conn(port);
    if (conn.Send(h2::UnaryCall(1, kCheck, ""))) status = Status(conn.AwaitAnswer(1, kGenerous));
  } while (status != "0" && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(status, "0") << "the daemon no longer answers Check";
}

// The most resident memory process `pid` has had.
long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Checks on fresh connections every 10 ms, as a kubelet's probes come,
// for as long as it lives.
class KubeletProbes {
 public:
  explicit KubeletProbes(int port)
      : thread_([this, port] {
          while (!stop_) {
            try {
              h2::Connection conn(port);
              if (conn.Send(h2::UnaryCall(1, kCheck, ""))) conn.AwaitAnswer(1, seconds(1));
            } catch (const std::runtime_error&) {
              // Not connected this time; the next probe tries again.
            }
            std::this_thread::sleep_for(milliseconds(10));
          }
        }) {}
  ~KubeletProbes() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One header block without end: CONTINUATION frames of 16 KB of zero
// bytes, each three of them an empty header field, while a kubelet probes.
// The daemon must cut it off (the stream or the whole connection) rather
// than hold it; clients that acknowledge the daemon's settings and clients
// that never do alike.
TEST(HostileClientTest, HeaderFloodIsCutOff) {
  if (qnh::testing::UnderEmulation()) {
    GTEST_SKIP() << "qemu-user answers TCP_INFO with its first 4 bytes only: the daemon cannot see which "
                    "connection feeds its heap, and holds the flood";
  }
  // Every 3 bytes of it take about 64 bytes to hold: some 2 GB in all.
  constexpr size_t kFloodBound = size_t{96} << 20;
  // Far above what the daemon reaches, sanitizers included, and far below
  // what holding the flood takes.
  constexpr long kGenerousPeakKiB = 1 << 20;
  for (bool acknowledge : {true, false}) {
    SCOPED_TRACE(acknowledge ? "acknowledging client" : "client that never acknowledges");
    Daemon daemon;
    KubeletProbes kubelet(daemon.port());
    h2::Connection conn(daemon.port(), acknowledge);
    conn.ServerSettings(kGenerous);
    ASSERT_TRUE(conn.Send(h2::EncodeFrame(h2::kHeaders, 0, 1, h2::CallHeaders(kCheck))));
    const std::string frames = [] {
      std::string f;
      for (int i = 0; i < 16; ++i) f += h2::EncodeFrame(h2::kContinuation, 0, 1, std::string(h2::kMaxFramePayload - 1, '\0'));
      return f;
    }();
    for (size_t sent = 0; sent < kFloodBound && conn.Send(frames);) sent += frames.size();
    EXPECT_LT(PeakResidentKiB(daemon.child().pid()), kGenerousPeakKiB) << "the daemon held the flood";
    ExpectServing(daemon.port());
  }
}

// A request compressed with gzip (here 256 KB that inflate to 256 MiB) or
// deflate (a plain task) is refused by its encoding before its body is
// looked at.
TEST(HostileClientTest, CompressedRequestsAreRefused) {
  Daemon daemon;
  struct Case {
    const char* encoding;
    std::string body;
  } cases[] = {
      {"gzip", qnh::testing::Deflate(std::string(1 << 20, '\0'), 256, true)},
      {"deflate", qnh::testing::Deflate(kReportTask, 1, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    h2::Connection conn(daemon.port());
    conn.ServerSettings(kGenerous);  // acknowledged: the daemon's larger flow-control window holds the body
    ASSERT_TRUE(conn.Send(h2::HeaderFrames(1, h2::CallHeaders(kGetHealthReport, {{"grpc-encoding", c.encoding}}), false) +
                          h2::DataFrames(1, h2::GrpcMessage(c.body, true), true)));
    h2::Answer answer = conn.AwaitAnswer(1, kGenerous);
    EXPECT_EQ(Status(answer), "12");
    EXPECT_EQ(Message(answer), std::string("Compression algorithm '") + c.encoding + "' is disabled.");
  }
  ExpectServing(daemon.port());
  EXPECT_TRUE(daemon.NoReportMade());
}

// A message marked compressed while the call names no encoding the daemon
// decodes must not be read as plain: INTERNAL, and the service never sees it.
TEST(HostileClientTest, CompressedFlagWithoutEncodingIsRefused) {
  Daemon daemon;
  const h2::Fields encodings[] = {{}, {{"grpc-encoding", "identity"}}, {{"grpc-encoding", "snappy"}}};
  for (const std::string& method : {kCheck, kGetHealthReport}) {
    for (const h2::Fields& encoding : encodings) {
      SCOPED_TRACE(method + (encoding.empty() ? " without grpc-encoding" : " with " + encoding[0].second));
      h2::Connection conn(daemon.port());
      ASSERT_TRUE(conn.Send(h2::HeaderFrames(1, h2::CallHeaders(method, encoding), false) +
                            h2::EncodeFrame(h2::kData, h2::kEndStream, 1, h2::GrpcMessage(kReportTask, true))));
      h2::Answer answer = conn.AwaitAnswer(1, kGenerous);
      EXPECT_EQ(Status(answer), "13");
      EXPECT_EQ(Message(answer), "grpc: compressed flag set with identity, empty or unknown encoding");
    }
  }
  EXPECT_TRUE(daemon.NoReportMade());
}

// The daemon advertises a stream limit and, once the client has
// acknowledged it, ends a connection that opens more.
TEST(HostileClientTest, StreamsPastTheLimitEndTheConnection) {
  Daemon daemon;
  h2::Connection conn(daemon.port());
  std::map<uint16_t, uint32_t> settings = conn.ServerSettings(kGenerous);
  ASSERT_TRUE(settings.contains(h2::kSettingsMaxConcurrentStreams)) << "no stream limit advertised";
  const uint32_t limit = settings[h2::kSettingsMaxConcurrentStreams];
  EXPECT_EQ(limit, 100u);
  // Calls whose request never comes: each holds its stream open.
  std::string opened;
  for (uint32_t i = 0; i < limit; ++i) opened += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders, 2 * i + 1, h2::CallHeaders(kCheck));
  ASSERT_TRUE(conn.Send(opened));
  EXPECT_FALSE(conn.AwaitEnd(milliseconds(500))) << "the limit itself is allowed";
  conn.Send(h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders, 2 * limit + 1, h2::CallHeaders(kCheck)));
  EXPECT_TRUE(conn.AwaitEnd(kGenerous)) << "a stream past the limit was taken";
  ExpectServing(daemon.port());
}

// A header block far above the usual 8 KB bound, as 10,000 fields or as
// one field of 1 MB: that call is refused at once and the call after it on
// the same connection is answered.
TEST(HostileClientTest, OversizedHeaderBlockRefusesOnlyItsCall) {
  Daemon daemon;
  h2::Fields many;
  for (int i = 0; i < 10000; ++i) many.emplace_back("x-field-" + std::to_string(i), "v");
  const h2::Fields blocks[] = {many, {{"x-big", std::string(1 << 20, 'a')}}};
  for (bool acknowledge : {true, false}) {
    for (const h2::Fields& extra : blocks) {
      SCOPED_TRACE(std::to_string(extra.size()) + " fields, " +
                   (acknowledge ? "acknowledging client" : "client that never acknowledges"));
      h2::Connection conn(daemon.port(), acknowledge);
      conn.ServerSettings(kGenerous);
      ASSERT_TRUE(conn.Send(h2::HeaderFrames(1, h2::CallHeaders(kGetHealthReport, extra), false) +
                            h2::EncodeFrame(h2::kData, h2::kEndStream, 1, h2::GrpcMessage(kReportTask)) +
                            h2::UnaryCall(3, kCheck, "")));
      h2::Answer refused = conn.AwaitAnswer(1, kGenerous);
      ASSERT_TRUE(refused.ended) << "no answer to the oversized call";
      if (!refused.reset) {
        EXPECT_EQ(Status(refused), "8") << Message(refused);
      }
      EXPECT_EQ(Status(conn.AwaitAnswer(3, kGenerous)), "0") << "the next call on the connection failed";
      EXPECT_FALSE(conn.ended());
    }
  }
  EXPECT_TRUE(daemon.NoReportMade());
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// With its descriptor table full of client connections, the daemon still
// stops on SIGTERM with status 0.
TEST(HostileClientTest, StopWithAFullDescriptorTable) {
  constexpr int kTable = 64;
  Daemon daemon;
  const rlimit limit{kTable, kTable};
  ASSERT_EQ(::prlimit(daemon.child().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<std::unique_ptr<h2::Connection>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<h2::Connection>(daemon.port()));
  // An admitted connection holds two descriptors (the server's and the
  // budget's duplicate), so depending on how many the daemon holds besides,
  // a full table may keep one free: no further connection fits then.
  constexpr int kFull = kTable - 1;
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (OpenDescriptors(daemon.child().pid()) < kFull && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(OpenDescriptors(daemon.child().pid()), kFull);

  daemon.child().Signal(SIGTERM);
  // The clients answer the pings of the graceful stop, as gRPC clients do.
  std::optional<int> status;
  while (!(status = daemon.child().Wait(milliseconds(10))) && std::chrono::steady_clock::now() < until + kGenerous) {
    for (auto& client : clients) client->AwaitClose(milliseconds(0));
  }
  EXPECT_EQ(status, 0) << daemon.child().Stderr();
}

}  // namespace
}  // namespace qnh::service
