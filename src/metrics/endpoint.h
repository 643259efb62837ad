// The metrics endpoint: `GET /metrics` over HTTP/1.1, for Prometheus; over
// TLS alone when `metrics.tls` is set (endpoint_tls.h).
//
// It runs on a thread of its own with one event loop (Boost.Asio on epoll,
// HTTP parsing by Boost.Beast), started through process::StartThread, so a
// slow or hostile scraper never touches the gRPC server or a report. Everything a client can make it hold is
// bounded:
// - connections: at most `max_connections` at once (and no more than the
//   metrics share of the daemon's connection budget, when a server runs);
//   past that a new one takes the place of a silent one, which has sent no
//   whole request (or waits for its next): one that never completed a
//   request first, then the one of the address holding the most and
//   waiting the longest, so that silent connections cannot starve a
//   scraper nor take its kept connection; when every
//   connection is being answered, new ones wait in the kernel's backlog
//   until one ends. A peer address (an IPv6 one by its /64) with
//   `max_per_address` open already has each further one closed at once, so
//   one address cannot stop every scrape;
// - time: a request must arrive whole, and its answer leave, within
//   `timeout` (the TLS handshake included, on a new connection); a
//   connection that has completed a request may then wait `keep_alive`
//   for the next one to begin (so that a scraper keeps its connection
//   between scrapes), which must arrive whole within `timeout` of its first
//   bytes;
// - size: a request's line and header fields together at most
//   `max_header_bytes`, and no body.
// Only `GET /metrics` and `HEAD /metrics` are served (a query string is
// ignored); another method on that path gets 405, any other path 404.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "metrics/admission.h"
#include "metrics/registry.h"

namespace qnh::metrics {

struct EndpointLimits {
  size_t max_connections = 16;  // service::kMetricsConnections, the budget's share for it
  size_t max_per_address = 4;
  std::chrono::milliseconds timeout{10'000};
  // Two minutes: a scraper every 30 s or every minute keeps its connection.
  std::chrono::milliseconds keep_alive{120'000};
  size_t max_header_bytes = 8 << 10;
};

// TLS for the endpoint: the files of `metrics.tls`, and the logger its
// rotation and refusals write to.
struct EndpointTLSSetting {
  const config::TLSConfig& files;
  const log::Logger& logger;
};

class Endpoint {
 public:
  // Listens on `address` ("host:port", "[v6]:port"; an empty host: every
  // local address) and serves `registry` until destroyed, over TLS with
  // `tls`. TLS files that do not pass fail first, with the file and the
  // reason ("metrics.tls.key_file /etc/k.pem: the key does not match ...");
  // a bad address or a port in use fails as the gRPC listener does: "listen
  // tcp 127.0.0.1:9100: bind: address already in use"; a thread the system
  // cannot give, "start thread: Resource temporarily unavailable".
  // `admission` (which outlives the endpoint) gives the daemon's budget
  // while a server runs; null: the endpoint's own caps alone.
  static Result<std::unique_ptr<Endpoint>> Start(const std::string& address, Registry& registry,
                                                 EndpointLimits limits = {},
                                                 const EndpointTLSSetting* tls = nullptr,
                                                 const EndpointAdmission* admission = nullptr);
  // Closes the listener and every connection, and joins the thread.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The port it listens on (the one the system chose for port 0).
  uint16_t port() const { return port_; }

  struct Loop;  // the event loop and its connections; endpoint.cpp

 private:
  Endpoint(std::unique_ptr<Loop> loop, uint16_t port);

  std::unique_ptr<Loop> loop_;
  uint16_t port_;
  std::thread thread_;
};

}  // namespace qnh::metrics
