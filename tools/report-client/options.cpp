/*
 * Turns qnh-report's command line into Options with CLI11, or into the exit status to stop with.
 * ParseOptions registers every flag, including the duration options built by AddDurationOption and
 * the TLS group built by AddTLSOptions. It then parses, maps --output to an OutputFormat and fills
 * in an --rpc-timeout default that depends on the mode. ParseDuration is the one rule for every
 * duration: it rejects anything that is not a positive amount of at most a day, so a zero timeout
 * can never come from the user.
 */
#include "options.h"

#include <cmath>
#include <cstdio>
#include <map>

#include <CLI/CLI.hpp>

namespace qnh::report_client {
namespace {

// Used for --rpc-timeout only when the flag is absent and --check is set.
constexpr auto kCheckRpcTimeout = std::chrono::seconds(1);
// A report probes up to seven components one after another, each with its
// own attempts and time limits; two minutes covers the daemon's defaults.
constexpr auto kReportRpcTimeout = std::chrono::seconds(120);
// The ceiling ParseDuration enforces, in seconds.
constexpr double kMaxSeconds = 24 * 60 * 60;

// Shown after the flag list in --help output.
constexpr char kFooter[] = R"(Examples:
  qnh-report --check
      is the daemon on 127.0.0.1:63203 serving? (exit 0 when SERVING)
  qnh-report --address 10.0.0.5:63203 --task-id t1 --cilium agent,operator,envoy
      a full report with the Cilium components, as proto3 JSON
  qnh-report --output table --cilium agent
      one line per component, for people
  qnh-report --address unix:/run/qnh.sock --check --connect-timeout 250ms --rpc-timeout 2s
  qnh-report --address node1.example:63203 --tls --tls-ca-cert ca.pem \
      --tls-client-cert controller.pem --tls-client-key controller-key.pem
      a report over mutual TLS

Exit status:
  0  healthy: every component asked about is SERVING (with --check: the daemon is SERVING)
  1  bad arguments
  2  connection failure: no connection within --connect-timeout, or the TLS handshake failed
  3  RPC failure: the call failed (PERMISSION_DENIED: this client is not allowed) or ran past --rpc-timeout
  4  answered but unhealthy: a component is not SERVING, or Check is not SERVING

Durations are a number with a unit (500ms, 2s, 1.5s, 1m) or a plain number of seconds.)";

// An option whose value is a duration, stored in `target`.
void AddDurationOption(CLI::App& app, const std::string& name, std::chrono::milliseconds& target,
                       const std::string& description) {
  // The callback runs while parsing. Its ValidationError is a CLI11 ParseError, so ParseOptions
  // catches it and turns it into exit status 1.
  app.add_option_function<std::string>(
      name,
      [name, &target](const std::string& text) {
        auto duration = ParseDuration(text);
        if (!duration) throw CLI::ValidationError(name, "invalid duration \"" + text + "\"");
        target = *duration;
      },
      description)
      ->type_name("DURATION");
}

// Every TLS option except --tls itself needs --tls, so giving one without --tls is a parse error.
void AddTLSOptions(CLI::App& app, TLSOptions& tls) {
  auto* on = app.add_flag("--tls", tls.enabled, "speak TLS to the daemon");
  auto* ca = app.add_option("--tls-ca-cert", tls.ca_cert, "CA certificates (PEM) that vouch for the daemon "
                                                          "(default: the system's)")
                 ->needs(on)
                 ->check(CLI::ExistingFile);
  auto* cert = app.add_option("--tls-client-cert", tls.client_cert, "this client's certificate (PEM), for mutual TLS")
                   ->needs(on)
                   ->check(CLI::ExistingFile);
  auto* key = app.add_option("--tls-client-key", tls.client_key, "this client's private key (PEM)")
                  ->needs(on)
                  ->check(CLI::ExistingFile);
  // Each half of the client pair requires the other, so giving a certificate without its key (or
  // the reverse) fails at parse time instead of at the handshake.
  cert->needs(key);
  key->needs(cert);
  app.add_option("--tls-server-name", tls.server_name, "the name the daemon's certificate must hold "
                                                       "(default: the host of --address)")
      ->needs(on);
  app.add_flag("--tls-no-verify", tls.no_verify, "do not check the daemon's certificate (tests only)")
      ->needs(on)
      ->excludes(ca);
}

}  // namespace

// Splits the text where the first character other than a digit or '.' appears: "1.5s" gives number
// "1.5" and unit "s", which is 1500ms. Plain "2" has no unit and counts as seconds, so 2000ms.
// "-1s" yields an empty number and "1h" an unknown unit, so both give nullopt.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  static const std::map<std::string, double> kUnitSeconds = {{"", 1}, {"ms", 0.001}, {"s", 1}, {"m", 60}};
  size_t digits_end = text.find_first_not_of("0123456789.");
  std::string number = text.substr(0, digits_end);
  std::string unit = digits_end == std::string::npos ? "" : text.substr(digits_end);
  auto it = kUnitSeconds.find(unit);
  if (number.empty() || it == kUnitSeconds.end()) return std::nullopt;
  size_t used = 0;
  double value = 0;
  try {
    // stod throws on text with no digits (for example ".") and on overflow; either case yields
    // nullopt.
    value = std::stod(number, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  double seconds = value * it->second;
  // used is less than the full length for "1.2.3", where stod stops at "1.2". The seconds > 0 test
  // rejects "0" and "0ms".
  if (used != number.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxSeconds) {
    return std::nullopt;
  }
  auto ms = std::chrono::milliseconds(std::llround(seconds * 1000));
  // Sub-millisecond values round to zero, for example "0.0004s" gives 0.4ms and rounds to 0, so
  // they are rejected. This keeps zero free to mean "not given".
  if (ms.count() == 0) return std::nullopt;
  return ms;
}

std::variant<Options, int> ParseOptions(int argc, char** argv) {
  Options opts;
  // The first string is the description and the second the program name shown in help.
  CLI::App app{"Asks a quor-node-health daemon for a node health report, or for its own\n"
               "grpc.health.v1 status, and prints the answer.",
               "qnh-report"};
  app.set_version_flag("--version", std::string("qnh-report ") + QNH_VERSION);
  app.footer(kFooter);
  app.add_option("--address", opts.address, "the daemon's gRPC address: host:port or unix:path")
      ->capture_default_str();
  auto* check = app.add_flag("--check", opts.check, "call grpc.health.v1 Check instead of GetHealthReport");
  app.add_option("--service", opts.service, "the service name for --check (default: the whole server)")
      ->needs(check);
  app.add_option("--task-id", opts.task_id, "the task identifier to send with a report request")
      ->excludes(check);
  // A value like "agent,operator" is split at the comma, and each part is checked against the four
  // names.
  app.add_option("--cilium", opts.cilium, "Cilium components to probe: agent, operator, envoy, hubble_relay")
      ->delimiter(',')
      ->check(CLI::IsMember({"agent", "operator", "envoy", "hubble_relay"}))
      ->excludes(check);
  AddDurationOption(app, "--connect-timeout", opts.connect_timeout,
                    "how long to wait for the connection (default 1s)");
  AddDurationOption(app, "--rpc-timeout", opts.rpc_timeout,
                    "deadline of the call (default 1s with --check, 2m for a report)");
  AddTLSOptions(app, opts.tls);
  // Parsed as text and mapped to OutputFormat after parsing succeeds.
  std::string output = "json";
  app.add_option("--output", output, "json (proto3 JSON, the default) or table (one line per component)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "table"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 gives 0 for --help and --version and a nonzero status for real errors; every nonzero
    // status is collapsed to kBadArguments.
    int status = app.exit(e);  // prints help, the version or the error
    return status == 0 ? 0 : static_cast<int>(kBadArguments);
  }
  opts.output = output == "table" ? OutputFormat::kTable : OutputFormat::kJson;
  // A zero here can only mean the flag was absent, because ParseDuration never returns zero. A
  // check gets 1s and a report gets 120s.
  if (opts.rpc_timeout.count() == 0) {  // not given
    opts.rpc_timeout = opts.check ? std::chrono::milliseconds(kCheckRpcTimeout) : kReportRpcTimeout;
  }
  return opts;
}

}  // namespace qnh::report_client
