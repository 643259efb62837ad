#include "config/config.h"

#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include "config/yaml_reader.h"
#include "base/file_descriptor.h"

namespace qnh::config {

const AppConfig* Config = nullptr;

namespace {

// Owns the published record for the life of the process.
std::unique_ptr<AppConfig> published;

// Binds a key to an integer, flag or text member of a record.
YamlField Bind(std::string_view key, int64_t& field) {
  return {key, [&field](const YAML::Node& n) { return DecodeInt(n, field); }};
}
YamlField Bind(std::string_view key, bool& field) {
  return {key, [&field](const YAML::Node& n) { return DecodeBool(n, field); }};
}
YamlField Bind(std::string_view key, std::string& field) {
  return {key, [&field](const YAML::Node& n) { return DecodeString(n, field); }};
}
YamlField Bind(std::string_view key, std::vector<std::string>& field) {
  return {key, [&field](const YAML::Node& n) { return DecodeStringList(n, field); }};
}
YamlField Section(std::string_view key, std::string_view type_name, std::vector<YamlField> fields) {
  return {key, [type_name, fields = std::move(fields)](const YAML::Node& n) {
            return DecodeMapping(n, type_name, fields);
          }};
}

// A `tls` section turns TLS on as soon as it is there, empty or not.
YamlField TLSSection(std::optional<TLSConfig>& tls) {
  return {"tls", [&tls](const YAML::Node& n) {
            TLSConfig decoded = tls.value_or(TLSConfig{});
            if (Error err = DecodeMapping(n, "config.TLSConfig",
                                          {Bind("cert_file", decoded.CertFile), Bind("key_file", decoded.KeyFile),
                                           Bind("client_ca_file", decoded.ClientCAFile),
                                           Bind("allowed_clients", decoded.AllowedClients),
                                           Bind("refresh_interval", decoded.RefreshInterval),
                                           Bind("port", decoded.Port)})) {
              return err;
            }
            if (n.IsMap()) tls = std::move(decoded);
            return Error();
          }};
}

Error Decode(const YAML::Node& root, AppConfig& c) {
  return DecodeMapping(root, "config.AppConfig", {
      Section("log", "config.LogConfig",
              {Bind("file", c.Log.File), Bind("use_stdout", c.Log.UseStdout), Bind("debug", c.Log.Debug)}),
      Section("server", "config.ServerConfig",
              {Bind("ip", c.Server.IP), Bind("port", c.Server.Port), Bind("protocol", c.Server.Protocol),
               Bind("max_concurrent_reports", c.Server.MaxConcurrentReports),
               Bind("max_reports_per_peer", c.Server.MaxReportsPerPeer),
               Bind("health_port", c.Server.HealthPort),
               Bind("failure_text_in_trailers", c.Server.FailureTextInTrailers), TLSSection(c.Server.TLS)}),
      Section("http_healthzcheck", "config.HTTPHealthzcheckConfig",
              {Bind("http_timeout", c.HTTPHealthzcheck.HTTPTimeout),
               Bind("dial_timeout", c.HTTPHealthzcheck.DialTimeout),
               Bind("keepalive_timeout", c.HTTPHealthzcheck.KeepAliveTimeout),
               Bind("idle_conn_timeout", c.HTTPHealthzcheck.IdleConnTimeout),
               Bind("check_attempts", c.HTTPHealthzcheck.CheckAttempts),
               Bind("check_interval", c.HTTPHealthzcheck.CheckInterval)}),
      Section("grpc_healthzcheck", "config.GRPCHealthzcheckConfig",
              {Bind("grpc_dial_deadline", c.GRPCHealthzcheck.DialDeadline),
               Bind("grpc_deadline", c.GRPCHealthzcheck.GRPCDeadline)}),
      Section("containerd", "config.ContainerdConfig", {Bind("socket_path", c.Containerd.SocketPath)}),
      Section("kubeapiserver", "config.KubeAPIServerConfig", {Bind("address", c.KubeAPIServer.Address)}),
      Section("kubelet", "config.KubeletConfig", {Bind("address", c.Kubelet.Address)}),
      Section("quornodeadm", "config.QuorNodeAdmConfig", {Bind("address", c.QuorNodeAdm.Address)}),
      Section("cilium", "config.CiliumConfig",
              {Bind("agent_address", c.Cilium.AgentAddress),
               Bind("operator_address", c.Cilium.OperatorAddress),
               Bind("envoy_address", c.Cilium.EnvoyAddress)}),
      Section("metrics", "config.MetricsConfig", {Bind("address", c.Metrics.Address)}),
  });
}

void ApplyDefaults(AppConfig& c) {
  const std::pair<int64_t&, int64_t> defaultIntParameters[] = {
      {c.HTTPHealthzcheck.HTTPTimeout, 5},      {c.HTTPHealthzcheck.DialTimeout, 15},
      {c.HTTPHealthzcheck.KeepAliveTimeout, 15}, {c.HTTPHealthzcheck.IdleConnTimeout, 25},
      {c.HTTPHealthzcheck.CheckAttempts, 3},    {c.HTTPHealthzcheck.CheckInterval, 3},
      {c.GRPCHealthzcheck.DialDeadline, 5},     {c.GRPCHealthzcheck.GRPCDeadline, 10},
      {c.Server.MaxConcurrentReports, 32},      {c.Server.MaxReportsPerPeer, 8},
  };
  for (auto& [field, value] : defaultIntParameters) setDefaultIntValue(field, value);
  if (c.Server.TLS) setDefaultIntValue(c.Server.TLS->RefreshInterval, 60);

  const std::pair<std::string&, const char*> defaultTextParameters[] = {
      {c.Containerd.SocketPath, "/run/containerd/containerd.sock"},
      {c.KubeAPIServer.Address, "127.0.0.1:6443"},
      {c.Kubelet.Address, "127.0.0.1:10248"},
      {c.QuorNodeAdm.Address, "127.0.0.1:63202"},
      {c.Cilium.AgentAddress, "127.0.0.1:9879"},
      {c.Cilium.OperatorAddress, "127.0.0.1:9234"},
      {c.Cilium.EnvoyAddress, "127.0.0.1:9878"},
  };
  for (auto& [field, value] : defaultTextParameters) {
    if (field.empty()) field = value;
  }
}

// A real configuration is a few KB. The YAML reader needs well over a
// hundred bytes of memory for each byte it reads, and more than linear
// time, so a file above this bound is refused rather than loaded.
constexpr size_t kMaxFileSize = 1 << 20;

// The YAML reader's nodes are freed once the record is decoded, but the
// allocator keeps their pages; a daemon that runs for months gives them back.
void ReturnFreedMemory() { ::malloc_trim(0); }

// "YYYY/MM/DD HH:MM:SS " in local time, as in the start-up lines on stderr.
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace

Error CheckServerSettings(const ServerConfig& server) {
  auto refuse = [](std::string_view why) { return Error::New(fmt::format("server.{}", why)); };
  if (const std::optional<TLSConfig>& tls = server.TLS) {
    if (tls->CertFile.empty() && !tls->ClientCAFile.empty()) return refuse("tls.client_ca_file is set without tls.cert_file");
    if (tls->CertFile.empty() && !tls->AllowedClients.empty()) return refuse("tls.allowed_clients is set without tls.cert_file");
    if (tls->CertFile.empty()) return refuse("tls.cert_file is not set: the tls section needs a certificate and its key");
    if (tls->KeyFile.empty()) return refuse("tls.key_file is not set: the tls section needs a certificate and its key");
    if (tls->ClientCAFile.empty() && !tls->AllowedClients.empty()) {
      return refuse("tls.allowed_clients is set without tls.client_ca_file: no client certificate would be verified");
    }
    for (size_t i = 0; i < tls->AllowedClients.size(); ++i) {
      if (tls->AllowedClients[i].empty()) return refuse(fmt::format("tls.allowed_clients: entry {} is empty", i + 1));
    }
    if (tls->Port > 0 && tls->Port == server.Port) {
      return refuse(fmt::format("tls.port {} is server.port too: leave tls.port out to speak TLS there", tls->Port));
    }
  }
  const int64_t tls_port = server.TLS && server.TLS->Port > 0 ? server.TLS->Port : server.Port;
  if (server.HealthPort > 0 && (server.HealthPort == server.Port || server.HealthPort == tls_port)) {
    return refuse(fmt::format("health_port {} is the report port too: give it a port of its own", server.HealthPort));
  }
  return Error();
}

Error CheckConfig() { return Config == nullptr ? errGlobalConfig : Error(); }

void setDefaultIntValue(int64_t& currentValue, int64_t defaultValue) {
  if (currentValue <= 0) currentValue = defaultValue;
}

Error initFromString(std::string_view data) {
  Result<YAML::Node> root = ParseYaml(data);
  if (!root.ok()) return root.error();
  auto fresh = std::make_unique<AppConfig>();
  if (Error err = Decode(root.value(), *fresh)) return err;
  if (Error err = CheckServerSettings(fresh->Server)) return err;
  ApplyDefaults(*fresh);
  // Readers never see a record whose defaults are still missing.
  published = std::move(fresh);
  Config = published.get();
  return Error();
}

Error InitFromFile(const std::string& path) {
  Error err = [&path] {
    Result<std::string> data = ReadWholeFile(path, kMaxFileSize, "config file");
    return data.ok() ? initFromString(data.value()) : data.error();
  }();
  ReturnFreedMemory();  // the file's text and the reader's nodes are gone by now
  if (err) return err;
  // A notice only: a standard error that cannot be written changes nothing.
  (void)WriteAll(STDERR_FILENO, fmt::format("{}Config loaded from: {}\n", LocalStamp(), path));
  return Error();
}

}  // namespace qnh::config
