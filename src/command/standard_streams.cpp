#include "command/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qnh::app {
namespace {

void WriteToStderr(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

}  // namespace

void OpenClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, since the ones below it are open.
    if (::open("/dev/null", O_RDWR) != -1) continue;
    // This may run before the C++ runtime is set up: plain writes only.
    const char* reason = std::strerror(errno);
    WriteToStderr("application is exiting after error: open /dev/null: ");
    WriteToStderr(reason);
    WriteToStderr("\n");
    ::_exit(1);
  }
}

}  // namespace qnh::app
