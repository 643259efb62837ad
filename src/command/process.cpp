#include "command/process.h"

#include <malloc.h>
#include <signal.h>

#include "service/grpc_library_log.h"

namespace qnh::app {
namespace {

// A reader that goes away (a log shipper restarting) must not end the
// process: with SIGPIPE ignored the write fails with EPIPE and is reported
// like any other failed write. A handler that the program set stays.
void KeepBrokenPipesFromEndingTheProcess() {
  struct sigaction current;
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

// Two malloc arenas for the whole process: gRPC's threads and each report
// call's thread would otherwise get up to eight per core, each keeping its
// memory resident. With two, Check calls run as fast as without a limit;
// with one, they measured slower.
void LimitMallocArenas() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace

void ConfigureProcess() {
  KeepBrokenPipesFromEndingTheProcess();
  LimitMallocArenas();
  service::SilenceGrpcLibraryLog();
  service::TurnOffMutexDeadlockDetection();
}

}  // namespace qnh::app
