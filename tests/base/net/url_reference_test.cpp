/*
 * Checks ParseURLReference case by case by reducing each result to one line: the scheme, hostname,
 * port, decoded path and the reference written back out, or the error's text when parsing fails.
 * The cases cover relative paths, a scheme whose case is lowered, a file URL with no slashes after
 * the colon, bracketed IPv6 hosts with and without a port, user info, query and fragment, and the
 * texts the parser refuses.
 */
#include "base/net/url_reference.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qnh::net {
namespace {

// "scheme|hostname|port|path|written again", or the error's text.
std::string Shown(const Result<URLReference>& url) {
  if (!url.ok()) return url.error().text();
  const URLReference& u = url.value();
  // The path is shown decoded while String() keeps the original escape. In the "logs/x%20y" case
  // the path is "logs/x y" and the text written back is "logs/x%20y".
  return fmt::format("{}|{}|{}|{}|{}", u.scheme, u.Hostname(), u.Port(), u.path, u.String());
}

TEST(URLReferenceTest, PartsOrTheReasonForRefusing) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"/var/log/x.log", "|||/var/log/x.log|/var/log/x.log"},
      {"logs/x%20y", "|||logs/x y|logs/x%20y"},
      {"File:///tmp/x", "file|||/tmp/x|file:///tmp/x"},
      {"file:/tmp/x", "file|||/tmp/x|file:/tmp/x"},
      {"file://localhost:8080/x", "file|localhost|8080|/x|file://localhost:8080/x"},
      {"file://[::1]:9/x", "file|::1|9|/x|file://[::1]:9/x"},
      {"file://[::1]/x", "file|::1||/x|file://[::1]/x"},
      {"http://u@h/x?q#f", "http|h||/x|http://u@h/x?q#f"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"a:b/c", "a||||a:b/c"},
      {"x%zz", R"(parse "x%zz": invalid URL escape "%zz")"},
      {"file://[::1/x", R"(parse "file://[::1/x": missing ']' in host)"},
      {"file://host:x/y", R"(parse "file://host:x/y": invalid port ":x" after host)"},
      {"tab\there", R"(parse "tab\there": invalid control character in URL)"},
      {"x/y#%zz", R"(parse "x/y#%zz": invalid URL escape "%zz")"},
  };
  // Streaming c.text names the failing input next to the mismatch.
  for (const Case& c : cases) EXPECT_EQ(Shown(ParseURLReference(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace qnh::net
