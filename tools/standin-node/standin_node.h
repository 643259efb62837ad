// A stand-in for the node's components, all in one process.
//
// It serves on loopback and a UNIX socket everything the daemon's probes
// reach: the kubelet's /healthz, the API server's /livez over TLS with a
// self-signed certificate for another host name, the Cilium agent's,
// operator's and Envoy's /healthz, and grpc.health.v1 for containerd (UNIX
// socket) and quor-node-adm (TCP). Each component is healthy at start and
// can be switched to failing, hanging or refusing while it runs.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "fakes/grpc_health_server.h"
#include "fakes/http_server.h"

namespace qnh::standin {

class StandinNode {
 public:
  // Starts every component; the UNIX socket and the certificate go in `dir`.
  static Result<std::unique_ptr<StandinNode>> Start(const std::string& dir);

  // The configuration sections that point the daemon at this node.
  std::string ConfigYaml() const;

  // Switches `component` ("kubelet", "apiserver", "containerd",
  // "quor-node-adm", "cilium-agent", "cilium-operator", "cilium-envoy" or
  // "all") to `mode` ("healthy", "failing", "hanging" or "refusing").
  // Refusing is final: the component stops listening for good.
  Error Switch(const std::string& component, const std::string& mode);

 private:
  struct HTTPComponent {
    std::unique_ptr<fakes::HTTPServer> server;
    std::string path;
  };

  Error SwitchHTTP(HTTPComponent& component, const std::string& mode);
  Error SwitchGrpc(std::unique_ptr<fakes::GrpcHealthServer>& server, const std::string& mode);

  std::map<std::string, HTTPComponent> http_;
  std::unique_ptr<fakes::GrpcHealthServer> containerd_;
  std::unique_ptr<fakes::GrpcHealthServer> node_adm_;
  std::string containerd_socket_;
  std::string node_adm_address_;
};

}  // namespace qnh::standin
