/*
 * Serves scripted HTTP/1.1 replies on a loopback TCP port, optionally over TLS. Start loads the
 * TLS context, binds the listener and hands both to Impl, whose acceptor thread accepts
 * connections and serves each one on a thread of its own. A connection reads request heads into
 * its buffer, asks Impl::NextReply for the reply scripted for the path, writes it, and loops while
 * keep-alive holds. Impl's mutex guards the scripts, request counts, connection count and
 * connection list, which the acceptor, the connection threads and callers all share. Destruction
 * first stops accepting, then shuts down every connection socket to wake blocked reads, then joins
 * each thread.
 */
#include "fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/file_descriptor.h"
#include "base/openssl_handles.h"

namespace qnh::fakes {

namespace {

// A head that grows past this size without reaching its blank line ends the connection with no
// reply.
constexpr size_t kMaxRequestHead = 64 * 1024;

using SSLPtr = OpenSSLPtr<SSL>;
using SSLCtxPtr = OpenSSLPtr<SSL_CTX>;

// Start calls this when either path is set, so if the other path is empty, loading it fails here.
Result<SSLCtxPtr> NewTLSContext(const HTTPServer::Options& options) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return OpenSSLError("SSL_CTX_new");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.cert_file.c_str()) != 1) {
    return OpenSSLError("load certificate " + options.cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return OpenSSLError("load key " + options.key_file);
  }
  return ctx;
}

Result<UniqueFd> ListenOnLoopback() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error::FromErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Error::FromErrno("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return Error::FromErrno("listen");
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Codes not listed get the generic phrase Status; for example, 418 gives HTTP/1.1 418 Status.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The status line and headers; `declared` is the Content-Length announced.
std::string ResponseHead(int status, size_t declared, bool keep_alive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\n", status, ReasonPhrase(status));
  // Content-Length is left out for 1xx, 204 and 304 replies, which carry no body. The declared
  // length may differ from the body actually sent, as with kBreakBody.
  if (status >= 200 && status != 204 && status != 304) head += fmt::format("Content-Length: {}\r\n", declared);
  // Without keep-alive the client is told that the server closes after this reply.
  if (!keep_alive) head += "Connection: close\r\n";
  return head + "\r\n";
}

// A case-insensitive substring search over the whole head. The caller starts the needle with a
// newline so that it matches only at the start of a header line; for example, \nconnection: close
// matches Connection: Close.
bool HasHeaderValue(std::string_view head, std::string_view header_and_value) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return lower(head).find(lower(header_and_value)) != std::string::npos;
}

struct Request {
  std::string path;
  bool keep_alive;
};

// Parses a request head; nullopt when it is not HTTP.
std::optional<Request> ParseRequestHead(std::string_view head) {
  // Splits the request line at its two spaces; for example, GET /healthz?x=1 HTTP/1.1 gives the
  // target /healthz?x=1 and the version HTTP/1.1. If the second space is found only on a later
  // line, the first line has no version and the head is rejected.
  const size_t method_end = head.find(' ');
  const size_t target_end = head.find(' ', method_end + 1);
  const size_t line_end = head.find("\r\n");
  if (method_end == std::string_view::npos || target_end == std::string_view::npos || target_end > line_end) {
    return std::nullopt;
  }
  std::string_view target = head.substr(method_end + 1, target_end - method_end - 1);
  std::string_view version = head.substr(target_end + 1, line_end - target_end - 1);
  if (!version.starts_with("HTTP/1.")) return std::nullopt;
  // The query string is dropped, so scripts and counts are keyed by path alone; /healthz?x=1
  // counts as /healthz.
  target = target.substr(0, target.find('?'));
  // HTTP/1.0 always closes after one reply; HTTP/1.1 stays open unless the client asks to close.
  const bool keep_alive = version == "HTTP/1.1" && !HasHeaderValue(head, "\nconnection: close");
  return Request{std::string(target), keep_alive};
}

using NextReply = std::function<HTTPReply(const std::string& path)>;

// One accepted connection, served on its own thread.
class Connection {
 public:
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  // The thread sets this after Run returns; the acceptor reads it to join and drop finished
  // connections.
  bool done() const { return done_; }
  // Serves the connection on a thread of its own; `next_reply` picks each reply.
  void Start(SSL_CTX* tls, NextReply next_reply) {
    // The lambda captures this, so the Connection must keep its address and outlive the thread.
    // Impl holds each one in a unique_ptr and joins the thread before destroying it.
    thread_ = std::thread([this, tls, next_reply = std::move(next_reply)] {
      Run(tls, next_reply);
      done_ = true;
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(SSL_CTX* tls, const NextReply& next_reply);

  // Reads into `buffer`; false at the end of the stream or on error.
  bool Read(std::string& buffer) {
    // Appends whatever a single read returns, not necessarily a whole request; callers loop until
    // they have what they need.
    char chunk[4096];
    for (;;) {
      const long n = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk) : ::recv(fd(), chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
      }
      // Only a plain recv is retried on EINTR. A TLS failure, zero bytes from a closed peer, or a
      // shutdown by the server all return false.
      if (n < 0 && !ssl_ && errno == EINTR) continue;
      return false;
    }
  }

  // A peer that has gone makes this fail; SIGPIPE is blocked on this thread.
  bool Write(std::string_view data) {
    // WriteAll handles partial plain writes. SSL_write may also accept only part of the data, so
    // the loop advances by the amount written.
    if (!ssl_) return WriteAll(fd(), data).ok();
    while (!data.empty()) {
      const int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits, silent, until the peer goes away or the server stops.
  void WaitForClose() {
    // Anything the peer sends meanwhile is discarded; the loop ends when Read fails, as it does
    // after Impl shuts the socket down.
    std::string ignored;
    while (Read(ignored)) ignored.clear();
  }

  // The next request head, consumed from `buffer_`; nullopt at the end.
  std::optional<Request> ReadRequest() {
    for (;;) {
      // Every HTTP method starts with an upper-case letter. Any other first byte, such as a TLS
      // ClientHello sent to a plain server, gets a 400 at once, without waiting for a blank line.
      if (!buffer_.empty() && !std::isupper(static_cast<unsigned char>(buffer_[0]))) return Malformed();
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The head passed on keeps its last CRLF, so header lines can be matched as \n<name>. The
        // erase also removes the blank line, which leaves a pipelined next request at the front of
        // buffer_.
        std::optional<Request> request = ParseRequestHead(std::string_view(buffer_).substr(0, end + 2));
        buffer_.erase(0, end + 4);
        return request ? request : Malformed();
      }
      // More is read only while the head stays within the limit; the stream ending here closes the
      // connection with no reply.
      if (buffer_.size() > kMaxRequestHead || !Read(buffer_)) return std::nullopt;
    }
  }

  // Sends a 400 with Content-Length 0 and Connection: close; returning nullopt makes Run end the
  // connection.
  std::optional<Request> Malformed() {
    Write(ResponseHead(400, 0, false));
    return std::nullopt;
  }

  // False when the connection is to end after this reply.
  bool Reply(const HTTPReply& reply, bool keep_alive) {
    switch (reply.kind) {
      case HTTPReply::Kind::kAnswer:
        // The connection stays open only if the write succeeded and keep-alive holds.
        return Write(ResponseHead(reply.status, reply.body.size(), keep_alive) + reply.body) && keep_alive;
      case HTTPReply::Kind::kBreakBody:
      case HTTPReply::Kind::kStallBody:
        // Announces 1024 bytes more than the body sent, so the client waits for bytes that never
        // come; a 2-byte body announces Content-Length 1026. kBreakBody then returns false and Run
        // shuts the socket, while kStallBody holds the connection until the peer leaves or the
        // server stops.
        if (Write(ResponseHead(reply.status, reply.body.size() + 1024, keep_alive) + reply.body) &&
            reply.kind == HTTPReply::Kind::kStallBody) {
          WaitForClose();
        }
        return false;
      case HTTPReply::Kind::kHang:
        // The request was already counted in NextReply but gets no bytes at all.
        WaitForClose();
        return false;
    }
    return false;
  }

  UniqueFd fd_;
  SSLPtr ssl_;
  std::string buffer_;
  std::thread thread_;
  std::atomic<bool> done_{false};
};

void Connection::Run(SSL_CTX* tls, const NextReply& next_reply) {
  // A peer that hangs up mid-write must not kill the process; SSL_write has no MSG_NOSIGNAL.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // A failed handshake ends the connection quietly. The per-thread OpenSSL error queue is cleared
  // so the failure does not show up in later calls on this thread.
  if (tls) {
    ssl_.reset(SSL_new(tls));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd()) != 1 || SSL_accept(ssl_.get()) != 1) {
      ERR_clear_error();
      ::shutdown(fd(), SHUT_RDWR);
      return;
    }
  }
  // Serves requests in order until a reply ends the connection, a head is malformed or too long,
  // or the stream ends.
  while (std::optional<Request> request = ReadRequest()) {
    if (!Reply(next_reply(request->path), request->keep_alive)) break;
  }
  ::shutdown(fd(), SHUT_RDWR);
}

}  // namespace

class HTTPServer::Impl {
 public:
  // The thread starts in the body, after every member is constructed, because AcceptLoop uses the
  // listener, the mutex and the maps.
  Impl(UniqueFd listener, SSLCtxPtr tls) : listener_(std::move(listener)), tls_(std::move(tls)) {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~Impl() {
    // Stops accepting first, so no new connection can join the list after it is taken.
    Refuse();
    std::list<std::unique_ptr<Connection>> connections;
    {
      std::lock_guard lock(mu_);
      // The list is swapped out under the lock and then joined without it, because connection
      // threads take mu_ in NextReply and would block against a held lock.
      connections.swap(connections_);
    }
    // Waking every blocked read ends every connection, silent ones included.
    for (auto& connection : connections) ::shutdown(connection->fd(), SHUT_RDWR);
    for (auto& connection : connections) connection->Join();
  }

  // refuse_mu_ together with the joinable check makes repeat calls do nothing, including the
  // destructor's call after a user has already called Refuse.
  void Refuse() {
    std::lock_guard lock(refuse_mu_);
    if (!acceptor_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the blocked accept
    acceptor_.join();
    // The descriptor is closed only after the join, so it cannot be reused while accept4 might
    // still be using it.
    listener_.reset();
  }

  void Script(const std::string& path, std::vector<HTTPReply> replies) {
    std::lock_guard lock(mu_);
    // Replaces any earlier script for the path, including its position; an empty vector makes the
    // path answer 404.
    scripts_[path] = std::deque<HTTPReply>(replies.begin(), replies.end());
  }

  int Requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

  int Connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.get() < 0) {
        // Any other error, such as the one after Refuse shuts the listener down, ends the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      // Replies go out whole at once; waiting to coalesce them only adds delay.
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(mu_);
      ++accepted_;
      // Finished connections are joined and dropped on each accept, so the list holds mostly
      // connections that are still open.
      connections_.remove_if([](const std::unique_ptr<Connection>& c) {
        if (!c->done()) return false;
        c->Join();
        return true;
      });
      connections_.push_back(std::make_unique<Connection>(std::move(fd)));
      // The reply callback goes back through Impl, so every connection reads and advances the same
      // per-path scripts.
      connections_.back()->Start(tls_.get(), [this](const std::string& path) { return NextReply(path); });
    }
  }

  HTTPReply NextReply(const std::string& path) {
    std::lock_guard lock(mu_);
    // The count goes up before the script is looked up, so unscripted 404s are counted too.
    ++counts_[path];
    auto it = scripts_.find(path);
    if (it == scripts_.end() || it->second.empty()) return HTTPReply{HTTPReply::Kind::kAnswer, 404, ""};
    HTTPReply reply = it->second.front();
    // The last reply is never popped, so it repeats; for example, a script of 503 then 200 answers
    // 503 first and 200 on every later request.
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  UniqueFd listener_;
  SSLCtxPtr tls_;
  std::thread acceptor_;
  // Kept separate from mu_ because Refuse blocks on the acceptor's join while the acceptor may be
  // waiting for mu_.
  std::mutex refuse_mu_;
  mutable std::mutex mu_;  // guards the maps and the connection list
  std::map<std::string, std::deque<HTTPReply>> scripts_;
  std::map<std::string, int> counts_;
  int accepted_ = 0;
  std::list<std::unique_ptr<Connection>> connections_;
};

Result<std::unique_ptr<HTTPServer>> HTTPServer::Start(const Options& options) {
  SSLCtxPtr tls;
  // Setting either file turns TLS on.
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    Result<SSLCtxPtr> ctx = NewTLSContext(options);
    if (!ctx.ok()) return ctx.error();
    tls = std::move(ctx).value();
  }
  Result<UniqueFd> listener = ListenOnLoopback();
  if (!listener.ok()) return listener.error();
  // The port is read before the listener moves into Impl.
  const uint16_t port = LocalPort(listener.value().get());
  auto impl = std::make_unique<Impl>(std::move(listener).value(), std::move(tls));
  return std::unique_ptr<HTTPServer>(new HTTPServer(std::move(impl), port));
}

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}
HTTPServer::~HTTPServer() = default;

std::string HTTPServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

void HTTPServer::Script(const std::string& path, std::vector<HTTPReply> replies) {
  impl_->Script(path, std::move(replies));
}
void HTTPServer::Answer(const std::string& path, int status, std::string body) {
  Script(path, {HTTPReply{HTTPReply::Kind::kAnswer, status, std::move(body)}});
}
void HTTPServer::Hang(const std::string& path) { Script(path, {HTTPReply{HTTPReply::Kind::kHang, 0, ""}}); }
void HTTPServer::Refuse() { impl_->Refuse(); }
int HTTPServer::Requests(const std::string& path) const { return impl_->Requests(path); }
int HTTPServer::Connections() const { return impl_->Connections(); }

}  // namespace qnh::fakes
