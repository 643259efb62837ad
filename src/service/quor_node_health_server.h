// The service object of the gRPC server.
//
// One `QuorNodeHealthServer` answers every call of both services the server
// offers: the standard health service grpc.health.v1.Health, which says the
// program itself is up, and the node health service
// quornodehealth.QuorNodeHealth, whose GetHealthReport probes the node. Its
// only state is the logger; calls share nothing else through it.
//
// It uses gRPC's callback API: Check and Watch answer at once on the event
// thread that received the call. GetHealthReport blocks in its probes, so
// its round goes through the report queue (service/report_queue.h), which
// runs it on a report thread when a slot is free, and never holds an event
// thread; Check is never queued and keeps answering whatever the number of
// reports in progress or waiting.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/server_context.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "log/logger.h"
#include "report/health_report.h"
#include "service/report_queue.h"

namespace qnh::service {

// True when the call's client gave up on it: cancelled while its deadline,
// if any, has not passed. A call that merely ran out of time is not.
// gRPC learns of a cancellation asynchronously, so a call cancelled just
// before its handler started may still read as not cancelled there.
bool ClientCancelled(const grpc::ServerContextBase& context);

// The trailing metadata of a report call: per failed component one entry
// "qnh-failure-<component>" whose value is the failure's class
// ("refused", "timeout", ...). With `with_text`, ": " and the probe's
// error text follow it, escaped to printable ASCII (a backslash doubled,
// other bytes and a final blank as "\xNN"), the value cut to
// kMaxFailureTrailerBytes with "..." at its end; once the entries (keys and
// values) would pass kMaxFailureTrailersBytes, the rest carry their class
// alone, and none past the bound even so (seven components never reach
// it). A client that ignores trailers sees the answer it always saw.
inline constexpr std::string_view kFailureTrailerPrefix = "qnh-failure-";
inline constexpr size_t kMaxFailureTrailerBytes = 200;
inline constexpr size_t kMaxFailureTrailersBytes = 2048;
std::vector<std::pair<std::string, std::string>> FailureTrailers(const std::vector<report::ComponentFailure>& failures,
                                                                 bool with_text);

// Who reads the probes' error texts in a report call's trailers: over
// mutual TLS only (a verified client), or every client.
enum class FailureText { kMutualTLSOnly, kEveryClient };

// The node health service as the server sees it: GetHealthReport takes the
// request body undecoded, so that the service decodes it itself.
using NodeHealthServiceBase = quornodehealth::QuorNodeHealth::WithRawCallbackMethod_GetHealthReport<
    quornodehealth::QuorNodeHealth::Service>;

class QuorNodeHealthServer final : public grpc::health::v1::Health::CallbackService,
                                   public NodeHealthServiceBase {
 public:
  // `probe` runs each component's probe; tests substitute their own.
  // `figures`: where its calls and reports are counted; null where the
  // metrics are off.
  explicit QuorNodeHealthServer(log::Logger logger, ReportLimits limits = {},
                                report::ProbeRunner probe = report::RunProbe,
                                FailureText failure_text = FailureText::kMutualTLSOnly,
                                metrics::Registry* figures = nullptr);

  // The standard health service, as registered with the server.
  grpc::Service* HealthService() { return static_cast<grpc::health::v1::Health::CallbackService*>(this); }
  // The node health service, as registered with the server.
  grpc::Service* NodeHealthService() { return static_cast<NodeHealthServiceBase*>(this); }

  // SERVING for every service name; UNKNOWN when the client cancelled the
  // call. A call the binding refuses (protocol::RefuseMalformedCall) gets
  // its error status instead.
  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;

  // Fails at once with UNIMPLEMENTED: the program does not stream its health.
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context,
      const grpc::health::v1::HealthCheckRequest* request) override;

  // Decodes the GetReportTask (a call the binding refuses, or a body that
  // does not decode, ends with its error status and never reaches the
  // report). A call its client has already cancelled is answered at once,
  // without probing; any other waits its turn in the report queue, which
  // may refuse it with RESOURCE_EXHAUSTED, and a cancellation while it
  // waits ends it at once with CANCELLED. An answered report names its
  // failed components in the call's trailers (FailureTrailers), the
  // message itself unchanged.
  grpc::ServerUnaryReactor* GetHealthReport(grpc::CallbackServerContext* context,
                                            const grpc::ByteBuffer* request,
                                            grpc::ByteBuffer* response) override;

  // The report queue's threads now (see ReportQueue::Threads).
  int ReportThreads() const { return reports_.Threads(); }
  // When the report round that has run longest began (see ReportQueue::OldestRoundStart).
  std::optional<ReportQueue::Clock::time_point> OldestReportRound() const { return reports_.OldestRoundStart(); }

 private:
  // The answer to a report call: the message into `response`, the
  // failures into the trailers of `context`.
  grpc::Status Answer(const Result<report::HealthReport>& report, grpc::ServerContextBase& context,
                      grpc::ByteBuffer& response) const;

  const log::Logger log_;
  const report::ProbeRunner probe_;
  const FailureText failure_text_;
  metrics::Registry* const figures_;
  // Last member: destroyed first, it waits for the rounds still running.
  ReportQueue reports_;
};

// The service object with the report limits and the trailers' setting of
// the loaded configuration (the defaults while none is loaded).
std::unique_ptr<QuorNodeHealthServer> NewQuorNodeHealthServer(log::Logger logger, metrics::Registry* figures);

}  // namespace qnh::service
