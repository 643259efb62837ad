#include "probes/http_client.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "probes/probe_connection.h"
#include "probes/resolver.h"
#include "probes/response_head.h"

namespace qnh::healthzcheck {

namespace {

// No well-formed answer came.
Error Malformed(std::string why) { return WithReason(Error::New(std::move(why)), FailureReason::kProtocol); }

class Client final : public HTTPClient {
 public:
  Client(const HTTPClientSettings& settings, BodyHandling body) : settings_(settings), body_(body) {}

  Result<long> Get(const net::HTTPURL& url, Deadline deadline) override {
    Result<long> status = GetOnce(url, deadline);
    if (!status.ok()) return Error::Wrap(fmt::format("Get \"{}\"", url.text), status.error());
    return status;
  }

 private:
  Result<long> GetOnce(const net::HTTPURL& url, Deadline deadline) {
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", url.target, url.authority);
    if (std::optional<ProbeConnection> kept = TakeKept()) {
      bool answered = false;
      Result<long> status = Exchange(std::move(*kept), request, deadline, answered);
      // A kept connection the server closed meanwhile gives nothing: a fresh one, as every client does.
      if (status.ok() || answered) return status;
    }
    Result<ProbeConnection> fresh = OpenAndSend(url, request, deadline);
    if (!fresh.ok()) return fresh.error();
    bool answered = false;
    return ReadAnswer(std::move(fresh).value(), deadline, answered);
  }

  // The connection an earlier GET left open, while it may still serve.
  std::optional<ProbeConnection> TakeKept() {
    std::optional<ProbeConnection> kept = std::exchange(kept_, std::nullopt);
    const bool fresh_enough = SteadyClock::now() - kept_since_ < settings_.idle_conn_timeout;
    if (kept && (!fresh_enough || !kept->Quiet())) kept.reset();
    return kept;
  }

  // A fresh connection with the request sent on it; over plain TCP the
  // request goes out with the connect.
  Result<ProbeConnection> OpenAndSend(const net::HTTPURL& url, std::string_view request, Deadline deadline) const {
    const Deadline dial = DialDeadline(settings_, deadline);
    Result<std::vector<Address>> addresses = Resolve(url.host, url.port, dial);
    if (!addresses.ok()) return addresses.error();
    // Nagle's delay would hold the request back behind the handshake's last flight.
    Result<Dialled> dialled = DialTCP(addresses.value(), dial, {.keepalive = settings_.keepalive, .no_delay = url.tls},
                                      url.tls ? std::string_view() : request);
    if (!dialled.ok()) return dialled.error();
    ProbeConnection connection(std::move(dialled.value().fd));
    if (url.tls) {
      // The server's name goes with the handshake for a name, never for an address.
      if (Error err = connection.StartTLS(IsIPLiteral(url.host) ? "" : url.host, deadline)) return err;
    }
    if (Error err = connection.Write(request.substr(dialled.value().sent), deadline)) return err;
    return connection;
  }

  // Sends the request on a kept connection and reads the answer's head.
  Result<long> Exchange(ProbeConnection connection, std::string_view request, Deadline deadline, bool& answered) {
    if (Error err = connection.Write(request, deadline)) return err;
    return ReadAnswer(std::move(connection), deadline, answered);
  }

  // Reads the answer's head; `answered` tells whether any byte came back.
  // Keeps the connection when the body was read to its end and the server
  // keeps it open.
  Result<long> ReadAnswer(ProbeConnection connection, Deadline deadline, bool& answered) {
    if (Error err = connection.AwaitAnswer(deadline)) return err;
    ResponseHeadReader head;
    char buffer[16 * 1024];
    size_t received = 0, taken = 0;
    while (head.state() == ResponseHeadReader::State::kIncomplete) {
      Result<size_t> n = connection.Read(buffer, sizeof buffer, deadline);
      if (!n.ok()) return n.error();
      if (n.value() == 0) return Malformed("connection closed by the server before the response head");
      answered = true;
      received = n.value();
      taken = head.Feed({buffer, received});
    }
    if (head.state() != ResponseHeadReader::State::kComplete) return Malformed(head.refusal());
    if (body_ == BodyHandling::kDrain) {
      Drain(std::move(connection), head, {buffer + taken, received - taken}, deadline);
    }
    return head.status();
  }

  // Reads the body to its end or until it breaks off or the deadline passes,
  // which is no failure: the status is in.
  void Drain(ProbeConnection connection, const ResponseHeadReader& head, std::string_view first, Deadline deadline) {
    BodyReader body(head.framing());
    body.Feed(first);
    char buffer[16 * 1024];
    while (!body.complete() && !body.broken()) {
      Result<size_t> n = connection.Read(buffer, sizeof buffer, deadline);
      if (!n.ok() || n.value() == 0) return;
      body.Feed({buffer, n.value()});
    }
    if (body.complete() && head.keep_alive()) {
      kept_.emplace(std::move(connection));
      kept_since_ = SteadyClock::now();
    }
  }

  const HTTPClientSettings settings_;
  const BodyHandling body_;
  std::optional<ProbeConnection> kept_;
  SteadyClock::time_point kept_since_;
};

}  // namespace

Deadline DialDeadline(const HTTPClientSettings& settings, Deadline deadline) {
  return std::min(deadline, SteadyClock::now() + settings.dial_timeout);
}

std::unique_ptr<HTTPClient> NewHTTPClient(const HTTPClientSettings& settings, BodyHandling body) {
  return std::make_unique<Client>(settings, body);
}

}  // namespace qnh::healthzcheck
