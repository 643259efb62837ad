// Which report call runs when: the report queue's admission policy, without
// threads and without a clock of its own.
//
// At most `max_running` rounds run at once and at most `max_per_peer` for
// one peer address. A call beyond them waits in a queue of at most
// `max_waiting` calls, served round-robin by peer address: an address that
// sends many calls gets one turn like any other, so it cannot starve the
// controller.
//
// A waiting call is refused once its deadline no longer leaves room for a
// round (as long as the slowest round of the last minute, or the oldest one
// now running, plus one second); a call without a deadline counts as one
// whose deadline is `max_wait` after it came. When the queue is full, the
// newest call of the address with the most waiting calls gives way, or the
// new call when its own address has as many. Refusals are counted for one
// warn record per `record_interval`.
//
// Every function that depends on the time takes it as `now` and returns its
// decisions (a round to start, calls to refuse with their status and
// reason); the report queue (report_queue.h) applies them on its threads.
// The schedule never calls a call.
//
// Not thread-safe: its owner serialises the calls (the report queue holds
// its lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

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

// One call's report round as the queue sees it.
class ReportCall {
 public:
  // Runs the round on a report thread and finishes the call.
  virtual void Run() = 0;
  // Ends the call without a round.
  virtual void Refuse(const grpc::Status& status) = 0;

 protected:
  ~ReportCall() = default;
};

class ReportSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // A round the schedule has started: its slot is taken until EndRound or
  // NotStarted gives it back.
  struct Round {
    ReportCall* call;
    std::string peer;
    Clock::time_point started;
  };
  // A call refused, with the status it ends with; counted by `reason`.
  struct Refusal {
    ReportCall* call;
    metrics::QueueRefusal reason;
    grpc::Status status;
  };
  using Refusals = std::vector<Refusal>;
  // The warn record's figures: refused calls by reason since the last
  // record, and the queue when the record is taken.
  struct Record {
    int64_t full = 0;
    int64_t wait_ended = 0;
    int64_t no_thread = 0;
    int64_t running = 0;
    int64_t waiting = 0;
  };

  explicit ReportSchedule(const ReportLimits& limits);

  // A new call from `peer`: its round when a slot is free for that address;
  // nullopt when it would have to wait (Enqueue).
  std::optional<Round> Start(ReportCall* call, const std::string& peer, Clock::time_point now);
  // A call that Start left out, whose client gives up at `deadline`: it
  // waits, or it is refused (wait_ended, queue_full); a full queue may
  // refuse another address's newest call to make room for it.
  void Enqueue(ReportCall* call, const std::string& peer, Clock::time_point deadline, Clock::time_point now,
               Refusals& refused);
  // The next waiting call to start while slots are free: each address in
  // turn, its oldest call first; an address at its own limit keeps its turn
  // for later. Nullopt when none may start.
  std::optional<Round> Next(Clock::time_point now);

  // `round` has ended: its time counts in the round time for a minute, and
  // its slot is free. After this and NotStarted the owner starts what Next
  // gives, so that no call waits while a slot is free for it.
  void EndRound(const Round& round, Clock::time_point now);
  // No thread could take `round`: its slot is free again, and its call is
  // refused (no_thread) with UNAVAILABLE `why`.
  Refusal NotStarted(const Round& round, std::string why);
  // A call that could not wait for want of a thread, refused as above.
  Refusal NoThread(ReportCall* call, std::string why);

  // Refuses the waiting calls whose deadline no longer leaves room for a
  // round (wait_ended).
  void Expire(Clock::time_point now, Refusals& refused);
  // Takes a waiting call out (its client cancelled). False when it does not
  // wait: started, refused, or never here.
  bool Withdraw(ReportCall* call);
  // Takes every waiting call out, uncounted: the server is stopping.
  std::vector<ReportCall*> TakeWaiting();

  // The warn record's figures when refusals were counted and the last
  // record is at least `record_interval` old (the first comes at once);
  // the counts start again from zero.
  std::optional<Record> TakeRecord(Clock::time_point now);
  // True while refusals are counted that no record has taken yet.
  bool RecordPending() const;

  size_t waiting() const { return waiting_.size(); }
  int running() const { return running_; }
  // When the round that has run longest began; nullopt while none runs.
  std::optional<Clock::time_point> OldestRoundStart() const;

 private:
  struct Peer {
    int running = 0;
    std::list<ReportCall*> waiting;
    std::list<std::string>::iterator turn;  // in turns_ while anything waits
  };
  struct Waiting {
    std::string peer;
    Clock::time_point limit;  // the deadline the wait counts against
    std::list<ReportCall*>::iterator in_peer;
  };

  Round Begin(ReportCall* call, const std::string& peer, Clock::time_point now);
  void Leave(const Round& round);
  void Wait(ReportCall* call, const std::string& peer, Clock::time_point limit);
  bool MakeRoomFor(const std::string& peer, Refusals& refused);
  ReportCall* Dequeue(std::map<ReportCall*, Waiting>::iterator waiting);
  void ForgetIfIdle(const std::string& peer);
  Clock::duration RoundTime(Clock::time_point now) const;
  // Counts the refusal of `call` for the warn record.
  Refusal Refuse(ReportCall* call, metrics::QueueRefusal reason, grpc::Status status);

  const ReportLimits limits_;
  const grpc::Status wait_ended_;
  const grpc::Status queue_full_;

  std::unordered_map<std::string, Peer> peers_;  // with calls running or waiting
  std::list<std::string> turns_;                 // peers with waiting calls, in turn order
  std::map<ReportCall*, Waiting> waiting_;
  std::set<std::pair<Clock::time_point, ReportCall*>> limits_by_time_;  // by the end of their wait
  std::multiset<Clock::time_point> running_since_;
  int running_ = 0;
  Clock::duration slowest_recent_{0};
  Clock::time_point slowest_at_;

  Record refused_;  // what the next warn record counts
  Clock::time_point last_record_;
};

}  // namespace qnh::service
