#include "service/off_thread_calls.h"

#include <system_error>
#include <thread>
#include <utility>

namespace qnh::service {

OffThreadCalls::OffThreadCalls(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

OffThreadCalls::~OffThreadCalls() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  call_waiting_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

void OffThreadCalls::Run(grpc::ServerUnaryReactor* reactor, std::function<grpc::Status()> work) {
  std::unique_lock lock(mu_);
  waiting_.push_back({reactor, std::move(work)});
  // Enough idle threads for every waiting call: one of them takes this one.
  if (idle_ >= waiting_.size()) {
    call_waiting_.notify_one();
    return;
  }
  try {
    std::thread([this] { Serve(); }).detach();
    ++threads_;
  } catch (const std::system_error& e) {
    // No thread has taken it: the new one would have needed the lock.
    Call call = std::move(waiting_.back());
    waiting_.pop_back();
    lock.unlock();
    call.reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, e.what()));
  }
}

int OffThreadCalls::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void OffThreadCalls::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (waiting_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = call_waiting_.wait_for(lock, idle_timeout_,
                                                [this] { return !waiting_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle for too long
      continue;
    }
    {
      Call call = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      call.reactor->Finish(call.work());
    }  // the work and what it holds go before the lock is taken again
    lock.lock();
  }
  // Notified under the lock: once the destructor can take it, no thread
  // touches this object any more.
  if (--threads_ == 0) all_ended_.notify_all();
}

}  // namespace qnh::service
