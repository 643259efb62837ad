#include "config/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/net/host_port.h"

namespace qnh::config {
namespace {

enum class Above { kClamp, kRefuse };

// One of the daemon's own integer settings. `field` is null while the
// setting's section is absent; `zero_means` is the value 0 (or no value)
// stands for, 0 when the setting then stays off.
struct IntRange {
  const char* key;
  int64_t* (*field)(AppConfig&);
  int64_t zero_means;
  int64_t (*most)(const AppConfig&);
  Above above;
};

template <int64_t kMost>
int64_t Fixed(const AppConfig&) {
  return kMost;
}

// In order: a row's largest value may depend on a row above it.
const IntRange kIntRanges[] = {
    {"server.max_concurrent_reports", [](AppConfig& c) { return &c.Server.MaxConcurrentReports; }, 32,
     Fixed<kMostConcurrentReports>, Above::kClamp},
    {"server.max_reports_per_peer", [](AppConfig& c) { return &c.Server.MaxReportsPerPeer; }, 8,
     [](const AppConfig& c) { return c.Server.MaxConcurrentReports; }, Above::kClamp},
    // Longer waits gain nothing, and the wait's arithmetic stays far from overflowing.
    {"server.tls.refresh_interval",
     [](AppConfig& c) { return c.Server.TLS ? &c.Server.TLS->RefreshInterval : nullptr; }, 60,
     Fixed<kMostRefreshSeconds>, Above::kClamp},
    {"metrics.tls.refresh_interval",
     [](AppConfig& c) { return c.Metrics.TLS ? &c.Metrics.TLS->RefreshInterval : nullptr; }, 60,
     Fixed<kMostRefreshSeconds>, Above::kClamp},
    {"server.tls.port", [](AppConfig& c) { return c.Server.TLS ? &c.Server.TLS->Port : nullptr; }, 0,
     Fixed<kMostPort>, Above::kRefuse},
    {"server.health_port", [](AppConfig& c) { return &c.Server.HealthPort; }, 0, Fixed<kMostPort>, Above::kRefuse},
    {"server.max_connection_age", [](AppConfig& c) { return &c.Server.MaxConnectionAge; }, 0,
     Fixed<kMostConnectionAgeSeconds>, Above::kRefuse},
};

Origin Find(const Origins& origins, std::string_view key) {
  auto it = origins.find(std::string(key));
  return it == origins.end() ? Origin{} : it->second;
}

// A refusal of `key`'s value; one written in a drop-in names the file.
Error Refusal(const Origins& origins, std::string_view key, const std::string& text) {
  const Origin origin = Find(origins, key);
  return Error::New(origin.drop_in ? fmt::format("{}: {}", origin.file, text) : text);
}

Error ApplyRange(const IntRange& row, AppConfig& c, const Origins& origins, std::vector<Warning>& warnings) {
  int64_t* value = row.field(c);
  if (value == nullptr) return Error();
  const int64_t most = row.most(c);
  if (*value < 0 || (*value > most && row.above == Above::kRefuse)) {
    const std::string zero = row.zero_means > 0 ? fmt::format("the default {}", row.zero_means) : "none";
    return Refusal(origins, row.key,
                   fmt::format("{} {} is out of range: 1 to {}, or 0 for {}", row.key, *value, most, zero));
  }
  if (*value == 0) {
    *value = std::min(row.zero_means, most);
  } else if (*value > most) {
    const Origin origin = Find(origins, row.key);
    warnings.push_back({kClamped, row.key, origin.file, origin.line, *value, most});
    *value = most;
  }
  return Error();
}

// Contradicting keys of a TLS section, `tls` under the section `parent`
// ("server").
Error CheckTLSSection(std::string_view parent, const std::optional<TLSConfig>& tls) {
  auto refuse = [parent](std::string_view why) { return Error::New(fmt::format("{}.{}", parent, why)); };
  if (!tls) return Error();
  if (tls->CertFile.empty() && !tls->ClientCAFile.empty()) return refuse("tls.client_ca_file is set without tls.cert_file");
  if (tls->CertFile.empty() && !tls->AllowedClients.empty()) return refuse("tls.allowed_clients is set without tls.cert_file");
  if (tls->CertFile.empty()) return refuse("tls.cert_file is not set: the tls section needs a certificate and its key");
  if (tls->KeyFile.empty()) return refuse("tls.key_file is not set: the tls section needs a certificate and its key");
  if (tls->ClientCAFile.empty() && !tls->AllowedClients.empty()) {
    return refuse("tls.allowed_clients is set without tls.client_ca_file: no client certificate would be verified");
  }
  if (tls->ClientCAFile.empty() && !tls->CRLFile.empty()) {
    return refuse("tls.crl_file is set without tls.client_ca_file: no client certificate would be verified");
  }
  for (size_t i = 0; i < tls->AllowedClients.size(); ++i) {
    if (tls->AllowedClients[i].empty()) return refuse(fmt::format("tls.allowed_clients: entry {} is empty", i + 1));
  }
  return Error();
}

// The port of an address text, when it is a decimal number from 0 to 65535.
std::optional<int64_t> PortNumber(std::string_view text) {
  int64_t port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > kMostPort) return std::nullopt;
  return port;
}

struct MetricsListener {
  std::string_view host;
  int64_t port = 0;
};

// The metrics address split, when there is one. Names are resolved at
// start only: the loader reads no network.
Result<std::optional<MetricsListener>> SplitMetricsAddress(const AppConfig& c, const Origins& origins) {
  const std::string& address = c.Metrics.Address;
  if (address.empty()) return std::optional<MetricsListener>();
  Result<net::HostPort> parts = net::SplitHostPort(address);
  if (!parts.ok()) {
    return Refusal(origins, "metrics.address", Escape("metrics." + parts.error().text(), kControlsStyle));
  }
  std::optional<int64_t> port = PortNumber(parts.value().port);
  if (!port) {
    return Refusal(origins, "metrics.address",
                   fmt::format("metrics.address {}: the port is not a number from 0 to 65535",
                               Escape(address, kControlsStyle)));
  }
  return std::optional<MetricsListener>(MetricsListener{parts.value().host, *port});
}

// An IPv4 or IPv6 literal's bytes, when `host` is one.
std::optional<std::string> IPBytes(std::string_view host) {
  const std::string text(net::Unbracketed(host));
  unsigned char bytes[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return std::nullopt;
}

// Whether listeners on hosts `a` and `b` could take the same address: an
// empty host or a wildcard takes every one, two literals only their own; a
// name may resolve to anything, so it overlaps.
bool HostsOverlap(std::string_view a, std::string_view b) {
  const std::optional<std::string> ip_a = IPBytes(a), ip_b = IPBytes(b);
  auto wildcard = [](std::string_view host, const std::optional<std::string>& ip) {
    return host.empty() || (ip && ip->find_first_not_of('\0') == std::string::npos);
  };
  if (wildcard(a, ip_a) || wildcard(b, ip_b)) return true;
  if (ip_a && ip_b) return *ip_a == *ip_b;
  return true;
}

// No two listeners on one port, where their hosts can overlap: the gRPC
// listeners share `server.ip`; the metrics endpoint has a host of its own.
Error CheckListenerPorts(const AppConfig& c, const std::optional<MetricsListener>& metrics) {
  const ServerConfig& server = c.Server;
  auto refuse = [](std::string_view why) { return Error::New(fmt::format("server.{}", why)); };
  const int64_t tls_port = server.TLS && server.TLS->Port > 0 ? server.TLS->Port : server.Port;
  if (server.TLS && server.TLS->Port > 0 && server.TLS->Port == server.Port) {
    return refuse(fmt::format("tls.port {} is server.port too: leave tls.port out to speak TLS there", tls_port));
  }
  if (server.HealthPort > 0 && (server.HealthPort == server.Port || server.HealthPort == tls_port)) {
    return refuse(fmt::format("health_port {} is the report port too: give it a port of its own", server.HealthPort));
  }
  // A UNIX socket's path holds the "port"; port 0 is any free port.
  if (!metrics || metrics->port == 0 || server.Protocol == "unix" || !HostsOverlap(server.IP, metrics->host)) {
    return Error();
  }
  const std::pair<const char*, int64_t> grpc_ports[] = {
      {"server.port", server.Port}, {"server.tls.port", tls_port}, {"server.health_port", server.HealthPort}};
  for (const auto& [key, port] : grpc_ports) {
    if (port != metrics->port) continue;
    return Error::New(fmt::format("metrics.address {} is on the port of {} {}: give each listener a port of its own",
                                  Escape(c.Metrics.Address, kControlsStyle), key, port));
  }
  return Error();
}

// The metrics endpoint's TLS section: its keys, and an endpoint to speak it.
Error CheckMetricsTLS(const MetricsConfig& metrics) {
  if (Error err = CheckTLSSection("metrics", metrics.TLS)) return err;
  if (metrics.TLS && metrics.Address.empty()) {
    return Error::New("metrics.tls is set without metrics.address: no endpoint would speak it");
  }
  return Error();
}

}  // namespace

Error SettleOwnSettings(AppConfig& c, const Origins& origins, std::vector<Warning>& warnings) {
  if (Error err = CheckTLSSection("server", c.Server.TLS)) return err;
  if (Error err = CheckMetricsTLS(c.Metrics)) return err;
  for (const IntRange& row : kIntRanges) {
    if (Error err = ApplyRange(row, c, origins, warnings)) return err;
  }
  Result<std::optional<MetricsListener>> metrics = SplitMetricsAddress(c, origins);
  if (!metrics.ok()) return metrics.error();
  return CheckListenerPorts(c, metrics.value());
}

}  // namespace qnh::config
