/*
 * Table test of `ParseHTTPURL`. Only lowercase http and https are accepted. A missing port becomes
 * 80 or 443, the authority leaves out a default port, and the target keeps the query, drops the
 * fragment and defaults to "/". An IPv6 host keeps its brackets. A refusal reads `parse "<url>": `
 * followed by the reason.
 */
#include "base/net/http_url.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qnh::net {
namespace {

// "tls host port authority target", or the error's text.
std::string Shown(const Result<HTTPURL>& url) {
  // Errors are compared by text, so each refusal case also pins its exact wording.
  if (!url.ok()) return url.error().text();
  const HTTPURL& u = url.value();
  // A single line holds all five parts, so one string comparison covers every field.
  return fmt::format("{} {} {} {} {}", u.tls ? "tls" : "plain", u.host, u.port, u.authority, u.target);
}

TEST(HTTPURLTest, PartsOrTheReasonForRefusing) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:10248/healthz", "plain 127.0.0.1 10248 127.0.0.1:10248 /healthz"},
      {"https://127.0.0.1:6443/livez", "tls 127.0.0.1 6443 127.0.0.1:6443 /livez"},
      {"http://node/", "plain node 80 node /"},
      {"https://node:443", "tls node 443 node /"},  // the default port stays out of the Host header
      {"http://node:80?q#frag", "plain node 80 node /?q"},
      {"http://[::1]:9879/healthz", "plain [::1] 9879 [::1]:9879 /healthz"},
      {"http://[::1]/", "plain [::1] 80 [::1] /"},
      {"ftp://node/", R"(parse "ftp://node/": Unsupported URL scheme)"},
      {"HTTP://node/", R"(parse "HTTP://node/": Unsupported URL scheme)"},
      {"http://node/a b", R"(parse "http://node/a b": Malformed input to a URL function)"},
      {"http://no de/", R"(parse "http://no de/": Bad hostname)"},
      {"http://[::1/", R"(parse "http://[::1/": Bad IPv6 address)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": Bad IPv6 address)"},
      {"http://[zz]/", R"(parse "http://[zz]/": Bad IPv6 address)"},
      {"http://:80/", R"(parse "http://:80/": No host part in the URL)"},
      {"http://node:65536/", R"(parse "http://node:65536/": Port number was not a decimal number between 0 and 65535)"},
      {"http://node:8a/", R"(parse "http://node:8a/": Port number was not a decimal number between 0 and 65535)"},
  };
  // The URL is streamed on failure to identify the case.
  for (const Case& c : cases) EXPECT_EQ(Shown(ParseHTTPURL(c.url)), c.want) << c.url;
}

}  // namespace
}  // namespace qnh::net
