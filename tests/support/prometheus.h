// Debian's Prometheus for the tests: its promtool, and a real server
// started on loopback that scrapes a target and answers queries.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace qnh::testing {

// Runs `promtool check metrics` on a page; empty when it passes, else what
// promtool said.
std::string PromtoolCheckMetrics(const std::string& page);

// How a scrape speaks TLS: the CA it trusts, the name the target's
// certificate must hold, and its own certificate and key (none when
// empty).
struct ScrapeTLS {
  std::string ca_file;
  std::string server_name;
  std::string cert_file;
  std::string key_file;
};

// A Prometheus server on 127.0.0.1 with its data in a temp dir, scraping
// `target` ("host:port") every second under the job name "quor-node-health",
// over HTTPS with `tls`.
class PrometheusServer {
 public:
  explicit PrometheusServer(const std::string& target, const std::optional<ScrapeTLS>& tls = std::nullopt);

  // The value of an instant query's only sample; nullopt when the query
  // has no sample or the server cannot be reached.
  std::optional<double> Query(const std::string& promql) const;
  // Polls Query until it returns `want`, for up to `timeout`.
  bool WaitFor(const std::string& promql, double want, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qnh::testing
