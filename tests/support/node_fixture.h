// The whole system as a controller meets it: the stand-in node and the
// daemon as separate processes, and a gRPC client on loopback.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "support/child_process.h"
#include "support/daemon_process.h"
#include "support/log_records.h"

namespace qnh::e2e {

// The stand-in node: every component the probes reach, switchable.
class StandinNode {
 public:
  StandinNode();
  // Switches a component (or "all") to healthy, failing, hanging or refusing.
  void Switch(const std::string& component, const std::string& mode);
  // The configuration sections that point the daemon at this node.
  std::string ConfigYaml() const;

 private:
  testing::TempDir dir_;
  testing::ChildProcess process_;
};

// The daemon, started with a configuration that points at `node`, logging
// every record to standard output. `extra` YAML is appended: a key it sets
// again wins over the settings before it. `program` names another build of
// the daemon (a benchmark's baseline); empty, the one built with the tests.
class Daemon {
 public:
  explicit Daemon(const StandinNode& node, const std::string& extra = "", const std::string& program = "");

  const std::string& address() const { return address_; }
  testing::ChildProcess& process() { return daemon_->child(); }
  std::shared_ptr<grpc::Channel> Channel() const;
  // A channel on a connection of its own: channels to one address otherwise
  // share one, and the daemon runs at most 100 calls per connection.
  std::shared_ptr<grpc::Channel> OwnConnection() const;

  // The records written so far, parsed.
  std::vector<testing::LogRecord> Records() const { return daemon_->Records(); }
  // Waits until a record with this message has been written.
  bool WaitForRecord(const std::string& msg, std::chrono::milliseconds timeout) const {
    return daemon_->WaitForRecord(msg, timeout);
  }

 private:
  std::string address_;
  std::unique_ptr<testing::DaemonProcess> daemon_;
};

// Report calls started at once, spread over `channels` in turn, each
// answered on its own callback, with the time it took.
class ReportCalls {
 public:
  struct Call {
    grpc::ClientContext context;
    quornodehealth::GetReportTask request;
    quornodehealth::GetReportResponse response;
    grpc::Status status;
    std::chrono::steady_clock::time_point sent;
    std::chrono::milliseconds took{0};
    bool answered = false;
  };

  // `deadline` zero: the calls have none.
  ReportCalls(const std::vector<std::shared_ptr<grpc::Channel>>& channels,
              std::vector<quornodehealth::GetReportTask> requests, std::chrono::milliseconds deadline);
  // Cancels the calls still in flight (a failed assertion may leave the
  // test before they end) and waits for their callbacks, which write here.
  ~ReportCalls();
  ReportCalls(const ReportCalls&) = delete;
  ReportCalls& operator=(const ReportCalls&) = delete;

  // Waits until every call has its answer, or `timeout` passes.
  bool WaitAll(std::chrono::milliseconds timeout);
  size_t done();
  // The calls; their answers may be read once WaitAll has returned true.
  const std::vector<Call>& calls() const { return calls_; }
  // Calls `look` with every call, under the lock the answers are written
  // under: safe while calls are still in flight.
  template <typename F>
  auto Inspect(F look) {
    std::lock_guard lock(mu_);
    return look(static_cast<const std::vector<Call>&>(calls_));
  }

  // Call `i` alone: waits up to `within` for its answer; its status and
  // the time it took, once answered; cancels it.
  bool Answered(size_t i, std::chrono::milliseconds within);
  grpc::Status status(size_t i);
  std::chrono::milliseconds took(size_t i);
  void Cancel(size_t i) { calls_[i].context.TryCancel(); }

 private:
  std::vector<std::unique_ptr<quornodehealth::QuorNodeHealth::Stub>> stubs_;
  std::vector<Call> calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t done_ = 0;
};

// A channel on a connection of its own to `address` ("127.0.0.1:port")
// from the local address `source_ip`, so that one test can be several peers
// on loopback (127.0.0.2, 127.0.0.3, ...).
std::shared_ptr<grpc::Channel> ChannelFrom(const std::string& source_ip, const std::string& address);

// The daemon's metrics page at `address` ("127.0.0.1:port"), the answer's
// head included; empty when it cannot be fetched.
std::string ScrapeMetrics(const std::string& address);
// The value of the sample `name` (with its labels as the page writes them,
// e.g. "quor_node_health_report_queue_calls_waiting") on `page`; nullopt
// when the page has no such sample.
std::optional<double> SampleValue(const std::string& page, const std::string& name);

// A metrics section at `address`, so that a test can see the daemon's report queue.
std::string MetricsAt(const std::string& address);
// The report calls the daemon's queue holds now, running and waiting, as
// one scrape of its metrics page at `address` shows them; -1 when the page
// cannot be read.
int CallsInQueue(const std::string& address);
// Waits (polling every 10 ms, for up to `timeout`) until every one of
// `calls` has reached the daemon whose metrics are at `address`: ended at
// the client (answered or refused), or running or waiting in its queue.
bool WaitUntilAllReached(ReportCalls& calls, size_t count, const std::string& address,
                         std::chrono::milliseconds timeout);

// Sends raw bytes to a method and returns the status and raw response bytes.
struct RawAnswer {
  grpc::Status status;
  std::string body;
};
RawAnswer CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                  const std::string& request, std::chrono::seconds deadline = std::chrono::seconds(30));

// Opens an HTTP/2 connection to `address` and sends, in one write, a gRPC
// call of `method` with `request` followed at once by its cancellation
// (RST_STREAM), as a client that gives up immediately does. Returns once the
// daemon has had time to read it.
void SendCancelledCall(const std::string& address, const std::string& method, const std::string& request);

}  // namespace qnh::e2e
