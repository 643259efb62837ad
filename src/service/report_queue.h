// Report rounds, bounded and fair between callers.
//
// A report round blocks in its probes for as long as the components take
// (about 21 s against a hung kubelet with the default settings), so it runs
// on a thread of its own, off gRPC's event threads. The queue bounds those
// rounds: at most `max_running` run at once and at most `max_per_peer` for
// one peer address. A call beyond them waits, without a thread, in a queue
// of at most `max_waiting` calls, served round-robin by peer address: an
// address that sends many calls gets one turn like any other, so it cannot
// starve the controller.
//
// A waiting call leaves the queue with RESOURCE_EXHAUSTED once its deadline
// no longer leaves room for a round (as long as the slowest round of the
// last minute, or the oldest one now running, plus one second); a call
// without a deadline counts as one whose deadline is `max_wait` after it
// came. When the queue is full, the newest call of the address with the
// most waiting calls gives way, or the new call when its own address has
// as many. Refusals are counted in one warn record per `record_interval`.
//
// Threads are reused: a round takes an idle thread when there is one and
// starts one otherwise; a thread idle for `idle_timeout` ends. There are
// never more report threads than `max_running`, plus one that watches the
// waiting calls, started with the first call that waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/registry.h"

namespace qnh::service {

struct ReportLimits {
  int max_running = 32;
  int max_per_peer = 8;
  int max_waiting = 4 * 32;
  std::chrono::milliseconds max_wait = std::chrono::seconds(60);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds record_interval = std::chrono::seconds(10);
};

// The limits the loaded `server` settings give (the loader keeps N within
// 1..1024 and k within 1..N), a queue of 4 N calls.
ReportLimits ReportLimitsFrom(const config::ServerConfig& server);

// "ipv4:10.0.0.1:5000" -> "10.0.0.1", "ipv6:[::1]:5000" -> "[::1]"; other
// peers (UNIX sockets) are kept whole.
std::string PeerAddress(std::string_view peer);

class ReportQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // One call's report round as the queue sees it.
  class Call {
   public:
    // Runs the round on a report thread and finishes the call.
    virtual void Run() = 0;
    // Ends the call without a round.
    virtual void Refuse(const grpc::Status& status) = 0;

   protected:
    ~Call() = default;
  };

  ReportQueue(ReportLimits limits, log::Logger logger);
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
  struct Peer {
    int running = 0;
    std::list<Call*> waiting;
    std::list<std::string>::iterator turn;  // in turns_ while anything waits
  };
  struct Waiting {
    std::string peer;
    Clock::time_point limit;  // the deadline the wait counts against
    std::list<Call*>::iterator in_peer;
  };
  struct Round {
    Call* call;
    std::string peer;
    Clock::time_point started;
  };
  struct Refusal {
    Call* call;
    grpc::Status status;
  };
  using Refusals = std::vector<Refusal>;
  // Refused calls by reason, and the queue when the record is taken.
  struct Counts {
    int64_t full = 0;
    int64_t wait_ended = 0;
    int64_t no_thread = 0;
    int64_t running = 0;
    int64_t waiting = 0;
  };
  using ThreadList = std::list<std::thread>;

  // Each runs under mu_; refusals are sent once it is released.
  void Admit(Call* call, const std::string& peer, Clock::time_point deadline, Refusals& refused);
  void Enqueue(Call* call, const std::string& peer, Clock::time_point limit);
  Error StartWatcher();
  bool MakeRoomFor(const std::string& peer, Refusals& refused);
  void Dispatch(Refusals& refused);
  void StartRound(Call* call, const std::string& peer, Refusals& refused);
  void EndRound(const Round& round);
  Call* Dequeue(std::map<Call*, Waiting>::iterator waiting);
  void ExpireWaiting(Clock::time_point now, Refusals& refused);
  Clock::duration RoundTime(Clock::time_point now) const;
  std::optional<Counts> TakeRecord(Clock::time_point now);
  void ForgetIfIdle(const std::string& peer);
  // For the warn record and the metrics.
  void CountRefusal(metrics::QueueRefusal reason);
  // The queue's depth and running rounds, for the metrics.
  void Publish() const;
  ThreadList TakeEnded();

  void Serve(ThreadList::iterator self);
  void Watch();
  static void Send(Refusals& refused);
  // Wakes `count` idle threads; called without the lock.
  void Wake(size_t count);

  const ReportLimits limits_;
  const log::Logger log_;
  const grpc::Status wait_ended_;
  const grpc::Status queue_full_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Peer> peers_;  // with calls running or waiting
  std::list<std::string> turns_;                 // peers with waiting calls, in turn order
  std::map<Call*, Waiting> waiting_;
  std::set<std::pair<Clock::time_point, Call*>> limits_by_time_;  // by the end of their wait
  std::deque<Round> ready_;  // started, not yet taken by a thread
  std::multiset<Clock::time_point> running_since_;
  int running_ = 0;
  Clock::duration slowest_recent_{0};
  Clock::time_point slowest_at_;

  Counts refused_;  // what the next warn record counts
  Clock::time_point last_record_;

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
