// The configuration's whole seconds become the probes' settings in one
// place: each kept to a century, negative ones to zero, and the keep-alive
// period only where a connection may outlive it, within what a socket takes.
#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "config/config.h"
#include "probes/probe_settings.h"

namespace qnh::healthzcheck {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
constexpr seconds kCentury{100LL * 365 * 24 * 3600};

struct HTTPCase {
  const char* name;
  config::HTTPHealthzcheckConfig section;  // HTTPTimeout, DialTimeout, KeepAliveTimeout, IdleConnTimeout,
                                           // CheckAttempts, CheckInterval
  milliseconds http_timeout, dial_timeout;
  seconds keepalive;
  milliseconds idle_conn_timeout, interval;
};

const HTTPCase kHTTPCases[] = {
    // The defaults: a keep-alive period of 15 s never starts within a 5 s exchange.
    {"Defaults", {5, 15, 15, 25, 3, 3}, 5s, 15s, 0s, 25s, 3s},
    {"KeepAliveShorterThanTheExchange", {30, 15, 15, 25, 3, 3}, 30s, 15s, 15s, 25s, 3s},
    {"KeepAliveAsLongAsTheExchange", {15, 15, 15, 25, 3, 3}, 15s, 15s, 0s, 25s, 3s},
    {"KeepAliveBeyondWhatASocketTakes", {100000, 1, 40000, 1, 3, 1}, 100000s, 1s, seconds(32767), 1s, 1s},
    {"NegativeIsZero", {-1, -2, -3, -4, 1, -5}, 0s, 0s, 0s, 0s, 0s},
    {"AbsurdIsACentury", {kHuge, kHuge, 1000, kHuge, 1, kHuge}, kCentury, kCentury, 1000s, kCentury, kCentury},
};

void PrintTo(const HTTPCase& c, std::ostream* os) { *os << c.name; }

class HTTPProbeSettingsTest : public ::testing::TestWithParam<HTTPCase> {};

TEST_P(HTTPProbeSettingsTest, ConvertsTheSection) {
  const HTTPCase& c = GetParam();
  const HTTPProbeSettings settings = HTTPProbeSettingsFromConfig(c.section);
  EXPECT_EQ(settings.attempts, c.section.CheckAttempts);
  EXPECT_EQ(settings.interval.count(), c.interval.count());
  EXPECT_EQ(settings.http_timeout.count(), c.http_timeout.count());
  EXPECT_EQ(settings.client.dial_timeout.count(), c.dial_timeout.count());
  EXPECT_EQ(settings.client.keepalive.count(), c.keepalive.count());
  EXPECT_EQ(settings.client.idle_conn_timeout.count(), c.idle_conn_timeout.count());
  EXPECT_TRUE(settings.sleep) << "the pause must default to the real one";
}

INSTANTIATE_TEST_SUITE_P(Sections, HTTPProbeSettingsTest, ::testing::ValuesIn(kHTTPCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GRPCProbeSettingsTest, ConvertsTheSection) {
  const struct {
    config::GRPCHealthzcheckConfig section;  // DialDeadline, GRPCDeadline
    milliseconds dial_deadline, call_deadline;
  } kCases[] = {
      {{5, 10}, 5s, 10s},
      {{-1, kHuge}, 0s, kCentury},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.section.DialDeadline);
    const GRPCProbeSettings settings = GRPCProbeSettingsFromConfig(c.section);
    EXPECT_EQ(settings.dial_deadline.count(), c.dial_deadline.count());
    EXPECT_EQ(settings.call_deadline.count(), c.call_deadline.count());
    EXPECT_TRUE(settings.sleep) << "the back-off must default to the real pause";
  }
}

// A probe against a component that hangs takes what its own limits allow:
// the defaults give the kubelet 3 attempts of 5 s with 3 s between them.
TEST(LongestProbeTest, AddsTheLimitsAProbeWaitsOut) {
  const HTTPProbeSettings http = HTTPProbeSettingsFromConfig({5, 15, 15, 25, 3, 3});
  EXPECT_EQ(LongestHTTPProbe(http, false), 21s);
  EXPECT_EQ(LongestHTTPProbe(http, true), 5s);  // the Cilium probes' one deadline
  EXPECT_EQ(LongestHTTPProbe(HTTPProbeSettingsFromConfig({2, 15, 15, 25, 1, 7}), false), 2s);
  EXPECT_EQ(LongestGRPCProbe(GRPCProbeSettingsFromConfig({5, 10})), 15s);
  const HTTPProbeSettings absurd = HTTPProbeSettingsFromConfig({kHuge, 1, 1, 1, 1000, kHuge});
  EXPECT_EQ(LongestHTTPProbe(absurd, false), 1000 * kCentury + 999 * kCentury) << "no overflow";
}

}  // namespace
}  // namespace qnh::healthzcheck
