/*
 * Starts the daemon as a ChildProcess with its configuration written into a TempDir, and reads its
 * records from the child's standard output. The order of the members matters: dir_ exists before
 * config_path_ is written into it, and child_ starts only after that.
 */
#include "support/daemon_process.h"

#include "support/listening_port.h"

namespace qnh::testing {

DaemonProcess::DaemonProcess(const std::string& config, const std::string& program)
    : config_path_(dir_.WriteFile("quor-node-health.yaml", config)),
      child_({program.empty() ? std::string(QNH_DAEMON) : program, "--config", config_path_}) {}

std::optional<int> DaemonProcess::WaitListeningPort(std::chrono::milliseconds timeout) const {
  return testing::WaitListeningPort(child_.pid(), timeout);
}

std::vector<LogRecord> DaemonProcess::Records() const { return ParseLogRecords(child_.Stdout()); }

bool DaemonProcess::WaitForRecord(const std::string& msg, std::chrono::milliseconds timeout) const {
  // Matches the message as written in a record's JSON.
  return child_.WaitForStdout("\"msg\":\"" + msg + "\"", timeout);
}

}  // namespace qnh::testing
