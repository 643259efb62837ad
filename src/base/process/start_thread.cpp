#include "base/process/start_thread.h"

#include <system_error>
#include <utility>

namespace qnh::process {

Result<std::thread> StartThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error::FromErrno("start thread", e.code().value());
  }
}

}  // namespace qnh::process
