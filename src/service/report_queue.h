// Report rounds, bounded and fair between callers: the report schedule's
// decisions (report_schedule.h) applied on a small pool of threads.
//
// A report round blocks in its probes for as long as the components take
// (about 21 s against a hung kubelet with the default settings), so it runs
// on a thread of its own, off gRPC's event threads. The schedule decides
// which call runs when: at most `max_running` rounds at once and at most
// `max_per_peer` for one peer address, the others waiting without a thread,
// in turn by peer address, until a slot comes free or their deadline leaves
// no room for a round (RESOURCE_EXHAUSTED). Refusals are counted in one warn
// record per `record_interval`, "GRPC-server refused report calls".
//
// Threads are reused: a round takes an idle thread when there is one and
// starts one otherwise; a thread idle for `idle_timeout` ends. There are
// never more report threads than `max_running`, plus one that watches the
// waiting calls (their deadlines, the warn record), started with the first
// call that waits. Every thread starts through StartThread: a call that
// finds none ends with UNAVAILABLE (no_thread).
//
// Thread-safe: every member may be called from any thread; Run and Refuse
// are called without the queue's lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "service/report_queue_metrics.h"
#include "service/report_schedule.h"

namespace qnh::service {

// The limits the loaded `server` settings give (the loader keeps N within
// 1..1024 and k within 1..N), a queue of 4 N calls.
ReportLimits ReportLimitsFrom(const config::ServerConfig& server);

class ReportQueue {
 public:
  using Clock = ReportSchedule::Clock;
  using Call = ReportCall;

  // `figures`: where its figures go; null where the metrics are off.
  ReportQueue(ReportLimits limits, log::Logger logger, metrics::Registry* figures = nullptr);
  // Refuses the calls still waiting, waits for the rounds that run, and
  // joins every thread, so that their thread-local state is gone too.
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Hands in `call` from the peer address `peer`, whose client gives up at
  // `deadline`: it runs at once when a slot is free, else it waits or is
  // refused. `Run` or `Refuse` is called exactly once, unless `Withdraw`
  // takes the call out first.
  void Submit(Call* call, std::string peer, Clock::time_point deadline);

  // Takes a waiting call out of the queue (its client cancelled). False
  // when it has already been started or refused.
  bool Withdraw(Call* call);

  // Threads that hold a stack now: report threads (busy, idle, or ended and
  // not yet joined) and the watch thread.
  int Threads() const;

  // When the round that has run longest began; nullopt while none runs.
  std::optional<Clock::time_point> OldestRoundStart() const;

 private:
  using Round = ReportSchedule::Round;
  using Refusals = ReportSchedule::Refusals;
  using ThreadList = std::list<std::thread>;

  // Each runs under mu_; refusals are sent once it is released.
  void Admit(Call* call, const std::string& peer, Clock::time_point deadline, Refusals& refused);
  Error StartWatcher();
  void Launch(Round round, Refusals& refused);
  void StartWaiting(Clock::time_point now, Refusals& refused);
  // The queue's depth, for the metrics.
  void Publish() const;
  ThreadList TakeEnded();

  void RunRounds(ThreadList::iterator self);
  void Watch();
  void WriteRecord(const ReportSchedule::Record& record) const;
  // Counts each refusal for the metrics and ends its call.
  void Send(Refusals& refused) const;
  // Wakes `count` idle threads; called without the lock.
  void Wake(size_t count);

  const std::chrono::milliseconds idle_timeout_;
  const log::Logger log_;
  const ReportQueueMetrics metrics_;

  mutable std::mutex mu_;
  ReportSchedule schedule_;
  std::deque<Round> ready_;  // started, not yet taken by a thread

  std::condition_variable round_ready_;
  std::condition_variable all_ended_;
  std::condition_variable watch_;
  size_t idle_ = 0;
  // Idle threads to wake for rounds started under the lock: they are woken
  // once it is released, so that they do not wake only to wait for it.
  size_t wakes_owed_ = 0;
  int serving_ = 0;
  bool stopping_ = false;
  ThreadList threads_;
  std::vector<ThreadList::iterator> ended_;
  std::thread watcher_;
};

}  // namespace qnh::service
