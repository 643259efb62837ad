// Report assembly with stand-in probes: which probes run, how their results
// land in the report, and the records of one call.
#include "report/health_report.h"
#include "report/components.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "probes/dialer.h"
#include "log/testing.h"

namespace qnh::report {
namespace {

using healthcheck::ComponentStatus;

// The node services a round probes before any Cilium component, in this order. The tests compare
// the runner's `ran` log with it, so changing the order in which AssembleHealthReport calls the
// probes breaks them.
const std::vector<std::string> kNodeServices = {"kubelet", "containerd", "haproxy", "quor-node-adm"};

// A failure with no FailureReason attached. For a Cilium component it yields NOT_SERVING, and the
// warn-record test compares its text verbatim.
Error Down() { return Error::New("failed to healthcheck http://127.0.0.1:1/healthz after 3 attempts"); }
// Joins ErrCreateHTTPReq with a parse error, so the report can tell that a request was never
// built. A Cilium component failing this way gets UNKNOWN, and its failure entry gets
// FailureReason::kRequest.
Error CannotBuildRequest() {
  return Error::Join({healthzcheck::ErrCreateHTTPReq, Error::New("parse \"http://x:y/healthz\": bad port")});
}

// Stand-in probes: each names its component in `ran` and answers with the
// error `failures` holds for it, healthy when none.
struct StandIns {
  // Keyed by component name; a name missing from the map probes healthy.
  std::map<std::string, Error> failures;
  // Names in the order the round called the probes, one entry per call.
  std::vector<std::string> ran;

  // The runner captures `this`, so the StandIns object must outlive every round that uses it. Each
  // test keeps it as a fixture member or a loop local for the whole round.
  ProbeRunner Runner() {
    return [this](const Component& component, const log::Logger&) {
      ran.emplace_back(component.name);
      auto it = failures.find(std::string(component.name));
      // The stored error is returned on every call, so a component fails the same way each time it
      // is probed.
      return it == failures.end() ? Error() : it->second;
    };
  }
};

// Sets the four need_check_cilium flags. The task id comes back in the response and in every log
// record of the round.
quornodehealth::GetReportTask Request(std::string task_id, bool agent, bool op, bool envoy,
                                      bool hubble) {
  quornodehealth::GetReportTask request;
  request.set_task_id(std::move(task_id));
  auto* asked = request.mutable_need_check_cilium();
  asked->set_agent(agent);
  asked->set_operator_(op);
  asked->set_envoy(envoy);
  asked->set_hubble_relay(hubble);
  return request;
}

class HealthReportTest : public ::testing::Test {
 protected:
  log::testing::CapturedLog captured_;
  StandIns probes_;
};

// A request with no need_check_cilium at all probes only the four node services. With no failures
// every systemd flag is true and the code is 0. Every Cilium status is NOT_APPLICABLE, and no boot
// disk is reported.
TEST_F(HealthReportTest, NodeServicesOnlyWhenNoCiliumAsked) {
  quornodehealth::GetReportTask request;
  request.set_task_id("t-1");
  // The `false` argument is the cancelled flag; CancelledCallProbesNothing passes `true`. value()
  // requires the Result to hold a report.
  auto response = AssembleHealthReport(captured_.logger(), request, false, probes_.Runner()).value().response;

  EXPECT_EQ(probes_.ran, kNodeServices);
  EXPECT_EQ(response.task_id(), "t-1");
  EXPECT_EQ(response.code(), 0u);
  EXPECT_EQ(response.message(), "");
  ASSERT_TRUE(response.has_report());
  EXPECT_FALSE(response.report().has_boot_disk());
  const auto& systemd = response.report().systemd_services();
  EXPECT_TRUE(systemd.kubelet_healthy() && systemd.containerd_healthy() && systemd.haproxy_healthy() &&
              systemd.quor_node_adm_healthy());
  const auto& cilium = response.report().cilium_services();
  for (ComponentStatus s : {cilium.agent(), cilium.operator_(), cilium.envoy(), cilium.hubble_relay()}) {
    EXPECT_EQ(s, healthcheck::NOT_APPLICABLE);
  }
}

TEST_F(HealthReportTest, CiliumChoiceDecidesWhichProbesRun) {
  struct Case {
    bool agent, op, envoy, hubble;
    // The Cilium probe names expected after the node services, in order. Asking only hubble relay
    // runs none. Asking all four runs three, because hubble relay is never probed.
    std::vector<std::string> cilium_ran;
  } cases[] = {
      {false, false, false, true, {}},
      {true, false, true, false, {"cilium-agent", "cilium-envoy"}},
      {true, true, true, true, {"cilium-agent", "cilium-operator", "cilium-envoy"}},
  };
  // A fresh StandIns per case, so each `ran` starts empty.
  for (const Case& c : cases) {
    StandIns probes;
    auto response = AssembleHealthReport(captured_.logger(), Request("t", c.agent, c.op, c.envoy, c.hubble),
                                         false, probes.Runner()).value().response;
    std::vector<std::string> expected = kNodeServices;
    expected.insert(expected.end(), c.cilium_ran.begin(), c.cilium_ran.end());
    EXPECT_EQ(probes.ran, expected);
    const auto& cilium = response.report().cilium_services();
    // With no failures, an asked component is SERVING and an unasked one NOT_APPLICABLE.
    EXPECT_EQ(cilium.agent(), c.agent ? healthcheck::SERVING : healthcheck::NOT_APPLICABLE);
    EXPECT_EQ(cilium.operator_(), c.op ? healthcheck::SERVING : healthcheck::NOT_APPLICABLE);
    EXPECT_EQ(cilium.envoy(), c.envoy ? healthcheck::SERVING : healthcheck::NOT_APPLICABLE);
    // Hubble relay stays NOT_APPLICABLE even in the cases that ask for it.
    EXPECT_EQ(cilium.hubble_relay(), healthcheck::NOT_APPLICABLE);
  }
}

TEST_F(HealthReportTest, CiliumStatusFollowsTheKindOfFailure) {
  // The kind of error decides the status. A request that could not be built gives UNKNOWN, a
  // failed healthcheck gives NOT_SERVING, and no error leaves the agent SERVING.
  probes_.failures = {{"cilium-operator", CannotBuildRequest()}, {"cilium-envoy", Down()}};
  auto response =
      AssembleHealthReport(captured_.logger(), Request("t", true, true, true, false), false, probes_.Runner())
          .value()
          .response;
  const auto& cilium = response.report().cilium_services();
  EXPECT_EQ(cilium.agent(), healthcheck::SERVING);
  EXPECT_EQ(cilium.operator_(), healthcheck::UNKNOWN);
  EXPECT_EQ(cilium.envoy(), healthcheck::NOT_SERVING);
}

TEST_F(HealthReportTest, EachNodeServiceFailureClearsItsOwnFlag) {
  using Report = quornodehealth::SystemdServicesReport;
  // Member-function pointers map each service name to its flag accessor, so one loop checks all
  // four flags for each failing service.
  const std::map<std::string, bool (Report::*)() const> flags = {
      {"kubelet", &Report::kubelet_healthy},
      {"containerd", &Report::containerd_healthy},
      {"haproxy", &Report::haproxy_healthy},
      {"quor-node-adm", &Report::quor_node_adm_healthy},
  };
  for (const std::string& failed : kNodeServices) {
    StandIns probes;
    probes.failures = {{failed, Down()}};
    auto response = AssembleHealthReport(captured_.logger(), Request("t", false, false, false, false), false,
                                         probes.Runner()).value().response;
    for (const auto& [name, healthy] : flags) {
      // Only the failed service's flag is false. The streamed names show which case and which flag
      // disagreed.
      EXPECT_EQ((response.report().systemd_services().*healthy)(), name != failed) << failed << ": " << name;
    }
  }
}

// The round hands back every failed component, in the order probed, with
// its failure's class and its error text (what the call's trailers name);
// a round the client had given up on names none.
TEST_F(HealthReportTest, FailuresCarryTheirClassAndText) {
  using healthzcheck::FailureReason;
  const Error refused = healthzcheck::WithReason(Error::New("dial tcp 127.0.0.1:1: connect: connection refused"),
                                                 FailureReason::kRefused);
  // The map's order plays no part: the failures come back in probe order. That is kubelet first as
  // a node service, then cilium-operator and cilium-envoy as agent, operator and envoy are probed.
  probes_.failures = {{"cilium-envoy", healthzcheck::WithReason(Down(), FailureReason::kHTTPStatus)},
                      {"kubelet", refused},
                      {"cilium-operator", CannotBuildRequest()}};
  const HealthReport report =
      AssembleHealthReport(captured_.logger(), Request("t", true, true, true, false), false, probes_.Runner()).value();
  ASSERT_EQ(report.failures.size(), 3u);
  EXPECT_EQ(report.failures[0].component, "kubelet");
  EXPECT_EQ(report.failures[0].reason, FailureReason::kRefused);
  EXPECT_EQ(report.failures[0].error.text(), refused.text());
  EXPECT_EQ(report.failures[1].component, "cilium-operator");
  // The untagged joined error is classed kRequest through ErrCreateHTTPReq.
  EXPECT_EQ(report.failures[1].reason, FailureReason::kRequest);
  EXPECT_EQ(report.failures[2].component, "cilium-envoy");
  EXPECT_EQ(report.failures[2].reason, FailureReason::kHTTPStatus);
  // Tagging with WithReason leaves the error text as Down()'s text.
  EXPECT_EQ(report.failures[2].error.text(), Down().text());

  // The same failures with cancelled set still give a value, but nothing is probed, so the failure
  // list is empty.
  const HealthReport cancelled =
      AssembleHealthReport(captured_.logger(), Request("t", true, true, true, false), true, probes_.Runner()).value();
  EXPECT_TRUE(cancelled.failures.empty());
}

TEST_F(HealthReportTest, FailedNodeServiceGivesFalseFlagAndOneWarnRecord) {
  probes_.failures = {{"kubelet", Down()}};
  auto response = AssembleHealthReport(captured_.logger(), Request("t-9", false, false, false, false), false,
                                       probes_.Runner()).value().response;
  const auto& systemd = response.report().systemd_services();
  EXPECT_FALSE(systemd.kubelet_healthy());
  EXPECT_TRUE(systemd.containerd_healthy() && systemd.haproxy_healthy() && systemd.quor_node_adm_healthy());
  // A failed node service lowers only its flag; the response code stays 0.
  EXPECT_EQ(response.code(), 0u);

  std::vector<std::string> lines = captured_.Lines();
  // Exactly two records: the info record that opens the round, and one warn for kubelet. The three
  // healthy services write nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"info")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("msg":"get node health report","task_id":"t-9"})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":"warn")"), std::string::npos);
  // The fields appear in order msg, task_id, error, and the error text is Down()'s text unchanged.
  EXPECT_NE(lines[1].find(R"("msg":"kubelet healthcheck failed","task_id":"t-9",)"
                          R"("error":"failed to healthcheck http://127.0.0.1:1/healthz after 3 attempts"})"),
            std::string::npos)
      << lines[1];
}

TEST_F(HealthReportTest, CancelledCallProbesNothing) {
  // Even with every Cilium component asked, a cancelled round probes nothing. It answers code 1
  // with the message and the task id, has no report, and writes one warn record.
  auto response =
      AssembleHealthReport(captured_.logger(), Request("abc", true, true, true, true), true, probes_.Runner())
          .value()
          .response;
  EXPECT_TRUE(probes_.ran.empty());
  EXPECT_EQ(response.task_id(), "abc");
  EXPECT_EQ(response.code(), 1u);
  EXPECT_EQ(response.message(), "client cancelled request");
  EXPECT_FALSE(response.has_report());
  std::vector<std::string> lines = captured_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"warn")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("msg":"client cancelled request","task_id":"abc"})"), std::string::npos);
}

TEST_F(HealthReportTest, EmptyRequestCarriesEmptyTaskId) {
  // A default request has an empty task id and no Cilium flags: the four node services run, and
  // the record still carries "task_id":"".
  auto response = AssembleHealthReport(captured_.logger(), quornodehealth::GetReportTask(), false,
                                       probes_.Runner()).value().response;
  EXPECT_EQ(probes_.ran.size(), 4u);
  EXPECT_EQ(response.task_id(), "");
  ASSERT_EQ(captured_.Lines().size(), 1u);
  EXPECT_NE(captured_.Lines()[0].find(R"("task_id":"")"), std::string::npos);
}

// The table's own probes, run while no configuration is loaded (no test of
// this program loads one): each answers errGlobalConfig rather than reading
// a configuration that is not there.
// Two HTTP probes with attempts and pauses (21 s each by default), two gRPC
// probes (dial 5 s, call 10 s) and three Cilium probes under one 5 s deadline.
TEST(LongestRoundTest, SumsEveryComponentsLimits) {
  config::AppConfig cfg;
  cfg.HTTPHealthzcheck = {5, 15, 15, 25, 3, 3};
  cfg.GRPCHealthzcheck = {5, 10};
  // Each gRPC probe adds its two fields, 5+10=15, so the total is 2*21 + 2*15 + 3*5 = 42 + 30 + 15
  // = 87 s.
  EXPECT_EQ(LongestRound(cfg), std::chrono::seconds(2 * 21 + 2 * 15 + 3 * 5));
  cfg.HTTPHealthzcheck = {1, 15, 15, 25, 1, 3};
  cfg.GRPCHealthzcheck = {1, 1};
  // With the smaller fields: each HTTP probe 1 s, each gRPC probe 1+1=2 s, each Cilium probe 1 s,
  // so 2 + 4 + 3 = 9 s.
  EXPECT_EQ(LongestRound(cfg), std::chrono::seconds(2 * 1 + 2 * 2 + 3 * 1));
}

TEST(ComponentProbesTest, EveryProbeRefusesToRunWithoutConfiguration) {
  // The loop below expects errGlobalConfig, which only holds while the global configuration is
  // unset.
  ASSERT_EQ(config::Config, nullptr) << "a test of this program has loaded a configuration";
  const log::testing::CapturedLog captured;
  for (const Component& component : Components()) {
    // Each real probe is called directly with a captured logger, not through AssembleHealthReport.
    const Error err = component.probe(captured.logger());
    EXPECT_TRUE(err.Is(config::errGlobalConfig)) << component.name << ": " << err.text();
  }
}

// A probe that could not make its socket never asked its component: the
// round ends with no report, naming the component and the reason. The
// component's own refusal (a full backlog) stays its failure.
TEST_F(HealthReportTest, TheDaemonsOwnFailureIsNoReport) {
  // EMFILE from socket(), wrapped with context. The round returns an error instead of a report,
  // even with Cilium components asked.
  probes_.failures["containerd"] = Error::Wrap("failed to connect to containerd",
                                               healthzcheck::SystemCallError("socket", EMFILE));
  const Result<HealthReport> report =
      AssembleHealthReport(captured_.logger(), Request("t", true, true, true, false), false, probes_.Runner());
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().text(),
            "no report: the containerd probe could not run: failed to connect to containerd: socket: too many open files");

  // EAGAIN from connect counts as the component's own refusal. The round returns a report in which
  // containerd is unhealthy.
  probes_.failures["containerd"] = healthzcheck::SystemCallError("connect", EAGAIN);
  const auto refused =
      AssembleHealthReport(captured_.logger(), Request("t", false, false, false, false), false, probes_.Runner());
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_FALSE(refused.value().response.report().systemd_services().containerd_healthy());
}

}  // namespace
}  // namespace qnh::report
