/*
 * Opens the socket for one grpc.health.v1 Check and carries the HTTP/2 session's bytes across it.
 * Open parses the target, starts the session, takes its first bytes and dials, sends whatever the
 * dial did not, then repeats Exchange until the server's settings arrive. Check repeats Exchange
 * until the call's stream ends and turns a broken-off exchange into an answer. Each Exchange is
 * one wait, one read of up to 16 KiB, one Receive and at most one send of what the session owes.
 */
#include "probes/grpc_health_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/net/host_port.h"
#include "probes/resolver.h"

namespace qnh::healthzcheck {

namespace {

// Where to connect and what to name as the :authority.
struct Target {
  bool over_unix = false;
  std::string unix_path;  // for "unix://"; otherwise host and port
  std::string host;
  std::string port;
  std::string authority;
};

Target ParseTarget(std::string_view target) {
  constexpr std::string_view kUnix = "unix://";
  Target parsed;
  if (target.substr(0, kUnix.size()) == kUnix) {
    parsed.over_unix = true;
    parsed.unix_path = target.substr(kUnix.size());
    parsed.authority = "localhost";
    return parsed;
  }
  parsed.authority = target;
  // The resolver takes the host with its brackets.
  const net::HostPort parts = net::SplitAtPort(target).value_or(net::HostPort{target, "443"});
  parsed.host = parts.host;
  parsed.port = parts.port;
  return parsed;
}

// Connects to `target`; over TCP `first` goes out with the connect (see DialTCP).
Result<Dialled> Dial(const Target& target, Deadline deadline, std::string_view first) {
  if (target.over_unix) {
    Result<UniqueFd> fd = DialUnix(target.unix_path, deadline);
    if (!fd.ok()) return fd.error();
    // Nothing goes out with a UNIX connect, so `sent` is 0 and Open sends all the first bytes
    // afterwards.
    return Dialled{std::move(fd).value(), 0};
  }
  Result<std::vector<Address>> addresses = Resolve(target.host, target.port, deadline);
  if (!addresses.ok()) return addresses.error();
  return DialTCP(addresses.value(), deadline, {}, first);
}

}  // namespace

HealthConnection::HealthConnection(UniqueFd&& fd, HealthCallSession&& session)
    : fd_(std::move(fd)), session_(std::move(session)) {}

Result<HealthConnection> HealthConnection::Open(std::string_view target_text, Deadline deadline,
                                                SteadyClock::duration call_timeout) {
  const Target target = ParseTarget(target_text);
  Result<HealthCallSession> session = HealthCallSession::Start(target.authority, call_timeout);
  if (!session.ok()) return session.error();
  Result<std::string> first = session.value().FirstBytes();
  if (!first.ok()) return first.error();
  Result<Dialled> dialled = Dial(target, deadline, first.value());
  if (!dialled.ok()) return dialled.error();
  HealthConnection connection(std::move(dialled.value().fd), std::move(session).value());
  // Only the tail the connect did not carry is sent: of 300 first bytes with 120 sent by DialTCP,
  // substr(120) leaves 180.
  const std::string_view unsent = std::string_view(first.value()).substr(dialled.value().sent);
  if (Error err = SendAll(connection.fd_.get(), unsent, deadline)) return err;
  // Each Exchange either moves the session on or fails, a passed deadline as kErrIOTimeout, so
  // this loop cannot outlast `deadline`.
  while (!connection.session_.ready()) {
    if (Error err = connection.Exchange(deadline)) return err;
  }
  return connection;
}

HealthConnection::Answer HealthConnection::Check(Deadline deadline) {
  while (!session_.call_ended()) {
    // BrokenOff turns a kErrIOTimeout into DeadlineExceeded and keeps any other error's class.
    if (Error err = Exchange(deadline)) return HealthCallSession::BrokenOff(err);
  }
  return session_.answer();
}

Error HealthConnection::Exchange(Deadline deadline) {
  // A false WaitFor means the deadline passed before the socket became readable.
  if (!WaitFor(fd_.get(), POLLIN, deadline)) return Error::Wrap("read", kErrIOTimeout);
  char buffer[16384];
  const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
  // A wake-up that read nothing still reaches Receive, with an empty view, rather than failing.
  const bool woken_empty = n < 0 && (errno == EAGAIN || errno == EINTR);
  if (n < 0 && !woken_empty) return WithReason(Error::FromErrno("read"), FailureReason::kProtocol);
  // A zero-byte read is the server's close while the session still waits.
  if (n == 0) return session_.ServerClosed();
  Result<std::string> owed = session_.Receive(std::string_view(buffer, woken_empty ? 0 : static_cast<size_t>(n)));
  if (!owed.ok()) return owed.error();
  // When the session owes nothing, nothing is sent.
  if (owed.value().empty()) return {};
  return SendAll(fd_.get(), owed.value(), deadline);
}

}  // namespace qnh::healthzcheck
