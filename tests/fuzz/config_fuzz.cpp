// Fuzz target: the configuration loader, from the file's text.
//
// Any text either loads, with every default in place, or fails with a
// message; a message never carries a control character from the file (the
// line feeds of its own layout aside).
#include <cstddef>
#include <cstdint>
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qnh::Error err = qnh::config::initFromString(text)) {
    FUZZ_CHECK(!err.text().empty());
    FUZZ_CHECK(FreeOfControls(err.text()));
  } else {
    FUZZ_CHECK(qnh::config::Config != nullptr);
    CheckDefaults(*qnh::config::Config);
  }
  return 0;
}
