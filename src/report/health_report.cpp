/*
 * Builds one report response by running each component's probe in table order on the calling
 * thread and writing each result into a node-service flag or a Cilium status. A scoped
 * ReportFigures counts the round in the metrics from its start to its return. Through RecordProbe,
 * each probe adds its duration and failure reason under its table index. Cilium statuses all start
 * as NOT_APPLICABLE, so a component the request did not ask for keeps that value.
 */
#include "report/health_report.h"

#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "metrics/registry.h"
#include "probes/dialer.h"

namespace qnh::report {
namespace {

constexpr std::string_view kCancelledMessage = "client cancelled request";

// Every Cilium component is NOT_APPLICABLE until probed; Hubble Relay is never probed.
void MarkCiliumNotApplicable(quornodehealth::CiliumServicesReport& cilium) {
  for (const Component& component : Components()) {
    if (const auto* status = std::get_if<CiliumStatus>(&component.result)) {
      (cilium.*status->set_status)(healthcheck::NOT_APPLICABLE);
    }
  }
  cilium.set_hubble_relay(healthcheck::NOT_APPLICABLE);
}

// Node-service rows hold no CiliumStatus and so are always asked; a Cilium row follows its own
// accessor on the request's CiliumComponents.
bool Asked(const Component& component, const healthcheck::CiliumComponents& asked) {
  const auto* status = std::get_if<CiliumStatus>(&component.result);
  return status == nullptr || (asked.*status->asked)();
}

void RecordResult(const Component& component, const Error& err, quornodehealth::NodeHealthReport& report) {
  if (const auto* flag = std::get_if<NodeServiceFlag>(&component.result)) {
    (report.mutable_systemd_services()->*flag->set_healthy)(!err);
    return;
  }
  // The initial value never survives: fillCiliumServicesReport assigns a status in each of its
  // three branches.
  healthcheck::ComponentStatus status = healthcheck::NOT_APPLICABLE;
  fillCiliumServicesReport(status, err);
  (report.mutable_cilium_services()->*std::get<CiliumStatus>(component.result).set_status)(status);
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One probe's figures. A Cilium probe that could not even build its
// request failed for the daemon's own reason (its configuration), which
// says nothing of the component's health (the report shows it UNKNOWN).
// A probe that could not run for the daemon's own want of descriptors or
// memory says nothing of the component at all, and leaves no figure.
void RecordProbe(metrics::Registry* m, size_t index, Clock::time_point start, const Error& err,
                 std::optional<healthzcheck::FailureReason> reason) {
  if (m == nullptr || err.Is(healthzcheck::kErrOwnResources)) return;
  // The reason goes to the registry as its enum's integer value.
  const std::optional<size_t> failure = reason ? std::optional<size_t>(static_cast<size_t>(*reason)) : std::nullopt;
  m->ProbeFinished(index, SecondsSince(start), failure, !err.Is(healthzcheck::ErrCreateHTTPReq));
}

// Counts the round as in flight until it ends, then records its outcome.
class ReportFigures {
 public:
  explicit ReportFigures(metrics::Registry* registry) : registry_(registry) {
    if (registry_) registry_->ReportStarted();
  }
  // Recording from the destructor covers every return of AssembleHealthReport, including the
  // cancelled reply and the resource error, with the outcome already set by then.
  ~ReportFigures() {
    if (registry_) registry_->ReportFinished(outcome_, SecondsSince(start_));
  }
  void Cancelled() { outcome_ = metrics::ReportOutcome::kCancelled; }
  void Failed() { outcome_ = metrics::ReportOutcome::kFailed; }

 private:
  metrics::Registry* const registry_;
  const Clock::time_point start_ = Clock::now();
  metrics::ReportOutcome outcome_ = metrics::ReportOutcome::kAnswered;
};

}  // namespace

Error RunProbe(const Component& component, const log::Logger& logger) { return component.probe(logger); }

void fillCiliumServicesReport(healthcheck::ComponentStatus& status, const Error& err) {
  if (!err) status = healthcheck::SERVING;
  else if (err.Is(healthzcheck::ErrCreateHTTPReq)) status = healthcheck::UNKNOWN;
  else status = healthcheck::NOT_SERVING;
}

Result<HealthReport> AssembleHealthReport(const log::Logger& root, const quornodehealth::GetReportTask& request,
                                          bool cancelled, const ProbeRunner& probe, metrics::Registry* figures) {
  const log::Logger logger = root.WithTaskID(request.task_id());
  ReportFigures round(figures);
  HealthReport answer;
  quornodehealth::GetReportResponse& response = answer.response;
  response.set_task_id(request.task_id());
  if (cancelled) {
    round.Cancelled();
    logger.Warn(kCancelledMessage);
    // A cancelled request gets code 1 and the message, with no report field and no probe run.
    response.set_code(1);
    response.set_message(std::string(kCancelledMessage));
    return answer;
  }
  logger.Info("get node health report");

  quornodehealth::NodeHealthReport* report = response.mutable_report();
  // Touching the submessage makes it present in the response even before any flag is written.
  report->mutable_systemd_services();
  MarkCiliumNotApplicable(*report->mutable_cilium_services());
  const std::span<const Component> components = Components();
  for (size_t i = 0; i < components.size(); ++i) {
    const Component& component = components[i];
    // The index still advances over skipped rows, so a probe's metrics index always equals its
    // table row.
    if (!Asked(component, request.need_check_cilium())) continue;
    const auto start = Clock::now();
    Error err = probe(component, logger);
    const std::optional<healthzcheck::FailureReason> reason =
        err ? std::optional(healthzcheck::ReasonOf(err)) : std::nullopt;
    RecordProbe(figures, i, start, err, reason);
    if (err) logger.Warn(fmt::format("{} healthcheck failed", component.name), log::NamedError(err));
    // This return comes before RecordResult and before the failure is collected, so the partial
    // answer is dropped and only the error leaves.
    if (err.Is(healthzcheck::kErrOwnResources)) {
      round.Failed();
      return Error::Wrap(fmt::format("no report: the {} probe could not run", component.name), err);
    }
    RecordResult(component, err, *report);
    // Only failed probes have a reason, so failures lists exactly the failed components, in
    // probing order.
    if (reason) answer.failures.push_back({component.name, *reason, err});
  }
  return answer;
}

}  // namespace qnh::report
