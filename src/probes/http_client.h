// The HTTP client of the probes: plain GETs over libcurl.
//
// A `ProbeClient` is built for one probe call from the `http_healthzcheck`
// settings and dropped at its end: connect time-out, TCP keep-alive,
// idle-connection limit, HTTP/1.1, no proxy whatever the environment says and
// no redirects followed. Its connection cache lives and dies with it, so a
// later attempt of the same call may reuse a connection but a later call
// never does. A response counts once its final header block is complete; the
// caller chooses whether the body is then skipped or read and discarded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "config/config.h"
#include "errors/error.h"

namespace qnh::healthzcheck {

// What happens to a response body once the status is known.
enum class BodyHandling {
  kSkip,   // the transfer ends after the headers; the connection is closed
  kDrain,  // read to its end and discarded; a body that breaks off or stalls is ignored
};

class ProbeClient {
 public:
  // `verify_tls` false switches off checking of the server's chain and host name.
  static Result<ProbeClient> New(const config::HTTPHealthzcheckConfig& settings, bool verify_tls);

  // One GET of `url` that ends after `timeout` at the latest, connecting and
  // (with kDrain) the body included. Yields the final status code, or the
  // failure when no complete header block arrived.
  Result<long> Get(const std::string& url, std::chrono::milliseconds timeout, BodyHandling body);

 private:
  struct Cleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  explicit ProbeClient(std::unique_ptr<CURL, Cleanup> curl) : curl_(std::move(curl)) {}

  std::unique_ptr<CURL, Cleanup> curl_;
};

// Empty when `url` is a well-formed URL; otherwise `parse "<url>": <reason>`.
Error ParseURL(const std::string& url);

}  // namespace qnh::healthzcheck
