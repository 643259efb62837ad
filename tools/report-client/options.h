// qnh-report's command line: what to ask, where, how long to wait and how
// to print the answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "output.h"

namespace qnh::report_client {

// Exit statuses, the same as the standard gRPC health probe tool's.
enum ExitStatus {
  kHealthy = 0,
  kBadArguments = 1,
  kConnectionFailure = 2,
  kRpcFailure = 3,
  kUnhealthy = 4,
};

// TLS to the daemon, as the standard gRPC health probe tool's flags set it.
struct TLSOptions {
  bool enabled = false;
  std::string ca_cert;      // empty: the system's roots
  std::string client_cert;  // with client_key: mutual TLS
  std::string client_key;
  std::string server_name;  // the name checked in the daemon's certificate; empty: the address's host
  bool no_verify = false;
};

struct Options {
  std::string address = "127.0.0.1:63203";
  bool check = false;
  std::string service;
  std::string task_id;
  std::vector<std::string> cilium;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(1)};
  std::chrono::milliseconds rpc_timeout{};  // set from the mode when not given
  OutputFormat output = OutputFormat::kJson;
  TLSOptions tls;
};

// "500ms", "2s", "1.5s", "1m" or a plain number of seconds; above zero and
// at most a day. nullopt when the text is none of these.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text);

// The options, or the exit status when parsing ends the program: 0 after
// --help or --version (printed to standard output), 1 after a report of bad
// arguments on standard error.
std::variant<Options, int> ParseOptions(int argc, char** argv);

}  // namespace qnh::report_client
