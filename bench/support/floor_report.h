// The floor of a full report: one thread doing the report's seven
// exchanges as cheaply as the probes' rules allow: a connection per
// exchange, a full TLS handshake with no session kept and nothing checked,
// the exchanges in sequence. What a report costs beyond it is the price of
// the daemon's own work.
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace qnh::bench {

class FloorReport {
 public:
  // `node`: the configuration sections that point a daemon at the components.
  explicit FloorReport(const YAML::Node& node);

  // The seven exchanges; true when every component answered healthy.
  bool Run() const;

 private:
  std::vector<std::string> urls_;          // kubelet, API server (https), the three Cilium components
  std::vector<std::string> grpc_targets_;  // containerd, quor-node-adm
};

}  // namespace qnh::bench
