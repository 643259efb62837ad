// The wire form of the report messages, byte for byte as peers see it.
#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>

#include <string>

#include "pkg/healthcheck/health_check.pb.h"
#include "pkg/quornodehealth/quor_node_health.pb.h"
#include "support/wire_bytes.h"

namespace {

using healthcheck::ComponentStatus;
using quornodehealth::CiliumServicesReport;
using quornodehealth::GetReportResponse;
using quornodehealth::GetReportTask;
using qnh::testing::Bytes;

// Gives all four Cilium fields one status. With UNKNOWN, the zero value, every field is left off
// the wire.
CiliumServicesReport AllCilium(ComponentStatus status) {
  CiliumServicesReport report;
  report.set_agent(status);
  report.set_operator_(status);
  report.set_envoy(status);
  report.set_hubble_relay(status);
  return report;
}

// Each tag is field number times 8 plus wire type. 0x0a is field 1, length-delimited. 0x12 carries
// four bytes holding 0x08 0x01 (agent, field 1, true) and 0x18 0x01 (envoy, field 3, true).
TEST(MessagesTest, RequestEncoding) {
  GetReportTask task;
  task.set_task_id("abc");
  task.mutable_need_check_cilium()->set_agent(true);
  task.mutable_need_check_cilium()->set_envoy(true);
  EXPECT_EQ(task.SerializeAsString(),
            Bytes({0x0a, 0x03, 'a', 'b', 'c', 0x12, 0x04, 0x08, 0x01, 0x18, 0x01}));

  // Clear empties the sub-message but leaves it set, so it is still written as field 2 with length
  // 0.
  task.mutable_need_check_cilium()->Clear();
  EXPECT_EQ(task.SerializeAsString(), Bytes({0x0a, 0x03, 'a', 'b', 'c', 0x12, 0x00}));
}

// An empty input parses successfully, and an absent sub-message reads as its defaults.
TEST(MessagesTest, EmptyRequestIsValid) {
  GetReportTask task;
  ASSERT_TRUE(task.ParseFromString(""));
  EXPECT_EQ(task.task_id(), "");
  EXPECT_FALSE(task.has_need_check_cilium());
  EXPECT_FALSE(task.need_check_cilium().agent());  // absent reads as unset
}

// Each tag 0x08, 0x10, 0x18, 0x20 is followed by the value 3 for NOT_APPLICABLE.
TEST(MessagesTest, CiliumReportEncoding) {
  EXPECT_EQ(AllCilium(healthcheck::NOT_APPLICABLE).SerializeAsString(),
            Bytes({0x08, 0x03, 0x10, 0x03, 0x18, 0x03, 0x20, 0x03}));
  EXPECT_EQ(AllCilium(healthcheck::UNKNOWN).SerializeAsString(), "");

  quornodehealth::NodeHealthReport report;
  *report.mutable_cilium_services() = AllCilium(healthcheck::UNKNOWN);
  // A set sub-message appears even when empty, here as field 3 (0x1a) with length 0.
  EXPECT_EQ(report.SerializeAsString(), Bytes({0x1a, 0x00}));

  // Calling the mutable accessor is enough to set the sub-message, which is written as field 1
  // with length 0.
  quornodehealth::NodeHealthReport flags_only;
  flags_only.mutable_systemd_services();
  EXPECT_EQ(flags_only.SerializeAsString(), Bytes({0x0a, 0x00}));
}

TEST(MessagesTest, CompletedAndCancelledResponses) {
  GetReportResponse done;
  done.set_task_id("abc");
  auto* systemd = done.mutable_report()->mutable_systemd_services();
  systemd->set_kubelet_healthy(true);
  systemd->set_containerd_healthy(true);
  systemd->set_haproxy_healthy(true);
  systemd->set_quor_node_adm_healthy(true);
  *done.mutable_report()->mutable_cilium_services() = AllCilium(healthcheck::NOT_APPLICABLE);
  EXPECT_EQ(done.SerializeAsString(), qnh::testing::kAllHealthyResponseToABC);

  // 0x10 0x01 is code (field 2) = 1. 0x1a 0x18 is message (field 3), whose length of 24 is the
  // byte count of the text that follows.
  GetReportResponse cancelled;
  cancelled.set_task_id("abc");
  cancelled.set_code(1);
  cancelled.set_message("client cancelled request");
  EXPECT_EQ(cancelled.SerializeAsString(),
            Bytes({0x0a, 0x03, 'a', 'b', 'c', 0x10, 0x01, 0x1a, 0x18}) + "client cancelled request");
}

// Parsing keeps undeclared fields, so the task_id still reads correctly.
TEST(MessagesTest, DecodingKeepsUnknownFieldsAndStatusNumbers) {
  GetReportTask task;
  // task_id "x", then field 9 (varint 5) that the schema does not declare.
  ASSERT_TRUE(task.ParseFromString(Bytes({0x0a, 0x01, 'x', 0x48, 0x05})));
  EXPECT_EQ(task.task_id(), "x");

  // An enum number with no name is kept as it came: Name gives an empty string, and the debug text
  // prints the bare 7.
  CiliumServicesReport report;
  ASSERT_TRUE(report.ParseFromString(Bytes({0x08, 0x07})));
  EXPECT_EQ(report.agent(), 7);
  EXPECT_EQ(healthcheck::ComponentStatus_Name(report.agent()), "");
  EXPECT_EQ(report.ShortDebugString(), "agent: 7");
}

// A string field must hold valid UTF-8. A length of 5 with only 1 byte behind it fails as
// truncated.
TEST(MessagesTest, InvalidUtf8TaskIdIsRefused) {
  GetReportTask task;
  EXPECT_FALSE(task.ParseFromString(Bytes({0x0a, 0x02, 0xff, 0xfe})));
  EXPECT_FALSE(task.ParseFromString(Bytes({0x0a, 0x05, 'a'})));  // truncated
}

// Peers depend on the schema's file paths and on JSON's lowerCamelCase names. In JSON, enums
// appear as names, and false or unset fields are left out.
TEST(MessagesTest, SchemaNamesAndJsonNames) {
  EXPECT_EQ(GetReportTask::descriptor()->file()->name(), "pkg/quornodehealth/quor_node_health.proto");
  EXPECT_EQ(healthcheck::CiliumComponents::descriptor()->file()->name(),
            "pkg/healthcheck/health_check.proto");

  GetReportResponse response;
  response.set_task_id("t");
  response.mutable_report()->mutable_systemd_services()->set_quor_node_adm_healthy(true);
  response.mutable_report()->mutable_cilium_services()->set_hubble_relay(healthcheck::NOT_APPLICABLE);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(response, &json).ok());
  EXPECT_EQ(json,
            R"({"taskId":"t","report":{"systemdServices":{"quorNodeAdmHealthy":true},)"
            R"("ciliumServices":{"hubbleRelay":"NOT_APPLICABLE"}}})");
}

}  // namespace
