#include "probes/http_client.h"

#include <mutex>

#include <fmt/format.h>

namespace qnh::healthzcheck {

namespace {

// libcurl's process-wide set-up is not safe to race, so it runs once.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one exchange, seen by the callbacks.
struct Exchange {
  CURL* curl;
  BodyHandling body;
  long status = 0;  // set once the final header block is complete
};

bool IsEndOfHeaderBlock(const char* data, size_t len) {
  return (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t len = size * count;
  if (exchange->status != 0 || !IsEndOfHeaderBlock(data, len)) return len;
  long code = 0;
  curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return len;  // an interim 1xx block; the final one follows
  exchange->status = code;
  // Returning short makes libcurl abort the transfer, leaving the body unread.
  return exchange->body == BodyHandling::kSkip ? 0 : len;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

template <typename T>
void Set(CURL* curl, CURLoption option, T value) {
  curl_easy_setopt(curl, option, value);
}

}  // namespace

Result<ProbeClient> ProbeClient::New(const config::HTTPHealthzcheckConfig& settings, bool verify_tls) {
  InitCurlOnce();
  std::unique_ptr<CURL, Cleanup> handle(curl_easy_init());
  if (!handle) return Error::New("cannot create an HTTP client handle");
  CURL* curl = handle.get();
  Set(curl, CURLOPT_NOSIGNAL, 1L);
  Set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  Set(curl, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  Set(curl, CURLOPT_CONNECTTIMEOUT, long(settings.DialTimeout));
  Set(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  Set(curl, CURLOPT_TCP_KEEPIDLE, long(settings.KeepAliveTimeout));
  Set(curl, CURLOPT_TCP_KEEPINTVL, long(settings.KeepAliveTimeout));
  Set(curl, CURLOPT_MAXAGE_CONN, long(settings.IdleConnTimeout));
  // An empty proxy turns off every proxy, including those named by the environment.
  Set(curl, CURLOPT_PROXY, "");
  Set(curl, CURLOPT_NOPROXY, "*");
  Set(curl, CURLOPT_FOLLOWLOCATION, 0L);
  Set(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  Set(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
  if (!verify_tls) {
    Set(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    Set(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  return ProbeClient(std::move(handle));
}

Result<long> ProbeClient::Get(const std::string& url, std::chrono::milliseconds timeout, BodyHandling body) {
  CURL* curl = curl_.get();
  Exchange exchange{curl, body};
  char reason[CURL_ERROR_SIZE] = "";
  Set(curl, CURLOPT_URL, url.c_str());
  Set(curl, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  Set(curl, CURLOPT_HEADERDATA, &exchange);
  Set(curl, CURLOPT_ERRORBUFFER, reason);
  const CURLcode rc = curl_easy_perform(curl);
  Set(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  Set(curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  // Once the headers are in, the response counts, whatever became of its body.
  if (exchange.status != 0) return exchange.status;
  return Error::New(fmt::format("Get \"{}\": {}", url, reason[0] ? reason : curl_easy_strerror(rc)));
}

Error ParseURL(const std::string& url) {
  InitCurlOnce();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return Error::New(fmt::format("parse \"{}\": out of memory", url));
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error::New(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  return {};
}

}  // namespace qnh::healthzcheck
