/*
 * Gives tests Debian's promtool and a throwaway Prometheus server. PromtoolCheckMetrics writes the
 * page into a temp dir and runs promtool on it. PrometheusServer writes a one-job scrape config,
 * with TLS settings when given, into its own temp dir and starts prometheus on a free loopback
 * port. Query reads the server's HTTP API through curl and parses the JSON with nlohmann; WaitFor
 * repeats Query.
 */
#include "support/prometheus.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/loopback_port.h"

namespace qnh::testing {

std::string PromtoolCheckMetrics(const std::string& page) {
  TempDir dir;
  const std::string path = dir.WriteFile("page.txt", page);
  // promtool check metrics reads stdin, so the shell redirect feeds it the file, and exec makes
  // the exit status promtool's own.
  ProgramResult checked = RunProgram({"/bin/sh", "-c", "exec promtool check metrics < " + path});
  // Stdout and stderr are joined after the status so a failing test shows everything promtool
  // printed.
  return checked.status == 0 ? "" : fmt::format("status {}: {}{}", checked.status, checked.out, checked.err);
}

namespace {

// The scrape job's TLS settings, as Prometheus's `tls_config` takes them.
std::string TLSSettings(const std::optional<ScrapeTLS>& tls) {
  // Without TLS the job keeps Prometheus's default plain http scheme.
  if (!tls) return "";
  // The indentation places these keys inside the job entry; the template's leading {} receives
  // this text.
  std::string settings = fmt::format("    scheme: https\n    tls_config:\n      ca_file: {}\n      server_name: {}\n",
                                     tls->ca_file, tls->server_name);
  // The client certificate and key are added as a pair, keyed only on cert_file being set.
  if (!tls->cert_file.empty()) {
    settings += fmt::format("      cert_file: {}\n      key_file: {}\n", tls->cert_file, tls->key_file);
  }
  return settings;
}

}  // namespace

PrometheusServer::PrometheusServer(const std::string& target, const std::optional<ScrapeTLS>& tls)
    : port_(FreeLoopbackPort()) {
  const std::string config = dir_.WriteFile("prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quor-node-health
{}    static_configs:
      - targets: ["{}"]
)",
                                                                          TLSSettings(tls), target));
  // Keeping the TSDB under the temp dir makes each server start with no data.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/data",
      fmt::format("--web.listen-address=127.0.0.1:{}", port_), "--log.level=warn"});
}

std::optional<double> PrometheusServer::Query(const std::string& promql) const {
  // -f makes curl exit non-zero on HTTP errors, -G sends the urlencoded query as GET parameters,
  // and --max-time 5 bounds each attempt.
  ProgramResult answer =
      RunProgram({"/usr/bin/curl", "-sf", "--max-time", "5", "-G",
                  fmt::format("http://127.0.0.1:{}/api/v1/query", port_), "--data-urlencode", "query=" + promql});
  if (answer.status != 0) return std::nullopt;
  // With exceptions off, malformed output yields a discarded value instead of a throw.
  nlohmann::json body = nlohmann::json::parse(answer.out, nullptr, false);
  if (body.is_discarded() || body["status"] != "success") return std::nullopt;
  const nlohmann::json& result = body["data"]["result"];
  // Zero series, as before the first scrape, and several series both count as no answer.
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  // A sample is [timestamp, "value"] with the value as a JSON string, hence stod on element 1.
  return std::stod(result[0]["value"][1].get<std::string>());
}

bool PrometheusServer::WaitFor(const std::string& promql, double want, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The do-while queries at least once even with a zero timeout, then every 250 ms until the
  // deadline has passed.
  do {
    // Comparison is exact, and nullopt never equals a double, so an unreachable server keeps
    // polling.
    if (Query(promql) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace qnh::testing
