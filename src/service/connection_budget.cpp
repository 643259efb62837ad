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
#include <utility>

#include <fmt/format.h>
#include <grpcpp/server_context.h>

#include "base/error.h"

namespace qnh::service {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::shared_ptr<ConnectionBudget>> running_budget;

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

class CallInterceptor final : public grpc::experimental::Interceptor {
 public:
  CallInterceptor(ConnectionBudget& budget, std::string peer) : budget_(budget), peer_(std::move(peer)) {
    budget_.CallStarted(peer_);
  }
  // The server destroys a call's interceptors once the call is over.
  ~CallInterceptor() override { budget_.CallEnded(peer_); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }

 private:
  ConnectionBudget& budget_;
  const std::string peer_;
};

class CallInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallInterceptorFactory(ConnectionBudget& budget) : budget_(budget) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new CallInterceptor(budget_, info->server_context()->peer());
  }

 private:
  ConnectionBudget& budget_;
};

}  // namespace

ConnectionLimits DeriveConnectionLimits(uint64_t descriptor_limit, int64_t reports) {
  const uint64_t reserve = kFixedDescriptors + kDescriptorsPerReport * static_cast<uint64_t>(std::max<int64_t>(reports, 0));
  const uint64_t by_descriptors = descriptor_limit > reserve ? (descriptor_limit - reserve) / kDescriptorsPerConnection : 0;
  const uint64_t by_memory = kConnectionMemory / kMemoryPerConnection;
  const size_t total = static_cast<size_t>(std::max<uint64_t>(1, std::min(by_descriptors, by_memory)));
  return {total, std::max<size_t>(1, total / kPeerShare)};
}

std::string PeerText(int fd, std::string* address) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  address->clear();
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    const uint16_t port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      *address = host;
      return fmt::format("ipv4:{}:{}", host, port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    *address = host;
    return fmt::format("ipv6:[{}]:{}", host, port);
  }
  if (addr.ss_family != AF_INET) return "";
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  *address = host;
  return fmt::format("ipv4:{}:{}", host, ntohs(in->sin_port));
}

ConnectionBudget::ConnectionBudget(const log::Logger& logger, ConnectionLimits limits)
    : logger_(logger), limits_(limits) {}

bool ConnectionBudget::Admit(int fd) {
  Connection conn;
  conn.peer = PeerText(fd, &conn.address);
  std::lock_guard lock(mu_);
  if (auto held = per_address_.find(conn.address); !conn.peer.empty() && held != per_address_.end() &&
                                                    held->second >= limits_.per_peer) {
    Refuse(refused_per_peer_, metrics::ConnectionLimit::kPerAddress);
    return false;
  }
  if (connections_.size() + outside_ >= limits_.total) ForgetClosed();
  if (connections_.size() + outside_ >= limits_.total) {
    Table::iterator unused = LongestUnused();
    if (unused == connections_.end()) {
      Refuse(refused_total_, metrics::ConnectionLimit::kTotal);
      return false;
    }
    ::shutdown(unused->second.duplicate.get(), SHUT_RDWR);
    Release(unused);
    ++evicted_;
    if (metrics::Registry* registry = metrics::Active()) registry->connections_evicted.Add();
  }
  conn.duplicate.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!conn.duplicate.valid()) return false;
  conn.server_fd = fd;
  conn.inode = SocketInode(fd);
  conn.unused_since = Clock::now();
  const uint64_t serial = next_serial_++;
  if (!conn.peer.empty()) {
    ++per_address_[conn.address];
    by_peer_[conn.peer] = serial;
  }
  connections_.emplace(serial, std::move(conn));
  Publish();
  return true;
}

bool ConnectionBudget::TakeSlot() {
  std::lock_guard lock(mu_);
  if (connections_.size() + outside_ >= limits_.total) ForgetClosed();
  if (connections_.size() + outside_ >= limits_.total) {
    Refuse(refused_total_, metrics::ConnectionLimit::kTotal);
    return false;
  }
  ++outside_;
  Publish();
  return true;
}

void ConnectionBudget::GiveSlot() {
  std::lock_guard lock(mu_);
  if (outside_ > 0) --outside_;
  Publish();
}

void ConnectionBudget::Refuse(size_t& since_record, metrics::ConnectionLimit limit) {
  ++since_record;
  if (metrics::Registry* registry = metrics::Active()) registry->connections_refused[static_cast<size_t>(limit)].Add();
}

void ConnectionBudget::Publish() const {
  if (metrics::Registry* registry = metrics::Active()) {
    registry->connections.Set(static_cast<double>(connections_.size() + outside_));
  }
}

ConnectionBudget::Table::iterator ConnectionBudget::Find(std::string_view peer) {
  auto it = by_peer_.find(DecodePeer(peer));
  return it == by_peer_.end() ? connections_.end() : connections_.find(it->second);
}

void ConnectionBudget::CallStarted(std::string_view peer) {
  std::lock_guard lock(mu_);
  if (auto it = Find(peer); it != connections_.end()) ++it->second.calls;
}

void ConnectionBudget::CallEnded(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = Find(peer);
  if (it == connections_.end() || it->second.calls == 0) return;
  --it->second.calls;
  it->second.unused_since = Clock::now();
}

ConnectionBudget::Table::iterator ConnectionBudget::LongestUnused() {
  auto longest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    const Connection& c = it->second;
    if (c.peer.empty() || c.calls > 0) continue;
    if (longest == connections_.end() || c.unused_since < longest->second.unused_since) longest = it;
  }
  return longest;
}

void ConnectionBudget::Release(Table::iterator it) {
  const Connection& c = it->second;
  if (!c.peer.empty()) {
    by_peer_.erase(c.peer);
    if (auto count = per_address_.find(c.address); count != per_address_.end() && --count->second == 0) {
      per_address_.erase(count);
    }
  }
  connections_.erase(it);  // closes the duplicate
  Publish();
}

void ConnectionBudget::ForgetClosed() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    if (SocketInode(it->second.server_fd) != it->second.inode) Release(it);
    it = next;
  }
}

void ConnectionBudget::Sweep() {
  std::lock_guard lock(mu_);
  ForgetClosed();
  const auto flushed = Clock::now() - kAnswerFlush;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    if (it->second.closing && it->second.calls == 0 && it->second.unused_since < flushed) {
      ::shutdown(it->second.duplicate.get(), SHUT_RDWR);
      Release(it);
    }
    it = next;
  }
  RecordLimits();
}

void ConnectionBudget::CloseOnceIdle(std::string_view peer) {
  std::lock_guard lock(mu_);
  auto it = Find(peer);
  if (it == connections_.end() || it->second.closing) return;
  it->second.closing = true;
  it->second.unused_since = std::max(it->second.unused_since, Clock::now());  // the refusal's answer goes out now
}

void ConnectionBudget::RecordLimits() {
  if (refused_per_peer_ + refused_total_ + evicted_ == 0) return;
  const auto now = Clock::now();
  if (last_record_ != Clock::time_point{} && now - last_record_ < kRecordInterval) return;
  logger_.Warn("GRPC-server connection limit reached",
               log::NamedError(Error::New(fmt::format(
                   "since the last record: {} connections refused over the limit of {} per address, {} refused at "
                   "the limit of {} with none unused to evict, {} unused connections evicted",
                   refused_per_peer_, limits_.per_peer, refused_total_, limits_.total, evicted_))));
  refused_per_peer_ = refused_total_ = evicted_ = 0;
  last_record_ = now;
}

void ConnectionBudget::CloseUnused() {
  std::lock_guard lock(mu_);
  const auto flushed = Clock::now() - kAnswerFlush;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    const Connection& c = it->second;
    if (!c.peer.empty() && c.calls == 0 && c.unused_since < flushed) {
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
  std::string peer = it->second.peer.substr(it->second.peer.find(':') + 1);
  Release(it);
  return peer;
}

size_t ConnectionBudget::open() const {
  std::lock_guard lock(mu_);
  return connections_.size() + outside_;
}

std::shared_ptr<ConnectionBudget> RunningBudget() { return running_budget.load(); }

void SetRunningBudget(std::shared_ptr<ConnectionBudget> budget) { running_budget.store(std::move(budget)); }

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> CallCounter(ConnectionBudget& budget) {
  return std::make_unique<CallInterceptorFactory>(budget);
}

}  // namespace qnh::service
