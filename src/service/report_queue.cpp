#include "service/report_queue.h"

#include <utility>

#include "base/process/start_thread.h"

namespace qnh::service {

using process::StartThread;

namespace {

// The watch thread looks at the waiting calls at least this often: the
// time a round takes grows while rounds run.
constexpr auto kWatchPeriod = std::chrono::seconds(1);

grpc::Status Stopping() { return {grpc::StatusCode::UNAVAILABLE, "the server is stopping"}; }

}  // namespace

ReportLimits ReportLimitsFrom(const config::ServerConfig& server) {
  ReportLimits limits;
  // The loader has kept both within their ranges (config/settings.h).
  limits.max_running = static_cast<int>(server.MaxConcurrentReports);
  limits.max_per_peer = static_cast<int>(server.MaxReportsPerPeer);
  limits.max_waiting = 4 * limits.max_running;
  return limits;
}

ReportQueue::ReportQueue(ReportLimits limits, log::Logger logger, metrics::Registry* figures)
    : idle_timeout_(limits.idle_timeout), log_(std::move(logger)), metrics_(figures), schedule_(limits) {}

ReportQueue::~ReportQueue() {
  std::vector<Call*> left;
  ThreadList all;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    left = schedule_.TakeWaiting();
    Publish();
    round_ready_.notify_all();
    watch_.notify_all();
    all_ended_.wait(lock, [this] { return serving_ == 0; });
    all.swap(threads_);
  }
  for (Call* call : left) call->Refuse(Stopping());
  if (watcher_.joinable()) watcher_.join();
  for (std::thread& thread : all) thread.join();
}

void ReportQueue::Submit(Call* call, std::string peer, Clock::time_point deadline) {
  Refusals refused;
  ThreadList ended;
  size_t wakes = 0;
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    ended = TakeEnded();
    stopping = stopping_;
    if (!stopping) Admit(call, peer, deadline, refused);
    wakes = std::exchange(wakes_owed_, 0);
  }
  if (stopping) call->Refuse(Stopping());
  Wake(wakes);
  Send(refused);
  for (std::thread& thread : ended) thread.join();
}

bool ReportQueue::Withdraw(Call* call) {
  std::lock_guard lock(mu_);
  if (!schedule_.Withdraw(call)) return false;
  Publish();
  return true;
}

int ReportQueue::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size()) + (watcher_.joinable() ? 1 : 0);
}

std::optional<ReportQueue::Clock::time_point> ReportQueue::OldestRoundStart() const {
  std::lock_guard lock(mu_);
  return schedule_.OldestRoundStart();
}

void ReportQueue::Admit(Call* call, const std::string& peer, Clock::time_point deadline, Refusals& refused) {
  const Clock::time_point now = Clock::now();
  if (std::optional<Round> round = schedule_.Start(call, peer, now)) {
    Launch(std::move(*round), refused);
  } else if (Error err = StartWatcher()) {
    refused.push_back(schedule_.NoThread(call, err.text()));
  } else {
    watch_.notify_one();  // a call to watch, or a refusal to count
    schedule_.Enqueue(call, peer, deadline, now, refused);
  }
  Publish();
}

Error ReportQueue::StartWatcher() {
  if (watcher_.joinable()) return {};
  Result<std::thread> started = StartThread([this] { Watch(); });
  if (!started.ok()) return Error::Wrap("report queue", started.error());
  watcher_ = std::move(started).value();
  return {};
}

// Hands the round to an idle thread, or to a new one; when no thread can
// start, its call is refused.
void ReportQueue::Launch(Round round, Refusals& refused) {
  ready_.push_back(std::move(round));
  if (idle_ >= ready_.size()) {
    ++wakes_owed_;
    return;
  }
  const ThreadList::iterator self = threads_.emplace(threads_.end());
  Result<std::thread> started = StartThread([this, self] { RunRounds(self); });
  if (!started.ok()) {
    threads_.erase(self);
    refused.push_back(schedule_.NotStarted(ready_.back(), "report round: " + started.error().text()));
    ready_.pop_back();  // no thread has taken it: that needs the lock
    return;
  }
  *self = std::move(started).value();
  ++serving_;
}

void ReportQueue::StartWaiting(Clock::time_point now, Refusals& refused) {
  while (std::optional<Round> round = schedule_.Next(now)) Launch(std::move(*round), refused);
}

void ReportQueue::Publish() const { metrics_.Depth(schedule_.waiting(), schedule_.running()); }

ReportQueue::ThreadList ReportQueue::TakeEnded() {
  ThreadList ended;
  for (const ThreadList::iterator& thread : ended_) ended.splice(ended.end(), threads_, thread);
  ended_.clear();
  return ended;
}

void ReportQueue::Send(Refusals& refused) const {
  for (ReportSchedule::Refusal& refusal : refused) {
    metrics_.Refused(refusal.reason);
    refusal.call->Refuse(refusal.status);
  }
  refused.clear();
}

void ReportQueue::Wake(size_t count) {
  for (size_t i = 0; i < count; ++i) round_ready_.notify_one();
}

void ReportQueue::RunRounds(ThreadList::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ready_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = round_ready_.wait_for(lock, idle_timeout_, [this] { return !ready_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle for too long
      continue;
    }
    const Round round = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    round.call->Run();
    lock.lock();
    const Clock::time_point now = Clock::now();
    schedule_.EndRound(round, now);
    // Free again: the next round this frees is this thread's to run. It
    // counts as idle until it loops back for a round, also while it wakes
    // others without the lock: a round started meanwhile must not start
    // another thread while this one is free.
    Refusals refused;
    ++idle_;
    StartWaiting(now, refused);
    Publish();
    if (const size_t wakes = std::exchange(wakes_owed_, 0); wakes > 0 || !refused.empty()) {
      lock.unlock();
      Wake(wakes);
      Send(refused);
      lock.lock();
    }
    --idle_;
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

// Refuses the waiting calls whose time is up and writes the warn record,
// both outside the lock.
void ReportQueue::Watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    Refusals refused;
    schedule_.Expire(now, refused);
    const std::optional<ReportSchedule::Record> record = schedule_.TakeRecord(now);
    if (!refused.empty()) Publish();
    if (!refused.empty() || record) {
      lock.unlock();
      Send(refused);
      if (record) WriteRecord(*record);
      lock.lock();
      continue;
    }
    if (schedule_.waiting() == 0 && !schedule_.RecordPending()) {
      watch_.wait(lock);
    } else {
      watch_.wait_for(lock, kWatchPeriod);
    }
  }
}

void ReportQueue::WriteRecord(const ReportSchedule::Record& record) const {
  log_.Warn("GRPC-server refused report calls", log::Int("queue_full", record.full),
            log::Int("wait_ended", record.wait_ended), log::Int("no_thread", record.no_thread),
            log::Int("running", record.running), log::Int("waiting", record.waiting));
}

}  // namespace qnh::service
