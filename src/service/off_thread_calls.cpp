#include "service/off_thread_calls.h"

#include <system_error>
#include <thread>
#include <utility>

namespace qnh::service {

OffThreadCalls::~OffThreadCalls() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void OffThreadCalls::Run(grpc::ServerUnaryReactor* reactor, std::function<grpc::Status()> work) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  try {
    std::thread([this, reactor, work = std::move(work)] {
      reactor->Finish(work());
      Done();
    }).detach();
  } catch (const std::system_error& e) {
    reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, e.what()));
    Done();
  }
}

void OffThreadCalls::Done() {
  // Notified under the lock: once the destructor can take it, no thread
  // touches this object any more.
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace qnh::service
