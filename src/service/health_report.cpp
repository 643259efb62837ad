/*
 * Answers one report request on the calling thread. Unless the client has already cancelled, it
 * runs the probes one after another, logs a warning for each failure and records every result by
 * its check name. ChecksFor builds the check table, RecordResult routes each result into the
 * systemd report or a CiliumStatuses holder, and FillCiliumReport copies those statuses into the
 * response at the end. The names in ChecksFor must match those RecordResult tests, or a result is
 * recorded nowhere.
 */
#include "service/health_report.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qnh::service {
namespace {

// Both the warn record and the response message use this text, so the two always read the same.
constexpr std::string_view kCancelledMessage = "client cancelled request";

struct Check {
  std::string_view name;
  healthzcheck::Probe probe;
};

// The check table of one call: the four node services always, the Cilium
// components the request asks for.
std::vector<Check> ChecksFor(const quornodehealth::GetReportTask& request, const ProbeSet& probes) {
  std::vector<Check> checks = {
      {"kubelet", probes.kubelet},
      {"containerd", probes.containerd},
      {"haproxy", probes.haproxy},
      {"quor-node-adm", probes.quorNodeAdm},
  };
  const healthcheck::CiliumComponents& asked = request.need_check_cilium();
  if (asked.agent()) checks.push_back({"cilium-agent", probes.ciliumAgent});
  if (asked.operator_()) checks.push_back({"cilium-operator", probes.ciliumOperator});
  if (asked.envoy()) checks.push_back({"cilium-envoy", probes.ciliumEnvoy});
  return checks;
}

// The Cilium statuses start as NOT_APPLICABLE, so a component the request did not ask for reports
// that. hubbleRelay has no probe in the table, so it always keeps that value.
struct CiliumStatuses {
  healthcheck::ComponentStatus agent = healthcheck::NOT_APPLICABLE;
  healthcheck::ComponentStatus op = healthcheck::NOT_APPLICABLE;
  healthcheck::ComponentStatus envoy = healthcheck::NOT_APPLICABLE;
  healthcheck::ComponentStatus hubbleRelay = healthcheck::NOT_APPLICABLE;  // never probed
};

// A name that RecordResult does not know leaves every field at its default.
void RecordResult(std::string_view name, const Error& err,
                  quornodehealth::SystemdServicesReport& systemd, CiliumStatuses& cilium) {
  bool healthy = !err;
  if (name == "haproxy") systemd.set_haproxy_healthy(healthy);
  else if (name == "kubelet") systemd.set_kubelet_healthy(healthy);
  else if (name == "containerd") systemd.set_containerd_healthy(healthy);
  else if (name == "quor-node-adm") systemd.set_quor_node_adm_healthy(healthy);
  else if (name == "cilium-agent") fillCiliumServicesReport(cilium.agent, err);
  else if (name == "cilium-envoy") fillCiliumServicesReport(cilium.envoy, err);
  else if (name == "cilium-operator") fillCiliumServicesReport(cilium.op, err);
}

void FillCiliumReport(const CiliumStatuses& statuses, quornodehealth::CiliumServicesReport& report) {
  report.set_agent(statuses.agent);
  report.set_operator_(statuses.op);
  report.set_envoy(statuses.envoy);
  report.set_hubble_relay(statuses.hubbleRelay);
}

}  // namespace

// ErrCreateHTTPReq is tested before the catch-all branch, so a probe that failed to build its
// request gets UNKNOWN rather than NOT_SERVING.
void fillCiliumServicesReport(healthcheck::ComponentStatus& status, const Error& err) {
  if (!err) status = healthcheck::SERVING;
  else if (err.Is(healthzcheck::ErrCreateHTTPReq)) status = healthcheck::UNKNOWN;
  else status = healthcheck::NOT_SERVING;
}

quornodehealth::GetReportResponse AssembleHealthReport(const log::Logger& root,
                                                       const quornodehealth::GetReportTask& request,
                                                       bool cancelled, const ProbeSet& probes) {
  const log::Logger logger = root.WithTaskID(request.task_id());
  quornodehealth::GetReportResponse response;
  response.set_task_id(request.task_id());
  if (cancelled) {
    logger.Warn(kCancelledMessage);
    // Code 1 together with the task ID is the whole answer: no report field is set.
    response.set_code(1);
    response.set_message(std::string(kCancelledMessage));
    return response;
  }
  logger.Info("get node health report");

  quornodehealth::SystemdServicesReport systemd;
  CiliumStatuses cilium;
  for (const Check& check : ChecksFor(request, probes)) {
    Error err = check.probe(logger);
    // A failure never ends the loop, and the remaining probes still run.
    if (err) logger.Warn(fmt::format("{} healthcheck failed", check.name), log::NamedError(err));
    RecordResult(check.name, err, systemd, cilium);
  }
  quornodehealth::NodeHealthReport* report = response.mutable_report();
  *report->mutable_systemd_services() = systemd;
  // The Cilium report is set even when no component was asked for, with all four statuses
  // NOT_APPLICABLE.
  FillCiliumReport(cilium, *report->mutable_cilium_services());
  return response;
}

}  // namespace qnh::service
