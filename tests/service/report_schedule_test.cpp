// The report queue's policy by tables, without threads or sleeps: calls
// arriving from addresses, rounds ending, the time moving on, and the
// decisions the schedule takes at each step (a round to start, a call that
// waits or is refused and why), with the warn record's counts and the
// oldest round the watchdog reads.
#include "service/report_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qnh::service {
namespace {

using namespace std::chrono_literals;
using Clock = ReportSchedule::Clock;

// A call known by its name; the schedule only orders calls, never runs them.
class NamedCall final : public ReportCall {
 public:
  explicit NamedCall(std::string name) : name_(std::move(name)) {}
  void Run() override { ADD_FAILURE() << "the schedule ran " << name_; }
  void Refuse(const grpc::Status&) override { ADD_FAILURE() << "the schedule refused " << name_ << " itself"; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// One step of a situation and the decisions it should bring, as a line:
// "start a1", "wait", "refuse a2 queue_full, wait", "" for none.
struct Step {
  enum Kind { kArrive, kEnd, kUnstarted, kPass, kWithdraw, kStop, kRecord, kOldest } kind;
  std::string call;
  std::string peer;
  Clock::duration time{};  // kArrive: the deadline, from now; kPass: how far the time moves
  std::string expect;
};

// A call from `peer` whose client gives up `deadline` from now (none: an hour).
Step Arrive(std::string call, std::string peer, std::string expect) {
  return {Step::kArrive, std::move(call), std::move(peer), 1h, std::move(expect)};
}
Step Arrive(std::string call, std::string peer, Clock::duration deadline, std::string expect) {
  return {Step::kArrive, std::move(call), std::move(peer), deadline, std::move(expect)};
}
// `call`'s round ends; the calls that start in its place.
Step End(std::string call, std::string expect) { return {Step::kEnd, std::move(call), "", {}, std::move(expect)}; }
// No thread could take `call`'s round, just started.
Step Unstarted(std::string call, std::string expect) {
  return {Step::kUnstarted, std::move(call), "", {}, std::move(expect)};
}
// The time moves on by `time`; the waiting calls whose time is up.
Step Pass(Clock::duration time, std::string expect = "") { return {Step::kPass, "", "", time, std::move(expect)}; }
// "withdrawn" or "not waiting".
Step Withdraw(std::string call, std::string expect) {
  return {Step::kWithdraw, std::move(call), "", {}, std::move(expect)};
}
// The server stops: the waiting calls, by name.
Step Stop(std::string expect) { return {Step::kStop, "", "", {}, std::move(expect)}; }
// The warn record now: its figures, or "none" (", pending" while refusals wait for a record).
Step Record(std::string expect) { return {Step::kRecord, "", "", {}, std::move(expect)}; }
// When the oldest running round began, from the situation's start; "none".
Step Oldest(std::string expect) { return {Step::kOldest, "", "", {}, std::move(expect)}; }

// Drives a schedule as the report queue does: every round it starts is
// taken at once, and each round that ends or finds no thread lets the
// waiting calls start in its place.
class Situation {
 public:
  explicit Situation(const ReportLimits& limits) : schedule_(limits) {}

  std::string Take(const Step& step) {
    switch (step.kind) {
      case Step::kArrive: return Arrive(step.call, step.peer, now_ + step.time);
      case Step::kEnd: {
        schedule_.EndRound(TakeRound(step.call), now_);
        return StartWaiting();
      }
      case Step::kUnstarted: {
        const std::string refused = Line(schedule_.NotStarted(TakeRound(step.call), "report round: no thread"));
        return Join(refused, StartWaiting());
      }
      case Step::kPass: {
        now_ += step.time;
        ReportSchedule::Refusals refused;
        schedule_.Expire(now_, refused);
        return Lines(refused);
      }
      case Step::kWithdraw: return schedule_.Withdraw(Call(step.call)) ? "withdrawn" : "not waiting";
      case Step::kStop: {
        std::vector<std::string> names;
        for (ReportCall* call : schedule_.TakeWaiting()) names.push_back(static_cast<NamedCall*>(call)->name());
        std::sort(names.begin(), names.end());
        std::string line;
        for (const std::string& name : names) line = Join(line, name);
        return line;
      }
      case Step::kRecord: return RecordLine();
      case Step::kOldest: {
        const std::optional<Clock::time_point> oldest = schedule_.OldestRoundStart();
        if (!oldest) return "none";
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*oldest - kStart).count()) + "s";
      }
    }
    return "?";
  }

 private:
  // An arbitrary start, an hour after the clock's: the first warn record may
  // come at once.
  static constexpr Clock::time_point kStart = Clock::time_point() + 1h;

  std::string Arrive(const std::string& name, const std::string& peer, Clock::time_point deadline) {
    ReportCall* call = Call(name);
    if (std::optional<ReportSchedule::Round> round = schedule_.Start(call, peer, now_)) return Started(*round);
    ReportSchedule::Refusals refused;
    schedule_.Enqueue(call, peer, deadline, now_, refused);
    const bool waits = std::none_of(refused.begin(), refused.end(), [&](const auto& r) { return r.call == call; });
    return Join(Lines(refused), waits ? "wait" : "");
  }

  std::string StartWaiting() {
    std::string line;
    while (std::optional<ReportSchedule::Round> round = schedule_.Next(now_)) line = Join(line, Started(*round));
    return line;
  }

  std::string Started(const ReportSchedule::Round& round) {
    const std::string& name = static_cast<NamedCall*>(round.call)->name();
    EXPECT_EQ(round.started, now_) << name;
    rounds_.insert_or_assign(name, round);
    return "start " + name;
  }

  ReportSchedule::Round TakeRound(const std::string& name) {
    const auto round = rounds_.find(name);
    if (round == rounds_.end()) {
      ADD_FAILURE() << name << " does not run";
      return {Call(name), "", now_};
    }
    ReportSchedule::Round taken = round->second;
    rounds_.erase(round);
    return taken;
  }

  std::string RecordLine() {
    const std::optional<ReportSchedule::Record> record = schedule_.TakeRecord(now_);
    if (!record) return schedule_.RecordPending() ? "none, pending" : "none";
    return "queue_full " + std::to_string(record->full) + ", wait_ended " + std::to_string(record->wait_ended) +
           ", no_thread " + std::to_string(record->no_thread) + ", running " + std::to_string(record->running) +
           ", waiting " + std::to_string(record->waiting);
  }

  ReportCall* Call(const std::string& name) {
    std::unique_ptr<NamedCall>& call = calls_[name];
    if (!call) call = std::make_unique<NamedCall>(name);
    return call.get();
  }

  static std::string Line(const ReportSchedule::Refusal& refusal) {
    return "refuse " + static_cast<NamedCall*>(refusal.call)->name() + " " +
           std::string(metrics::kQueueRefusals[static_cast<size_t>(refusal.reason)]);
  }
  static std::string Lines(const ReportSchedule::Refusals& refused) {
    std::string line;
    for (const ReportSchedule::Refusal& refusal : refused) line = Join(line, Line(refusal));
    return line;
  }
  static std::string Join(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a + b;
    return a + ", " + b;
  }

  ReportSchedule schedule_;
  Clock::time_point now_ = kStart;
  std::map<std::string, std::unique_ptr<NamedCall>> calls_;
  std::map<std::string, ReportSchedule::Round> rounds_;
};

struct Case {
  const char* name;
  ReportLimits limits;
  std::vector<Step> steps;
};

ReportLimits Limits(int running, int per_peer, int waiting) {
  ReportLimits limits;
  limits.max_running = running;
  limits.max_per_peer = per_peer;
  limits.max_waiting = waiting;
  return limits;
}

ReportLimits WithMaxWait(ReportLimits limits, std::chrono::milliseconds max_wait) {
  limits.max_wait = max_wait;
  return limits;
}

const Case kCases[] = {
    {"RunsAtMostNAtOnceAndKForOneAddressTheRestWaitInTurn",
     Limits(3, 2, 16),
     {
         Arrive("a1", "A", "start a1"),
         Arrive("a2", "A", "start a2"),
         Arrive("a3", "A", "wait"),  // A runs its k
         Arrive("b1", "B", "start b1"),
         Arrive("b2", "B", "wait"),  // N run
         Arrive("c1", "C", "wait"),
         End("a1", "start a3"),
         End("b1", "start b2"),
         End("a2", "start c1"),
         End("a3", ""),
     }},
    {"AnAddressWithManyWaitingCallsGetsOneTurnLikeAnyOther",
     Limits(2, 2, 16),
     {
         Arrive("a1", "A", "start a1"),
         Arrive("a2", "A", "start a2"),
         Arrive("a3", "A", "wait"),
         Arrive("a4", "A", "wait"),
         Arrive("a5", "A", "wait"),
         Arrive("c1", "C", "wait"),  // the controller, after the flood
         End("a1", "start a3"),
         End("a2", "start c1"),
         End("a3", "start a4"),
         End("c1", "start a5"),
     }},
    {"AnAddressAtItsShareKeepsItsTurnWhileAnotherStarts",
     Limits(3, 1, 16),
     {
         Arrive("a1", "A", "start a1"),
         Arrive("b1", "B", "start b1"),
         Arrive("a2", "A", "wait"),
         Arrive("c1", "C", "start c1"),
         Arrive("b2", "B", "wait"),
         End("c1", ""),            // a slot, but A and B run their share
         End("b1", "start b2"),    // B goes first while A is at its share
         Arrive("b3", "B", "wait"),
         Arrive("d1", "D", "start d1"),
         End("a1", "start a2"),    // A's turn came before B's
         End("b2", "start b3"),
     }},
    {"TheWaitEndsOnceTheDeadlineLeavesNoRoomForTheOldestRoundRunning",
     Limits(1, 1, 16),
     {
         Arrive("a1", "A", "start a1"),
         Arrive("b1", "B", 999ms, "refuse b1 wait_ended"),  // a round may take 0 s, plus 1 s for the answer
         Arrive("b2", "B", 1s, "wait"),
         Pass(1ns, "refuse b2 wait_ended"),  // a1 has run 1 ns
         Pass(10s - 1ns),
         Arrive("c1", "C", 10999ms, "refuse c1 wait_ended"),  // a1 has run 10 s
         Arrive("c2", "C", 11s, "wait"),
         Arrive("c3", "C", 30s, "wait"),
         Arrive("c4", "C", "wait"),
         Pass(1ns, "refuse c2 wait_ended"),  // a1 grows older while c2 waits
         Pass(9500ms - 1ns),                 // c3 has 20.5 s left, as a1's 19.5 s and 1 s need
         Pass(1ns, "refuse c3 wait_ended"),
         End("a1", "start c4"),
     }},
    {"TheSlowestRoundOfTheLastMinuteCountsThenIsForgotten",
     Limits(1, 1, 16),
     {
         Arrive("a1", "A", "start a1"),
         Pass(30s),
         End("a1", ""),  // took 30 s: the slowest of the last minute
         Pass(60s),
         Arrive("b1", "B", "start b1"),
         Arrive("c1", "C", 30999ms, "refuse c1 wait_ended"),  // a1 ended a minute ago: still counted
         End("b1", ""),                                       // took 0 s: a1's stays the slowest
         Arrive("b2", "B", "start b2"),
         Arrive("c2", "C", 30999ms, "refuse c2 wait_ended"),
         End("b2", ""),
         Pass(1ns),  // a1's 30 s are forgotten
         Arrive("d1", "D", "start d1"),
         Arrive("e1", "E", 20s, "wait"),
         Pass(5s),
         End("d1", "start e1"),  // took 5 s: the slowest now, though a1's took longer
         Arrive("f1", "F", 5999ms, "refuse f1 wait_ended"),
         Arrive("f2", "F", 6s, "wait"),
     }},
    {"ACallWithoutADeadlineWaitsAtMostMaxWait",
     WithMaxWait(Limits(1, 1, 16), 5s),
     {
         Arrive("a1", "A", "start a1"),
         Pass(4s),
         Arrive("b1", "B", "wait"),  // 5 s left, as a round of 4 s plus 1 s needs
         Arrive("b2", "B", 1s, "refuse b2 wait_ended"),
         Pass(1ns, "refuse b1 wait_ended"),
     }},
    {"AFullQueueRefusesTheNewestCallOfTheHeaviestAddress",
     Limits(1, 1, 3),
     {
         Arrive("x1", "X", "start x1"),
         Arrive("a1", "A", "wait"),
         Arrive("a2", "A", "wait"),
         Arrive("b1", "B", "wait"),
         Arrive("b2", "B", "refuse a2 queue_full, wait"),
         Arrive("a3", "A", "refuse b2 queue_full, wait"),
         Arrive("c1", "C", "refuse a3 queue_full, wait"),
         Arrive("c2", "C", "refuse c2 queue_full"),  // its own address has as many as any
         Arrive("a4", "A", "refuse a4 queue_full"),
         Record("queue_full 5, wait_ended 0, no_thread 0, running 1, waiting 3"),
         Withdraw("b1", "withdrawn"),
         Arrive("d1", "D", "wait"),  // a place came free
         End("x1", "start a1"),
         End("a1", "start c1"),
         End("c1", "start d1"),
     }},
    {"AWithdrawnCallLeavesItsPlaceAndItsDeadline",
     Limits(1, 1, 2),
     {
         Arrive("a1", "A", "start a1"),
         Arrive("b1", "B", 5s, "wait"),
         Arrive("b2", "B", "wait"),
         Withdraw("b1", "withdrawn"),
         Withdraw("b1", "not waiting"),
         Withdraw("a1", "not waiting"),  // it runs
         Arrive("c1", "C", "wait"),      // the queue of two has room again
         Pass(4s),                       // b1 would have ended here
         End("a1", "start b2"),
         End("b2", "start c1"),
         Withdraw("c1", "not waiting"),
     }},
    {"ARoundWithoutAThreadGivesItsSlotBack",
     Limits(2, 2, 16),
     {
         Arrive("a1", "A", "start a1"),
         Arrive("a2", "A", "start a2"),
         Arrive("b1", "B", "wait"),
         Arrive("b2", "B", "wait"),
         Unstarted("a2", "refuse a2 no_thread, start b1"),
         Unstarted("b1", "refuse b1 no_thread, start b2"),
         Oldest("0s"),
         Record("queue_full 0, wait_ended 0, no_thread 2, running 2, waiting 0"),
         End("a1", ""),
         End("b2", ""),
         Oldest("none"),
     }},
    {"TheWarnRecordComesAtOnceThenAtMostOncePerInterval",
     Limits(1, 1, 16),
     {
         Record("none"),
         Arrive("a1", "A", "start a1"),
         Arrive("b1", "B", 0s, "refuse b1 wait_ended"),
         Record("queue_full 0, wait_ended 1, no_thread 0, running 1, waiting 0"),
         Record("none"),
         Arrive("b2", "B", 0s, "refuse b2 wait_ended"),
         Arrive("c1", "C", "wait"),
         Pass(9999ms),
         Record("none, pending"),
         Pass(1ms),
         Record("queue_full 0, wait_ended 1, no_thread 0, running 1, waiting 1"),
         Pass(1h, "refuse c1 wait_ended"),
         Record("queue_full 0, wait_ended 1, no_thread 0, running 1, waiting 0"),
         Pass(1h),
         Record("none"),
     }},
    {"TheOldestRoundRunningIsTheWatchdogs",
     Limits(3, 3, 16),
     {
         Oldest("none"),
         Arrive("a1", "A", "start a1"),
         Pass(2s),
         Arrive("a2", "A", "start a2"),
         Arrive("b1", "B", "start b1"),  // begun at the same moment as a2
         Oldest("0s"),
         End("a1", ""),
         Oldest("2s"),
         End("a2", ""),
         Oldest("2s"),
         Pass(3s),
         End("b1", ""),
         Oldest("none"),
     }},
    {"TheStopTakesEveryWaitingCallUncounted",
     Limits(1, 1, 16),
     {
         Arrive("a1", "A", "start a1"),
         Arrive("b1", "B", "wait"),
         Arrive("b2", "B", "wait"),
         Arrive("c1", "C", "wait"),
         Stop("b1, b2, c1"),
         Withdraw("b2", "not waiting"),
         End("a1", ""),
         Record("none"),
         Stop(""),
     }},
};

class ReportScheduleTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReportScheduleTest, DecidesAsTheTableSays) {
  Situation situation(GetParam().limits);
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    EXPECT_EQ(situation.Take(step), step.expect) << "step " << i + 1 << " (" << step.call << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Situations, ReportScheduleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qnh::service
