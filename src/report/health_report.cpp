#include "report/health_report.h"

#include <string_view>

#include <fmt/format.h>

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

bool Asked(const Component& component, const healthcheck::CiliumComponents& asked) {
  const auto* status = std::get_if<CiliumStatus>(&component.result);
  return status == nullptr || (asked.*status->asked)();
}

void RecordResult(const Component& component, const Error& err, quornodehealth::NodeHealthReport& report) {
  if (const auto* flag = std::get_if<NodeServiceFlag>(&component.result)) {
    (report.mutable_systemd_services()->*flag->set_healthy)(!err);
    return;
  }
  healthcheck::ComponentStatus status = healthcheck::NOT_APPLICABLE;
  fillCiliumServicesReport(status, err);
  (report.mutable_cilium_services()->*std::get<CiliumStatus>(component.result).set_status)(status);
}

}  // namespace

Error RunProbe(const Component& component, const log::Logger& logger) { return component.probe(logger); }

void fillCiliumServicesReport(healthcheck::ComponentStatus& status, const Error& err) {
  if (!err) status = healthcheck::SERVING;
  else if (err.Is(healthzcheck::ErrCreateHTTPReq)) status = healthcheck::UNKNOWN;
  else status = healthcheck::NOT_SERVING;
}

Result<quornodehealth::GetReportResponse> AssembleHealthReport(const log::Logger& root,
                                                       const quornodehealth::GetReportTask& request,
                                                       bool cancelled, const ProbeRunner& probe) {
  const log::Logger logger = root.WithTaskID(request.task_id());
  quornodehealth::GetReportResponse response;
  response.set_task_id(request.task_id());
  if (cancelled) {
    logger.Warn(kCancelledMessage);
    response.set_code(1);
    response.set_message(std::string(kCancelledMessage));
    return response;
  }
  logger.Info("get node health report");

  quornodehealth::NodeHealthReport* report = response.mutable_report();
  report->mutable_systemd_services();
  MarkCiliumNotApplicable(*report->mutable_cilium_services());
  for (const Component& component : Components()) {
    if (!Asked(component, request.need_check_cilium())) continue;
    Error err = probe(component, logger);
    if (err) logger.Warn(fmt::format("{} healthcheck failed", component.name), log::NamedError(err));
    if (err.Is(healthzcheck::ErrOwnResources)) {
      return Error::Wrap(fmt::format("no report: the {} probe could not run", component.name), err);
    }
    RecordResult(component, err, *report);
  }
  return response;
}

}  // namespace qnh::report
