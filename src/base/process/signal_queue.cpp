/*
 * Routes SIGINT and SIGTERM into a SignalQueue, and SIGHUP into a process-wide eventfd, with
 * handlers that only touch lock-free atomics and eventfds. A SignalWatch points the global target
 * at its queue and saves the dispositions it replaces; its destructor restores them and clears the
 * target. CatchHangups makes the hangup eventfd and installs its handler; HangupFd and TakeHangup
 * read it afterwards.
 */
#include "base/process/signal_queue.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>

namespace qnh::process {

using net::EventFd;

namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM};

// The queue of the one SignalWatch alive; a handler has no other context.
std::atomic<SignalQueue*> target{nullptr};
// The handlers read these atomics, which is only valid in a signal handler when they are
// lock-free.
static_assert(std::atomic<SignalQueue*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// Saved dispositions, indexed in the same order as kWatched.
struct sigaction previous[std::size(kWatched)];

void Deliver(int signo) {
  if (SignalQueue* queue = target.load()) queue->Offer(signo);
}

// Made once and never freed: a handler may run until the process ends.
std::atomic<const EventFd*> hangups{nullptr};
static_assert(std::atomic<const EventFd*>::is_always_lock_free);

void RaiseHangup(int) {
  if (const EventFd* event = hangups.load()) event->Raise();
}

}  // namespace

std::string Signal::String() const {
  switch (number) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return fmt::format("signal {}", number);
  }
}

void SignalQueue::Offer(int signo) noexcept {
  int empty = 0;
  // The exchange from 0 succeeds only while the slot is empty, so the first waiting signal stays,
  // and the event is raised only when one is stored.
  if (slot_.compare_exchange_strong(empty, signo)) ready_.Raise();
}

Signal SignalQueue::TryTake() {
  // Clearing before the exchange means a signal arriving between the two refills the slot and
  // raises the event again. In the opposite order, the event could be cleared while a signal
  // waits.
  ready_.Clear();
  return Signal{slot_.exchange(0)};
}

SignalWatch::SignalWatch(SignalQueue& queue) {
  // The target is set before the handlers are installed, so a signal that comes right after finds
  // the queue.
  target.store(&queue);
  struct sigaction action {};
  action.sa_handler = Deliver;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kWatched); ++i) ::sigaction(kWatched[i], &action, &previous[i]);
}

SignalWatch::~SignalWatch() {
  for (size_t i = 0; i < std::size(kWatched); ++i) ::sigaction(kWatched[i], &previous[i], nullptr);
  target.store(nullptr);
}

Error CatchHangups() {
  if (hangups.load() == nullptr) {
    Result<EventFd> made = EventFd::Create();
    if (!made.ok()) {
      ::signal(SIGHUP, SIG_IGN);
      return made.error();
    }
    hangups.store(new EventFd(std::move(made).value()));
  }
  struct sigaction action {};
  action.sa_handler = RaiseHangup;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
  return {};
}

int HangupFd() {
  const EventFd* event = hangups.load();
  return event ? event->fd() : -1;
}

bool TakeHangup() {
  const EventFd* event = hangups.load();
  uint64_t count = 0;
  // True only when a full eight-byte count above zero was read.
  return event && ::read(event->fd(), &count, sizeof count) == sizeof count && count > 0;
}

}  // namespace qnh::process
