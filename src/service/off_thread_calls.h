// Unary calls whose work blocks, each run on a thread of its own.
//
// gRPC's callback API runs handlers on the library's few event threads; a
// handler that blocked there (a health report runs its probes one after
// another, for up to minutes) would hold back every other call, the quick
// health checks included. Such a call hands its work here instead: the work
// runs on a new thread, which then finishes the call's reactor, so any
// number of slow calls can be in progress while the event threads stay free.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include <grpcpp/support/server_callback.h>

namespace qnh::service {

class OffThreadCalls {
 public:
  OffThreadCalls() = default;
  // Waits until every call started here has finished and its thread let go
  // of this object. The server's graceful stop waits for those calls too.
  ~OffThreadCalls();
  OffThreadCalls(const OffThreadCalls&) = delete;
  OffThreadCalls& operator=(const OffThreadCalls&) = delete;

  // Runs `work` on a new thread, then finishes `reactor` with the status it
  // returns. When no thread can be made the call ends with UNAVAILABLE.
  void Run(grpc::ServerUnaryReactor* reactor, std::function<grpc::Status()> work);

 private:
  void Done();

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace qnh::service
