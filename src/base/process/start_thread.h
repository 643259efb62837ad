// Starting a thread as a step that can fail.
//
// std::thread throws when the system has no thread to give (a pids limit,
// RLIMIT_NPROC, memory for the stack); uncaught, that aborts the process
// without a word. The daemon's own threads start through `StartThread`,
// which turns that into an error value: "start thread: Resource
// temporarily unavailable".
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace qnh::process {

Result<std::thread> StartThread(std::function<void()> body);

}  // namespace qnh::process
