#include "service/quor_node_health_server.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/security/auth_context.h>

#include "base/net/peer_address.h"
#include "config/config.h"
#include "protocol/binding.h"
#include "report/health_report.h"
#include "service/call_metrics.h"

namespace qnh::service {
namespace {

using grpc::health::v1::HealthCheckResponse;

// Ends a Watch call as soon as it starts.
class WatchRefusal final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  WatchRefusal() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Watching is not supported")); }
  void OnDone() override { delete this; }
};

// A report call: it waits in the report queue, then its round runs on a
// report thread; a cancellation while it waits ends it at once.
class ReportReactor final : public grpc::ServerUnaryReactor, public ReportQueue::Call {
 public:
  ReportReactor(ReportQueue& queue, std::function<grpc::Status()> round)
      : queue_(queue), round_(std::move(round)) {}

  void Run() override { Finish(round_()); }
  void Refuse(const grpc::Status& status) override { Finish(status); }
  void OnCancel() override {
    if (queue_.Withdraw(this)) Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

 private:
  ReportQueue& queue_;
  const std::function<grpc::Status()> round_;
};

// The call's deadline on the steady clock the queue keeps; none (or one
// beyond a year) counts as a year.
ReportQueue::Clock::time_point SteadyDeadline(std::chrono::system_clock::time_point deadline) {
  constexpr auto kYear = std::chrono::hours(24 * 365);
  const auto left = std::min<std::chrono::system_clock::duration>(deadline - std::chrono::system_clock::now(), kYear);
  return ReportQueue::Clock::now() + std::chrono::duration_cast<ReportQueue::Clock::duration>(left);
}

// A byte of outside text as a metadata value may carry it: printable ASCII
// as it is, a backslash doubled, any other byte as \xNN; a blank that would
// end the value too (HTTP/2 field values never end in one).
std::string EscapedByte(char c, bool last) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte == '\\') return "\\\\";
  if (byte > 0x20 && byte < 0x7f) return std::string(1, c);
  if (byte == 0x20 && !last) return " ";
  return fmt::format("\\x{:02x}", byte);
}

// `text` escaped onto `out`, cut with "..." where it would pass `limit` bytes in all.
void AppendEscaped(std::string_view text, size_t limit, std::string& out) {
  constexpr std::string_view kCut = "...";
  size_t whole = out.size();
  for (size_t i = 0; i < text.size(); ++i) whole += EscapedByte(text[i], i + 1 == text.size()).size();
  if (whole <= limit) {
    for (size_t i = 0; i < text.size(); ++i) out += EscapedByte(text[i], i + 1 == text.size());
    return;
  }
  for (const char c : text) {
    const std::string escaped = EscapedByte(c, false);
    if (out.size() + escaped.size() > limit - kCut.size()) break;
    out += escaped;
  }
  out += kCut;
}

// The value of one component's entry: its class, then its error text when asked.
std::string TrailerValue(const report::ComponentFailure& failure, bool with_text) {
  std::string value(healthzcheck::FailureReasonName(failure.reason));
  if (!with_text) return value;
  value += ": ";
  AppendEscaped(failure.error.text(), kMaxFailureTrailerBytes, value);
  return value;
}

bool PeerAuthenticated(const grpc::ServerContextBase& context) {
  const std::shared_ptr<const grpc::AuthContext> auth = context.auth_context();
  return auth != nullptr && auth->IsPeerAuthenticated();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> FailureTrailers(const std::vector<report::ComponentFailure>& failures,
                                                                 bool with_text) {
  std::vector<std::pair<std::string, std::string>> trailers;
  size_t used = 0;
  for (const report::ComponentFailure& failure : failures) {
    std::string key = fmt::format("{}{}", kFailureTrailerPrefix, failure.component);
    std::string value = TrailerValue(failure, with_text);
    if (used + key.size() + value.size() > kMaxFailureTrailersBytes) value = TrailerValue(failure, false);
    if (used + key.size() + value.size() > kMaxFailureTrailersBytes) break;
    used += key.size() + value.size();
    trailers.emplace_back(std::move(key), std::move(value));
  }
  return trailers;
}

bool ClientCancelled(const grpc::ServerContextBase& context) {
  // gRPC marks a call cancelled at its deadline too; only the client's own
  // cancellation counts here.
  return context.IsCancelled() && std::chrono::system_clock::now() < context.deadline();
}

QuorNodeHealthServer::QuorNodeHealthServer(log::Logger logger, ReportLimits limits, report::ProbeRunner probe,
                                           FailureText failure_text, metrics::Registry* figures)
    : log_(std::move(logger)),
      probe_(std::move(probe)),
      failure_text_(failure_text),
      figures_(figures),
      reports_(limits, log_, figures) {}

// A round that failed for the daemon's own reason is no report: the call
// ends UNAVAILABLE with that reason, and no trailer names a component.
grpc::Status QuorNodeHealthServer::Answer(const Result<report::HealthReport>& report,
                                          grpc::ServerContextBase& context, grpc::ByteBuffer& response) const {
  if (!report.ok()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, report.error().text());
  const std::vector<report::ComponentFailure>& failures = report.value().failures;
  if (!failures.empty()) {
    const bool with_text = failure_text_ == FailureText::kEveryClient || PeerAuthenticated(context);
    for (const auto& [key, value] : FailureTrailers(failures, with_text)) context.AddTrailingMetadata(key, value);
  }
  return protocol::EncodeResponse(report.value().response, response);
}

grpc::ServerUnaryReactor* QuorNodeHealthServer::Check(grpc::CallbackServerContext* context,
                                                      const grpc::health::v1::HealthCheckRequest*,
                                                      HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  if (grpc::Status refused = protocol::RefuseMalformedCall(*context); !refused.ok()) {
    CountRefusedCall(refused, figures_);
    reactor->Finish(refused);
    return reactor;
  }
  response->set_status(ClientCancelled(*context) ? HealthCheckResponse::UNKNOWN
                                                 : HealthCheckResponse::SERVING);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* QuorNodeHealthServer::Watch(
    grpc::CallbackServerContext*, const grpc::health::v1::HealthCheckRequest*) {
  return new WatchRefusal();
}

grpc::ServerUnaryReactor* QuorNodeHealthServer::GetHealthReport(grpc::CallbackServerContext* context,
                                                                const grpc::ByteBuffer* request,
                                                                grpc::ByteBuffer* response) {
  quornodehealth::GetReportTask task;
  grpc::Status refused = protocol::RefuseMalformedCall(*context);
  CountRefusedCall(refused, figures_);
  if (refused.ok()) refused = protocol::DecodeRequest(*request, task);
  if (!refused.ok()) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(refused);
    return reactor;
  }
  // Looked at once, here: a cancellation while the probes run changes
  // nothing. A call given up already needs no probe, so no slot either.
  if (ClientCancelled(*context)) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(Answer(report::AssembleHealthReport(log_, task, true, report::RunProbe, figures_), *context, *response));
    return reactor;
  }
  auto* reactor = new ReportReactor(reports_, [this, task = std::move(task), context, response] {
    return Answer(report::AssembleHealthReport(log_, task, false, probe_, figures_), *context, *response);
  });
  reports_.Submit(reactor, net::PeerHost(context->peer()), SteadyDeadline(context->deadline()));
  return reactor;
}

std::unique_ptr<QuorNodeHealthServer> NewQuorNodeHealthServer(log::Logger logger, metrics::Registry* figures) {
  const ReportLimits limits = config::Config ? ReportLimitsFrom(config::Config->Server) : ReportLimits{};
  const FailureText failure_text = config::Config && config::Config->Server.FailureTextInTrailers
                                       ? FailureText::kEveryClient
                                       : FailureText::kMutualTLSOnly;
  return std::make_unique<QuorNodeHealthServer>(std::move(logger), limits, report::RunProbe, failure_text, figures);
}

}  // namespace qnh::service
