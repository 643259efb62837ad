// The process-wide configuration: one YAML file, read once at start.
//
// `InitFromFile` decodes the file into a fresh `AppConfig`, fills in the
// defaults and only then publishes it as `Config`. Integer settings take their default
// when zero or below, address settings when empty. `Config` is written once
// on the main thread before any other thread exists and is read-only
// afterwards, so readers need no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qnh::config {

struct LogConfig {
  std::string File;
  bool UseStdout = false;
  bool Debug = false;
};

// TLS on the report port, opt-in. The files are PEM; they are looked at
// again every RefreshInterval seconds (default 60), so that rotated
// certificates take effect for new connections without a restart.
struct TLSConfig {
  std::string CertFile;  // the server's certificate chain, leaf first
  std::string KeyFile;
  // When set, clients must present a certificate that chains to it.
  std::string ClientCAFile;
  // When set, the client identities (DNS or URI subject alternative names,
  // the common name when there is none) that may ask for reports.
  std::vector<std::string> AllowedClients;
  int64_t RefreshInterval = 0;
  // When set, TLS listens here and `Port` keeps speaking plaintext.
  int64_t Port = 0;
};

struct ServerConfig {
  std::string IP;
  int64_t Port = 0;
  std::string Protocol;
  // Report rounds that may run at once, in all and for one peer address;
  // further calls wait in the report queue.
  int64_t MaxConcurrentReports = 0;
  int64_t MaxReportsPerPeer = 0;
  // Present when the file has a `tls` section under `server`.
  std::optional<TLSConfig> TLS;
  // When above 0, a plaintext listener on `IP` that answers grpc.health.v1
  // only, for probes that cannot speak TLS.
  int64_t HealthPort = 0;
  // A report call's trailers name each failed component's failure class;
  // the probe's error text joins it over mutual TLS, and with this set for
  // every client (the plaintext port answers anyone).
  bool FailureTextInTrailers = false;
};

struct HTTPHealthzcheckConfig {
  int64_t HTTPTimeout = 0;
  int64_t DialTimeout = 0;
  int64_t KeepAliveTimeout = 0;
  int64_t IdleConnTimeout = 0;
  int64_t CheckAttempts = 0;
  int64_t CheckInterval = 0;
};

struct GRPCHealthzcheckConfig {
  int64_t DialDeadline = 0;
  int64_t GRPCDeadline = 0;
};

struct ContainerdConfig {
  std::string SocketPath;
};

struct KubeAPIServerConfig {
  std::string Address;
};

struct KubeletConfig {
  std::string Address;
};

struct QuorNodeAdmConfig {
  std::string Address;
};

struct CiliumConfig {
  std::string AgentAddress;
  std::string OperatorAddress;
  std::string EnvoyAddress;
};

// The metrics endpoint; an empty address (the default) leaves it off.
struct MetricsConfig {
  std::string Address;
};

struct AppConfig {
  LogConfig Log;
  ServerConfig Server;
  HTTPHealthzcheckConfig HTTPHealthzcheck;
  GRPCHealthzcheckConfig GRPCHealthzcheck;
  ContainerdConfig Containerd;
  KubeAPIServerConfig KubeAPIServer;
  KubeletConfig Kubelet;
  QuorNodeAdmConfig QuorNodeAdm;
  CiliumConfig Cilium;
  MetricsConfig Metrics;
};

// The loaded configuration; null until the first successful load.
extern const AppConfig* Config;

inline const Error errGlobalConfig = Error::New("global configuration is not initialized");

// errGlobalConfig while nothing is loaded, else success.
Error CheckConfig();

// Settings that contradict each other, which the loader refuses with a
// message naming the keys: a TLS section without its certificate or key, a
// client CA or allowed clients without a certificate, allowed clients
// without a client CA, an empty allowed identity, and two listeners on one
// port.
Error CheckServerSettings(const ServerConfig& server);

// Reads the whole file and loads it; on success writes
// "Config loaded from: <path>" to standard error. Read and decode errors are
// returned unchanged and leave `Config` as it was.
Error InitFromFile(const std::string& path);

// Decodes YAML into a fresh record, applies the defaults and publishes it.
Error initFromString(std::string_view data);

// Stores `defaultValue` when the setting is 0 or negative.
void setDefaultIntValue(int64_t& currentValue, int64_t defaultValue);

}  // namespace qnh::config
