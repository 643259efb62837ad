// The daemon as a test starts it: a child process of the program built with
// the tests (or another build of it), its configuration written to a
// temporary directory, its records read back from standard output. Killed
// and reaped when the object goes away, like every ChildProcess.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/log_records.h"

namespace qnh::testing {

class DaemonProcess {
 public:
  // Starts the daemon with `config` as its configuration file. `program`
  // names another build of it (a wrapper script, a benchmark's baseline);
  // empty, the one built with the tests.
  explicit DaemonProcess(const std::string& config, const std::string& program = "");

  ChildProcess& child() { return child_; }
  const ChildProcess& child() const { return child_; }
  const TempDir& dir() const { return dir_; }
  const std::string& config_path() const { return config_path_; }

  // The TCP port it listens on once it does (with port 0 configured, the
  // one the system chose); nullopt when it has not within `timeout`.
  std::optional<int> WaitListeningPort(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // The records written so far, parsed.
  std::vector<LogRecord> Records() const;
  // Waits until a record with this message has been written.
  bool WaitForRecord(const std::string& msg, std::chrono::milliseconds timeout) const;

 private:
  TempDir dir_;
  std::string config_path_;
  ChildProcess child_;
};

}  // namespace qnh::testing
