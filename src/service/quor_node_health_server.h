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

#include <functional>
#include <memory>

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

// The node health service as the server sees it: GetHealthReport takes the
// request body undecoded, so that the service decodes it itself.
using NodeHealthServiceBase = quornodehealth::QuorNodeHealth::WithRawCallbackMethod_GetHealthReport<
    quornodehealth::QuorNodeHealth::Service>;

class QuorNodeHealthServer final : public grpc::health::v1::Health::CallbackService,
                                   public NodeHealthServiceBase {
 public:
  // `probe` runs each component's probe; tests substitute their own.
  explicit QuorNodeHealthServer(log::Logger logger, ReportLimits limits = {},
                                report::ProbeRunner probe = report::RunProbe);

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
  // waits ends it at once with CANCELLED.
  grpc::ServerUnaryReactor* GetHealthReport(grpc::CallbackServerContext* context,
                                            const grpc::ByteBuffer* request,
                                            grpc::ByteBuffer* response) override;

  // The report queue's threads now (see ReportQueue::Threads).
  int ReportThreads() const { return reports_.Threads(); }
  // When the report round that has run longest began (see ReportQueue::OldestRoundStart).
  std::optional<ReportQueue::Clock::time_point> OldestReportRound() const { return reports_.OldestRoundStart(); }

 private:
  const log::Logger log_;
  const report::ProbeRunner probe_;
  // Last member: destroyed first, it waits for the rounds still running.
  ReportQueue reports_;
};

// The service object with the report limits of the loaded configuration
// (the defaults while none is loaded).
std::unique_ptr<QuorNodeHealthServer> NewQuorNodeHealthServer(log::Logger logger);

}  // namespace qnh::service
