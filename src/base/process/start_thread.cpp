/*
 * Runs `body` on a new thread, names it when asked, and turns a failed start's std::system_error
 * into an error value built from its errno code.
 */
#include "base/process/start_thread.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace qnh::process {

Result<std::thread> StartThread(std::function<void()> body, const char* name) {
  try {
    std::thread started(std::move(body));
    if (name != nullptr) (void)::pthread_setname_np(started.native_handle(), name);  // a name too long stays unset
    return started;
  } catch (const std::system_error& e) {
    return Error::FromErrno("start thread", e.code().value());
  }
}

}  // namespace qnh::process
