#include "probes/http_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "probes/connection.h"
#include "probes/resolver.h"
#include "probes/response_head.h"

namespace qnh::healthzcheck {

namespace {

// Characters a host name may not hold.
constexpr std::string_view kNotInHostName = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()%";

bool Consume(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool IsDecimalPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
           return c >= '0' && c <= '9';
         }) && std::stoi(std::string(port)) <= 65535;
}

// Fills host and port of `parts` from the authority "host[:port]" or "[v6][:port]";
// the reason when it is not well-formed.
std::optional<std::string_view> SplitAuthority(std::string_view authority, ParsedURL& parts) {
  std::string_view host = authority, port;
  if (authority.substr(0, 1) == "[") {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "Bad IPv6 address";
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !Consume(after, ":")) return "Bad IPv6 address";
    port = after;
    in6_addr ignored;
    if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &ignored) != 1) {
      return "Bad IPv6 address";
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find_first_of(kNotInHostName) != std::string_view::npos) return "Bad hostname";
  } else if (host.find_first_of(kNotInHostName) != std::string_view::npos) {
    return "Bad hostname";
  }
  if (host.empty()) return "No host part in the URL";
  const std::string_view default_port = parts.tls ? "443" : "80";
  if (!port.empty() && !IsDecimalPort(port)) return "Port number was not a decimal number between 0 and 65535";
  parts.host = host;
  parts.port = port.empty() ? default_port : port;
  parts.authority = parts.host;
  if (parts.port != default_port) parts.authority += ":" + parts.port;
  return std::nullopt;
}

class Client final : public HTTPClient {
 public:
  Client(const config::HTTPHealthzcheckConfig& settings, BodyHandling body) : settings_(settings), body_(body) {}

  Result<long> Get(const ParsedURL& url, Deadline deadline) override {
    Result<long> status = GetOnce(url, deadline);
    if (!status.ok()) return Error::Wrap(fmt::format("Get \"{}\"", url.text), status.error());
    return status;
  }

 private:
  Result<long> GetOnce(const ParsedURL& url, Deadline deadline) {
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\n\r\n", url.target, url.authority);
    if (std::optional<Connection> kept = TakeKept()) {
      bool answered = false;
      Result<long> status = Exchange(std::move(*kept), request, deadline, answered);
      // A kept connection the server closed meanwhile gives nothing: a fresh one, as every client does.
      if (status.ok() || answered) return status;
    }
    Result<Connection> fresh = Open(url, deadline);
    if (!fresh.ok()) return fresh.error();
    bool answered = false;
    return Exchange(std::move(fresh).value(), request, deadline, answered);
  }

  // The connection an earlier GET left open, while it may still serve.
  std::optional<Connection> TakeKept() {
    std::optional<Connection> kept = std::exchange(kept_, std::nullopt);
    const bool fresh_enough = SteadyClock::now() - kept_since_ < BoundedSeconds(settings_.IdleConnTimeout);
    if (kept && (!fresh_enough || !kept->Quiet())) kept.reset();
    return kept;
  }

  Result<Connection> Open(const ParsedURL& url, Deadline deadline) const {
    const Deadline dial = DialDeadline(settings_, deadline);
    Result<std::vector<Address>> addresses = Resolve(url.host, url.port, dial);
    if (!addresses.ok()) return addresses.error();
    // Nagle's delay would hold the request back behind the handshake's last flight.
    Result<UniqueFd> fd = DialTCP(addresses.value(), dial, {.keepalive = KeepAlive(), .no_delay = url.tls});
    if (!fd.ok()) return fd.error();
    Connection connection(std::move(fd).value());
    if (url.tls) {
      // The server's name goes with the handshake for a name, never for an address.
      if (Error err = connection.StartTLS(IsIPLiteral(url.host) ? "" : url.host, deadline)) return err;
    }
    return connection;
  }

  // The keep-alive period of a connection. No connection outlives the
  // exchange's time-out (a kept one, the Cilium probes' deadline of the same
  // length), and keep-alive sends nothing before the connection has been
  // idle for a whole period: shorter-lived connections go without.
  std::chrono::seconds KeepAlive() const {
    const std::chrono::seconds period = BoundedSeconds(settings_.KeepAliveTimeout);
    return BoundedSeconds(settings_.HTTPTimeout) > period ? period : std::chrono::seconds(0);
  }

  // Sends the request and reads the answer's head; `answered` tells whether
  // any byte came back. Keeps the connection when the body was read to its
  // end and the server keeps it open.
  Result<long> Exchange(Connection connection, std::string_view request, Deadline deadline, bool& answered) {
    if (Error err = connection.Write(request, deadline)) return err;
    if (Error err = connection.AwaitAnswer(deadline)) return err;
    ResponseHeadReader head;
    char buffer[16 * 1024];
    size_t received = 0, taken = 0;
    while (head.state() == ResponseHeadReader::State::kIncomplete) {
      Result<size_t> n = connection.Read(buffer, sizeof buffer, deadline);
      if (!n.ok()) return n.error();
      if (n.value() == 0) return Error::New("connection closed by the server before the response head");
      answered = true;
      received = n.value();
      taken = head.Feed({buffer, received});
    }
    if (head.state() != ResponseHeadReader::State::kComplete) return Error::New(head.refusal());
    if (body_ == BodyHandling::kDrain) {
      Drain(std::move(connection), head, {buffer + taken, received - taken}, deadline);
    }
    return head.status();
  }

  // Reads the body to its end or until it breaks off or the deadline passes,
  // which is no failure: the status is in.
  void Drain(Connection connection, const ResponseHeadReader& head, std::string_view first, Deadline deadline) {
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

  const config::HTTPHealthzcheckConfig settings_;
  const BodyHandling body_;
  std::optional<Connection> kept_;
  SteadyClock::time_point kept_since_;
};

}  // namespace

Deadline DialDeadline(const config::HTTPHealthzcheckConfig& settings, Deadline deadline) {
  return std::min(deadline, DeadlineAfter(settings.DialTimeout));
}

Result<ParsedURL> ParseURL(const std::string& url) {
  const auto failure = [&url](std::string_view reason) {
    return Error::New(fmt::format("parse \"{}\": {}", url, reason));
  };
  ParsedURL parts;
  parts.text = url;
  std::string_view rest = url;
  if (Consume(rest, "https://")) {
    parts.tls = true;
  } else if (!Consume(rest, "http://")) {
    return failure("Unsupported URL scheme");
  }
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  target = target.substr(0, target.find('#'));
  if (target.find_first_of(" \r\n\t") != std::string_view::npos) return failure("Malformed input to a URL function");
  if (std::optional<std::string_view> reason = SplitAuthority(authority, parts)) return failure(*reason);
  parts.target = target.substr(0, 1) == "/" ? std::string(target) : "/" + std::string(target);
  return parts;
}

std::unique_ptr<HTTPClient> NewHTTPClient(const config::HTTPHealthzcheckConfig& settings, BodyHandling body) {
  return std::make_unique<Client>(settings, body);
}

}  // namespace qnh::healthzcheck
