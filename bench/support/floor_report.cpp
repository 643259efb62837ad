/*
 * Turns the configuration's component addresses into five HTTP URLs and two gRPC targets, then
 * runs each as the cheapest bare exchange.
 */
#include "floor_report.h"

#include "bare_exchanges.h"

namespace qnh::bench {

FloorReport::FloorReport(const YAML::Node& node) {
  urls_ = {"http://" + node["kubelet"]["address"].as<std::string>() + "/healthz",
           "https://" + node["kubeapiserver"]["address"].as<std::string>() + "/livez"};
  for (const char* key : {"agent_address", "operator_address", "envoy_address"}) {
    urls_.push_back("http://" + node["cilium"][key].as<std::string>() + "/healthz");
  }
  grpc_targets_ = {"unix://" + node["containerd"]["socket_path"].as<std::string>(),
                   node["quornodeadm"]["address"].as<std::string>()};
}

bool FloorReport::Run() const {
  bool healthy = true;
  // The exchange is called before && so that every one runs even after an earlier failure.
  for (const std::string& url : urls_) healthy = BareGet(url) && healthy;
  for (const std::string& target : grpc_targets_) healthy = BareH2HealthCheck(target) && healthy;
  return healthy;
}

}  // namespace qnh::bench
