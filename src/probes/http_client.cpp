#include "probes/http_client.h"

#include <curl/curl.h>

#include <algorithm>

#include <fmt/format.h>

#include "probes/resolver.h"

namespace qnh::healthzcheck {

namespace {

// The state of one exchange, seen by the callbacks.
struct Exchange {
  CURL* curl;
  BodyHandling body;
  long status = 0;  // set once the final header block is complete
  Error socket_error{};  // why our socket could not be made, when it could not
};

// libcurl's sockets are made by the dialer's rule, so that a failure for
// the daemon's own want of descriptors or memory is told as such.
curl_socket_t OpenCurlSocket(void* user, curlsocktype, curl_sockaddr* address) {
  Result<UniqueFd> fd = OpenSocket(address->family, address->socktype, address->protocol);
  if (fd.ok()) return std::move(fd).value().release();
  static_cast<Exchange*>(user)->socket_error = fd.error();
  return CURL_SOCKET_BAD;
}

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

// Whole milliseconds until `deadline`, at least one: libcurl reads 0 as "no limit".
long MillisUntil(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<long>(std::clamp<int64_t>(left, 1, int64_t{1} << 40));
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(char* text) const { curl_free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return "";
  const CurlPtr<char> owned(raw);
  return raw;
}

class CurlClient final : public HTTPClient {
 public:
  CurlClient(CurlPtr<CURL> curl, const config::HTTPHealthzcheckConfig& settings, BodyHandling body)
      : curl_(std::move(curl)), settings_(settings), body_(body) {}

  Result<long> Get(const ParsedURL& url, Deadline deadline) override {
    const Deadline dial = DialDeadline(settings_, deadline);
    Result<CurlPtr<curl_slist>> resolved = Preresolve(url, dial);
    if (!resolved.ok()) return Error::New(fmt::format("Get \"{}\": {}", url.text, resolved.error().text()));
    CURL* curl = curl_.get();
    Exchange exchange{curl, body_};
    char reason[CURL_ERROR_SIZE] = "";
    Set(curl, CURLOPT_URL, url.text.c_str());
    Set(curl, CURLOPT_RESOLVE, resolved.value().get());
    Set(curl, CURLOPT_CONNECTTIMEOUT_MS, MillisUntil(dial));
    Set(curl, CURLOPT_TIMEOUT_MS, MillisUntil(deadline));
    Set(curl, CURLOPT_HEADERDATA, &exchange);
    Set(curl, CURLOPT_OPENSOCKETDATA, &exchange);
    Set(curl, CURLOPT_ERRORBUFFER, reason);
    const CURLcode rc = curl_easy_perform(curl);
    Set(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    Set(curl, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    Set(curl, CURLOPT_OPENSOCKETDATA, static_cast<void*>(nullptr));
    Set(curl, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
    // Once the headers are in, the response counts, whatever became of its body.
    if (exchange.status != 0) return exchange.status;
    if (exchange.socket_error) return Error::Wrap(fmt::format("Get \"{}\"", url.text), exchange.socket_error);
    return Error::New(fmt::format("Get \"{}\": {}", url.text, reason[0] ? reason : curl_easy_strerror(rc)));
  }

 private:
  // libcurl's own lookup runs on a thread of its own that the handle waits
  // for when it goes, past any time-out: a name is looked up here instead
  // and handed to libcurl as the address to use.
  static Result<CurlPtr<curl_slist>> Preresolve(const ParsedURL& url, Deadline deadline) {
    if (IsIPLiteral(url.host)) return CurlPtr<curl_slist>();
    Result<std::vector<Address>> addresses = Resolve(url.host, url.port, deadline);
    if (!addresses.ok()) return addresses.error();
    std::string entry = fmt::format("{}:{}:", url.host, url.port);
    for (const Address& address : addresses.value()) entry += address.Host() + ",";
    entry.pop_back();
    // Replaces the addresses an earlier attempt of the same call gave.
    CurlPtr<curl_slist> list(curl_slist_append(nullptr, fmt::format("-{}:{}", url.host, url.port).c_str()));
    if (list) list.reset(curl_slist_append(list.release(), entry.c_str()));
    if (!list) return Error::New("out of memory");
    return list;
  }

  CurlPtr<CURL> curl_;
  const config::HTTPHealthzcheckConfig settings_;
  const BodyHandling body_;
};

}  // namespace

Error InitProbeLibraries() {
  const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Error::New(fmt::format("curl_global_init: {}", curl_easy_strerror(code)));
  return {};
}

Deadline DialDeadline(const config::HTTPHealthzcheckConfig& settings, Deadline deadline) {
  return std::min(deadline, DeadlineAfter(settings.DialTimeout));
}

Result<ParsedURL> ParseURL(const std::string& url) {
  CurlPtr<CURLU> parsed(curl_url());
  if (!parsed) return Error::New(fmt::format("parse \"{}\": out of memory", url));
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error::New(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  ParsedURL parts{.text = url,
                  .host = Part(parsed.get(), CURLUPART_HOST),
                  .port = Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT),
                  .authority = Part(parsed.get(), CURLUPART_HOST),
                  .target = Part(parsed.get(), CURLUPART_PATH)};
  if (const std::string port = Part(parsed.get(), CURLUPART_PORT); !port.empty()) parts.authority += ":" + port;
  if (const std::string query = Part(parsed.get(), CURLUPART_QUERY); !query.empty()) parts.target += "?" + query;
  return parts;
}

Result<std::unique_ptr<HTTPClient>> NewHTTPClient(const config::HTTPHealthzcheckConfig& settings,
                                                  BodyHandling body) {
  CurlPtr<CURL> handle(curl_easy_init());
  if (!handle) return Error::WithCause("cannot create an HTTP client handle", ErrOwnResources);
  CURL* curl = handle.get();
  Set(curl, CURLOPT_NOSIGNAL, 1L);
  Set(curl, CURLOPT_PROTOCOLS_STR, "http");
  Set(curl, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  Set(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  Set(curl, CURLOPT_TCP_KEEPIDLE, long(settings.KeepAliveTimeout));
  Set(curl, CURLOPT_TCP_KEEPINTVL, long(settings.KeepAliveTimeout));
  Set(curl, CURLOPT_MAXAGE_CONN, long(settings.IdleConnTimeout));
  // An empty proxy turns off every proxy, including those named by the environment.
  Set(curl, CURLOPT_PROXY, "");
  Set(curl, CURLOPT_NOPROXY, "*");
  Set(curl, CURLOPT_FOLLOWLOCATION, 0L);
  Set(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenCurlSocket);
  Set(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  Set(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
  return std::unique_ptr<HTTPClient>(std::make_unique<CurlClient>(std::move(handle), settings, body));
}

}  // namespace qnh::healthzcheck
