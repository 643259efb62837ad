/*
 * Parses an http or https URL. The scheme sets tls and the default port. The authority runs to the
 * first '/', '?' or '#'. The fragment is dropped from the target. SplitAuthority checks the host
 * and port and fills host, port and authority. The target always starts with '/'. Each failure
 * reads "parse \"<url>\": <reason>".
 */
#include "base/net/http_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace qnh::net {
namespace {

// Characters a host name may not hold.
constexpr std::string_view kNotInHostName = " \r\n\t/:#?!@{}[]\\$'\"^`*<>=;,+&()%";

bool Consume(std::string_view& text, std::string_view prefix) {
  // substr clamps, so a text shorter than the prefix fails the comparison.
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool IsDecimalPort(std::string_view port) {
  // Five digits at most keeps stoi within int range: "65536" fails, while "08080" passes as 8080.
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
           return c >= '0' && c <= '9';
         }) && std::stoi(std::string(port)) <= 65535;
}

// Fills host and port of `parts` from the authority "host[:port]" or "[v6][:port]";
// the reason when it is not well-formed.
std::optional<std::string_view> SplitAuthority(std::string_view authority, HTTPURL& parts) {
  std::string_view host = authority, port;
  if (authority.substr(0, 1) == "[") {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "Bad IPv6 address";
    // The host keeps its brackets: "[::1]".
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    // After ']' only ":port" or nothing may follow, so "[::1]x" fails.
    if (!after.empty() && !Consume(after, ":")) return "Bad IPv6 address";
    port = after;
    in6_addr ignored;
    // The brackets are stripped before inet_pton checks the literal.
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

}  // namespace

Result<HTTPURL> ParseHTTPURL(const std::string& url) {
  const auto failure = [&url](std::string_view reason) {
    return Error::New(fmt::format("parse \"{}\": {}", url, reason));
  };
  HTTPURL parts;
  parts.text = url;
  std::string_view rest = url;
  if (Consume(rest, "https://")) {
    parts.tls = true;
  } else if (!Consume(rest, "http://")) {
    return failure("Unsupported URL scheme");
  }
  // With no '/', '?' or '#', the whole rest is the authority.
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  // The fragment is dropped and the query is kept.
  target = target.substr(0, target.find('#'));
  if (target.find_first_of(" \r\n\t") != std::string_view::npos) return failure("Malformed input to a URL function");
  if (std::optional<std::string_view> reason = SplitAuthority(authority, parts)) return failure(*reason);
  // Built by appending: "/" + std::string(target) makes g++ 12 at -O2
  // report a false -Wrestrict (GCC bug 105651).
  std::string path = target.substr(0, 1) == "/" ? "" : "/";
  path += target;
  parts.target = std::move(path);
  return parts;
}

}  // namespace qnh::net
