#include "command/check_config.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "base/net/listener.h"
#include "command/load_config.h"
#include "config/config.h"
#include "tls/files.h"

namespace qnh::app {
namespace {

// The addresses the gRPC listeners take, as the server makes them: the
// report port (unless it speaks TLS), the TLS port, the health port.
std::vector<std::string> GRPCListenAddresses(const config::ServerConfig& server) {
  std::vector<std::string> addresses;
  const bool tls_port_of_its_own = server.TLS && server.TLS->Port > 0;
  if (!server.TLS || tls_port_of_its_own) addresses.push_back(fmt::format("{}:{}", server.IP, server.Port));
  if (server.TLS) {
    addresses.push_back(fmt::format("{}:{}", server.IP, tls_port_of_its_own ? server.TLS->Port : server.Port));
  }
  if (server.HealthPort > 0) addresses.push_back(fmt::format("{}:{}", server.IP, server.HealthPort));
  return addresses;
}

// The files of the TLS section `section` ("server.tls"), as its listener's start checks them.
Error CheckTLSFiles(const config::TLSConfig& tls, std::string_view section) {
  Result<tls::ServerIdentity> identity = tls::LoadServerIdentity(tls, section, std::chrono::system_clock::now());
  if (!identity.ok()) return identity.error();
  if (tls.ClientCAFile.empty()) return Error();
  Result<tls::ClientTrustFiles> trust = tls::LoadClientTrust(tls, section, std::chrono::system_clock::now());
  return trust.ok() ? Error() : trust.error();
}

// What the start checks after the load, in its order, with the texts its
// fatal record would carry.
Error CheckWhatTheStartChecks(const config::AppConfig& c) {
  if (c.Metrics.TLS) {
    if (Error err = CheckTLSFiles(*c.Metrics.TLS, "metrics.tls")) return Error::Wrap("error starting metrics endpoint", err);
  }
  if (!c.Metrics.Address.empty()) {
    if (Error err = net::Listener::Check("tcp", c.Metrics.Address)) {
      return Error::Wrap("error starting metrics endpoint", err);
    }
  }
  if (c.Server.TLS) {
    if (Error err = CheckTLSFiles(*c.Server.TLS, "server.tls")) return Error::Wrap("error starting GRPC-server", err);
  }
  for (const std::string& address : GRPCListenAddresses(c.Server)) {
    if (Error err = net::Listener::Check(c.Server.Protocol, address)) {
      return Error::Wrap("error starting GRPC-server", Error::Wrap("failed to listen", err));
    }
  }
  return Error();
}

// "<file>:<line>: warning: <message>: <key>", with the value and the value
// used for a clamped setting.
std::string WarningLine(const config::Warning& w) {
  std::string where = w.file.empty() ? "" : w.line > 0 ? fmt::format("{}:{}: ", w.file, w.line) : w.file + ": ";
  std::string what = w.message == config::kClamped ? fmt::format("{} {}, {} used", w.key, w.value, w.used) : w.key;
  return fmt::format("{}warning: {}: {}\n", where, w.message, what);
}

void WriteFindings(const config::LoadReport& report, const Error& err) {
  std::string lines;
  for (const config::Warning& w : report.warnings) lines += WarningLine(w);
  if (report.unlisted_unknown_keys > 0) {
    lines += fmt::format("warning: {} more configuration keys not known, ignored\n", report.unlisted_unknown_keys);
  }
  if (err) lines += fmt::format("error: {}\n", err.text());
  // Nothing is left to tell when standard error itself fails.
  (void)WriteAll(STDERR_FILENO, lines);
}

}  // namespace

int CheckConfiguration(const CommandLine& line) {
  config::LoadReport loaded;
  Error err = LoadConfiguration(line, loaded);
  if (!err) {
    config::AnnounceLoaded(loaded, STDOUT_FILENO);
    err = CheckWhatTheStartChecks(*config::Config);
  }
  WriteFindings(loaded, err);
  return err || loaded.HasUnknownKeys() ? EXIT_FAILURE : EXIT_SUCCESS;
}

}  // namespace qnh::app
