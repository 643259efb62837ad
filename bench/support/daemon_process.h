// A daemon build run as a child process and measured from outside, the way
// an operator sees it: how long from exec to a port that accepts, its CPU
// time (utime + stime from /proc, dead threads included), its resident
// memory, and at its end the context switches of all its threads together
// (from wait4(2), which alone counts the threads that have ended).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qnh::bench {

class DaemonProcess {
 public:
  // Starts `binary --config <config>` with its output discarded and waits
  // until a socket listens on 127.0.0.1:`port` (at most 30 seconds): the
  // port accepts from then on. It looks in /proc/net/tcp rather than
  // connecting, so that the process has handled no connection when it is
  // measured.
  DaemonProcess(const std::string& binary, const std::string& config, int port);
  // The same for the program and arguments of `argv`.
  DaemonProcess(std::vector<std::string> argv, int port);
  // Stops it if still running.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // From fork to the port's listening.
  std::chrono::duration<double> startup() const { return startup_; }
  // From fork to now.
  std::chrono::duration<double> SinceStart() const { return std::chrono::steady_clock::now() - started_; }

  // User plus system CPU time so far, in seconds.
  double CPUSeconds() const;
  // Resident memory now, in KiB.
  long ResidentKiB() const;

  // What the whole life of the process cost, read when it has ended.
  struct Totals {
    double cpu_seconds = 0;
    long context_switches = 0;  // voluntary and involuntary
    std::chrono::duration<double> lifetime{};
  };
  // Stops it with SIGTERM and waits for its end.
  Totals Stop();

 private:
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::chrono::duration<double> startup_{};
};

}  // namespace qnh::bench
