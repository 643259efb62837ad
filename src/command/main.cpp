#include "command/app.h"
#include "command/standard_streams.h"

namespace {

// The one process-wide step that cannot wait for the command's
// ConfigureProcess: it runs before every initialiser of the program and of
// the libraries it loads (gRPC's open descriptors of their own), so that
// none of them can be handed a standard stream's number.
void PrepareStandardStreams(int, char**, char**) { qnh::app::OpenClosedStandardStreams(); }
__attribute__((section(".preinit_array"), used)) void (*const kPrepareStandardStreams)(int, char**, char**) =
    PrepareStandardStreams;

}  // namespace

int main(int argc, char** argv) { return qnh::app::Execute(argc, argv); }
