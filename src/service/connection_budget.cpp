/*
 * Tracks every accepted gRPC connection against per-listener connection shares, and can close a
 * connection itself through a duplicate of its descriptor. Admit runs for each accepted socket: it
 * applies the per-address and total limits of its share, evicts an unauthenticated idle connection
 * when the total is reached, and watches the duplicate in an epoll set under a serial number. The
 * call interceptor ties calls to their connection by gRPC's peer text through CallStarted,
 * AnswerHandedOver and CallEnded. Its caller drives TakeEvents and Sweep, which notice hang-ups,
 * forget sockets the server closed, shut down stuck or distrusted connections and write
 * rate-limited warn records; DueBy wakes that caller early through an eventfd in the same epoll
 * set.
 */
#include "service/connection_budget.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/server_context.h>

#include "base/error.h"
#include "base/net/peer_address.h"
#include "service/server_limits.h"

namespace qnh::service {
namespace {

using Clock = ConnectionBudget::Clock;
namespace gx = grpc::experimental;

constexpr std::string_view kHealthMethods = "/grpc.health.v1.Health/";

// The epoll data of `due_soon_`; a connection's is its serial number, from 1.
constexpr uint64_t kDueSoon = 0;
// Events a duplicate is watched for: each arrival of bytes, and the peer's
// FIN (hang-ups and errors are always reported).
constexpr uint32_t kWatchedEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// A false return leaves the connection unwatched; Admit counts it, and TakeEvents then reports
// activity on every call.
bool Watch(int epoll, int fd, uint32_t events, uint64_t data) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = data;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// The identity of what `fd` refers to now, 0 when it is no socket.
ino_t SocketInode(int fd) {
  struct stat st {};
  // ForgetClosed compares this with the value taken at Admit: once the server closes its
  // descriptor, fstat fails or finds another file under that number, and the values differ.
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// gRPC writes the brackets of an IPv6 peer percent-encoded.
std::string DecodePeer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string_view code = text.substr(i + 1, 2);
      // Only these three escapes are decoded, so "ipv6:%5B::1%5D:50051" becomes
      // "ipv6:[::1]:50051", while any other percent sequence is copied as it is.
      char c = code == "5B" ? '[' : code == "5D" ? ']' : code == "25" ? '%' : '\0';
      if (c != '\0') {
        out += c;
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Follows one call for the budget. A report call (any method but
// grpc.health.v1's, which every verified client may call) answered on a
// connection whose client certificate the handshake verified comes from an
// allowed identity: the identity check refuses the others before any
// service, or this interceptor, sees their call.
class CallInterceptor final : public gx::Interceptor {
 public:
  CallInterceptor(ConnectionBudget& budget, gx::ServerRpcInfo* info)
      : budget_(budget),
        info_(info),
        report_call_(!std::string_view(info->method()).starts_with(kHealthMethods)),
        call_(budget.CallStarted(info->server_context()->peer())) {}
  // The server destroys a call's interceptors once the call is over.
  ~CallInterceptor() override { budget_.CallEnded(call_); }

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_STATUS)) {
      budget_.AnswerHandedOver(call_, Authenticated(methods->GetSendStatus().error_code()));
    }
    methods->Proceed();
  }

 private:
  // Only a report call that was not refused with PERMISSION_DENIED or UNAUTHENTICATED, on a
  // peer-authenticated connection, counts; once it completes, CallEnded marks its connection
  // authenticated and EvictionVictim never picks it.
  bool Authenticated(grpc::StatusCode code) const {
    return report_call_ && code != grpc::StatusCode::PERMISSION_DENIED &&
           code != grpc::StatusCode::UNAUTHENTICATED && info_->server_context()->auth_context()->IsPeerAuthenticated();
  }

  ConnectionBudget& budget_;
  gx::ServerRpcInfo* const info_;
  const bool report_call_;
  ConnectionBudget::Call call_;
};

class CallInterceptorFactory final : public gx::ServerInterceptorFactoryInterface {
 public:
  explicit CallInterceptorFactory(ConnectionBudget& budget) : budget_(budget) {}
  gx::Interceptor* CreateServerInterceptor(gx::ServerRpcInfo* info) override {
    return new CallInterceptor(budget_, info);
  }

 private:
  ConnectionBudget& budget_;
};

// The per-address share is the total divided by kPeerShare, at least 1, so a total below
// kPeerShare still lets each address hold one connection.
ConnectionLimits ShareOf(size_t total) { return {total, std::max<size_t>(1, total / kPeerShare)}; }

}  // namespace

ConnectionLimits DeriveConnectionLimits(uint64_t descriptor_limit, int64_t reports) {
  // A negative report count reserves nothing for reports.
  const uint64_t reserve = kFixedDescriptors + kDescriptorsPerReport * static_cast<uint64_t>(std::max<int64_t>(reports, 0));
  // A descriptor limit at or below the reserve gives 0 here, and the std::max below raises the
  // total to 1.
  const uint64_t by_descriptors = descriptor_limit > reserve ? (descriptor_limit - reserve) / kDescriptorsPerConnection : 0;
  const uint64_t by_memory = kConnectionMemory / kMemoryPerConnection;
  return ShareOf(static_cast<size_t>(std::max<uint64_t>(1, std::min(by_descriptors, by_memory))));
}

ConnectionShares SplitConnectionLimits(ConnectionLimits all, bool health_listener, bool metrics_endpoint) {
  // With a total of 100 and the metrics endpoint on, the metrics share is 12 unless
  // kMetricsConnections is smaller.
  const size_t metrics = metrics_endpoint ? std::min(kMetricsConnections, std::max<size_t>(1, all.total / 8)) : 0;
  const size_t health = health_listener ? std::max<size_t>(1, all.total / kHealthShare) : 0;
  // When the metrics and health shares take the whole total, the report share is still 1, so the
  // three shares can add up to more than the total: a total of 1 with both on gives 1, 1 and 1.
  const size_t report = all.total > metrics + health ? all.total - metrics - health : 1;
  ConnectionShares shares;
  shares[static_cast<size_t>(Share::kReport)] = ShareOf(report);
  // A disabled share gets all-zero limits, so TakeSlot and Admit on it always refuse.
  shares[static_cast<size_t>(Share::kHealth)] = health > 0 ? ShareOf(health) : ConnectionLimits{};
  shares[static_cast<size_t>(Share::kMetrics)] = metrics > 0 ? ShareOf(metrics) : ConnectionLimits{};
  return shares;
}

ConnectionBudget::ConnectionBudget(const log::Logger& logger, ConnectionShares shares, metrics::Registry* figures,
                                   std::function<Clock::time_point()> now)
    : logger_(logger), figures_(figures), now_(std::move(now)), events_(::epoll_create1(EPOLL_CLOEXEC)) {
  for (size_t i = 0; i < kShareCount; ++i) shares_[i].limits = shares[i];
  Result<net::EventFd> due_soon = net::EventFd::Create();
  // Without the epoll set, the eventfd or its registration, events_ is reset and due_soon_ stays
  // empty: TakeEvents then always reports activity and DueBy raises nothing.
  if (events_.valid() && due_soon.ok() && Watch(events_.get(), due_soon.value().fd(), EPOLLIN, kDueSoon)) {
    due_soon_.emplace(std::move(due_soon).value());
  } else {
    events_.reset();  // the guard ticks
  }
}

bool ConnectionBudget::Admit(int fd, Share share) {
  BudgetedConnection conn;
  // An empty peer text keeps the connection out of the per-address counts, the peer index,
  // eviction, and the stuck and idle checks.
  conn.peer = net::PeerText(fd, &conn.address);
  conn.share = share;
  std::lock_guard lock(mu_);
  Pool& p = pool(share);
  // At a limit, the connections the server closed since the last sweep
  // (a client that opens one per call) first give their slots back.
  auto address_full = [&] {
    auto held = p.per_address.find(conn.address);
    return !conn.peer.empty() && held != p.per_address.end() && held->second >= p.limits.per_peer;
  };
  // This first sweep covers only this address, so only its own closed connections are forgotten
  // before the second look.
  if (address_full()) ForgetClosed(&conn.address);
  if (address_full()) {
    Refuse(refused_per_peer_, metrics::ConnectionLimit::kPerAddress);
    return false;
  }
  if (p.open >= p.limits.total) ForgetClosed();
  const Clock::time_point now = now_();
  if (p.open >= p.limits.total) {
    Table::iterator victim = EvictionVictim(share, now);
    if (victim == connections_.end()) {
      Refuse(refused_total_, metrics::ConnectionLimit::kTotal);
      return false;
    }
    ::shutdown(victim->second.duplicate.get(), SHUT_RDWR);
    // The shutdown above acts on the socket, not on the descriptor, so the server's own descriptor
    // sees the connection end while Release drops the bookkeeping and closes the duplicate.
    Release(victim);
    ++evicted_;
    DueBy(RecordDue(now));
    if (metrics::Registry* registry = figures_) registry->connections_evicted.Add();
  }
  conn.duplicate.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  // A failed dup refuses the connection without counting a refusal.
  if (!conn.duplicate.valid()) return false;
  conn.server_fd = fd;
  conn.inode = SocketInode(fd);
  conn.last_progress = now;
  const uint64_t serial = next_serial_++;
  conn.watched = events_.valid() && Watch(events_.get(), conn.duplicate.get(), kWatchedEvents, serial);
  if (!conn.watched) ++unwatched_;
  if (!conn.peer.empty()) {
    ++p.per_address[conn.address];
    by_peer_[conn.peer] = serial;
    // The first idle deadline is the idle bound plus kStuckAfter from now, with no call yet.
    DueBy(now + kConnectionIdleBound + kStuckAfter);
  }
  ++p.open;
  connections_.emplace(serial, std::move(conn));
  Publish();
  return true;
}

// Slots of the metrics share are only counted: they have no table entry, no descriptor and no
// per-address limit.
bool ConnectionBudget::TakeSlot() {
  std::lock_guard lock(mu_);
  Pool& p = pool(Share::kMetrics);
  if (p.open >= p.limits.total) {
    Refuse(refused_total_, metrics::ConnectionLimit::kTotal);
    return false;
  }
  ++p.open;
  Publish();
  return true;
}

void ConnectionBudget::GiveSlot() {
  std::lock_guard lock(mu_);
  Pool& p = pool(Share::kMetrics);
  // A give without a matching take leaves the count at 0.
  if (p.open > 0) --p.open;
  Publish();
}

void ConnectionBudget::Refuse(size_t& since_record, metrics::ConnectionLimit limit) {
  ++since_record;
  DueBy(RecordDue(now_()));
  if (metrics::Registry* registry = figures_) registry->connections_refused[static_cast<size_t>(limit)].Add();
}

void ConnectionBudget::Publish() const {
  if (metrics::Registry* registry = figures_) {
    size_t open = 0;
    for (const Pool& p : shares_) open += p.open;
    registry->connections.Set(static_cast<double>(open));
  }
}

// by_peer_ holds decoded texts, while gRPC's peer text may carry escapes.
ConnectionBudget::Table::iterator ConnectionBudget::Find(std::string_view peer) {
  // Called for every call: a text without escapes (every IPv4 peer) is looked up as it is, without a copy.
  auto it = peer.find('%') == std::string_view::npos ? by_peer_.find(peer) : by_peer_.find(DecodePeer(peer));
  return it == by_peer_.end() ? connections_.end() : connections_.find(it->second);
}

ConnectionBudget::Call ConnectionBudget::CallStarted(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = Find(peer);
  if (it == connections_.end()) return {};
  ++it->second.calls;
  it->second.last_progress = now_();
  return {it->first};
}

void ConnectionBudget::AnswerHandedOver(Call& call, bool authenticated) {
  std::lock_guard lock(mu_);
  call.answered = now_();
  call.authenticated = authenticated;
  auto it = connections_.find(call.connection);
  if (it == connections_.end()) return;
  // Answers are handed over in the clock's order: the list stays sorted.
  it->second.answers_out.push_back(call.answered);
  // The front of the list is thus the oldest answer still being flushed, which Stuck and NextDue
  // read.
  it->second.last_progress = call.answered;
  DueBy(call.answered + kStuckAfter);
}

void ConnectionBudget::CallEnded(const Call& call) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(call.connection);
  // A Call whose connection no longer has an entry changes nothing.
  if (it == connections_.end() || it->second.calls == 0) return;
  BudgetedConnection& c = it->second;
  --c.calls;
  c.last_progress = now_();
  if (c.calls == 0) {
    // A hang-up seen while calls ran is parked at time_point::max by Sweep; the last call's end
    // makes it due now.
    if (c.closed_look != Clock::time_point{}) LookSoon(c, c.last_progress);
    if (c.closing) DueBy(c.last_progress + kAnswerFlush + Clock::duration(1));
    if (!c.peer.empty()) DueBy(c.last_progress + kConnectionIdleBound + kStuckAfter);
  }
  // A call cancelled before its answer leaves no answer out to erase, does not set last_completed
  // and cannot mark the connection authenticated.
  if (call.answered == Clock::time_point{}) return;  // cancelled before its answer
  // The first equal time is removed; two answers handed over at the same instant are
  // interchangeable here.
  if (auto out = std::find(c.answers_out.begin(), c.answers_out.end(), call.answered); out != c.answers_out.end()) {
    c.answers_out.erase(out);
  }
  c.last_completed = c.last_progress;
  c.authenticated = c.authenticated || call.authenticated;
}

ConnectionBudget::Table::iterator ConnectionBudget::EvictionVictim(Share share, Clock::time_point now) {
  // Each address keeps the connection that completed a call last, within
  // the idle bound.
  std::unordered_map<std::string_view, Table::iterator> kept;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const BudgetedConnection& c = it->second;
    if (c.share != share || c.peer.empty() || c.last_completed == Clock::time_point{} ||
        now - c.last_completed > kConnectionIdleBound) {
      continue;
    }
    // Within an address, the connection with the latest completed call wins, so at most one
    // connection per address is spared.
    auto [at, fresh] = kept.try_emplace(c.address, it);
    if (!fresh && at->second->second.last_completed < c.last_completed) at->second = it;
  }
  const std::unordered_map<std::string, size_t>& per_address = pool(share).per_address;
  // Sorts the candidates: first to go first.
  auto order = [&](const BudgetedConnection& c) {
    // Tuples compare in order: connections that never completed a call go first, then those from
    // addresses holding more connections, then those with the oldest progress; of two completed
    // connections, one from an address holding 5 goes before one from an address holding 2.
    return std::make_tuple(c.last_completed != Clock::time_point{}, -static_cast<int64_t>(per_address.at(c.address)),
                           c.last_progress);
  };
  auto victim = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const BudgetedConnection& c = it->second;
    if (c.share != share || c.peer.empty() || c.authenticated) continue;
    // More calls than answers out means a handler is still working on one.
    const bool answering = static_cast<size_t>(c.calls) > c.answers_out.size();
    // Every answer out is fresh (one left long ago behind a fresh one does
    // not shield a connection that keeps calling), or a call just ended.
    const bool flushing = (!c.answers_out.empty() && now - c.answers_out.front() < kAnswerFlush) ||
                          now - c.last_completed < kAnswerFlush;
    if (answering || flushing) continue;
    if (auto k = kept.find(c.address); k != kept.end() && k->second == it) continue;
    if (victim == connections_.end() || order(c) < order(victim->second)) victim = it;
  }
  return victim;
}

bool ConnectionBudget::Stuck(const BudgetedConnection& c, Clock::time_point now) const {
  if (c.peer.empty()) return false;
  // An answer unsent for kStuckAfter, or no call for the idle bound plus kStuckAfter, makes a
  // connection stuck.
  if (!c.answers_out.empty() && now - c.answers_out.front() >= kStuckAfter) return true;
  return c.calls == 0 && now - c.last_progress >= kConnectionIdleBound + kStuckAfter;
}

void ConnectionBudget::Release(Table::iterator it) {
  const BudgetedConnection& c = it->second;
  Pool& p = pool(c.share);
  // Out of the set before the duplicate closes: the server's descriptor
  // keeps the socket, and with it the registration, alive.
  if (c.watched) {
    ::epoll_ctl(events_.get(), EPOLL_CTL_DEL, c.duplicate.get(), nullptr);
  } else {
    --unwatched_;
  }
  if (!c.peer.empty()) {
    // A newer connection may have the same peer text (the port reused).
    if (auto peer = by_peer_.find(c.peer); peer != by_peer_.end() && peer->second == it->first) by_peer_.erase(peer);
    // The count is erased at 0 so that addresses no longer connected do not pile up in the map.
    if (auto count = p.per_address.find(c.address); count != p.per_address.end() && --count->second == 0) {
      p.per_address.erase(count);
    }
  }
  --p.open;
  connections_.erase(it);  // closes the duplicate
  Publish();
}

void ConnectionBudget::ForgetClosed(const std::string* address) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    // Only entries whose server descriptor no longer refers to the same socket are released, with
    // no shutdown, since the server has already closed it.
    if ((address == nullptr || it->second.address == *address) &&
        SocketInode(it->second.server_fd) != it->second.inode) {
      Release(it);
    }
    it = next;
  }
}

void ConnectionBudget::CloseStuck() {
  const Clock::time_point now = now_();
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    if (Stuck(it->second, now)) {
      ::shutdown(it->second.duplicate.get(), SHUT_RDWR);
      Release(it);
      ++stuck_;
      if (metrics::Registry* registry = figures_) registry->connections_stuck.Add();
    }
    it = next;
  }
}

ConnectionBudget::Clock::time_point ConnectionBudget::Sweep(bool ticking) {
  std::lock_guard lock(mu_);
  // Closed sockets are forgotten first, so they are neither counted as stuck nor shut down; the
  // warn record comes last, after this sweep's counts.
  ForgetClosed();
  CloseStuck();
  CloseDistrusted();
  RecordLimits();
  const Clock::time_point now = now_();
  for (auto& [serial, c] : connections_) {
    if (c.closed_look == Clock::time_point{} || now < c.closed_look) continue;
    // Hung up and not closed yet: look again later, or once the calls
    // still running have ended (CallEnded).
    c.closed_look = c.calls > 0 ? Clock::time_point::max() : now + c.closed_wait;
    // Repeated looks back off: kClosedLook, then twice that, then four times, capped at
    // kStuckAfter.
    c.closed_wait = std::min<Clock::duration>(2 * c.closed_wait, kStuckAfter);
  }
  // In ticking mode next_due_ is the minimum, so every DueBy returns at once and the eventfd is
  // never raised; the caller sweeps on its own schedule.
  next_due_ = ticking ? Clock::time_point::min() : NextDue(now);
  return next_due_;
}

Clock::time_point ConnectionBudget::NextDue(Clock::time_point now) const {
  // Pending counts make the next record due; without them, nothing is due but the connections' own
  // deadlines.
  Clock::time_point due = refused_per_peer_ + refused_total_ + evicted_ + stuck_ > 0 ? RecordDue(now) : kNeverDue;
  for (const auto& [serial, c] : connections_) {
    if (c.closed_look != Clock::time_point{}) due = std::min(due, c.closed_look);
    if (c.peer.empty()) continue;  // never stuck
    if (!c.answers_out.empty()) due = std::min(due, c.answers_out.front() + kStuckAfter);
    if (c.calls > 0) continue;
    due = std::min(due, c.last_progress + kConnectionIdleBound + kStuckAfter);
    // The extra tick makes CloseDistrusted's strict comparison hold when the sweep runs exactly on
    // time.
    if (c.closing) due = std::min(due, c.last_progress + kAnswerFlush + Clock::duration(1));
  }
  return due;
}

Clock::time_point ConnectionBudget::RecordDue(Clock::time_point now) const {
  // The first record is due at once; later ones are due no sooner than kRecordInterval after the
  // last.
  return last_record_ == Clock::time_point{} ? now : std::max(now, last_record_ + kRecordInterval);
}

void ConnectionBudget::DueBy(Clock::time_point when) {
  // Only an earlier deadline raises the eventfd, so repeated later ones cost nothing.
  if (when >= next_due_) return;
  next_due_ = when;
  if (due_soon_) due_soon_->Raise();
}

void ConnectionBudget::LookSoon(BudgetedConnection& c, Clock::time_point now) {
  c.closed_wait = kClosedLook;
  c.closed_look = now;
  DueBy(now);
}

bool ConnectionBudget::TakeEvents() {
  // Without an epoll set, every connection counts as possibly active.
  if (!events_.valid()) return true;
  bool arrived = false;
  epoll_event events[64];
  for (;;) {
    // A zero timeout never blocks; the loop drains the set in batches of 64 and stops at the first
    // short batch.
    const int n = ::epoll_wait(events_.get(), events, 64, 0);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kDueSoon) {
        due_soon_->Clear();
        continue;
      }
      // Any arrival of bytes counts, even on a serial with no entry left.
      if ((events[i].events & EPOLLIN) != 0) arrived = true;
      auto it = connections_.find(events[i].data.u64);
      // Edge-triggered watching reports each arrival once; only a hang-up or error starts a look,
      // and a look already scheduled is not restarted.
      if (it == connections_.end() || (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
      if (it->second.closed_look == Clock::time_point{}) LookSoon(it->second, now);
    }
    if (n < 64) break;
  }
  std::lock_guard lock(mu_);
  // An unwatched connection cannot report arrivals, so it always counts as activity.
  return arrived || unwatched_ > 0;
}

void ConnectionBudget::CloseOnceIdle(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = Find(peer);
  if (it == connections_.end() || it->second.closing) return;
  it->second.closing = true;
  it->second.last_progress = std::max(it->second.last_progress, now_());  // the refusal's answer goes out now
  // With calls still running, CallEnded schedules the close once the last one ends.
  if (it->second.calls == 0) DueBy(it->second.last_progress + kAnswerFlush + Clock::duration(1));
}

void ConnectionBudget::CloseDistrusted() {
  const Clock::time_point flushed = now_() - kAnswerFlush;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    const BudgetedConnection& c = it->second;
    // A closing connection is shut down only after its last call has ended and kAnswerFlush has
    // passed, so the refusal's answer can go out first.
    if (c.closing && c.calls == 0 && c.last_progress < flushed) {
      ::shutdown(c.duplicate.get(), SHUT_RDWR);
      Release(it);
    }
    it = next;
  }
}

void ConnectionBudget::RecordLimits() {
  if (refused_per_peer_ + refused_total_ + evicted_ + stuck_ == 0) return;
  const auto now = now_();
  // Counts keep accumulating between records until kRecordInterval has passed since the last one.
  if (last_record_ != Clock::time_point{} && now - last_record_ < kRecordInterval) return;
  auto share = [this](Share s) {
    const ConnectionLimits& l = limits(s);
    return fmt::format("{} ({} per address)", l.total, l.per_peer);
  };
  logger_.Warn("GRPC-server connection limit reached",
               log::NamedError(Error::New(fmt::format(
                   "since the last record: {} connections refused over their address's share, {} refused at their "
                   "listener's share with none to evict, {} evicted, {} closed as stuck; shares: report port {}, "
                   "health port {}, metrics {}",
                   refused_per_peer_, refused_total_, evicted_, stuck_, share(Share::kReport), share(Share::kHealth),
                   limits(Share::kMetrics).total))));
  refused_per_peer_ = refused_total_ = evicted_ = stuck_ = 0;
  last_record_ = now;
}

void ConnectionBudget::CloseUnused() {
  std::lock_guard lock(mu_);
  const auto flushed = now_() - kAnswerFlush;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    const BudgetedConnection& c = it->second;
    // Unlike CloseDistrusted, this closes every TCP connection with no call and no progress during
    // kAnswerFlush, whatever its share or trust.
    if (!c.peer.empty() && c.calls == 0 && c.last_progress < flushed) {
      ::shutdown(c.duplicate.get(), SHUT_RDWR);
      Release(it);
    }
    it = next;
  }
}

void ConnectionBudget::ForEachTCP(const std::function<void(uint64_t, int)>& look) {
  std::lock_guard lock(mu_);
  // look runs with the budget's lock held, and is given the duplicate descriptor, never the
  // server's.
  for (const auto& [serial, c] : connections_) {
    if (!c.peer.empty()) look(serial, c.duplicate.get());
  }
}

std::string ConnectionBudget::CutOff(uint64_t serial) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(serial);
  // An unknown serial returns an empty text and touches nothing.
  if (it == connections_.end()) return "";
  ::shutdown(it->second.duplicate.get(), SHUT_RDWR);
  std::string peer(net::PeerHostPort(it->second.peer));
  Release(it);
  return peer;
}

size_t ConnectionBudget::open() const {
  std::lock_guard lock(mu_);
  size_t open = 0;
  // The sum includes the metrics share's counted slots, which have no table entry.
  for (const Pool& p : shares_) open += p.open;
  return open;
}

std::unique_ptr<gx::ServerInterceptorFactoryInterface> CallCounter(ConnectionBudget& budget) {
  return std::make_unique<CallInterceptorFactory>(budget);
}

}  // namespace qnh::service
