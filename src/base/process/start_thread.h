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

// `name`, when given, is the thread's name as ps and /proc show it (at
// most 15 characters): "qnh-mem-guard".
Result<std::thread> StartThread(std::function<void()> body, const char* name = nullptr);

}  // namespace qnh::process
