#include "command/process.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "base/process/signal_queue.h"
#include "service/grpc_library_log.h"

namespace qnh::app {
namespace {

// Signals whose default would end the process for no reason of its own. A
// reader that goes away (a log shipper restarting) must not end it: with
// SIGPIPE ignored the write fails with EPIPE and is reported like any other
// failed write. A log-rotation script or a supervisor that sends SIGUSR1 or
// SIGUSR2 to its daemons must not stop the service. SIGHUP has had its
// handler since the process started. A handler that the program set stays.
void IgnoreSignalsThatWouldEndTheProcess() {
  for (int signo : {SIGPIPE, SIGUSR1, SIGUSR2}) {
    struct sigaction current;
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(signo, SIG_IGN);
  }
}

// Each client connection and each probe holds a descriptor, and the soft
// limit a service starts with (1,024 under systemd's defaults) is far below
// the hard one; the connection budget is derived from the raised limit.
void RaiseDescriptorLimit(const log::Logger& logger) {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == nofile.rlim_max) return;
  const rlim_t before = nofile.rlim_cur;
  nofile.rlim_cur = nofile.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
    logger.Debug(fmt::format("open files limit stays at {}", before), log::NamedError(Error::FromErrno("setrlimit")));
    return;
  }
  logger.Debug(fmt::format("open files limit raised from {} to {}", before, nofile.rlim_max));
}

// Two malloc arenas for the whole process: gRPC's threads and each report
// call's thread would otherwise get up to eight per core, each keeping its
// memory resident. With two, Check calls run as fast as without a limit;
// with one, they measured slower.
void LimitMallocArenas() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace

void CatchHangupsFromTheStart() {
  if (Error err = process::CatchHangups()) {
    (void)WriteAll(STDERR_FILENO, "application is exiting after error: " + err.text() + "\n");
    ::_exit(1);
  }
}

void ConfigureProcess(const log::Logger& logger) {
  IgnoreSignalsThatWouldEndTheProcess();
  RaiseDescriptorLimit(logger);
  LimitMallocArenas();
  service::SilenceGrpcLibraryLog();
  service::TurnOffMutexDeadlockDetection();
}

}  // namespace qnh::app
