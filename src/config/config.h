// The process-wide configuration: one YAML file, and optionally a folder of
// drop-in files read after it, read once at start.
//
// `Load` decodes the files in turn into one fresh `AppConfig` (a drop-in
// sets only the keys it names: mappings merge, scalars and sequences
// replace, a key without a value changes nothing), keeps the daemon's own
// settings within their ranges (settings.h), fills in the defaults and only
// then publishes it as `Config`. The settings of the sections the daemon
// has always read take their default when zero or below (integers) or empty
// (addresses). What the load noted without refusing (keys it does not know,
// settings it clamped) comes back as warnings for the caller to write once
// its logger exists. `Config` is written once on the main thread before any
// other thread exists and is read-only afterwards, so readers need no lock.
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

// TLS on a listener, opt-in: the report port (`server.tls`) or the metrics
// endpoint (`metrics.tls`, which has no `port`). The files are PEM; they are
// looked at again every RefreshInterval seconds (1 to 86400, default 60), so
// that rotated certificates take effect for new connections without a
// restart.
struct TLSConfig {
  std::string CertFile;  // the server's certificate chain, leaf first
  std::string KeyFile;
  // When set, clients must present a certificate that chains to it.
  std::string ClientCAFile;
  // When set, the client identities (DNS or URI subject alternative names,
  // the common name when there is none) that may ask for reports.
  std::vector<std::string> AllowedClients;
  int64_t RefreshInterval = 0;
  // When set (1 to 65535), TLS listens here and `Port` keeps speaking plaintext.
  int64_t Port = 0;
  // When set, the certificate revocation lists (PEM) of the client CAs:
  // a client whose certificate they revoke is refused.
  std::string CRLFile;
};

struct ServerConfig {
  std::string IP;
  int64_t Port = 0;
  std::string Protocol;
  // Report rounds that may run at once, in all (1 to 1024) and for one
  // peer address (1 to MaxConcurrentReports); further calls wait in the
  // report queue.
  int64_t MaxConcurrentReports = 0;
  int64_t MaxReportsPerPeer = 0;
  // Present when a file has a `tls` key under `server`, whatever its value.
  std::optional<TLSConfig> TLS;
  // When set (1 to 65535), a plaintext listener on `IP` that answers
  // grpc.health.v1 only, for probes that cannot speak TLS.
  int64_t HealthPort = 0;
  // When above 0, the seconds after which the report server closes a
  // connection (gently: calls in progress finish first).
  int64_t MaxConnectionAge = 0;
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

// The metrics endpoint at "host:port" (port 0 to 65535); an empty address
// (the default) leaves it off.
struct MetricsConfig {
  std::string Address;
  // Present when a file has a `tls` key under `metrics`, whatever its
  // value: the endpoint then speaks HTTPS only.
  std::optional<TLSConfig> TLS;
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

// Something a load noted without refusing it.
struct Warning {
  std::string message;  // kUnknownKey or kClamped
  std::string key;      // the full path, as in "server.tsl"
  std::string file;     // the file that holds the key; empty for a text
  int64_t line = 0;     // of the key, from 1
  // kClamped: the value written and the value used.
  int64_t value = 0;
  int64_t used = 0;
};
inline constexpr char kUnknownKey[] = "configuration key not known, ignored";
inline constexpr char kClamped[] = "configuration setting out of range, clamped";

// Where the configuration comes from.
struct Sources {
  std::string file;         // read first
  std::string drop_in_dir;  // empty: no drop-ins
};

// What one load read and noted. Unknown keys are listed up to
// kMaxListedUnknownKeys (a file may hold thousands); the rest are counted.
inline constexpr size_t kMaxListedUnknownKeys = 100;
struct LoadReport {
  std::vector<std::string> files;  // every file read, in the order read
  std::vector<Warning> warnings;   // in the order found
  size_t unlisted_unknown_keys = 0;

  bool HasUnknownKeys() const;
};

// Reads `sources.file`, then the drop-ins of `sources.drop_in_dir` (names
// ending in ".yaml" or ".yml" and not starting with a dot, in byte order of
// their names, at most 64 of them and 1 MiB together), checks the result and
// publishes it. Every file must resolve to a regular file; an error found in
// a drop-in starts with its path. On failure `Config` stays as it was and
// `report` holds what was noted until then.
Error Load(const Sources& sources, LoadReport& report);

// Writes "Config loaded from: <path>" with the local time, one line per
// file read, to `fd`.
void AnnounceLoaded(const LoadReport& report, int fd);

// Load of the one file `path`, then its line on standard error.
Error InitFromFile(const std::string& path);

// Decodes YAML into a fresh record, checks it, applies the defaults and
// publishes it; what it noted goes to `report` when given.
Error initFromString(std::string_view data, LoadReport* report = nullptr);

// Stores `defaultValue` when the setting is 0 or negative.
void setDefaultIntValue(int64_t& currentValue, int64_t defaultValue);

}  // namespace qnh::config
