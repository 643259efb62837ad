// The HTTP client of the probes: one GET at a time, built per probe call.
//
// A client is built for one probe call from its settings and dropped at its
// end: connect time-out, TCP keep-alive, HTTP/1.1, no proxy whatever the
// environment says and no redirects followed. A host name is looked up inside the exchange's own
// time limits (see resolver.h). https URLs get TLS over the same connection,
// the server's certificate left unchecked (see probe_connection.h). A response
// counts once its final header block is complete; only its status decides.
//
// The body is either skipped, the connection closing once the status is in,
// or read to its end and discarded; a connection whose body was read to its
// end and that the server keeps open serves the next GET of the same client
// while it has been idle less than `idle_conn_timeout`, so a later attempt
// of the same call may reuse it but a later call never does.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net/http_url.h"
#include "probes/dialer.h"

namespace qnh::healthzcheck {

// What happens to a response body once the status is known.
enum class BodyHandling {
  kSkip,   // the exchange ends after the headers; the connection is closed
  kDrain,  // read to its end and discarded; a body that breaks off or stalls is ignored
};

// How a client connects and how long it keeps a connection; the HTTP probes
// derive them from the configuration (probe_settings.h).
struct HTTPClientSettings {
  std::chrono::milliseconds dial_timeout{};  // name lookup and connecting together
  // The TCP keep-alive period of its connections, at most
  // kMaxKeepAlivePeriod; 0 leaves keep-alive off.
  std::chrono::seconds keepalive{};
  std::chrono::milliseconds idle_conn_timeout{};  // how long a kept connection may wait for the next GET
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // One GET of `url` that ends by `deadline` at the latest, looking up the
  // name and connecting included. Yields the final status code, or the
  // failure (`Get "<url>": <reason>`, marked with its class as
  // failure_reason.h says) when no complete header block arrived.
  virtual Result<long> Get(const net::HTTPURL& url, Deadline deadline) = 0;
};

std::unique_ptr<HTTPClient> NewHTTPClient(const HTTPClientSettings& settings, BodyHandling body);

// The deadline for name lookup and connecting: `dial_timeout` from now, at most `deadline`.
Deadline DialDeadline(const HTTPClientSettings& settings, Deadline deadline);

}  // namespace qnh::healthzcheck
