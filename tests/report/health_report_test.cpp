// Report assembly with stand-in probes: which probes run, how their results
// land in the report, and the records of one call.
#include "service/health_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/testing.h"

namespace qnh::service {
namespace {

using healthcheck::ComponentStatus;

std::vector<std::string> ran;  // names of the stand-in probes called, in order

template <char... Name>
Error Healthy(const log::Logger&) {
  ran.push_back({Name...});
  return Error();
}
template <char... Name>
Error Down(const log::Logger&) {
  ran.push_back({Name...});
  return Error::New("failed to healthcheck http://127.0.0.1:1/healthz after 3 attempts");
}
template <char... Name>
Error CannotBuildRequest(const log::Logger&) {
  ran.push_back({Name...});
  return Error::Join({healthzcheck::ErrCreateHTTPReq, Error::New("parse \"http://x:y/healthz\": bad port")});
}

ProbeSet AllHealthy() {
  return {Healthy<'k'>, Healthy<'c'>, Healthy<'h'>, Healthy<'q'>,
          Healthy<'A'>, Healthy<'O'>, Healthy<'E'>};
}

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
  void SetUp() override { ran.clear(); }
  log::testing::CapturedLog captured_;
};

TEST_F(HealthReportTest, NodeServicesOnlyWhenNoCiliumAsked) {
  quornodehealth::GetReportTask request;
  request.set_task_id("t-1");
  auto response = AssembleHealthReport(captured_.logger(), request, false, AllHealthy());

  EXPECT_EQ(ran, (std::vector<std::string>{"k", "c", "h", "q"}));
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
    std::vector<std::string> expected;
  } cases[] = {
      {false, false, false, true, {"k", "c", "h", "q"}},
      {true, false, true, false, {"k", "c", "h", "q", "A", "E"}},
      {true, true, true, true, {"k", "c", "h", "q", "A", "O", "E"}},
  };
  for (const Case& c : cases) {
    ran.clear();
    auto response = AssembleHealthReport(captured_.logger(), Request("t", c.agent, c.op, c.envoy, c.hubble),
                                         false, AllHealthy());
    EXPECT_EQ(ran, c.expected);
    const auto& cilium = response.report().cilium_services();
    EXPECT_EQ(cilium.agent(), c.agent ? healthcheck::SERVING : healthcheck::NOT_APPLICABLE);
    EXPECT_EQ(cilium.operator_(), c.op ? healthcheck::SERVING : healthcheck::NOT_APPLICABLE);
    EXPECT_EQ(cilium.envoy(), c.envoy ? healthcheck::SERVING : healthcheck::NOT_APPLICABLE);
    EXPECT_EQ(cilium.hubble_relay(), healthcheck::NOT_APPLICABLE);
  }
}

TEST_F(HealthReportTest, CiliumStatusFollowsTheKindOfFailure) {
  ProbeSet probes = AllHealthy();
  probes.ciliumOperator = CannotBuildRequest<'O'>;
  probes.ciliumEnvoy = Down<'E'>;
  auto response = AssembleHealthReport(captured_.logger(), Request("t", true, true, true, false), false, probes);
  const auto& cilium = response.report().cilium_services();
  EXPECT_EQ(cilium.agent(), healthcheck::SERVING);
  EXPECT_EQ(cilium.operator_(), healthcheck::UNKNOWN);
  EXPECT_EQ(cilium.envoy(), healthcheck::NOT_SERVING);
}

TEST_F(HealthReportTest, FailedNodeServiceGivesFalseFlagAndOneWarnRecord) {
  ProbeSet probes = AllHealthy();
  probes.kubelet = Down<'k'>;
  auto response = AssembleHealthReport(captured_.logger(), Request("t-9", false, false, false, false), false,
                                       probes);
  const auto& systemd = response.report().systemd_services();
  EXPECT_FALSE(systemd.kubelet_healthy());
  EXPECT_TRUE(systemd.containerd_healthy() && systemd.haproxy_healthy() && systemd.quor_node_adm_healthy());
  EXPECT_EQ(response.code(), 0u);

  std::vector<std::string> lines = captured_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"info")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("msg":"get node health report","task_id":"t-9"})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":"warn")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("msg":"kubelet healthcheck failed","task_id":"t-9",)"
                          R"("error":"failed to healthcheck http://127.0.0.1:1/healthz after 3 attempts"})"),
            std::string::npos)
      << lines[1];
}

TEST_F(HealthReportTest, CancelledCallProbesNothing) {
  auto response = AssembleHealthReport(captured_.logger(), Request("abc", true, true, true, true), true,
                                       AllHealthy());
  EXPECT_TRUE(ran.empty());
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
  auto response = AssembleHealthReport(captured_.logger(), quornodehealth::GetReportTask(), false, AllHealthy());
  EXPECT_EQ(ran.size(), 4u);
  EXPECT_EQ(response.task_id(), "");
  ASSERT_EQ(captured_.Lines().size(), 1u);
  EXPECT_NE(captured_.Lines()[0].find(R"("task_id":"")"), std::string::npos);
}

}  // namespace
}  // namespace qnh::service
