// Unary calls whose work blocks, run on a pool of threads that grows with demand.
//
// gRPC's callback API runs handlers on the library's few event threads; a
// handler that blocked there (a health report runs its probes one after
// another, for up to minutes) would hold back every other call, the quick
// health checks included. Such a call hands its work here instead: the work
// runs on a pool thread, which then finishes the call's reactor.
//
// The pool has no cap: a call never waits for another one to end, so any
// number of slow calls run in parallel while the event threads stay free.
// A call finds an idle thread when there is one and starts a new thread
// otherwise; a thread left idle for `idle_timeout` ends, so the threads of
// a burst go away again. Reusing threads spares each call a thread start
// and the per-thread set-up of the libraries it uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <grpcpp/support/server_callback.h>

namespace qnh::service {

class OffThreadCalls {
 public:
  explicit OffThreadCalls(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Waits until every call handed here has finished and every thread has
  // ended, its thread-local state (the libraries' too) released: nothing
  // runs on after it. The server's graceful stop waits for those calls too.
  ~OffThreadCalls();
  OffThreadCalls(const OffThreadCalls&) = delete;
  OffThreadCalls& operator=(const OffThreadCalls&) = delete;

  // Runs `work` on a pool thread, then finishes `reactor` with the status it
  // returns. When no thread is idle and none can be made, the call ends at
  // once with UNAVAILABLE.
  void Run(grpc::ServerUnaryReactor* reactor, std::function<grpc::Status()> work);

  // Threads that hold a stack now: busy, idle, or ended and not yet joined.
  int Threads() const;

 private:
  struct Call {
    grpc::ServerUnaryReactor* reactor;
    std::function<grpc::Status()> work;
  };
  using ThreadList = std::list<std::thread>;

  // A pool thread: runs calls until it has been idle for `idle_timeout_`,
  // then hands `self` in to be joined.
  void Serve(ThreadList::iterator self);
  // Takes the threads whose work has ended, to be joined without the lock.
  ThreadList TakeEnded();

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable call_waiting_;
  std::condition_variable all_ended_;
  std::deque<Call> waiting_;  // handed in, not yet taken by a thread
  size_t idle_ = 0;           // threads waiting for a call
  int serving_ = 0;           // threads in their work loop
  bool stopping_ = false;
  ThreadList threads_;                       // started and not yet joined
  std::vector<ThreadList::iterator> ended_;  // out of their work loop, not yet joined
};

}  // namespace qnh::service
