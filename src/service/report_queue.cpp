#include "service/report_queue.h"

#include <algorithm>
#include <fmt/format.h>

#include "service/start_thread.h"

namespace qnh::service {
namespace {

using std::chrono::seconds;

// Room left for the answer beyond one round's time.
constexpr auto kAnswerReserve = seconds(1);
// How long a finished round's time counts in the estimate of the next.
constexpr auto kRoundMemory = seconds(60);
// The watch thread looks at the waiting calls at least this often: the
// time a round takes grows while rounds run.
constexpr auto kWatchPeriod = seconds(1);

}  // namespace

ReportLimits ReportLimitsFrom(const config::ServerConfig& server) {
  ReportLimits limits;
  // The loader has kept both within their ranges (config/settings.h).
  limits.max_running = static_cast<int>(server.MaxConcurrentReports);
  limits.max_per_peer = static_cast<int>(server.MaxReportsPerPeer);
  limits.max_waiting = 4 * limits.max_running;
  return limits;
}

std::string PeerAddress(std::string_view peer) {
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (peer.substr(0, scheme.size()) != scheme) continue;
    const std::string_view address = peer.substr(scheme.size());
    return std::string(address.substr(0, address.rfind(':')));
  }
  return std::string(peer);
}

ReportQueue::ReportQueue(ReportLimits limits, log::Logger logger)
    : limits_(limits),
      log_(std::move(logger)),
      wait_ended_(grpc::StatusCode::RESOURCE_EXHAUSTED,
                  fmt::format("no report slot came free in time: {} reports run at once, {} for one peer address",
                              limits.max_running, limits.max_per_peer)),
      queue_full_(grpc::StatusCode::RESOURCE_EXHAUSTED,
                  fmt::format("the report queue is full: {} calls wait already", limits.max_waiting)) {}

ReportQueue::~ReportQueue() {
  Refusals refused;
  ThreadList all;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    while (!waiting_.empty()) {
      refused.push_back({Dequeue(waiting_.begin()), {grpc::StatusCode::UNAVAILABLE, "the server is stopping"}});
    }
    round_ready_.notify_all();
    watch_.notify_all();
    all_ended_.wait(lock, [this] { return serving_ == 0; });
    all.swap(threads_);
  }
  Send(refused);
  if (watcher_.joinable()) watcher_.join();
  for (std::thread& thread : all) thread.join();
}

void ReportQueue::Submit(Call* call, std::string peer, Clock::time_point deadline) {
  Refusals refused;
  ThreadList ended;
  size_t wakes = 0;
  {
    std::lock_guard lock(mu_);
    ended = TakeEnded();
    Admit(call, peer, deadline, refused);
    wakes = std::exchange(wakes_owed_, 0);
  }
  Wake(wakes);
  Send(refused);
  for (std::thread& thread : ended) thread.join();
}

bool ReportQueue::Withdraw(Call* call) {
  std::lock_guard lock(mu_);
  const auto waiting = waiting_.find(call);
  if (waiting == waiting_.end()) return false;
  Dequeue(waiting);
  return true;
}

int ReportQueue::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size()) + (watcher_.joinable() ? 1 : 0);
}

std::optional<ReportQueue::Clock::time_point> ReportQueue::OldestRoundStart() const {
  std::lock_guard lock(mu_);
  if (running_since_.empty()) return std::nullopt;
  return *running_since_.begin();
}

void ReportQueue::Admit(Call* call, const std::string& peer, Clock::time_point deadline, Refusals& refused) {
  if (stopping_) {
    refused.push_back({call, {grpc::StatusCode::UNAVAILABLE, "the server is stopping"}});
    return;
  }
  // Nothing of this peer waits while a slot is free for it: Dispatch saw to that.
  const auto known = peers_.find(peer);
  const int peer_running = known == peers_.end() ? 0 : known->second.running;
  if (running_ < limits_.max_running && peer_running < limits_.max_per_peer) {
    StartRound(call, peer, refused);
    return;
  }
  if (Error err = StartWatcher()) {
    CountRefusal(metrics::QueueRefusal::kNoThread);
    refused.push_back({call, {grpc::StatusCode::UNAVAILABLE, err.text()}});
    return;
  }
  watch_.notify_one();  // a call to watch, or a refusal to count
  const Clock::time_point now = Clock::now();
  const Clock::time_point limit = std::min(deadline, now + limits_.max_wait);
  if (limit - now < RoundTime(now) + kAnswerReserve) {
    CountRefusal(metrics::QueueRefusal::kWaitEnded);
    refused.push_back({call, wait_ended_});
  } else if (waiting_.size() >= static_cast<size_t>(limits_.max_waiting) && !MakeRoomFor(peer, refused)) {
    CountRefusal(metrics::QueueRefusal::kQueueFull);
    refused.push_back({call, queue_full_});
  } else {
    Enqueue(call, peer, limit);
  }
}

Error ReportQueue::StartWatcher() {
  if (watcher_.joinable()) return {};
  Result<std::thread> started = StartThread([this] { Watch(); });
  if (!started.ok()) return Error::Wrap("report queue", started.error());
  watcher_ = std::move(started).value();
  return {};
}

void ReportQueue::Enqueue(Call* call, const std::string& peer, Clock::time_point limit) {
  Peer& entry = peers_[peer];
  if (entry.waiting.empty()) entry.turn = turns_.insert(turns_.end(), peer);
  entry.waiting.push_back(call);
  waiting_.emplace(call, Waiting{peer, limit, std::prev(entry.waiting.end())});
  limits_by_time_.emplace(limit, call);
  Publish();
}

// The newest call of the peer with the most waiting calls gives way, when
// that peer has more waiting than `peer`.
bool ReportQueue::MakeRoomFor(const std::string& peer, Refusals& refused) {
  const auto heaviest = std::max_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
    return a.second.waiting.size() < b.second.waiting.size();
  });
  const auto own = peers_.find(peer);
  const size_t own_waiting = own == peers_.end() ? 0 : own->second.waiting.size();
  if (heaviest == peers_.end() || heaviest->second.waiting.size() <= own_waiting) return false;
  CountRefusal(metrics::QueueRefusal::kQueueFull);
  refused.push_back({Dequeue(waiting_.find(heaviest->second.waiting.back())), queue_full_});
  return true;
}

ReportQueue::Call* ReportQueue::Dequeue(std::map<Call*, Waiting>::iterator waiting) {
  Call* call = waiting->first;
  const std::string peer = waiting->second.peer;
  Peer& entry = peers_.at(peer);
  entry.waiting.erase(waiting->second.in_peer);
  if (entry.waiting.empty()) turns_.erase(entry.turn);
  limits_by_time_.erase({waiting->second.limit, call});
  waiting_.erase(waiting);
  ForgetIfIdle(peer);
  Publish();
  return call;
}

// Starts waiting calls while slots are free: each peer in turn, its oldest
// call first; a peer at its own limit keeps its turn for later.
void ReportQueue::Dispatch(Refusals& refused) {
  while (running_ < limits_.max_running) {
    const auto turn = std::find_if(turns_.begin(), turns_.end(), [this](const std::string& peer) {
      return peers_.at(peer).running < limits_.max_per_peer;
    });
    if (turn == turns_.end()) return;
    const std::string peer = *turn;
    Peer& entry = peers_.at(peer);
    if (entry.waiting.size() > 1) turns_.splice(turns_.end(), turns_, turn);  // its next call waits its turn
    StartRound(Dequeue(waiting_.find(entry.waiting.front())), peer, refused);
  }
}

void ReportQueue::StartRound(Call* call, const std::string& peer, Refusals& refused) {
  const Clock::time_point now = Clock::now();
  ready_.push_back({call, peer, now});
  if (idle_ >= ready_.size()) {
    ++wakes_owed_;
  } else {
    const ThreadList::iterator self = threads_.emplace(threads_.end());
    Result<std::thread> started = StartThread([this, self] { Serve(self); });
    if (!started.ok()) {
      threads_.erase(self);
      ready_.pop_back();  // no thread has taken it: that needs the lock
      CountRefusal(metrics::QueueRefusal::kNoThread);
      refused.push_back({call, {grpc::StatusCode::UNAVAILABLE, "report round: " + started.error().text()}});
      return;
    }
    *self = std::move(started).value();
    ++serving_;
  }
  ++running_;
  ++peers_[peer].running;
  running_since_.insert(now);
  Publish();
}

void ReportQueue::EndRound(const Round& round) {
  const Clock::time_point now = Clock::now();
  --running_;
  --peers_.at(round.peer).running;
  running_since_.erase(running_since_.find(round.started));
  const Clock::duration took = now - round.started;
  if (took >= slowest_recent_ || now - slowest_at_ > kRoundMemory) {
    slowest_recent_ = took;
    slowest_at_ = now;
  }
  ForgetIfIdle(round.peer);
  Publish();
}

void ReportQueue::CountRefusal(metrics::QueueRefusal reason) {
  switch (reason) {
    case metrics::QueueRefusal::kQueueFull: ++refused_.full; break;
    case metrics::QueueRefusal::kWaitEnded: ++refused_.wait_ended; break;
    case metrics::QueueRefusal::kNoThread: ++refused_.no_thread; break;
  }
  if (metrics::Registry* registry = metrics::Active()) registry->queue_refusals[static_cast<size_t>(reason)].Add();
}

void ReportQueue::Publish() const {
  if (metrics::Registry* registry = metrics::Active()) {
    registry->queue_waiting.Set(static_cast<double>(waiting_.size()));
    registry->queue_running.Set(running_);
  }
}

void ReportQueue::ForgetIfIdle(const std::string& peer) {
  const auto entry = peers_.find(peer);
  if (entry != peers_.end() && entry->second.running == 0 && entry->second.waiting.empty()) peers_.erase(entry);
}

ReportQueue::Clock::duration ReportQueue::RoundTime(Clock::time_point now) const {
  Clock::duration round{0};
  if (now - slowest_at_ <= kRoundMemory) round = slowest_recent_;
  if (!running_since_.empty()) round = std::max(round, now - *running_since_.begin());
  return round;
}

void ReportQueue::ExpireWaiting(Clock::time_point now, Refusals& refused) {
  const Clock::duration needed = RoundTime(now) + kAnswerReserve;
  while (!limits_by_time_.empty() && limits_by_time_.begin()->first - now < needed) {
    CountRefusal(metrics::QueueRefusal::kWaitEnded);
    refused.push_back({Dequeue(waiting_.find(limits_by_time_.begin()->second)), wait_ended_});
  }
}

std::optional<ReportQueue::Counts> ReportQueue::TakeRecord(Clock::time_point now) {
  if (refused_.full + refused_.wait_ended + refused_.no_thread == 0 || now - last_record_ < limits_.record_interval) {
    return std::nullopt;
  }
  Counts counts = refused_;
  counts.running = running_;
  counts.waiting = static_cast<int64_t>(waiting_.size());
  refused_ = {};
  last_record_ = now;
  return counts;
}

ReportQueue::ThreadList ReportQueue::TakeEnded() {
  ThreadList ended;
  for (const ThreadList::iterator& thread : ended_) ended.splice(ended.end(), threads_, thread);
  ended_.clear();
  return ended;
}

void ReportQueue::Send(Refusals& refused) {
  for (Refusal& refusal : refused) refusal.call->Refuse(refusal.status);
  refused.clear();
}

void ReportQueue::Wake(size_t count) {
  for (size_t i = 0; i < count; ++i) round_ready_.notify_one();
}

void ReportQueue::Serve(ThreadList::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (ready_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken =
          round_ready_.wait_for(lock, limits_.idle_timeout, [this] { return !ready_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle for too long
      continue;
    }
    const Round round = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    round.call->Run();
    lock.lock();
    EndRound(round);
    // Free again: the next round this frees is this thread's to run. It
    // counts as idle until it loops back for a round, also while it wakes
    // others without the lock: a round started meanwhile must not start
    // another thread while this one is free.
    Refusals refused;
    ++idle_;
    Dispatch(refused);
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
    ExpireWaiting(now, refused);
    const std::optional<Counts> record = TakeRecord(now);
    if (!refused.empty() || record) {
      lock.unlock();
      Send(refused);
      if (record) {
        log_.Warn("GRPC-server refused report calls", log::Int("queue_full", record->full),
                  log::Int("wait_ended", record->wait_ended), log::Int("no_thread", record->no_thread),
                  log::Int("running", record->running), log::Int("waiting", record->waiting));
      }
      lock.lock();
      continue;
    }
    const bool pending = refused_.full + refused_.wait_ended + refused_.no_thread > 0;
    if (waiting_.empty() && !pending) {
      watch_.wait(lock);
    } else {
      watch_.wait_for(lock, kWatchPeriod);
    }
  }
}

}  // namespace qnh::service
