// The daemon's own settings: each below, at and above its range, the metrics
// address, and two listeners on one port.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "config/config.h"

namespace qnh::config {
namespace {

// What a setting's value comes to: the value used, a clamp (value written,
// value used, line) or a refusal's text.
struct Outcome {
  // The value the setting must hold in the loaded AppConfig; a refused case leaves it at 0, and
  // the test returns before reading it.
  int64_t used = 0;
  // Set only when the load must succeed with exactly one warning, whose six fields are then
  // compared one by one.
  std::optional<Warning> clamp;
  // Empty means the load must succeed; otherwise it is the exact text the returned Error must
  // carry.
  std::string refused;
};
// The value is kept as written, and the load must produce no warning at all.
Outcome Used(int64_t value) { return {value, std::nullopt, ""}; }
Outcome Clamped(const char* key, int64_t value, int64_t used) {
  return {used, Warning{kClamped, key, "", 1, value, used}, ""};
}
// The used value of 0 here is never compared, because the refused branch of the test returns
// first.
Outcome Refused(std::string text) { return {0, std::nullopt, std::move(text)}; }

// One parameter of the range suite: a name for the test, the YAML to load, an accessor that reads
// the setting back, and the expected outcome.
struct RangeCase {
  const char* name;
  std::string yaml;
  // Called only after a successful load; the TLS accessors dereference the optional tls block, so
  // they suit only cases whose YAML writes that block.
  std::function<int64_t(const AppConfig&)> setting;
  Outcome outcome;
  // Makes gtest print only the case name when a case fails, instead of the raw bytes of the
  // struct.
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
};

// Value-parameterized fixture with no state of its own; every case runs against the global Config
// that initFromString replaces.
class SettingsRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(SettingsRangeTest, KeptInRange) {
  const RangeCase& c = GetParam();
  // A known record goes in first, so a refused load can be shown to leave the previous Config in
  // place; an Error converts to false on success.
  ASSERT_FALSE(initFromString("server:\n  port: 1234\n"));
  LoadReport report;
  // The report collects the warnings of this load only.
  Error err = initFromString(c.yaml, &report);
  // Refused case: the error text must match exactly, and port 1234 from the earlier load must
  // still be in place.
  if (!c.outcome.refused.empty()) {
    EXPECT_EQ(err.text(), c.outcome.refused);
    EXPECT_EQ(Config->Server.Port, 1234) << "the earlier record stays";
    return;
  }
  // Any other case must load; the error text is printed if it does not.
  ASSERT_FALSE(err) << err.text();
  // The effective value, so a default shows as its number. For example, ReportsZero expects 32,
  // not 0.
  EXPECT_EQ(c.setting(*Config), c.outcome.used);
  // Without an expected clamp the warning list must be empty, so a stray warning from any other
  // key fails the case too.
  if (!c.outcome.clamp) {
    EXPECT_TRUE(report.warnings.empty());
    return;
  }
  // Exactly one warning; a second one from the same YAML would fail here.
  ASSERT_EQ(report.warnings.size(), 1u);
  const Warning& w = report.warnings[0];
  const Warning& want = *c.outcome.clamp;
  // std::tie lets all six fields be compared in one expectation, which prints both tuples on a
  // mismatch.
  EXPECT_EQ(std::tie(w.message, w.key, w.file, w.line, w.value, w.used),
            std::tie(want.message, want.key, want.file, want.line, want.value, want.used));
}

// Accessors read the setting back from the loaded config. Refresh and TLSPort dereference
// Server.TLS, so they are paired only with YAML built by TLS().
int64_t Reports(const AppConfig& c) { return c.Server.MaxConcurrentReports; }
int64_t PerPeer(const AppConfig& c) { return c.Server.MaxReportsPerPeer; }
int64_t Refresh(const AppConfig& c) { return c.Server.TLS->RefreshInterval; }
int64_t TLSPort(const AppConfig& c) { return c.Server.TLS->Port; }
int64_t HealthPort(const AppConfig& c) { return c.Server.HealthPort; }
int64_t ConnectionAge(const AppConfig& c) { return c.Server.MaxConnectionAge; }

// Wraps the fields in a one-line flow mapping. For example, Server("port: 70000") gives "server:
// {port: 70000}\n".
std::string Server(const std::string& fields) { return "server: {" + fields + "}\n"; }
// Puts the fields into server.tls beside cert_file and key_file; every TLS case carries both, and
// the successful ones show that the load accepts these values.
std::string TLS(const std::string& fields) { return Server("tls: {cert_file: c, key_file: k, " + fields + "}"); }

// Each case is named by its name field, through the last lambda. The rules the cases pin down: a
// negative value is refused; 0 means the default, or none for ports and connection age; above the
// top, counts and intervals are clamped but ports and connection age are refused.
// max_reports_per_peer is held within max_concurrent_reports, silently when the default is used
// and with a warning when it is written. server.port and http_timeout are still taken as written.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsRangeTest,
    ::testing::Values(
        RangeCase{"ReportsNegative", Server("max_concurrent_reports: -1"), Reports,
                  Refused("server.max_concurrent_reports -1 is out of range: 1 to 1024, or 0 for the default 32")},
        RangeCase{"ReportsZero", Server("max_concurrent_reports: 0"), Reports, Used(32)},
        RangeCase{"ReportsOne", Server("max_concurrent_reports: 1"), Reports, Used(1)},
        RangeCase{"ReportsAtTop", Server("max_concurrent_reports: 1024"), Reports, Used(1024)},
        RangeCase{"ReportsAbove", Server("max_concurrent_reports: 1025"), Reports,
                  Clamped("server.max_concurrent_reports", 1025, 1024)},
        // The connection budget derives from this value: it must never see 2^63-1.
        RangeCase{"ReportsLargest", Server("max_concurrent_reports: 9223372036854775807"), Reports,
                  Clamped("server.max_concurrent_reports", INT64_MAX, 1024)},
        RangeCase{"PerPeerNegative", Server("max_reports_per_peer: -3"), PerPeer,
                  Refused("server.max_reports_per_peer -3 is out of range: 1 to 32, or 0 for the default 8")},
        RangeCase{"PerPeerDefault", Server("max_reports_per_peer: 0"), PerPeer, Used(8)},
        // The default is kept within N without a word: nobody wrote it.
        RangeCase{"PerPeerDefaultAboveN", Server("max_concurrent_reports: 4"), PerPeer, Used(4)},
        RangeCase{"PerPeerAtN", Server("max_concurrent_reports: 4, max_reports_per_peer: 4"), PerPeer, Used(4)},
        RangeCase{"PerPeerAboveN", Server("max_concurrent_reports: 4, max_reports_per_peer: 5"), PerPeer,
                  Clamped("server.max_reports_per_peer", 5, 4)},
        RangeCase{"RefreshNegative", TLS("refresh_interval: -1"), Refresh,
                  Refused("server.tls.refresh_interval -1 is out of range: 1 to 86400, or 0 for the default 60")},
        RangeCase{"RefreshZero", TLS("refresh_interval: 0"), Refresh, Used(60)},
        RangeCase{"RefreshAtTop", TLS("refresh_interval: 86400"), Refresh, Used(86400)},
        RangeCase{"RefreshAbove", TLS("refresh_interval: 10000000000"), Refresh,
                  Clamped("server.tls.refresh_interval", 10'000'000'000, 86400)},
        RangeCase{"RefreshLargest", TLS("refresh_interval: 9223372036854775807"), Refresh,
                  Clamped("server.tls.refresh_interval", INT64_MAX, 86400)},
        RangeCase{"MetricsRefreshAbove",
                  "metrics: {address: ':9', tls: {cert_file: c, key_file: k, refresh_interval: 86401}}\n",
                  [](const AppConfig& c) { return c.Metrics.TLS->RefreshInterval; },
                  Clamped("metrics.tls.refresh_interval", 86401, 86400)},
        RangeCase{"TLSPortNegative", TLS("port: -1"), TLSPort,
                  Refused("server.tls.port -1 is out of range: 1 to 65535, or 0 for none")},
        RangeCase{"TLSPortNone", TLS("port: 0"), TLSPort, Used(0)},
        RangeCase{"TLSPortAtTop", TLS("port: 65535"), TLSPort, Used(65535)},
        RangeCase{"TLSPortAbove", TLS("port: 65536"), TLSPort,
                  Refused("server.tls.port 65536 is out of range: 1 to 65535, or 0 for none")},
        RangeCase{"HealthPortNegative", Server("health_port: -1"), HealthPort,
                  Refused("server.health_port -1 is out of range: 1 to 65535, or 0 for none")},
        RangeCase{"HealthPortAtTop", Server("health_port: 65535"), HealthPort, Used(65535)},
        RangeCase{"HealthPortAbove", Server("health_port: 70000"), HealthPort,
                  Refused("server.health_port 70000 is out of range: 1 to 65535, or 0 for none")},
        RangeCase{"ConnectionAgeNegative", Server("max_connection_age: -1"), ConnectionAge,
                  Refused("server.max_connection_age -1 is out of range: 1 to 2147483, or 0 for none")},
        RangeCase{"ConnectionAgeAtTop", Server("max_connection_age: 2147483"), ConnectionAge, Used(2147483)},
        RangeCase{"ConnectionAgeAbove", Server("max_connection_age: 2147484"), ConnectionAge,
                  Refused("server.max_connection_age 2147484 is out of range: 1 to 2147483, or 0 for none")},
        // The settings the daemon has always read keep their rules.
        RangeCase{"ReportPortAsWritten", Server("port: 70000"), [](const AppConfig& c) { return c.Server.Port; },
                  Used(70000)},
        RangeCase{"ProbeTimeoutAsWritten", "http_healthzcheck: {http_timeout: 10000000000}\n",
                  [](const AppConfig& c) { return c.HTTPHealthzcheck.HTTPTimeout; }, Used(10'000'000'000)}),
    [](const auto& info) { return std::string(info.param.name); });

// One load and its expected outcome, for suites that check only the error text.
struct AddressCase {
  std::string yaml;
  std::string refused;  // empty: loads
};

// Each YAML is loaded on its own without a report. EXPECT rather than ASSERT lets every case run,
// and the YAML is printed to show which case failed.
void ExpectLoads(const std::vector<AddressCase>& cases) {
  for (const AddressCase& c : cases) {
    Error err = initFromString(c.yaml);
    // Comparing text() with an empty string is what checks a successful load.
    EXPECT_EQ(err.text(), c.refused) << c.yaml;
  }
}

// The metrics address needs a host and a numeric port from 0 to 65535; an empty address loads, an
// IPv6 host needs brackets, and a named port such as http is refused.
TEST(SettingsTest, MetricsAddressIsHostAndPort) {
  // Double quotes keep values such as ":63205" and "" as strings. YAML turns the escape \e into
  // the ESC character, which the error text then prints as \x1b.
  auto metrics = [](const std::string& address) { return "metrics:\n  address: \"" + address + "\"\n"; };
  ExpectLoads({
      {metrics("127.0.0.1:0"), ""},
      {metrics(":63205"), ""},
      {metrics("[::1]:65535"), ""},
      {metrics("metrics.example:9100"), ""},  // names are looked up at start
      {metrics(""), ""},
      {metrics("127.0.0.1"), "metrics.address 127.0.0.1: missing port in address"},
      {metrics("::1:9100"), "metrics.address ::1:9100: too many colons in address"},
      {metrics("127.0.0.1:65536"), "metrics.address 127.0.0.1:65536: the port is not a number from 0 to 65535"},
      {metrics("127.0.0.1:-1"), "metrics.address 127.0.0.1:-1: the port is not a number from 0 to 65535"},
      {metrics("127.0.0.1:http"), "metrics.address 127.0.0.1:http: the port is not a number from 0 to 65535"},
      {metrics("127.0.0.1:\\e"), "metrics.address 127.0.0.1:\\x1b: the port is not a number from 0 to 65535"},
  });
}

// Two listeners on one port fail the load, before anything listens, where
// their hosts can take the same address.
TEST(SettingsTest, NoTwoListenersOnOnePort) {
  const std::string clash = "metrics.address 127.0.0.1:7 is on the port of ";
  // Builds a TCP server with the given fields beside a quoted metrics address.
  auto config = [](const std::string& server, const std::string& metrics) {
    return "server: {protocol: tcp, " + server + "}\nmetrics: {address: \"" + metrics + "\"}\n";
  };
  // The TLS listener on port 7, with a trailing separator so it can be spliced in after other
  // server fields.
  const std::string tls = "tls: {cert_file: c, key_file: k, port: 7}, ";
  ExpectLoads({
      {config("ip: 127.0.0.1, port: 5, health_port: 7", "127.0.0.1:7"),
       clash + "server.health_port 7: give each listener a port of its own"},
      {config("ip: 127.0.0.1, port: 7", "127.0.0.1:7"), clash + "server.port 7: give each listener a port of its own"},
      {config("ip: 127.0.0.1, port: 5, " + tls, "127.0.0.1:7"),
       clash + "server.tls.port 7: give each listener a port of its own"},
      // Every address, or a name, overlaps with any host.
      {config("ip: \"\", port: 7", "127.0.0.2:7"),
       "metrics.address 127.0.0.2:7 is on the port of server.port 7: give each listener a port of its own"},
      {config("ip: 0.0.0.0, port: 7", "[::1]:7"),
       "metrics.address [::1]:7 is on the port of server.port 7: give each listener a port of its own"},
      {config("ip: localhost, port: 7", "127.0.0.1:7"), clash + "server.port 7: give each listener a port of its own"},
      {config("ip: 127.0.0.1, port: 7", ":7"),
       "metrics.address :7 is on the port of server.port 7: give each listener a port of its own"},
      // Two literal addresses of their own, port 0 (any free port), a UNIX socket: no clash.
      {config("ip: 127.0.0.1, port: 7", "127.0.0.2:7"), ""},
      {config("ip: \"[::1]\", port: 7", "127.0.0.1:7"), ""},
      {config("ip: 127.0.0.1, port: 0", "127.0.0.1:0"), ""},
      {"server: {protocol: unix, ip: /run/q.sock, port: 7}\nmetrics: {address: \"127.0.0.1:7\"}\n", ""},
      // The gRPC listeners among themselves, as before.
      {config("ip: 127.0.0.1, port: 7, health_port: 7", ""),
       "server.health_port 7 is the report port too: give it a port of its own"},
  });
}

}  // namespace
}  // namespace qnh::config
