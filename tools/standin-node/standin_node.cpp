/*
 * Runs fake node components in one process. Five HTTP servers stand in for kubelet, the API server
 * (TLS with a self-signed certificate written to dir) and three Cilium components. Two gRPC health
 * servers stand in for containerd (on a unix socket in dir) and quor-node-adm (on TCP). Start
 * builds them all and sets every one healthy. ConfigYaml writes their addresses as the daemon's
 * configuration sections. Switch then changes one component's answer, or all of them, by mode
 * name.
 */
#include "standin_node.h"

#include <fmt/format.h>

#include "fakes/tls_cert.h"

namespace qnh::standin {
namespace {

// The API server's certificate names a host the daemon never dials.
constexpr char kAPIServerHost[] = "kube-apiserver.standin.invalid";

// Keys of http_ and the names Switch accepts for HTTP components; ConfigYaml's at() relies on each
// being inserted by Start.
const char* const kHTTPComponents[] = {"kubelet", "apiserver", "cilium-agent", "cilium-operator",
                                       "cilium-envoy"};

Error UnknownMode(const std::string& mode) { return Error::New(fmt::format("unknown mode {}", mode)); }

}  // namespace

Result<std::unique_ptr<StandinNode>> StandinNode::Start(const std::string& dir) {
  auto node = std::unique_ptr<StandinNode>(new StandinNode());
  // The one PEM fills both fields of the API server's options.
  Result<std::string> pem = fakes::WriteSelfSignedPEM(kAPIServerHost, dir);
  if (!pem.ok()) return pem.error();
  for (const char* name : kHTTPComponents) {
    bool tls = std::string_view(name) == "apiserver";
    fakes::HTTPServer::Options options;
    if (tls) options = {pem.value(), pem.value()};
    auto server = fakes::HTTPServer::Start(options);
    if (!server.ok()) return Error::Wrap(name, server.error());
    // The path whose answer SwitchHTTP changes: /livez for the API server, /healthz for the
    // others.
    node->http_[name] = {std::move(server).value(), tls ? "/livez" : "/healthz"};
  }

  // Saved apart from the server so ConfigYaml still has it after a "refusing" switch destroys
  // containerd_.
  node->containerd_socket_ = dir + "/containerd.sock";
  auto containerd = fakes::GrpcHealthServer::Start({.unix_path = node->containerd_socket_});
  if (!containerd.ok()) return Error::Wrap("containerd", containerd.error());
  node->containerd_ = std::move(containerd).value();

  auto node_adm = fakes::GrpcHealthServer::Start({.tcp = true});
  if (!node_adm.ok()) return Error::Wrap("quor-node-adm", node_adm.error());
  node->node_adm_ = std::move(node_adm).value();
  // Copied now because "refusing" resets node_adm_, after which tcp_address() could not be asked.
  node->node_adm_address_ = node->node_adm_->tcp_address();

  // Every component starts answering healthy; a failure here fails Start.
  if (Error err = node->Switch("all", "healthy")) return err;
  return node;
}

std::string StandinNode::ConfigYaml() const {
  auto address = [this](const char* name) { return http_.at(name).server->address(); };
  return fmt::format(
      "containerd:\n  socket_path: {}\n"
      "kubeapiserver:\n  address: {}\n"
      "kubelet:\n  address: {}\n"
      "quornodeadm:\n  address: {}\n"
      "cilium:\n  agent_address: {}\n  operator_address: {}\n  envoy_address: {}\n",
      containerd_socket_, address("apiserver"), address("kubelet"), node_adm_address_,
      address("cilium-agent"), address("cilium-operator"), address("cilium-envoy"));
}

// "all" walks http_ in map order, then containerd, then quor-node-adm, and stops at the first
// error. An unknown mode fails at the first HTTP component with nothing changed. But "healthy"
// after containerd was refused switches every HTTP component, then fails before reaching
// quor-node-adm.
Error StandinNode::Switch(const std::string& component, const std::string& mode) {
  if (component == "all") {
    for (auto& [name, http] : http_) {
      if (Error err = SwitchHTTP(http, mode)) return err;
    }
    if (Error err = SwitchGrpc(containerd_, mode)) return err;
    return SwitchGrpc(node_adm_, mode);
  }
  if (component == "containerd") return SwitchGrpc(containerd_, mode);
  if (component == "quor-node-adm") return SwitchGrpc(node_adm_, mode);
  auto it = http_.find(component);
  if (it == http_.end()) return Error::New(fmt::format("unknown component {}", component));
  return SwitchHTTP(it->second, mode);
}

Error StandinNode::SwitchHTTP(HTTPComponent& component, const std::string& mode) {
  if (mode == "healthy") component.server->Answer(component.path, 200, "ok");
  else if (mode == "failing") component.server->Answer(component.path, 503, "unhealthy");
  else if (mode == "hanging") component.server->Hang(component.path);
  else if (mode == "refusing") component.server->Refuse();
  else return UnknownMode(mode);
  return Error();
}

// Refusing destroys the gRPC server, and nothing here recreates it, so every later mode except
// "refusing" fails. Refusing again on a null pointer is a no-op that succeeds.
Error StandinNode::SwitchGrpc(std::unique_ptr<fakes::GrpcHealthServer>& server, const std::string& mode) {
  if (mode == "refusing") {
    server.reset();
    return Error();
  }
  if (!server) return Error::New("the component refuses for good");
  if (mode == "healthy") server->SetAnswer(fakes::HealthAnswer::kServing);
  else if (mode == "failing") server->SetAnswer(fakes::HealthAnswer::kNotServing);
  else if (mode == "hanging") server->SetAnswer(fakes::HealthAnswer::kNever);
  else return UnknownMode(mode);
  return Error();
}

}  // namespace qnh::standin
