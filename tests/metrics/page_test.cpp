// The metrics page as reports fill it: promtool accepts it in every state,
// and each figure says what the reports showed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "log/testing.h"
#include "probes/dialer.h"
#include "metrics/exposition.h"
#include "report/health_report.h"
#include "support/child_process.h"
#include "support/prometheus.h"

namespace qnh::metrics {
namespace {

// Switches on the agent, operator and envoy Cilium checks, so a round probes those components as
// well; the cilium-envoy and cilium-agent figures in the tests below rely on this.
quornodehealth::GetReportTask AllComponents(const std::string& task_id) {
  quornodehealth::GetReportTask task;
  task.set_task_id(task_id);
  task.mutable_need_check_cilium()->set_agent(true);
  task.mutable_need_check_cilium()->set_operator_(true);
  task.mutable_need_check_cilium()->set_envoy(true);
  return task;
}

// Probes that answer with the error `failures` holds for their component.
report::ProbeRunner Probes(const std::map<std::string, Error>& failures) {
  // The lambda copies `failures`, so the runner stays valid after the caller's map is gone; a
  // component absent from the map gets an empty Error and counts as healthy.
  return [failures](const report::Component& component, const log::Logger&) {
    auto it = failures.find(std::string(component.name));
    return it == failures.end() ? Error() : it->second;
  };
}

using healthzcheck::FailureReason;

// A probe's failure of the class `reason`, as the probes mark it.
Error Failed(FailureReason reason) { return healthzcheck::WithReason(Error::New("down"), reason); }

// Every listed component fails with the timeout class, so one such round sets each healthy gauge
// to 0 and adds 1 to each component's timeout count.
std::map<std::string, Error> AllFailing() {
  std::map<std::string, Error> failures;
  for (const std::string& name : report::ComponentNames()) failures[name] = Failed(FailureReason::kTimeout);
  return failures;
}

// True when the page has this exact sample line.
bool Has(const std::string& page, const std::string& line) {
  // Newlines on both sides make only a whole line match, so "... 3" does not match "... 30" and a
  // shorter label set does not match a longer one; the page's very first line can never match.
  return page.find("\n" + line + "\n") != std::string::npos;
}

class PageTest : public ::testing::Test {
 protected:
  // Giving the registry both the component names and the reason names creates every
  // component-by-reason failure counter up front, at 0, which is why those lines appear before any
  // report.
  PageTest() : registry_(report::ComponentNames(), healthzcheck::kFailureReasonNames) {}

  // Each call is one round on the shared registry, so figures add up across calls within a test;
  // `cancelled` marks the round as cancelled rather than answered.
  void Report(const std::map<std::string, Error>& failures, bool cancelled = false) {
    // Only the figures matter here, not the answer.
    (void)report::AssembleHealthReport(captured_.logger(), AllComponents("t"), cancelled, Probes(failures),
                                       &registry_);
  }
  // Renders with this process's live stats and assumes the read succeeds.
  std::string Page() const { return RenderPage(registry_, ReadProcessStats().value()); }

  log::testing::CapturedLog captured_;
  Registry registry_;
};

TEST_F(PageTest, PromtoolAcceptsThePageInEveryState) {
  struct Step {
    const char* what;
    std::map<std::string, Error> failures;
  };
  const Step steps[] = {
      {"all healthy", {}},
      {"all failing", AllFailing()},
      {"kubelet failing", {{"kubelet", Failed(FailureReason::kRefused)}}}};
  // The empty page, with no healthy gauge or probe time yet, must pass promtool too.
  EXPECT_EQ(testing::PromtoolCheckMetrics(Page()), "") << "before any report";
  // The steps share one registry, so each check sees the counts left by the steps before it as
  // well.
  for (const Step& step : steps) {
    Report(step.failures);
    EXPECT_EQ(testing::PromtoolCheckMetrics(Page()), "") << step.what;
  }
}

// Before the first report no series tells of a probe that was never made:
// no healthy gauge, no time of a last probe; the counts are there, at 0.
TEST_F(PageTest, FiguresFollowTheReports) {
  std::string page = Page();
  EXPECT_EQ(page.find("component_healthy{"), std::string::npos) << "no healthy gauge before the first probe";
  EXPECT_EQ(page.find("component_last_probe_timestamp_seconds{"), std::string::npos) << "nor a last probe's time";
  EXPECT_TRUE(Has(page, "quor_node_health_reports_total{outcome=\"answered\"} 0"));
  EXPECT_TRUE(Has(page, "quor_node_health_probe_failures_total{component=\"kubelet\",reason=\"refused\"} 0"));

  // Three answered rounds and one cancelled round give 3 answered, 1 cancelled and 4 report
  // durations; containerd failed once with timeout and once with grpc_status, so its healthy gauge
  // ends at 0 and its refused count stays 0.
  Report({});
  Report(AllFailing());
  Report({{"containerd", Failed(FailureReason::kGRPCStatus)}});
  Report({}, /*cancelled=*/true);
  page = Page();
  EXPECT_TRUE(Has(page, "quor_node_health_reports_total{outcome=\"answered\"} 3")) << page;
  EXPECT_TRUE(Has(page, "quor_node_health_reports_total{outcome=\"cancelled\"} 1"));
  EXPECT_TRUE(Has(page, "quor_node_health_report_duration_seconds_count 4"));
  EXPECT_TRUE(Has(page, "quor_node_health_reports_in_flight 0"));
  EXPECT_TRUE(Has(page, "quor_node_health_component_healthy{component=\"containerd\"} 0"));
  EXPECT_TRUE(Has(page, "quor_node_health_component_healthy{component=\"kubelet\"} 1"));
  EXPECT_TRUE(Has(page, "quor_node_health_probe_failures_total{component=\"containerd\",reason=\"timeout\"} 1"));
  EXPECT_TRUE(Has(page, "quor_node_health_probe_failures_total{component=\"containerd\",reason=\"grpc_status\"} 1"));
  EXPECT_TRUE(Has(page, "quor_node_health_probe_failures_total{component=\"containerd\",reason=\"refused\"} 0"));
  EXPECT_TRUE(Has(page, "quor_node_health_probe_failures_total{component=\"kubelet\",reason=\"timeout\"} 1"));
  // A prefix search, not Has, because the value is a timestamp whose digits after the first are
  // not fixed.
  EXPECT_NE(page.find("quor_node_health_component_last_probe_timestamp_seconds{component=\"cilium-envoy\"} 1"),
            std::string::npos);
  // Three probe durations against four rounds: the cancelled round records no probe for
  // cilium-envoy.
  EXPECT_TRUE(Has(page, "quor_node_health_probe_duration_seconds_count{component=\"cilium-envoy\"} 3"));
  EXPECT_TRUE(Has(page, "quor_node_health_probe_duration_seconds_bucket{component=\"cilium-envoy\",le=\"+Inf\"} 3"));
}

TEST_F(PageTest, AProbeThatCannotBuildItsRequestLeavesTheHealthyGaugeAsItWas) {
  // Failing to build the request is counted under "request", but it says nothing about the
  // component, so the healthy gauge stays absent at first and keeps the 1 left by the healthy
  // round afterwards.
  const Error cannot_build = Error::Join({healthzcheck::ErrCreateHTTPReq, Error::New("bad port")});
  Report({{"cilium-agent", cannot_build}});
  std::string page = Page();
  EXPECT_EQ(page.find("component_healthy{component=\"cilium-agent\"}"), std::string::npos) << "still absent";
  EXPECT_TRUE(Has(page, "quor_node_health_probe_failures_total{component=\"cilium-agent\",reason=\"request\"} 1"));
  Report({});
  Report({{"cilium-agent", cannot_build}});
  EXPECT_TRUE(Has(Page(), "quor_node_health_component_healthy{component=\"cilium-agent\"} 1"));
}

TEST_F(PageTest, ARoundTheDaemonCouldNotRunLeavesNoComponentFigure) {
  // A failure marked kErrOwnResources turns the whole round into outcome "failed" rather than
  // "answered", and containerd gets no healthy gauge and no failure count.
  Report({{"containerd", Error::Join({healthzcheck::kErrOwnResources, Error::New("socket: too many open files")})}});
  const std::string page = Page();
  EXPECT_TRUE(Has(page, "quor_node_health_reports_total{outcome=\"failed\"} 1")) << page;
  EXPECT_TRUE(Has(page, "quor_node_health_reports_total{outcome=\"answered\"} 0"));
  EXPECT_EQ(page.find("component_healthy{component=\"containerd\"}"), std::string::npos);
  for (std::string_view reason : healthzcheck::kFailureReasonNames) {
    const std::string line =
        fmt::format("quor_node_health_probe_failures_total{{component=\"containerd\",reason=\"{}\"}} 0", reason);
    EXPECT_TRUE(Has(page, line));
  }
  // kubelet keeps a figure from this round because it was probed before containerd's failure ended
  // the round.
  EXPECT_TRUE(Has(page, "quor_node_health_component_healthy{component=\"kubelet\"} 1")) << "probed before it";
}

// The server's figures as the budget, the queue and TLS record them; TLS's
// only while it is on, which its certificate's expiry tells.
TEST_F(PageTest, ServerAndTLSFigures) {
  // The tls_ series stay off the page until a certificate expiry is recorded.
  EXPECT_EQ(Page().find("quor_node_health_tls_"), std::string::npos) << "TLS off";
  registry_.connections.Set(3);
  registry_.connections_refused[static_cast<size_t>(ConnectionLimit::kTotal)].Add(2);
  registry_.queue_refusals[static_cast<size_t>(QueueRefusal::kWaitEnded)].Add();
  // These setters write the registry directly, with no endpoint involved, so the page shows
  // exactly these values.
  registry_.tls_certificate_expiry.Set(1893456000);
  registry_.tls_certificate_not_before.Set(1861920000);
  registry_.tls_identities_refused.Add();
  const std::string page = Page();
  EXPECT_EQ(testing::PromtoolCheckMetrics(page), "");
  EXPECT_TRUE(Has(page, "quor_node_health_connections 3")) << page;
  EXPECT_TRUE(Has(page, "quor_node_health_connections_refused_total{limit=\"total\"} 2"));
  EXPECT_TRUE(Has(page, "quor_node_health_connections_refused_total{limit=\"per_address\"} 0"));
  EXPECT_TRUE(Has(page, "quor_node_health_report_queue_refusals_total{reason=\"wait_ended\"} 1"));
  EXPECT_TRUE(Has(page, "quor_node_health_report_queue_refusals_total{reason=\"queue_full\"} 0"));
  EXPECT_TRUE(Has(page, "quor_node_health_tls_certificate_expiry_timestamp_seconds 1893456000"));
  EXPECT_TRUE(Has(page, "quor_node_health_tls_certificate_not_before_timestamp_seconds 1861920000"));
  EXPECT_TRUE(Has(page, "quor_node_health_tls_identities_refused_total 1"));
  EXPECT_TRUE(Has(page, "quor_node_health_tls_rotations_refused_total 0"));
}

TEST_F(PageTest, HistogramBucketsAreCumulative) {
  Histogram h(kProbeBuckets);
  // 1000 exceeds every finite bound and lands only in +Inf; the sum is 0.00005 + 0.0003 + 0.0003 +
  // 2 + 1000 = 1002.00065.
  for (double seconds : {0.00005, 0.0003, 0.0003, 2.0, 1000.0}) h.Observe(seconds);
  const std::vector<uint64_t> counts = h.CumulativeCounts();
  EXPECT_EQ(counts.front(), 1u);                    // le 0.0001
  EXPECT_EQ(counts[2], 3u);                         // le 0.0005
  EXPECT_EQ(counts[kProbeBuckets.size() - 3], 4u);  // le 2.5
  EXPECT_EQ(counts.back(), 5u);                     // +Inf
  EXPECT_DOUBLE_EQ(h.Sum(), 1002.00065);
}

TEST_F(PageTest, ProcessFiguresHaveTheClientLibraryNames) {
  const std::string page = Page();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds", "process_threads"}) {
    // The leading newline and the trailing space make each name match only as a whole sample name
    // with no labels.
    EXPECT_NE(page.find(std::string("\n") + name + " "), std::string::npos) << name;
  }
  ProcessStats stats = ReadProcessStats().value();
  // The start time is an absolute Unix time, not an offset from boot.
  EXPECT_GT(stats.start_time, 1.6e9);
  EXPECT_GT(stats.open_fds, 2u);
  if (qnh::testing::UnderEmulation()) {
    GTEST_SKIP() << "qemu-user answers /proc/self/stat for the program it runs with zeros for the resident "
                    "memory and the thread count";
  }
  EXPECT_GT(stats.resident_bytes, 0u);
  EXPECT_GE(stats.threads, 1u);
}

}  // namespace
}  // namespace qnh::metrics
