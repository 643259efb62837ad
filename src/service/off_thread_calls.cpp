#include "service/off_thread_calls.h"

#include <system_error>
#include <utility>

namespace qnh::service {

OffThreadCalls::OffThreadCalls(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

OffThreadCalls::~OffThreadCalls() {
  ThreadList all;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    call_waiting_.notify_all();
    all_ended_.wait(lock, [this] { return serving_ == 0; });
    all.swap(threads_);
  }
  // Joined, not only out of their loop: a thread's exit runs the libraries'
  // thread-local clean-up, which must be over before the process goes on to end.
  for (std::thread& thread : all) thread.join();
}

void OffThreadCalls::Run(grpc::ServerUnaryReactor* reactor, std::function<grpc::Status()> work) {
  ThreadList ended;
  std::unique_lock lock(mu_);
  ended = TakeEnded();
  waiting_.push_back({reactor, std::move(work)});
  // Enough idle threads for every waiting call: one of them takes this one.
  if (idle_ >= waiting_.size()) {
    call_waiting_.notify_one();
  } else {
    const ThreadList::iterator self = threads_.emplace(threads_.end());
    try {
      *self = std::thread([this, self] { Serve(self); });
      ++serving_;
    } catch (const std::system_error& e) {
      threads_.erase(self);
      // No thread has taken it: the new one would have needed the lock.
      Call call = std::move(waiting_.back());
      waiting_.pop_back();
      lock.unlock();
      call.reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, e.what()));
    }
  }
  if (lock.owns_lock()) lock.unlock();
  for (std::thread& thread : ended) thread.join();
}

int OffThreadCalls::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

OffThreadCalls::ThreadList OffThreadCalls::TakeEnded() {
  ThreadList ended;
  for (const ThreadList::iterator& thread : ended_) ended.splice(ended.end(), threads_, thread);
  ended_.clear();
  return ended;
}

void OffThreadCalls::Serve(ThreadList::iterator self) {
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
  // While stopping, the destructor joins every thread. Otherwise this thread
  // joins the ones that ended before it and leaves itself to the next call
  // or the next thread to end: after a burst at most one ended thread keeps
  // its stack.
  ThreadList ended;
  if (!stopping_) {
    ended = TakeEnded();
    ended_.push_back(self);
  }
  if (--serving_ == 0) all_ended_.notify_all();
  lock.unlock();
  for (std::thread& thread : ended) thread.join();
}

}  // namespace qnh::service
