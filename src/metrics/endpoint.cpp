#include "metrics/endpoint.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/net/listener.h"
#include "base/net/peer_address.h"
#include "base/process/start_thread.h"
#include "metrics/endpoint_tls.h"
#include "metrics/exposition.h"
#include "metrics/process_stats.h"

namespace qnh::metrics {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
class ScrapeConnection;
}  // namespace

// The loop's state; touched only on the endpoint's thread once it runs.
struct Endpoint::Loop {
  Loop(Registry& registry, EndpointLimits limits, const EndpointAdmission* admission)
      : registry(registry), limits(limits), admission(admission) {}

  // Connections held at most now: the endpoint's own cap, within the
  // metrics share of the daemon's budget when a server runs.
  size_t Cap() const {
    std::shared_ptr<EndpointSlots> budget = Budget();
    const size_t share = budget ? budget->MetricsShare() : 0;
    return share > 0 ? std::min(limits.max_connections, share) : limits.max_connections;
  }
  // The slots of the daemon's budget while a server runs; null otherwise.
  std::shared_ptr<EndpointSlots> Budget() const { return admission ? admission->Slots() : nullptr; }
  // Closes the connection that has waited longest for a request, of the
  // address holding the most; false when every connection is answering.
  bool EvictSilent();

  // Takes a slot for a connection from `peer`; false when the address has
  // its share already.
  bool Admit(const std::string& peer) {
    size_t& open = per_address[peer];
    if (open >= limits.max_per_address) {
      if (open == 0) per_address.erase(peer);
      return false;
    }
    ++open;
    ++connections;
    registry.scrape_connections.Add(1);
    return true;
  }
  void Release(const std::string& peer) {
    if (--per_address[peer] == 0) per_address.erase(peer);
    --connections;
    registry.scrape_connections.Add(-1);
    Resume();
  }
  // Accepts again if it had paused: a slot came free, or a connection fell
  // silent and may now give its slot away.
  void Resume() {
    if (!accepting && !stopping) Accept();
  }
  void Accept();
  // Looks at the TLS files when they may have changed (endpoint_tls.h): a
  // wait on the watch, one on the CRL alarm, a timer set only while a look
  // is due.
  Error WaitForTLSEvents();
  void WatchTLSFiles();
  void WaitForCRLAlarm();
  void ScheduleRefresh();

  Registry& registry;
  const EndpointLimits limits;
  const EndpointAdmission* const admission;  // null: no server's budget to share
  std::map<std::string, size_t> per_address;
  std::list<ScrapeConnection*> live;  // every connection not yet released
  size_t connections = 0;
  bool accepting = false;
  bool stopping = false;  // the loop has ended: connections only go now
  std::unique_ptr<EndpointTLS> tls;  // null: plain HTTP
  // Destroyed first: the pending handlers, and with them the connections
  // they hold, go while the tables above still exist.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  asio::steady_timer tls_refresh{io};
  asio::posix::stream_descriptor tls_watch{io}, crl_alarm{io};
};

namespace {

// One scraper's connection, kept alive by the handler waiting on it.
class ScrapeConnection : public std::enable_shared_from_this<ScrapeConnection> {
 public:
  // `context` null: plain HTTP.
  ScrapeConnection(Endpoint::Loop& loop, tcp::socket socket, std::string peer,
             std::shared_ptr<EndpointSlots> budget, std::shared_ptr<asio::ssl::context> context)
      : loop_(loop),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        budget_(std::move(budget)),
        context_(std::move(context)),
        deadline_(socket_.get_executor()),
        live_(loop.live.insert(loop.live.end(), this)) {
    buffer_.max_size(loop.limits.max_header_bytes);
    if (context_) {
      // An answer goes out as several TLS records, each its own send: without
      // this, the last waits for the scraper's delayed ACK (40 ms on Linux).
      error_code ignored;
      socket_.set_option(tcp::no_delay(true), ignored);
      tls_.emplace(socket_, *context_);
      EndpointTLS::Attach(tls_->native_handle(), &client_check_);
    }
  }
  ~ScrapeConnection() { ReleaseSlot(); }

  const std::string& peer() const { return peer_; }
  // Waiting for a request (or the rest of one) rather than answering, since when.
  bool silent() const { return !answering_; }
  // Whether it has completed a request: a scraper's kept connection.
  bool kept() const { return kept_; }
  std::chrono::steady_clock::time_point waiting_since() const { return waiting_since_; }

  // Gives the slot up now and closes: a new scraper takes it.
  void Evict() {
    ReleaseSlot();
    Close();
  }

  // The handshake and the first request share the request's time bound.
  void Start() {
    Arm(loop_.limits.timeout);
    if (!tls_) return ReadRequest();
    tls_->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (!ec) return self->ReadRequest();
      self->loop_.tls->HandshakeFailed(ec);
      self->Close();
    });
  }

 private:
  void ReadRequest() {
    answering_ = false;
    waiting_since_ = std::chrono::steady_clock::now();
    loop_.Resume();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(loop_.limits.max_header_bytes));
    parser_->body_limit(0);
    if (kept_) {
      between_requests_ = true;
      Arm(loop_.limits.keep_alive);
    }
    Parse();
  }

  // Parses what has arrived, and reads more until the request is whole.
  void Parse() {
    if (buffer_.size() > 0 && between_requests_) {  // the next request has begun
      between_requests_ = false;
      Arm(loop_.limits.timeout);
    }
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec && ec != http::error::need_more) return Close();
      if (parser_->is_done()) return Answer();
    }
    const size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return Close();  // the header bound
    OnStream([this, room](auto& stream) {
      stream.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (ec) return self->Close();
                               self->buffer_.commit(n);
                               self->Parse();
                             });
    });
  }

  // Runs `operation` on the stream the connection speaks: TLS or the socket.
  template <typename Operation>
  void OnStream(Operation&& operation) {
    if (tls_) {
      operation(*tls_);
    } else {
      operation(socket_);
    }
  }

  // Closes the connection unless it ends within `bound` from now.
  void Arm(std::chrono::milliseconds bound) {
    deadline_.expires_after(bound);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->socket_.close();  // the request or its answer took too long
    });
  }

  void ReleaseSlot() {
    if (released_) return;
    released_ = true;
    loop_.live.erase(live_);
    if (budget_) budget_->GiveSlot();
    loop_.Release(peer_);
  }

  void Answer() {
    answering_ = true;
    // A client the trust no longer vouches for gets nothing more.
    if (tls_ && !loop_.tls->StillTrusted(tls_->native_handle(), client_check_)) return Close();
    response_ = Respond(parser_->get());
    OnStream([this](auto& stream) {
      http::async_write(stream, response_, [self = shared_from_this()](error_code ec, size_t) {
        if (ec || self->response_.need_eof()) return self->Close();
        self->kept_ = true;
        self->ReadRequest();
      });
    });
  }

  http::response<http::string_body> Respond(const http::request<http::empty_body>& req) const {
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    const bool head = req.method() == http::verb::head;
    if (target != "/metrics") {
      res.result(http::status::not_found);
    } else if (!head && req.method() != http::verb::get) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, boost::beast::string_view(kContentType.data(), kContentType.size()));
      Result<ProcessStats> process = ReadProcessStats();
      res.body() = RenderPage(loop_.registry, process.ok() ? std::optional(process.value()) : std::nullopt);
    }
    res.prepare_payload();
    if (head) res.body().clear();  // the length stays that of the page
    return res;
  }

  void Close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    deadline_.cancel();
  }

  // Bytes asked of the stream at a time; the header bound caps the buffer.
  static constexpr size_t kReadChunk = 4096;

  Endpoint::Loop& loop_;
  tcp::socket socket_;
  std::string peer_;
  // The gRPC server's budget this connection holds a slot of; null when no
  // server ran at accept.
  const std::shared_ptr<EndpointSlots> budget_;
  const std::shared_ptr<asio::ssl::context> context_;  // the one it was accepted under
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  EndpointTLS::ClientCheck client_check_;
  asio::steady_timer deadline_;
  const std::list<ScrapeConnection*>::iterator live_;
  bool released_ = false;
  bool answering_ = false;
  bool kept_ = false;              // a request was answered
  bool between_requests_ = false;  // no byte of the next request yet
  std::chrono::steady_clock::time_point waiting_since_ = std::chrono::steady_clock::now();
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> response_;
};

// How long accepting rests after the system refused a connection for want
// of descriptors or memory, rather than spinning on it.
constexpr std::chrono::milliseconds kAcceptPause{100};

Result<uint16_t> LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Error::FromNetErrno("getsockname");
  const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  return ntohs(addr.ss_family == AF_INET ? in->sin_port : in6->sin6_port);
}

}  // namespace

bool Endpoint::Loop::EvictSilent() {
  // One that never completed a request first, then the address holding
  // the most, then the longest wait.
  auto order = [this](const ScrapeConnection* c) {
    return std::make_tuple(c->kept(), -static_cast<int64_t>(per_address.at(c->peer())), c->waiting_since());
  };
  ScrapeConnection* victim = nullptr;
  for (ScrapeConnection* c : live) {
    if (c->silent() && (victim == nullptr || order(c) < order(victim))) victim = c;
  }
  if (victim == nullptr) return false;
  victim->Evict();
  registry.scrape_evictions.Add();
  return true;
}

void Endpoint::Loop::Accept() {
  if (connections >= Cap() && std::none_of(live.begin(), live.end(), [](const ScrapeConnection* c) { return c->silent(); })) {
    accepting = false;  // every connection is answering: the next to end starts it again
    return;
  }
  accepting = true;
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](error_code waited) {
        if (!waited) Accept();
      });
      return;
    }
    error_code peer_ec;
    const std::string peer = net::CountedAddress(socket.remote_endpoint(peer_ec).data());
    if (peer_ec || !Admit(peer)) {
      if (!peer_ec) registry.scrape_refusals[static_cast<size_t>(ScrapeRefusal::kPerAddress)].Add();
      socket.close(peer_ec);
      return Accept();
    }
    // Past the cap, a silent connection makes room. A scraper's request
    // arrives right behind its connection and is read at once, so the
    // newcomers after it find older silent connections to take the place of.
    if (connections > Cap() && !EvictSilent()) {
      socket.close(peer_ec);
      Release(peer);
      return Accept();
    }
    // The metrics share of the daemon's budget (which counts a refusal).
    std::shared_ptr<EndpointSlots> budget = Budget();
    if (budget && !budget->TakeSlot()) {
      socket.close(peer_ec);
      Release(peer);
    } else {
      std::make_shared<ScrapeConnection>(*this, std::move(socket), peer, std::move(budget),
                                   tls ? tls->context() : nullptr)
          ->Start();
    }
    Accept();
  });
}

namespace {

// `to` waits on a copy of `fd` (it closes what it holds); nothing when `fd` is -1.
Error WaitOnCopy(asio::posix::stream_descriptor& to, int fd) {
  if (fd < 0) return Error();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Error::FromErrno("dup");
  error_code ec;
  to.assign(copy, ec);
  if (!ec) return Error();
  ::close(copy);
  return Error::New(fmt::format("metrics.tls: the TLS files cannot be waited for: {}", ec.message()));
}

}  // namespace

Error Endpoint::Loop::WaitForTLSEvents() {
  if (Error err = WaitOnCopy(tls_watch, tls->watch_fd())) return err;
  if (Error err = WaitOnCopy(crl_alarm, tls->crl_alarm_fd())) return err;
  if (tls_watch.is_open()) WatchTLSFiles();
  if (crl_alarm.is_open()) WaitForCRLAlarm();
  ScheduleRefresh();
  return Error();
}

void Endpoint::Loop::WatchTLSFiles() {
  tls_watch.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec) return;
    tls->TakeChanges();
    if (tls->watch_fd() >= 0) {
      WatchTLSFiles();
    } else {
      tls_watch.close(ec);  // on the clock from now on
    }
    ScheduleRefresh();
  });
}

void Endpoint::Loop::WaitForCRLAlarm() {
  crl_alarm.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec) return;
    tls->CRLAlarm();
    WaitForCRLAlarm();
  });
}

void Endpoint::Loop::ScheduleRefresh() {
  const std::optional<std::chrono::steady_clock::time_point> at = tls->next_look();
  if (!at) {
    tls_refresh.cancel();
    return;
  }
  tls_refresh.expires_at(*at);
  tls_refresh.async_wait([this](error_code ec) {
    if (ec) return;
    tls->Refresh();
    ScheduleRefresh();
  });
}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(const std::string& address, Registry& registry,
                                                  EndpointLimits limits, const EndpointTLSSetting* tls,
                                                  const EndpointAdmission* admission) {
  auto loop = std::make_unique<Loop>(registry, limits, admission);
  if (tls != nullptr) {
    Result<std::unique_ptr<EndpointTLS>> made = EndpointTLS::Start(tls->logger, tls->files, registry);
    if (!made.ok()) return made.error();
    loop->tls = std::move(made).value();
    if (Error err = loop->WaitForTLSEvents()) return err;
  }
  Result<net::Listener> listener = net::Listener::Listen("tcp", address);
  if (!listener.ok()) return listener.error();
  Result<uint16_t> port = LocalPort(listener.value().fd());
  if (!port.ok()) return port.error();
  // The acceptor takes a descriptor of its own on the same socket; the
  // listener's closes when it goes out of scope here.
  int fd = ::fcntl(listener.value().fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::FromNetErrno("dup");
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  error_code ec;
  loop->acceptor.assign(addr.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::New(fmt::format("listen tcp {}: {}", address, ec.message()));
  }
  loop->acceptor.non_blocking(true, ec);
  loop->Accept();
  std::unique_ptr<Endpoint> endpoint(new Endpoint(std::move(loop), port.value()));
  Result<std::thread> thread = process::StartThread([run = endpoint->loop_.get()] { run->io.run(); });
  if (!thread.ok()) return thread.error();
  endpoint->thread_ = std::move(thread).value();
  return endpoint;
}

Endpoint::Endpoint(std::unique_ptr<Loop> loop, uint16_t port) : loop_(std::move(loop)), port_(port) {}

Endpoint::~Endpoint() {
  loop_->io.stop();
  if (thread_.joinable()) thread_.join();
  loop_->stopping = true;
}

}  // namespace qnh::metrics
