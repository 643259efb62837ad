/*
 * Starts a program as a child, waits for its port to listen without connecting to it, and measures
 * it from outside: through /proc while it runs, and through wait4's resource usage at its end. The
 * constructor forks and execs, then polls the kernel's TCP tables until the port listens, the
 * child exits or 30 seconds pass. CPUSeconds and ResidentKiB read /proc for the live child. Stop,
 * which the destructor also runs, sends SIGTERM, reaps the child and sets pid_ to -1, so later
 * calls return zero totals.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qnh::bench {

namespace {

using Clock = std::chrono::steady_clock;

// True when a socket listens on 127.0.0.1:`port` (or every address), as
// /proc/net/tcp shows it: the port accepts, and no connection was made to
// find out, so the process under measure has handled none.
bool Listening(int port) {
  // Ports appear in upper-case hex, and a listening socket has remote 00000000:0000 and state 0A:
  // port 8080 looks for ":1F90 00000000:0000 0A".
  const std::string local = fmt::format(":{:04X} 00000000:0000 0A", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) {
      if (line.find(local) == std::string::npos) continue;
      const size_t address = line.find(": ") + 2;
      const std::string host = line.substr(address, line.find(':', address) - address);
      if (host == "0100007F" || host == "00000000" || host == "00000000000000000000000000000000") return true;
    }
  }
  return false;
}

}  // namespace

DaemonProcess::DaemonProcess(const std::string& binary, const std::string& config, int port)
    : DaemonProcess(std::vector<std::string>{binary, "--config", config}, port) {}

DaemonProcess::DaemonProcess(std::vector<std::string> args, int port) {
  const std::string binary = args.front();
  std::vector<char*> argv;
  // The pointers point into `args`, which lives until execv, and are built before fork so the
  // child only opens, duplicates, execs or exits.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Taken before fork, so startup and lifetime include fork and exec.
  started_ = Clock::now();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // All three standard streams go to /dev/null. A failed execv exits with 127, which the
    // parent's waitpid then sees as an early end.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Polled every 200 us: fine enough for start-ups of tens of milliseconds.
  while (!Listening(port)) {
    int status = 0;
    // WNOHANG checks without blocking; a child that has ended is reaped here.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(binary + " ended before it accepted connections");
    }
    if (Clock::now() - started_ > std::chrono::seconds(30)) throw std::runtime_error(binary + " did not start");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  startup_ = Clock::now() - started_;
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0) Stop();
}

double DaemonProcess::CPUSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks, start at its closing parenthesis.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting from 3 at the state field after ')', utime is field 14 and stime field 15, both in
  // clock ticks.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Ticks divided by _SC_CLK_TCK give seconds: 250 ticks at 100 per second is 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long DaemonProcess::ResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // VmRSS is given in kB; stol skips the blanks and stops at the unit. No such line gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

DaemonProcess::Totals DaemonProcess::Stop() {
  Totals totals;
  if (pid_ <= 0) return totals;
  ::kill(pid_, SIGTERM);
  int status = 0;
  rusage usage{};
  ::wait4(pid_, &status, 0, &usage);
  totals.lifetime = Clock::now() - started_;
  // Seconds and microseconds are summed apart: 1 s 600000 us user plus 0 s 700000 us system gives
  // 1 + 1.3 = 2.3 s.
  totals.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  totals.context_switches = usage.ru_nvcsw + usage.ru_nivcsw;
  pid_ = -1;
  return totals;
}

}  // namespace qnh::bench
