// The HTTPS client of the HAProxy probe: a GET over a TLS connection of its
// own, ended as soon as the response's status is in.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "probes/http_client.h"
#include "probes/resolver.h"
#include "probes/response_head.h"

namespace qnh::healthzcheck {

namespace {

// As libcurl: a response head larger than this is refused.
constexpr size_t kMaxHeadBytes = 100 * 1024;

struct SSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the server has gone; this one sends with MSG_NOSIGNAL instead.
int SocketWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(SocketOf(bio), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int SocketRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(SocketOf(bio), data, static_cast<size_t>(length), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "probe socket");
    if (made != nullptr) {
      BIO_meth_set_write(made, &SocketWrite);
      BIO_meth_set_read(made, &SocketRead);
      BIO_meth_set_ctrl(made, &SocketControl);
    }
    return made;
  }();
  return method;
}

// The probe's TLS settings, made once for the life of the process (making
// them costs more than the handshake's own cryptography): the server's
// certificate and name are not checked, and no session is kept or resumed,
// so every connection makes a full handshake.
SSL_CTX* UncheckedContext() {
  static SSL_CTX* const context = []() -> SSL_CTX* {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) return nullptr;
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(made, SSL_OP_NO_TICKET);
    static const unsigned char kHTTP11[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(made, kHTTP11, sizeof kHTTP11 - 1);
    return made;
  }();
  return context;
}

Error OpenSSLError(std::string_view step, int ssl_error) {
  const int system_error = errno;
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    char reason[256] = "";
    ERR_error_string_n(code, reason, sizeof reason);
    return Error::New(fmt::format("{}: {}", step, reason));
  }
  if (ssl_error == SSL_ERROR_SYSCALL && system_error != 0) return Error::FromErrno(step, system_error);
  return Error::New(fmt::format("{}: connection closed by the server", step));
}

// Runs one OpenSSL call until it completes, waiting on the socket as it asks,
// until `deadline`. Yields the call's positive result, or 0 at a clean close.
template <typename Call>
Result<int> Drive(SSL* ssl, int fd, std::string_view step, Deadline deadline, Call&& call) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = call();
    if (rc > 0) return rc;
    const int error = SSL_get_error(ssl, rc);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    short wanted = 0;
    if (error == SSL_ERROR_WANT_READ) wanted = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) wanted = POLLOUT;
    if (wanted == 0) return OpenSSLError(step, error);
    if (!WaitFor(fd, wanted, deadline)) return Error::Wrap(step, kErrIOTimeout);
  }
}

class TLSClient final : public HTTPClient {
 public:
  explicit TLSClient(const config::HTTPHealthzcheckConfig& settings) : settings_(settings) {}

  Result<long> Get(const ParsedURL& url, Deadline deadline) override {
    Result<long> status = Exchange(url, deadline);
    if (!status.ok()) return Error::Wrap(fmt::format("Get \"{}\"", url.text), status.error());
    return status;
  }

 private:
  Result<long> Exchange(const ParsedURL& url, Deadline deadline) const {
    const Deadline dial = DialDeadline(settings_, deadline);
    Result<std::vector<Address>> addresses = Resolve(url.host, url.port, dial);
    if (!addresses.ok()) return addresses.error();
    Result<UniqueFd> fd =
        DialTCP(addresses.value(), dial, {.keepalive = BoundedSeconds(settings_.KeepAliveTimeout)});
    if (!fd.ok()) return fd.error();
    Result<SSLPtr> ssl = NewConnection(url, fd.value().get());
    if (!ssl.ok()) return ssl.error();
    SSL* tls = ssl.value().get();
    const int socket = fd.value().get();

    if (Result<int> done = Drive(tls, socket, "tls handshake", deadline, [&] { return SSL_connect(tls); });
        !done.ok() || done.value() == 0) {
      return done.ok() ? Error::New("tls handshake: connection closed by the server") : done.error();
    }
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", url.target, url.authority);
    if (Result<int> sent = Drive(tls, socket, "write", deadline,
                                 [&] { return SSL_write(tls, request.data(), static_cast<int>(request.size())); });
        !sent.ok() || sent.value() == 0) {
      return sent.ok() ? Error::New("write: connection closed by the server") : sent.error();
    }
    return ReadStatus(tls, socket, deadline);
  }

  static Result<SSLPtr> NewConnection(const ParsedURL& url, int socket) {
    SSL_CTX* context = UncheckedContext();
    const BIO_METHOD* method = SocketMethod();
    if (context == nullptr || method == nullptr) return OpenSSLError("tls settings", SSL_ERROR_SSL);
    SSLPtr ssl(SSL_new(context));
    BIO* bio = BIO_new(method);
    if (!ssl || bio == nullptr) {
      BIO_free(bio);
      return OpenSSLError("tls connection", SSL_ERROR_SSL);
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl.get(), bio, bio);
    // The server's name goes with the handshake for a name, never for an address.
    if (!IsIPLiteral(url.host)) SSL_set_tlsext_host_name(ssl.get(), url.host.c_str());
    return ssl;
  }

  static Result<long> ReadStatus(SSL* tls, int socket, Deadline deadline) {
    std::string head;
    char chunk[4096];
    while (head.size() < kMaxHeadBytes) {
      Result<int> n = Drive(tls, socket, "read", deadline, [&] { return SSL_read(tls, chunk, sizeof chunk); });
      if (!n.ok()) return n.error();
      if (n.value() == 0) return Error::New("connection closed by the server before the response head");
      head.append(chunk, static_cast<size_t>(n.value()));
      const ResponseHead scanned = ScanResponseHead(head);
      if (scanned.state == ResponseHead::State::kComplete) return scanned.status;
      if (scanned.state == ResponseHead::State::kMalformed) return Error::New("malformed HTTP response");
    }
    return Error::New(fmt::format("response head larger than {} bytes", kMaxHeadBytes));
  }

  const config::HTTPHealthzcheckConfig settings_;
};

}  // namespace

Result<std::unique_ptr<HTTPClient>> NewHTTPSClient(const config::HTTPHealthzcheckConfig& settings) {
  return std::unique_ptr<HTTPClient>(std::make_unique<TLSClient>(settings));
}

}  // namespace qnh::healthzcheck
