#include "config/config.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include "base/file_descriptor.h"
#include "config/drop_ins.h"
#include "config/settings.h"
#include "config/yaml_reader.h"

namespace qnh::config {

const AppConfig* Config = nullptr;

namespace {

// Owns the published record for the life of the process.
std::unique_ptr<AppConfig> published;

// Binds a key to an integer, flag or text member of a record.
YamlField Bind(std::string_view key, int64_t& field) {
  return {key, [&field](const YAML::Node& n, const DecodeScope&) { return DecodeInt(n, field); }};
}
YamlField Bind(std::string_view key, bool& field) {
  return {key, [&field](const YAML::Node& n, const DecodeScope&) { return DecodeBool(n, field); }};
}
YamlField Bind(std::string_view key, std::string& field) {
  return {key, [&field](const YAML::Node& n, const DecodeScope&) { return DecodeString(n, field); }};
}
// A list of names: numbers and flags in it are refused.
YamlField BindTexts(std::string_view key, std::vector<std::string>& field) {
  return {key, [&field](const YAML::Node& n, const DecodeScope&) { return DecodeTextList(n, field); }};
}
// A section the daemon has always read: a key it does not know is noted.
YamlField Section(std::string_view key, std::string_view type_name, std::vector<YamlField> fields) {
  return {key, [type_name, fields = std::move(fields)](const YAML::Node& n, const DecodeScope& scope) {
            return DecodeMapping(n, type_name, fields, scope);
          }};
}
// A section wholly the daemon's own, and everything under it: a key it does
// not know is refused, as a typo there would silently weaken security.
DecodeScope Own(DecodeScope scope) {
  scope.strict = true;
  return scope;
}
YamlField OwnSection(std::string_view key, std::string_view type_name, std::vector<YamlField> fields) {
  return {key, [type_name, fields = std::move(fields)](const YAML::Node& n, const DecodeScope& scope) {
            return DecodeMapping(n, type_name, fields, Own(scope));
          }};
}

// A `tls` key turns TLS on as soon as it is there, whatever its form: with
// no value it is an empty section, which the checks refuse; a scalar or a
// list fails to decode. `with_port`: the section has a port of its own
// (the report server's).
enum class TLSPort { kNone, kOwn };
YamlField TLSSection(std::optional<TLSConfig>& tls, TLSPort with_port) {
  return {"tls", [&tls, with_port](const YAML::Node& n, const DecodeScope& scope) {
            TLSConfig decoded = tls.value_or(TLSConfig{});
            std::vector<YamlField> fields = {
                Bind("cert_file", decoded.CertFile), Bind("key_file", decoded.KeyFile),
                Bind("client_ca_file", decoded.ClientCAFile), BindTexts("allowed_clients", decoded.AllowedClients),
                Bind("refresh_interval", decoded.RefreshInterval), Bind("crl_file", decoded.CRLFile)};
            if (with_port == TLSPort::kOwn) fields.push_back(Bind("port", decoded.Port));
            if (Error err = DecodeMapping(n, "config.TLSConfig", fields, Own(scope))) return err;
            tls = std::move(decoded);
            return Error();
          }};
}

Error Decode(const YAML::Node& root, AppConfig& c, const DecodeScope& scope) {
  return DecodeMapping(root, "config.AppConfig", {
      Section("log", "config.LogConfig",
              {Bind("file", c.Log.File), Bind("use_stdout", c.Log.UseStdout), Bind("debug", c.Log.Debug)}),
      Section("server", "config.ServerConfig",
              {Bind("ip", c.Server.IP), Bind("port", c.Server.Port), Bind("protocol", c.Server.Protocol),
               Bind("max_concurrent_reports", c.Server.MaxConcurrentReports),
               Bind("max_reports_per_peer", c.Server.MaxReportsPerPeer),
               Bind("health_port", c.Server.HealthPort), Bind("max_connection_age", c.Server.MaxConnectionAge),
               Bind("failure_text_in_trailers", c.Server.FailureTextInTrailers), TLSSection(c.Server.TLS, TLSPort::kOwn)}),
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
      OwnSection("metrics", "config.MetricsConfig",
                 {Bind("address", c.Metrics.Address), TLSSection(c.Metrics.TLS, TLSPort::kNone)}),
  }, scope);
}

void ApplyDefaults(AppConfig& c) {
  const std::pair<int64_t&, int64_t> defaultIntParameters[] = {
      {c.HTTPHealthzcheck.HTTPTimeout, 5},      {c.HTTPHealthzcheck.DialTimeout, 15},
      {c.HTTPHealthzcheck.KeepAliveTimeout, 15}, {c.HTTPHealthzcheck.IdleConnTimeout, 25},
      {c.HTTPHealthzcheck.CheckAttempts, 3},    {c.HTTPHealthzcheck.CheckInterval, 3},
      {c.GRPCHealthzcheck.DialDeadline, 5},     {c.GRPCHealthzcheck.GRPCDeadline, 10},
  };
  for (auto& [field, value] : defaultIntParameters) setDefaultIntValue(field, value);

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
// time, so a file above this bound is refused rather than loaded; the
// drop-ins are read one at a time and together held to the same bound.
constexpr size_t kMaxFileSize = 1 << 20;
constexpr size_t kMaxDropInBytes = 1 << 20;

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

// One load in progress: the record the files are decoded into, in turn,
// and where each setting was last written.
struct Loading {
  explicit Loading(LoadReport& report) : report(report) {}
  std::unique_ptr<AppConfig> record = std::make_unique<AppConfig>();
  Origins origins;
  LoadReport& report;
};

// Decodes one file's text onto the record; `file` is empty for a text.
Error DecodeText(std::string_view text, const std::string& file, bool drop_in, Loading& loading) {
  DecodeNotes notes;
  // Only unknown keys are noted while decoding; clamps come after.
  notes.max_unknown = kMaxListedUnknownKeys - std::min(kMaxListedUnknownKeys, loading.report.warnings.size());
  Error err = [&] {
    Result<YAML::Node> root = ParseYaml(text);
    if (!root.ok()) return root.error();
    return Decode(root.value(), *loading.record, DecodeScope{"", false, &notes});
  }();
  // Keys noted before an error are told too (--check-config lists them).
  LoadReport& report = loading.report;
  for (DecodeNotes::UnknownKey& key : notes.unknown) {
    report.warnings.push_back({kUnknownKey, std::move(key.path), file, key.line});
  }
  report.unlisted_unknown_keys += notes.unlisted_unknown;
  if (err) return drop_in ? Error::Wrap(file, err) : err;
  for (const auto& [path, line] : notes.lines) loading.origins[path] = {file, line, drop_in};
  return Error();
}

Error LoadFile(const std::string& path, bool drop_in, Loading& loading) {
  Result<std::string> data = ReadWholeFile(path, kMaxFileSize, "config file");
  if (!data.ok()) return data.error();
  if (Error err = DecodeText(data.value(), path, drop_in, loading)) return err;
  loading.report.files.push_back(path);
  return Error();
}

Error LoadDropIns(const std::string& dir, Loading& loading) {
  Result<std::vector<std::string>> drop_ins = ListDropIns(dir);
  if (!drop_ins.ok()) return drop_ins.error();
  size_t total = 0;
  for (const std::string& path : drop_ins.value()) {
    Result<std::string> data = ReadWholeFile(path, kMaxFileSize, "config file");
    if (!data.ok()) return data.error();
    total += data.value().size();
    if (total > kMaxDropInBytes) {
      return Error::New(fmt::format("config dir {}: its drop-in files hold more than {} bytes together", dir,
                                    kMaxDropInBytes));
    }
    if (Error err = DecodeText(data.value(), path, true, loading)) return err;
    loading.report.files.push_back(path);
  }
  return Error();
}

// Readers never see a record whose checks or defaults are still missing.
Error SettleAndPublish(Loading& loading) {
  AppConfig& c = *loading.record;
  if (Error err = SettleOwnSettings(c, loading.origins, loading.report.warnings)) return err;
  ApplyDefaults(c);
  published = std::move(loading.record);
  Config = published.get();
  return Error();
}

}  // namespace

bool LoadReport::HasUnknownKeys() const {
  return unlisted_unknown_keys > 0 || std::any_of(warnings.begin(), warnings.end(), [](const Warning& w) {
           return w.message == kUnknownKey;
         });
}

Error CheckConfig() { return Config == nullptr ? errGlobalConfig : Error(); }

void setDefaultIntValue(int64_t& currentValue, int64_t defaultValue) {
  if (currentValue <= 0) currentValue = defaultValue;
}

Error initFromString(std::string_view data, LoadReport* report) {
  LoadReport ignored;
  Loading loading(report != nullptr ? *report : ignored);
  if (Error err = DecodeText(data, "", false, loading)) return err;
  return SettleAndPublish(loading);
}

Error Load(const Sources& sources, LoadReport& report) {
  report = LoadReport{};
  Error err = [&] {
    Loading loading(report);
    if (Error err = LoadFile(sources.file, false, loading)) return err;
    if (!sources.drop_in_dir.empty()) {
      if (Error err = LoadDropIns(sources.drop_in_dir, loading)) return err;
    }
    return SettleAndPublish(loading);
  }();
  ReturnFreedMemory();  // the files' texts and the reader's nodes are gone by now
  return err;
}

void AnnounceLoaded(const LoadReport& report, int fd) {
  // A notice only: a stream that cannot be written changes nothing.
  for (const std::string& path : report.files) {
    (void)WriteAll(fd, fmt::format("{}Config loaded from: {}\n", LocalStamp(), path));
  }
}

Error InitFromFile(const std::string& path) {
  LoadReport report;
  if (Error err = Load({path, ""}, report)) return err;
  AnnounceLoaded(report, STDERR_FILENO);
  return Error();
}

}  // namespace qnh::config
