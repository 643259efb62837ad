#include "handshake_cause.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace qnh::report_client {
namespace {

struct SSLFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; gRPC's other target forms are not looked at.
std::optional<HostPort> SplitAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || address.find('/') != std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{host, address.substr(colon + 1)};
}

bool IsIPAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// A connected socket whose reads and writes give up after `timeout`;
// invalid when there is none.
Socket Connect(const HostPort& to, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &found) != 0) return Socket();
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  Socket socket(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return Socket();
  if (::connect(socket.fd(), found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) return Socket();
  pollfd wait{socket.fd(), POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  if (::poll(&wait, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return Socket();
  }
  if (::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) & ~O_NONBLOCK) != 0) return Socket();
  const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return socket;
}

// Set by the client certificate callback: OpenSSL calls it when the
// server asks for a certificate and none is configured.
int NoteAsked(SSL* ssl, X509**, EVP_PKEY**) {
  SSL_set_app_data(ssl, ssl);
  return 0;  // send none
}

// The client context as qnh-report's channel sets it up: the CA (or the
// system's), the client pair, HTTP/2 by ALPN, TLS 1.2 at least.
std::unique_ptr<SSL_CTX, SSLFree> Context(const TLSOptions& tls) {
  std::unique_ptr<SSL_CTX, SSLFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kH2, sizeof kH2);
  if (!tls.no_verify) {
    const bool roots = tls.ca_cert.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                                           : SSL_CTX_load_verify_locations(ctx.get(), tls.ca_cert.c_str(), nullptr) == 1;
    if (!roots) return nullptr;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (tls.client_cert.empty()) {
    SSL_CTX_set_client_cert_cb(ctx.get(), NoteAsked);
  } else if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.client_cert.c_str()) != 1 ||
             SSL_CTX_use_PrivateKey_file(ctx.get(), tls.client_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return nullptr;
  }
  return ctx;
}

// The name the server's certificate must hold, as gRPC checks it.
bool ExpectName(SSL* ssl, const std::string& name) {
  if (IsIPAddress(name)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  SSL_set_tlsext_host_name(ssl, name.c_str());
  return SSL_set1_host(ssl, name.c_str()) == 1;
}

constexpr std::string_view kAsked = "the server asked for a client certificate: give --tls-client-cert and --tls-client-key";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// OpenSSL's reason for the last failure ("tlsv13 alert certificate required").
std::string LastReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "";
}

// The handshake itself failed: the server's certificate, bytes that are not
// TLS, or the server's alert.
std::string FailedHandshake(SSL* ssl, const std::string& name) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    ERR_clear_error();
    return "the server's certificate does not hold the name " + name +
           ": give the name it holds with --tls-server-name";
  }
  if (verified != X509_V_OK) {
    ERR_clear_error();
    return std::string("the server's certificate is not trusted: ") + X509_verify_cert_error_string(verified) +
           ": give the CA that signed it with --tls-ca-cert";
  }
  const std::string reason = LastReason();
  if (SSL_get_app_data(ssl) != nullptr) return std::string(kAsked);
  if (Contains(reason, "wrong version number") || Contains(reason, "packet length too long")) {
    return "the server does not speak TLS on this port";
  }
  if (Contains(reason, "alert")) return "the server refused the handshake: " + reason;
  return "";
}

// The handshake passed on this side. With TLS 1.3 the server verifies the
// client's certificate after that, so the answer to the HTTP/2 preface
// tells: the server's SETTINGS, an alert, or a close.
std::string AfterHandshake(SSL* ssl, bool with_certificate) {
  if (SSL_get_app_data(ssl) != nullptr) return std::string(kAsked);
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  char byte;
  int error = SSL_ERROR_NONE;
  if (const int wrote = SSL_write(ssl, kPreface, sizeof kPreface - 1); wrote <= 0) {
    error = SSL_get_error(ssl, wrote);
  } else if (const int read = SSL_read(ssl, &byte, 1); read <= 0) {
    error = SSL_get_error(ssl, read);
  } else {
    return "";  // served: the cause lies elsewhere
  }
  const std::string reason = LastReason();
  if (Contains(reason, "alert")) return "the server refused the client certificate: " + reason;
  // OpenSSL 3 reads a close without close_notify as "unexpected eof while reading".
  const bool closed = error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno != EAGAIN) ||
                      Contains(reason, "unexpected eof");
  if (closed && with_certificate) {
    return "the server closed the connection after the handshake: it does not accept the client certificate "
           "(not from its CA, expired or revoked)";
  }
  return "";
}

}  // namespace

std::string HandshakeCause(const Options& opts) {
  // A server that closes at once must not end the client on a write.
  ::signal(SIGPIPE, SIG_IGN);
  const std::optional<HostPort> to = SplitAddress(opts.address);
  if (!to) return "";
  const std::unique_ptr<SSL_CTX, SSLFree> ctx = Context(opts.tls);
  if (!ctx) return "";
  const Socket socket = Connect(*to, opts.connect_timeout);
  if (!socket.valid()) return "";
  const std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx.get()));
  const std::string name = opts.tls.server_name.empty() ? to->host : opts.tls.server_name;
  if (!ssl || SSL_set_fd(ssl.get(), socket.fd()) != 1 || (!opts.tls.no_verify && !ExpectName(ssl.get(), name))) {
    return "";
  }
  const std::string cause = SSL_connect(ssl.get()) == 1 ? AfterHandshake(ssl.get(), !opts.tls.client_cert.empty())
                                                        : FailedHandshake(ssl.get(), name);
  ERR_clear_error();
  return cause;
}

}  // namespace qnh::report_client
