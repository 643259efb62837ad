#include "command/app.h"
#include "command/process.h"
#include "command/standard_streams.h"

namespace {

// The process-wide steps that cannot wait for the command's
// ConfigureProcess: they run before every initialiser of the program and of
// the libraries it loads (gRPC's open descriptors of their own), so that
// none of them can be handed a standard stream's number, and so that a
// SIGHUP (a log rotation) never ends the process, however early it comes.
void PrepareProcess(int, char**, char**) {
  qnh::app::OpenClosedStandardStreams();
  qnh::app::CatchHangupsFromTheStart();
}
__attribute__((section(".preinit_array"), used)) void (*const kPrepareProcess)(int, char**, char**) = PrepareProcess;

}  // namespace

int main(int argc, char** argv) { return qnh::app::Execute(argc, argv); }
