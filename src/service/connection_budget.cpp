#include "service/connection_budget.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

// The identity of what `fd` refers to now, 0 when it is no socket.
ino_t SocketInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// gRPC writes the brackets of an IPv6 peer percent-encoded.
std::string DecodePeer(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string_view code = text.substr(i + 1, 2);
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

ConnectionLimits ShareOf(size_t total) { return {total, std::max<size_t>(1, total / kPeerShare)}; }

}  // namespace

ConnectionLimits DeriveConnectionLimits(uint64_t descriptor_limit, int64_t reports) {
  const uint64_t reserve = kFixedDescriptors + kDescriptorsPerReport * static_cast<uint64_t>(std::max<int64_t>(reports, 0));
  const uint64_t by_descriptors = descriptor_limit > reserve ? (descriptor_limit - reserve) / kDescriptorsPerConnection : 0;
  const uint64_t by_memory = kConnectionMemory / kMemoryPerConnection;
  return ShareOf(static_cast<size_t>(std::max<uint64_t>(1, std::min(by_descriptors, by_memory))));
}

ConnectionShares SplitConnectionLimits(ConnectionLimits all, bool health_listener, bool metrics_endpoint) {
  const size_t metrics = metrics_endpoint ? std::min(kMetricsConnections, std::max<size_t>(1, all.total / 8)) : 0;
  const size_t health = health_listener ? std::max<size_t>(1, all.total / kHealthShare) : 0;
  const size_t report = all.total > metrics + health ? all.total - metrics - health : 1;
  ConnectionShares shares;
  shares[static_cast<size_t>(Share::kReport)] = ShareOf(report);
  shares[static_cast<size_t>(Share::kHealth)] = health > 0 ? ShareOf(health) : ConnectionLimits{};
  shares[static_cast<size_t>(Share::kMetrics)] = metrics > 0 ? ShareOf(metrics) : ConnectionLimits{};
  return shares;
}

ConnectionBudget::ConnectionBudget(const log::Logger& logger, ConnectionShares shares, metrics::Registry* figures,
                                   std::function<Clock::time_point()> now)
    : logger_(logger), figures_(figures), now_(std::move(now)) {
  for (size_t i = 0; i < kShareCount; ++i) shares_[i].limits = shares[i];
}

bool ConnectionBudget::Admit(int fd, Share share) {
  BudgetedConnection conn;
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
    Release(victim);
    ++evicted_;
    if (metrics::Registry* registry = figures_) registry->connections_evicted.Add();
  }
  conn.duplicate.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!conn.duplicate.valid()) return false;
  conn.server_fd = fd;
  conn.inode = SocketInode(fd);
  conn.last_progress = now;
  const uint64_t serial = next_serial_++;
  if (!conn.peer.empty()) {
    ++p.per_address[conn.address];
    by_peer_[conn.peer] = serial;
  }
  ++p.open;
  connections_.emplace(serial, std::move(conn));
  Publish();
  return true;
}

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
  if (p.open > 0) --p.open;
  Publish();
}

void ConnectionBudget::Refuse(size_t& since_record, metrics::ConnectionLimit limit) {
  ++since_record;
  if (metrics::Registry* registry = figures_) registry->connections_refused[static_cast<size_t>(limit)].Add();
}

void ConnectionBudget::Publish() const {
  if (metrics::Registry* registry = figures_) {
    size_t open = 0;
    for (const Pool& p : shares_) open += p.open;
    registry->connections.Set(static_cast<double>(open));
  }
}

ConnectionBudget::Table::iterator ConnectionBudget::Find(std::string_view peer) {
  auto it = by_peer_.find(DecodePeer(peer));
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
  it->second.last_progress = call.answered;
}

void ConnectionBudget::CallEnded(const Call& call) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(call.connection);
  if (it == connections_.end() || it->second.calls == 0) return;
  BudgetedConnection& c = it->second;
  --c.calls;
  c.last_progress = now_();
  if (call.answered == Clock::time_point{}) return;  // cancelled before its answer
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
    auto [at, fresh] = kept.try_emplace(c.address, it);
    if (!fresh && at->second->second.last_completed < c.last_completed) at->second = it;
  }
  const std::unordered_map<std::string, size_t>& per_address = pool(share).per_address;
  // Sorts the candidates: first to go first.
  auto order = [&](const BudgetedConnection& c) {
    return std::make_tuple(c.last_completed != Clock::time_point{}, -static_cast<int64_t>(per_address.at(c.address)),
                           c.last_progress);
  };
  auto victim = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const BudgetedConnection& c = it->second;
    if (c.share != share || c.peer.empty() || c.authenticated) continue;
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
  if (!c.answers_out.empty() && now - c.answers_out.front() >= kStuckAfter) return true;
  return c.calls == 0 && now - c.last_progress >= kConnectionIdleBound + kStuckAfter;
}

void ConnectionBudget::Release(Table::iterator it) {
  const BudgetedConnection& c = it->second;
  Pool& p = pool(c.share);
  if (!c.peer.empty()) {
    by_peer_.erase(c.peer);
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

void ConnectionBudget::Sweep() {
  std::lock_guard lock(mu_);
  ForgetClosed();
  CloseStuck();
  CloseDistrusted();
  RecordLimits();
}

void ConnectionBudget::CloseOnceIdle(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = Find(peer);
  if (it == connections_.end() || it->second.closing) return;
  it->second.closing = true;
  it->second.last_progress = std::max(it->second.last_progress, now_());  // the refusal's answer goes out now
}

void ConnectionBudget::CloseDistrusted() {
  const Clock::time_point flushed = now_() - kAnswerFlush;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    const BudgetedConnection& c = it->second;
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
    if (!c.peer.empty() && c.calls == 0 && c.last_progress < flushed) {
      ::shutdown(c.duplicate.get(), SHUT_RDWR);
      Release(it);
    }
    it = next;
  }
}

void ConnectionBudget::ForEachTCP(const std::function<void(uint64_t, int)>& look) {
  std::lock_guard lock(mu_);
  for (const auto& [serial, c] : connections_) {
    if (!c.peer.empty()) look(serial, c.duplicate.get());
  }
}

std::string ConnectionBudget::CutOff(uint64_t serial) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(serial);
  if (it == connections_.end()) return "";
  ::shutdown(it->second.duplicate.get(), SHUT_RDWR);
  std::string peer(net::PeerHostPort(it->second.peer));
  Release(it);
  return peer;
}

size_t ConnectionBudget::open() const {
  std::lock_guard lock(mu_);
  size_t open = 0;
  for (const Pool& p : shares_) open += p.open;
  return open;
}

std::unique_ptr<gx::ServerInterceptorFactoryInterface> CallCounter(ConnectionBudget& budget) {
  return std::make_unique<CallInterceptorFactory>(budget);
}

}  // namespace qnh::service
