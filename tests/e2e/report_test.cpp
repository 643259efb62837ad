// GetHealthReport end to end: the daemon and the stand-in node as separate
// processes, a controller's calls on loopback.
#include <gtest/gtest.h>

#include <string>

#include <yaml-cpp/yaml.h>

#include "support/node_fixture.h"
#include "pkg/quornodehealth/quor_node_health.grpc.pb.h"
#include "support/wire_bytes.h"

namespace qnh::e2e {
namespace {

using testing::Bytes;

// The full method path that the generic stub sends as :path.
const std::string kMethod = "/quornodehealth.QuorNodeHealth/GetHealthReport";

std::string Request(const std::string& task_id, bool agent = false, bool op = false, bool envoy = false,
                    bool hubble = false) {
  quornodehealth::GetReportTask task;
  task.set_task_id(task_id);
  // need_check_cilium is set only when some component is asked for, so a call that asks for none
  // sends no submessage at all.
  if (agent || op || envoy || hubble) {
    auto* asked = task.mutable_need_check_cilium();
    asked->set_agent(agent);
    asked->set_operator_(op);
    asked->set_envoy(envoy);
    asked->set_hubble_relay(hubble);
  }
  return task.SerializeAsString();
}

// Uses EXPECT rather than ASSERT, so the test goes on after a failure and checks the
// default-constructed response it gets back.
quornodehealth::GetReportResponse Decode(const RawAnswer& answer) {
  EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
  quornodehealth::GetReportResponse response;
  EXPECT_TRUE(response.ParseFromString(answer.body));
  return response;
}

class ReportTest : public ::testing::Test {
 protected:
  StandinNode node_;
};

TEST_F(ReportTest, AllHealthyAnswersTheExactBytes) {
  Daemon daemon(node_);
  RawAnswer answer = CallRaw(daemon.Channel(), kMethod, Request("abc"));
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  // Compares the exact serialised bytes, so a change in field order or default encoding also fails
  // the test.
  EXPECT_EQ(answer.body, testing::kAllHealthyResponseToABC);
  auto records = daemon.Records();
  auto info = WithMessage(records, "get node health report");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, "info");
  EXPECT_EQ(info[0].Field("task_id"), "abc");
  EXPECT_TRUE(WithMessage(records, "kubelet healthcheck failed").empty());
}

TEST_F(ReportTest, FailingKubeletIsOneWarnRecordAndOneFalseFlag) {
  // With the kubelet failing, only its flag is expected to be false; the other systemd services
  // stay healthy.
  node_.Switch("kubelet", "failing");
  Daemon daemon(node_);
  auto response = Decode(CallRaw(daemon.Channel(), kMethod, Request("t-kubelet")));
  EXPECT_EQ(response.code(), 0u);
  const auto& systemd = response.report().systemd_services();
  EXPECT_FALSE(systemd.kubelet_healthy());
  EXPECT_TRUE(systemd.containerd_healthy());
  EXPECT_TRUE(systemd.haproxy_healthy());
  EXPECT_TRUE(systemd.quor_node_adm_healthy());

  auto warns = WithMessage(daemon.Records(), "kubelet healthcheck failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, "warn");
  EXPECT_EQ(warns[0].Field("task_id"), "t-kubelet");
  std::string kubelet = YAML::Load(node_.ConfigYaml())["kubelet"]["address"].as<std::string>();
  EXPECT_EQ(warns[0].Field("error"), "failed to healthcheck http://" + kubelet + "/healthz after 1 attempts");
  auto probe_records = WithMessage(daemon.Records(), "healthzcheck failed");
  ASSERT_EQ(probe_records.size(), 1u);
  // The separate record from the probe carries the 503 status that the failing kubelet answers
  // with.
  EXPECT_EQ(probe_records[0].Field("status_code"), "503");
  EXPECT_EQ(probe_records[0].Field("task_id"), "t-kubelet");
}

TEST_F(ReportTest, CiliumStatusesFollowTheComponents) {
  node_.Switch("cilium-operator", "failing");
  // The extra config points envoy at a port that is not a number, so envoy is expected to come
  // back UNKNOWN rather than NOT_SERVING. Hubble was not asked for, so it is NOT_APPLICABLE.
  Daemon daemon(node_, "cilium:\n  envoy_address: 127.0.0.1:abc\n");
  auto response = Decode(CallRaw(daemon.Channel(), kMethod, Request("t-cilium", true, true, true, false)));
  const auto& cilium = response.report().cilium_services();
  EXPECT_EQ(cilium.agent(), healthcheck::SERVING);
  EXPECT_EQ(cilium.operator_(), healthcheck::NOT_SERVING);
  EXPECT_EQ(cilium.envoy(), healthcheck::UNKNOWN);
  EXPECT_EQ(cilium.hubble_relay(), healthcheck::NOT_APPLICABLE);

  // A second call that asks only for the agent shows that operator and envoy go back to
  // NOT_APPLICABLE on the same daemon.
  auto partial = Decode(CallRaw(daemon.Channel(), kMethod, Request("t-agent", true)));
  EXPECT_EQ(partial.report().cilium_services().agent(), healthcheck::SERVING);
  EXPECT_EQ(partial.report().cilium_services().operator_(), healthcheck::NOT_APPLICABLE);
  EXPECT_EQ(partial.report().cilium_services().envoy(), healthcheck::NOT_APPLICABLE);
}

TEST_F(ReportTest, HubbleRelayAloneProbesNoCiliumComponent) {
  // The agent is made to fail, but only hubble is asked for. No record of an agent failure proves
  // that the agent was never probed.
  node_.Switch("cilium-agent", "failing");
  Daemon daemon(node_);
  auto response = Decode(CallRaw(daemon.Channel(), kMethod, Request("t-hubble", false, false, false, true)));
  const auto& cilium = response.report().cilium_services();
  for (auto status : {cilium.agent(), cilium.operator_(), cilium.envoy(), cilium.hubble_relay()}) {
    EXPECT_EQ(status, healthcheck::NOT_APPLICABLE);
  }
  EXPECT_TRUE(WithMessage(daemon.Records(), "cilium-agent healthcheck failed").empty());
}

TEST_F(ReportTest, EmptyRequestIsAReportWithEmptyTaskId) {
  Daemon daemon(node_);
  // An empty body decodes to the default request, so a report comes back with an empty task_id.
  auto response = Decode(CallRaw(daemon.Channel(), kMethod, ""));
  EXPECT_EQ(response.task_id(), "");
  EXPECT_EQ(response.code(), 0u);
  EXPECT_TRUE(response.report().systemd_services().kubelet_healthy());
  auto info = WithMessage(daemon.Records(), "get node health report");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].fields.contains("task_id"));
  EXPECT_EQ(info[0].Field("task_id"), "");
}

TEST_F(ReportTest, UndecodableBodiesNeverReachTheService) {
  Daemon daemon(node_);
  // Two bodies that the protobuf parser rejects; each must fail with INTERNAL and the
  // unmarshalling prefix. The daemon must write no report record and no libprotobuf text on
  // stderr.
  for (const std::string& body : {Bytes({0x0a, 0x05, 'a'}), Bytes({0x0a, 0x02, 0xff, 0xfe})}) {
    RawAnswer answer = CallRaw(daemon.Channel(), kMethod, body);
    EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(answer.status.error_message().rfind("grpc: error unmarshalling request: ", 0), 0u)
        << answer.status.error_message();
  }
  EXPECT_TRUE(WithMessage(daemon.Records(), "get node health report").empty());
  EXPECT_EQ(daemon.process().Stderr().find("libprotobuf"), std::string::npos) << daemon.process().Stderr();
}

TEST_F(ReportTest, UnknownMethodAndOversizedBody) {
  Daemon daemon(node_);
  RawAnswer unknown = CallRaw(daemon.Channel(), "/quornodehealth.QuorNodeHealth/GetOtherReport", "");
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unknown.status.error_message(),
            "unknown method GetOtherReport for service quornodehealth.QuorNodeHealth");

  // The task id makes the serialised request just over 4 MiB, and the daemon is expected to reject
  // it with RESOURCE_EXHAUSTED before any report is logged.
  std::string huge = Request(std::string(4 * 1024 * 1024 + 16, 'x'));
  RawAnswer oversized = CallRaw(daemon.Channel(), kMethod, huge);
  EXPECT_EQ(oversized.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(WithMessage(daemon.Records(), "get node health report").empty());
}

TEST_F(ReportTest, CancelledCallProbesNothing) {
  Daemon daemon(node_);
  // The request and its cancellation arrive in one segment: the client is
  // gone before the call gets going, so no component may be probed for it.
  SendCancelledCall(daemon.address(), kMethod, Request("cancelled-task"));
  // Waiting for this call to finish gives the daemon time to handle the cancelled one before the
  // records are read.
  auto after = CallRaw(daemon.Channel(), kMethod, Request("next-task"));
  ASSERT_TRUE(after.status.ok()) << after.status.error_message();

  auto records = daemon.Records();
  auto reports = WithMessage(records, "get node health report");
  ASSERT_EQ(reports.size(), 1u) << daemon.process().Stdout();
  EXPECT_EQ(reports[0].Field("task_id"), "next-task");
  // Had the call been seen before the cancellation, it would only be as cancelled.
  for (const auto& record : WithMessage(records, "client cancelled request")) {
    EXPECT_EQ(record.level, "warn");
    EXPECT_EQ(record.Field("task_id"), "cancelled-task");
  }
}

}  // namespace
}  // namespace qnh::e2e
