// Fuzz target: the configuration loader, from the file's text.
//
// Any text either loads, with every default in place and the daemon's own
// settings within their ranges, or fails with a message; neither a message
// nor a key the load noted carries a control character from the file (the
// line feeds of a message's own layout aside), and the list of noted keys
// stays bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz/fuzz_check.h"

namespace {

bool FreeOfControls(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
  }
  return true;
}

void CheckDefaults(const qnh::config::AppConfig& c) {
  for (int64_t value : {c.HTTPHealthzcheck.HTTPTimeout, c.HTTPHealthzcheck.DialTimeout,
                        c.HTTPHealthzcheck.KeepAliveTimeout, c.HTTPHealthzcheck.IdleConnTimeout,
                        c.HTTPHealthzcheck.CheckAttempts, c.HTTPHealthzcheck.CheckInterval,
                        c.GRPCHealthzcheck.DialDeadline, c.GRPCHealthzcheck.GRPCDeadline}) {
    FUZZ_CHECK(value > 0);
  }
  for (const std::string* text : {&c.Containerd.SocketPath, &c.KubeAPIServer.Address, &c.Kubelet.Address,
                                  &c.QuorNodeAdm.Address, &c.Cilium.AgentAddress, &c.Cilium.OperatorAddress,
                                  &c.Cilium.EnvoyAddress}) {
    FUZZ_CHECK(!text->empty());
  }
  FUZZ_CHECK(c.Server.MaxConcurrentReports >= 1 && c.Server.MaxConcurrentReports <= 1024);
  FUZZ_CHECK(c.Server.MaxReportsPerPeer >= 1 && c.Server.MaxReportsPerPeer <= c.Server.MaxConcurrentReports);
  FUZZ_CHECK(c.Server.HealthPort >= 0 && c.Server.HealthPort <= 65535);
  if (c.Server.TLS) {
    FUZZ_CHECK(c.Server.TLS->RefreshInterval >= 1 && c.Server.TLS->RefreshInterval <= 86400);
    FUZZ_CHECK(c.Server.TLS->Port >= 0 && c.Server.TLS->Port <= 65535);
    FUZZ_CHECK(!c.Server.TLS->CertFile.empty() && !c.Server.TLS->KeyFile.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qnh::config::LoadReport report;
  qnh::Error err = qnh::config::initFromString(text, &report);
  size_t unknown = 0;
  for (const qnh::config::Warning& w : report.warnings) {
    FUZZ_CHECK(FreeOfControls(w.key) && w.key.find('\n') == std::string::npos);
    unknown += w.message == qnh::config::kUnknownKey;
  }
  FUZZ_CHECK(unknown <= qnh::config::kMaxListedUnknownKeys);
  if (err) {
    FUZZ_CHECK(!err.text().empty());
    FUZZ_CHECK(FreeOfControls(err.text()));
  } else {
    FUZZ_CHECK(qnh::config::Config != nullptr);
    CheckDefaults(*qnh::config::Config);
  }
  return 0;
}
