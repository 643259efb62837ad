/*
 * Keeps the schedule's state: per-address counts and waiting lists, the round-robin list of
 * addresses, the map of waiting calls with its index by wait limit, and the start times of running
 * rounds. Start and Next take a slot through Begin, and EndRound and NotStarted give it back
 * through Leave. Each removal of a waiting call goes through Dequeue, which keeps the four waiting
 * structures in step and drops an address's entry once nothing of it runs or waits. Refuse counts
 * each refusal into refused_, which TakeRecord hands out and resets.
 */
#include "service/report_schedule.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace qnh::service {
namespace {

using std::chrono::seconds;

// Room left for the answer beyond one round's time.
constexpr auto kAnswerReserve = seconds(1);
// How long a finished round's time counts in the estimate of the next.
constexpr auto kRoundMemory = seconds(60);

}  // namespace

// Both RESOURCE_EXHAUSTED statuses are built once from the limits, and each refusal gets its own
// copy through Refuse's by-value parameter.
ReportSchedule::ReportSchedule(const ReportLimits& limits)
    : limits_(limits),
      wait_ended_(grpc::StatusCode::RESOURCE_EXHAUSTED,
                  fmt::format("no report slot came free in time: {} reports run at once, {} for one peer address",
                              limits.max_running, limits.max_per_peer)),
      queue_full_(grpc::StatusCode::RESOURCE_EXHAUSTED,
                  fmt::format("the report queue is full: {} calls wait already", limits.max_waiting)) {}

std::optional<ReportSchedule::Round> ReportSchedule::Start(ReportCall* call, const std::string& peer,
                                                           Clock::time_point now) {
  // Nothing of this peer waits while a slot is free for it: Next saw to that.
  const auto known = peers_.find(peer);
  // An address without an entry has nothing running, so it counts as zero.
  const int peer_running = known == peers_.end() ? 0 : known->second.running;
  if (running_ >= limits_.max_running || peer_running >= limits_.max_per_peer) return std::nullopt;
  return Begin(call, peer, now);
}

void ReportSchedule::Enqueue(ReportCall* call, const std::string& peer, Clock::time_point deadline,
                             Clock::time_point now, Refusals& refused) {
  // The wait ends at the earlier of the deadline and max_wait from now; a 30 s deadline with a 60
  // s max_wait gives 30 s.
  const Clock::time_point limit = std::min(deadline, now + limits_.max_wait);
  // A call that could not get through a round in time is refused before it is queued, so it never
  // evicts another call; with a recent 21 s round, 20 s left fails because 20 < 21 + 1.
  if (limit - now < RoundTime(now) + kAnswerReserve) {
    refused.push_back(Refuse(call, metrics::QueueRefusal::kWaitEnded, wait_ended_));
  } else if (waiting_.size() >= static_cast<size_t>(limits_.max_waiting) && !MakeRoomFor(peer, refused)) {
    refused.push_back(Refuse(call, metrics::QueueRefusal::kQueueFull, queue_full_));
  } else {
    Wait(call, peer, limit);
  }
}

std::optional<ReportSchedule::Round> ReportSchedule::Next(Clock::time_point now) {
  if (running_ >= limits_.max_running) return std::nullopt;
  // The first address in turn order that is below its own limit wins, and addresses at their limit
  // keep their place ahead of it.
  const auto turn = std::find_if(turns_.begin(), turns_.end(), [this](const std::string& peer) {
    return peers_.at(peer).running < limits_.max_per_peer;
  });
  if (turn == turns_.end()) return std::nullopt;
  // This is a copy because Dequeue erases this element of turns_ when it holds the address's last
  // waiting call.
  const std::string peer = *turn;
  Peer& entry = peers_.at(peer);
  // An address with one waiting call is not moved, because Dequeue below takes it out of turns_
  // altogether.
  if (entry.waiting.size() > 1) turns_.splice(turns_.end(), turns_, turn);  // its next call waits its turn
  // Dequeue may drop the address's entry when nothing of it runs; Begin's peers_[peer] then
  // creates it again with one round running.
  return Begin(Dequeue(waiting_.find(entry.waiting.front())), peer, now);
}

void ReportSchedule::EndRound(const Round& round, Clock::time_point now) {
  Leave(round);
  const Clock::duration took = now - round.started;
  // The recorded time is replaced when this round took at least as long or when the record is over
  // a minute old; 21 s recorded at t and then a 5 s round at t+70 s leaves 5 s.
  if (took >= slowest_recent_ || now - slowest_at_ > kRoundMemory) {
    slowest_recent_ = took;
    slowest_at_ = now;
  }
}

ReportSchedule::Refusal ReportSchedule::NotStarted(const Round& round, std::string why) {
  Leave(round);
  return NoThread(round.call, std::move(why));
}

ReportSchedule::Refusal ReportSchedule::NoThread(ReportCall* call, std::string why) {
  return Refuse(call, metrics::QueueRefusal::kNoThread, {grpc::StatusCode::UNAVAILABLE, std::move(why)});
}

void ReportSchedule::Expire(Clock::time_point now, Refusals& refused) {
  // This is computed once, so every call refused in this pass is measured against the same round
  // time.
  const Clock::duration needed = RoundTime(now) + kAnswerReserve;
  // limits_by_time_ is ordered by limit, so the loop stops at the first call with enough room, and
  // each pass removes the front through Dequeue.
  while (!limits_by_time_.empty() && limits_by_time_.begin()->first - now < needed) {
    refused.push_back(Refuse(Dequeue(waiting_.find(limits_by_time_.begin()->second)),
                             metrics::QueueRefusal::kWaitEnded, wait_ended_));
  }
}

bool ReportSchedule::Withdraw(ReportCall* call) {
  const auto waiting = waiting_.find(call);
  if (waiting == waiting_.end()) return false;
  Dequeue(waiting);
  return true;
}

std::vector<ReportCall*> ReportSchedule::TakeWaiting() {
  std::vector<ReportCall*> calls;
  while (!waiting_.empty()) calls.push_back(Dequeue(waiting_.begin()));
  return calls;
}

std::optional<ReportSchedule::Record> ReportSchedule::TakeRecord(Clock::time_point now) {
  // last_record_ starts at the clock's epoch, so the interval check passes for the first record.
  if (!RecordPending() || now - last_record_ < limits_.record_interval) return std::nullopt;
  // Only the three refusal counts come from refused_; running and waiting are set at the time of
  // taking, then the counts restart at zero.
  Record record = refused_;
  record.running = running_;
  record.waiting = static_cast<int64_t>(waiting_.size());
  refused_ = {};
  last_record_ = now;
  return record;
}

bool ReportSchedule::RecordPending() const { return refused_.full + refused_.wait_ended + refused_.no_thread > 0; }

std::optional<ReportSchedule::Clock::time_point> ReportSchedule::OldestRoundStart() const {
  // The multiset is ordered by start time, so its first element is the oldest round.
  if (running_since_.empty()) return std::nullopt;
  return *running_since_.begin();
}

ReportSchedule::Round ReportSchedule::Begin(ReportCall* call, const std::string& peer, Clock::time_point now) {
  ++running_;
  ++peers_[peer].running;
  running_since_.insert(now);
  return {call, peer, now};
}

void ReportSchedule::Leave(const Round& round) {
  --running_;
  --peers_.at(round.peer).running;
  // Erasing the found iterator removes one entry; erasing by value would drop every round that
  // started at the same instant.
  running_since_.erase(running_since_.find(round.started));
  ForgetIfIdle(round.peer);
}

void ReportSchedule::Wait(ReportCall* call, const std::string& peer, Clock::time_point limit) {
  Peer& entry = peers_[peer];
  // An address joins the end of the turn order only with its first waiting call; the kept iterator
  // lets Dequeue erase it without a search.
  if (entry.waiting.empty()) entry.turn = turns_.insert(turns_.end(), peer);
  entry.waiting.push_back(call);
  // in_peer points at the call just appended, so Dequeue can remove it from the address's list
  // directly.
  waiting_.emplace(call, Waiting{peer, limit, std::prev(entry.waiting.end())});
  limits_by_time_.emplace(limit, call);
}

// The newest call of the peer with the most waiting calls gives way, when
// that peer has more waiting than `peer`.
bool ReportSchedule::MakeRoomFor(const std::string& peer, Refusals& refused) {
  // All entries are scanned, including addresses that only run, and of equal sizes the first one
  // found is kept.
  const auto heaviest = std::max_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
    return a.second.waiting.size() < b.second.waiting.size();
  });
  const auto own = peers_.find(peer);
  const size_t own_waiting = own == peers_.end() ? 0 : own->second.waiting.size();
  // An eviction happens only when the heaviest address has strictly more waiting: 3 against 3
  // refuses the new call, while 3 against 1 evicts the heaviest's newest.
  if (heaviest == peers_.end() || heaviest->second.waiting.size() <= own_waiting) return false;
  refused.push_back(
      Refuse(Dequeue(waiting_.find(heaviest->second.waiting.back())), metrics::QueueRefusal::kQueueFull, queue_full_));
  return true;
}

ReportCall* ReportSchedule::Dequeue(std::map<ReportCall*, Waiting>::iterator waiting) {
  ReportCall* call = waiting->first;
  // This is a copy because erasing from waiting_ destroys the Waiting that holds the address, and
  // ForgetIfIdle still needs it.
  const std::string peer = waiting->second.peer;
  Peer& entry = peers_.at(peer);
  entry.waiting.erase(waiting->second.in_peer);
  if (entry.waiting.empty()) turns_.erase(entry.turn);
  // Erasing by the exact (limit, call) pair leaves other calls with the same limit in place.
  limits_by_time_.erase({waiting->second.limit, call});
  waiting_.erase(waiting);
  ForgetIfIdle(peer);
  return call;
}

void ReportSchedule::ForgetIfIdle(const std::string& peer) {
  const auto entry = peers_.find(peer);
  // Entries go as soon as nothing runs or waits, so peers_ holds only addresses in use.
  if (entry != peers_.end() && entry->second.running == 0 && entry->second.waiting.empty()) peers_.erase(entry);
}

ReportSchedule::Clock::duration ReportSchedule::RoundTime(Clock::time_point now) const {
  Clock::duration round{0};
  // The recorded slowest round counts only within a minute of being recorded; a round still
  // running raises the estimate, so one stuck for 40 s makes it at least 40 s.
  if (now - slowest_at_ <= kRoundMemory) round = slowest_recent_;
  if (!running_since_.empty()) round = std::max(round, now - *running_since_.begin());
  return round;
}

ReportSchedule::Refusal ReportSchedule::Refuse(ReportCall* call, metrics::QueueRefusal reason, grpc::Status status) {
  // Every refusal is counted here before it is returned, including calls refused as soon as they
  // arrive.
  switch (reason) {
    case metrics::QueueRefusal::kQueueFull: ++refused_.full; break;
    case metrics::QueueRefusal::kWaitEnded: ++refused_.wait_ended; break;
    case metrics::QueueRefusal::kNoThread: ++refused_.no_thread; break;
  }
  return {call, reason, std::move(status)};
}

}  // namespace qnh::service
