/*
 * Carries one exchange's bytes over a plain socket or over OpenSSL, under a single deadline. Plain
 * reads and writes call recv or send first and poll only on EAGAIN. Under TLS, a BIO of its own
 * hands OpenSSL's records to TLSSocket::outgoing instead of the socket, and it reads the socket
 * directly. DriveTLS repeats each OpenSSL call; when OpenSSL wants to read, it first sends what
 * was collected and then polls. StartTLS must come before any read or write meant to go through
 * TLS, and Describe and Failed name and class every failure.
 */
#include "probes/probe_connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "probes/libraries.h"

namespace qnh::healthzcheck {

namespace {

TLSSocket& SocketOf(BIO* bio) { return *static_cast<TLSSocket*>(BIO_get_data(bio)); }

// TLS records are collected rather than sent one by one: the handshake's
// last flight waits for the request and both leave in one send. What is
// collected goes out before any wait for the server and at the end of
// every read or write (ProbeConnection::SendCollected).
int SocketWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  // The write always succeeds in full and never sets a retry flag, so OpenSSL never reports
  // SSL_ERROR_WANT_WRITE and DriveTLS only has to handle WANT_READ.
  SocketOf(bio).outgoing.append(data, static_cast<size_t>(length));
  return length;
}

// Nothing can have come back for records not yet sent, so the read waits
// (poll) for the server instead of trying an empty socket first.
int SocketRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  TLSSocket& socket = SocketOf(bio);
  // While records wait to be sent, the read reports a retry instead of touching the socket, so
  // OpenSSL returns WANT_READ and DriveTLS sends them before it polls.
  if (!socket.outgoing.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const ssize_t n = ::recv(socket.fd, data, static_cast<size_t>(length), 0);
  // recv's 0, a close, goes back without a retry flag as end of input. Any other failure also
  // leaves the flag clear, so SSL_get_error gives SSL_ERROR_SYSCALL and DriveTLS passes the errno
  // it captured to TLSFailure.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// Only a flush reports success; sending happens in SendCollected, so there is nothing to flush
// here.
long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* SocketMethod() {
  // Built once on first use; a failed BIO_meth_new leaves it null for the rest of the run, and
  // StartTLS then fails.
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

// The system's reason for a failed call alone, as "connection reset by peer".
Error SystemFailure(int code) {
  const Error failure = Error::FromNetErrno("", code);
  // The empty context still leaves two characters in front of the reason, and they are dropped
  // here.
  return Error::New(failure.text().substr(2));
}

// The reason OpenSSL gives for the failure of a call, or the system's.
Error TLSFailure(int ssl_error, int system_error) {
  const unsigned long code = ERR_get_error();
  // Takes the earliest queued error, then empties the queue so that leftovers cannot name a later
  // failure.
  ERR_clear_error();
  if (code != 0) {
    char reason[256] = "";
    ERR_error_string_n(code, reason, sizeof reason);
    return Error::New(reason);
  }
  // When OpenSSL has queued nothing, a SYSCALL error with errno set reads as the system's reason;
  // every other case reads as a close by the server.
  if (ssl_error == SSL_ERROR_SYSCALL && system_error != 0) return SystemFailure(system_error);
  return Error::New("connection closed by the server");
}

// "127.0.0.1:40002" for the address `fd` has at its end `get` names.
std::string Endpoint(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  Address address;
  address.length = sizeof address.storage;
  // An address that cannot be read shows as "?" rather than turning the failure's description into
  // a failure of its own.
  if (get(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) return "?";
  return address.ToString();
}

}  // namespace

ProbeConnection::ProbeConnection(UniqueFd fd) : fd_(std::move(fd)) {}

Error ProbeConnection::Failed(Op op, const Error& err, bool tls_error) const {
  const bool tls = op == Op::kHandshake || tls_error;
  return WithReason(err, tls ? FailureReason::kTLS : FailureReason::kProtocol);
}

std::string ProbeConnection::Describe(Op op) const {
  if (op == Op::kHandshake) return "tls handshake";
  return fmt::format("{} tcp {}->{}", op == Op::kRead ? "read" : "write", Endpoint(fd_.get(), &::getsockname),
                     Endpoint(fd_.get(), &::getpeername));
}

template <typename Call>
Result<int> ProbeConnection::DriveTLS(Op op, Deadline deadline, Call&& call) {
  for (;;) {
    // Cleared first so that the queue and errno read after the call belong to this call alone.
    ERR_clear_error();
    errno = 0;
    const int rc = call();
    if (rc > 0) {
      // The handshake's last flight waits for the request.
      if (op != Op::kHandshake) {
        if (Error err = SendCollected(op, deadline)) return err;
      }
      return rc;
    }
    // Captured before SSL_get_error, which could change errno.
    const int system_error = errno;
    const int error = SSL_get_error(tls_.get(), rc);
    // A close_notify, or a bare close under the context's ignore-unexpected-EOF option, comes back
    // as 0, the same as a plain recv's end of input.
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error != SSL_ERROR_WANT_READ) {
      return Failed(op, Error::Wrap(Describe(op), TLSFailure(error, system_error)), error == SSL_ERROR_SSL);
    }
    // The server cannot answer records it has not received, so they are sent first; only then is
    // it worth polling for its reply.
    if (Error err = SendCollected(op, deadline)) return err;
    if (!WaitFor(fd_.get(), POLLIN, deadline)) return Error::Wrap(Describe(op), kErrIOTimeout);
  }
}

Error ProbeConnection::SendCollected(Op op, Deadline deadline) {
  std::string& outgoing = socket_->outgoing;
  size_t sent = 0;
  while (sent < outgoing.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into EPIPE instead of a SIGPIPE that would end
    // the process.
    const ssize_t n = ::send(fd_.get(), outgoing.data() + sent, outgoing.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      if (!WaitFor(fd_.get(), POLLOUT, deadline)) return Error::Wrap(Describe(op), kErrIOTimeout);
    } else if (errno != EINTR) {
      return Failed(op, Error::Wrap(Describe(op), SystemFailure(errno)));
    }
  }
  // Cleared only once everything is out; after a failure the rest stays collected.
  outgoing.clear();
  return {};
}

Error ProbeConnection::StartTLS(const std::string& server_name, Deadline deadline) {
  SSL_CTX* context = ProbeLibraries::TLSContext();
  if (context == nullptr) {
    // Without a context the probe could not even ask, so the failure is classed as a request
    // failure, not a TLS one.
    return WithReason(Error::New("tls handshake: the probe libraries are not initialised"), FailureReason::kRequest);
  }
  const BIO_METHOD* method = SocketMethod();
  if (method != nullptr) tls_.reset(SSL_new(context));
  BIO* bio = tls_ ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    tls_.reset();
    return Failed(Op::kHandshake, Error::Wrap(Describe(Op::kHandshake), TLSFailure(SSL_ERROR_SSL, 0)));
  }
  // Kept on the heap so that the pointer the BIO holds stays valid when the ProbeConnection is
  // moved.
  socket_ = std::make_unique<TLSSocket>(TLSSocket{fd_.get(), {}});
  BIO_set_data(bio, socket_.get());
  BIO_set_init(bio, 1);
  // One BIO serves both directions, and the SSL takes ownership of it.
  SSL_set_bio(tls_.get(), bio, bio);
  if (!server_name.empty()) SSL_set_tlsext_host_name(tls_.get(), server_name.c_str());
  Result<int> done = DriveTLS(Op::kHandshake, deadline, [this] { return SSL_connect(tls_.get()); });
  if (!done.ok()) return done.error();
  if (done.value() == 0) return Failed(Op::kHandshake, Error::New("tls handshake: connection closed by the server"));
  return {};
}

Error ProbeConnection::Write(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (tls_) {
      Result<int> sent = DriveTLS(Op::kWrite, deadline, [&] {
        // SSL_write takes an int length, so each call is limited to 1 GiB; for example, 1.5 GiB
        // goes out in two calls, with the loop dropping what was written.
        return SSL_write(tls_.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      });
      if (!sent.ok()) return sent.error();
      if (sent.value() == 0) {
        return Failed(Op::kWrite, Error::New(Describe(Op::kWrite) + ": connection closed by the server"));
      }
      data.remove_prefix(static_cast<size_t>(sent.value()));
      continue;
    }
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN) {
      if (!WaitFor(fd_.get(), POLLOUT, deadline)) return Error::Wrap(Describe(Op::kWrite), kErrIOTimeout);
    } else if (errno != EINTR) {
      return Failed(Op::kWrite, Error::FromNetErrno(Describe(Op::kWrite), errno));
    }
  }
  return {};
}

Error ProbeConnection::AwaitAnswer(Deadline deadline) {
  // Bytes that OpenSSL has already taken off the socket and decrypted would never wake a poll, so
  // they count as arrived.
  if (tls_ && SSL_pending(tls_.get()) > 0) return {};
  if (!WaitFor(fd_.get(), POLLIN, deadline)) return Error::Wrap(Describe(Op::kRead), kErrIOTimeout);
  return {};
}

Result<size_t> ProbeConnection::Read(char* buffer, size_t size, Deadline deadline) {
  const int length = static_cast<int>(std::min<size_t>(size, 1 << 30));
  if (tls_) {
    Result<int> n = DriveTLS(Op::kRead, deadline, [&] { return SSL_read(tls_.get(), buffer, length); });
    if (!n.ok()) return n.error();
    return static_cast<size_t>(n.value());
  }
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, static_cast<size_t>(length), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN) {
      if (!WaitFor(fd_.get(), POLLIN, deadline)) return Error::Wrap(Describe(Op::kRead), kErrIOTimeout);
    } else if (errno != EINTR) {
      return Failed(Op::kRead, Error::FromNetErrno(Describe(Op::kRead), errno));
    }
  }
}

bool ProbeConnection::Quiet() const {
  // A zero-timeout poll returns 0 only when the socket holds neither bytes nor a close; an error
  // also gives false.
  if (tls_ && SSL_pending(tls_.get()) > 0) return false;
  pollfd watched{fd_.get(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 0;
}

}  // namespace qnh::healthzcheck
