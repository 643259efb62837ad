#include "command/app.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "base/net/event_fd.h"
#include "base/net/host_port.h"
#include "base/process/signal_queue.h"
#include "command/check_config.h"
#include "command/command_line.h"
#include "command/load_config.h"
#include "command/process.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/endpoint.h"
#include "metrics/registry.h"
#include "probes/failure_reason.h"
#include "probes/libraries.h"
#include "report/components.h"
#include "service/connection_budget.h"
#include "service/grpc_library_log.h"
#include "service/notifier.h"
#include "service/start_server.h"

namespace qnh::app {
namespace {

// The configuration, or the end of the process; its "Config loaded from"
// lines on standard error.
config::LoadReport LoadConfigurationOrExit(const CommandLine& line) {
  config::LoadReport loaded;
  if (Error err = LoadConfiguration(line, loaded)) exitWithErr(err);
  config::AnnounceLoaded(loaded, STDERR_FILENO);
  return loaded;
}

Result<log::Logger> BuildLogger() {
  const config::LogConfig& cfg = config::Config->Log;
  return log::InitLogger({cfg.File, cfg.UseStdout, cfg.Debug});
}

// What the load noted, now that there is a logger to tell it: one warn
// record each ("configuration key not known, ignored" {key, file, line}).
void WriteLoadWarnings(const log::Logger& logger, const config::LoadReport& loaded) {
  for (const config::Warning& w : loaded.warnings) {
    const bool clamped = w.message == config::kClamped;
    logger.Warn(w.message, log::String("key", w.key), clamped ? log::Int("value", w.value) : log::Field(),
                clamped ? log::Int("used", w.used) : log::Field(),
                w.file.empty() ? log::Field() : log::String("file", w.file),
                w.line > 0 ? log::Int("line", w.line) : log::Field());
  }
  if (loaded.unlisted_unknown_keys > 0) {
    logger.Warn("more configuration keys not known, ignored",
                log::Uint("count", static_cast<uint64_t>(loaded.unlisted_unknown_keys)));
  }
}

// True when `address` (checked by the loader) names port 0: the system
// chooses one, and the start record names it.
bool AnyPort(std::string_view address) {
  Result<net::HostPort> parts = net::SplitHostPort(address);
  return parts.ok() && parts.value().port.find_first_not_of('0') == std::string_view::npos;
}

// How the metrics endpoint speaks TLS, for its start record.
std::string TLSMode(const config::TLSConfig& tls) {
  if (tls.ClientCAFile.empty()) return "TLS";
  if (tls.AllowedClients.empty()) return "mutual TLS";
  return fmt::format("mutual TLS ({} allowed clients)", tls.AllowedClients.size());
}

// The metrics endpoint and the registry it shows, when the configuration
// has a `metrics` address; nothing of them otherwise.
class MetricsRun {
 public:
  MetricsRun() = default;
  MetricsRun(const MetricsRun&) = delete;
  MetricsRun& operator=(const MetricsRun&) = delete;
  ~MetricsRun() {
    endpoint_.reset();
    service::CountHandshakeFailuresInto(nullptr);
  }

  // Where the run's figures go; null when the metrics are off.
  metrics::Registry* registry() const { return registry_.get(); }

  // Makes the registry, which the server is then given, and gRPC's log hook
  // counts into, then listens. The endpoint shares the budget `running`
  // holds while the server runs.
  Error Start(const log::Logger& logger, const service::RunningBudget& running) {
    const std::string& address = config::Config->Metrics.Address;
    if (address.empty()) return {};
    registry_ = std::make_unique<metrics::Registry>(report::ComponentNames(), healthzcheck::kFailureReasonNames);
    service::CountHandshakeFailuresInto(registry_.get());
    const std::optional<config::TLSConfig>& tls = config::Config->Metrics.TLS;
    std::optional<metrics::EndpointTLSSetting> tls_setting;
    if (tls) tls_setting.emplace(metrics::EndpointTLSSetting{*tls, logger});
    Result<std::unique_ptr<metrics::Endpoint>> endpoint =
        metrics::Endpoint::Start(address, *registry_, {}, tls_setting ? &*tls_setting : nullptr, &running);
    if (!endpoint.ok()) return Error::Wrap("error starting metrics endpoint", endpoint.error());
    endpoint_ = std::move(endpoint).value();
    logger.Info(fmt::format("starting metrics endpoint at {}", address),
                AnyPort(address) ? log::Int("port", endpoint_->port()) : log::Field(),
                tls ? log::String("tls", TLSMode(*tls)) : log::Field());
    return {};
  }

 private:
  std::unique_ptr<metrics::Registry> registry_;
  std::unique_ptr<metrics::Endpoint> endpoint_;
};

// Blocks until SIGINT or SIGTERM has stopped the server.
Error RunServer(const log::Logger& logger, service::Notifier& notifier, service::RunningBudget& running,
            metrics::Registry* figures) {
  Result<net::EventFd> ready = net::EventFd::Create();
  if (!ready.ok()) return ready.error();
  process::SignalQueue interrupt(std::move(ready).value());
  return service::StartServer(logger, interrupt, notifier, running, figures);
}

// The fatal record, once the service manager has the same as the unit's
// status line: while the unit waits to restart, `systemctl status` shows
// that line and none of the run's records.
[[noreturn]] void FailStart(const log::Logger& logger, service::Notifier& notifier, const Error& err) {
  constexpr std::string_view kFailed = "error starting quor-node-health app";
  (void)notifier.Notify(service::StatusMessage(fmt::format("{}: {}", kFailed, err.text())));  // the record follows
  logger.Fatal(kFailed, log::NamedError(err));
}

// The run operation of the root command. Until the logger exists, a failure
// can only be told on standard error; from then on it is a fatal record.
// Both end the process with status 1; a stop on a signal returns.
int Run(const CommandLine& line) {
  const config::LoadReport loaded = LoadConfigurationOrExit(line);
  Result<log::Logger> built = BuildLogger();
  if (!built.ok()) exitWithErr(built.error());
  const log::Logger& logger = built.value();
  WriteLoadWarnings(logger, loaded);
  service::RunningBudget running_budget;  // outlives the metrics endpoint and the server
  MetricsRun metrics;
  ConfigureProcess(logger);
  service::NullNotifier no_manager;
  Result<std::unique_ptr<service::Notifier>> notifier = service::NotifierFromEnvironment();
  if (!notifier.ok()) FailStart(logger, no_manager, notifier.error());
  healthzcheck::ProbeLibraries probe_libraries;  // until the end of the run, after every probe
  Error err = probe_libraries.Init();
  if (!err) err = metrics.Start(logger, running_budget);
  if (!err) err = RunServer(logger, *notifier.value(), running_budget, metrics.registry());
  if (err) FailStart(logger, *notifier.value(), err);
  return EXIT_SUCCESS;
}

}  // namespace

void exitWithErr(const Error& err) {
  // Nothing is left to tell when standard error itself fails.
  (void)WriteAll(STDERR_FILENO, fmt::format("application is exiting after error: {}\n", err.text()));
  std::exit(EXIT_FAILURE);
}

int Execute(int argc, char** argv) {
  CommandLine line = ParseCommandLine(argc, argv);
  switch (line.outcome) {
    case CommandLine::Outcome::kHelpShown:
    case CommandLine::Outcome::kVersionShown:
      return EXIT_SUCCESS;
    case CommandLine::Outcome::kFailed: {
      (void)WriteAll(STDERR_FILENO, line.error + "\n");
      return EXIT_FAILURE;
    }
    case CommandLine::Outcome::kRun:
      break;
  }
  return line.check_config ? CheckConfiguration(line) : Run(line);
}

}  // namespace qnh::app
