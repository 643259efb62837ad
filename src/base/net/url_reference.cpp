/*
 * Parses a URL reference by cutting off the fragment, then the scheme, the query, the authority
 * and the path, each from what the previous step left. String reassembles the stored fields. Host,
 * user, query and fragment are kept as written; host, user and fragment must still decode, and
 * only the path is stored decoded. Each failure is wrapped as `parse "<text>": <reason>`.
 */
#include "base/net/url_reference.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/escape.h"
#include "base/net/host_port.h"

namespace qnh::net {
namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // OR-ing in 0x20 folds upper case to lower: 'F' becomes 'f', giving 15.
  return (c | 0x20) - 'a' + 10;
}

Result<std::string> Unescape(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // A '%' needs two hex digits after it: "%4" at the end or "%zz" is refused, quoting up to
    // three bytes; "%41" decodes to 'A'.
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
      return Error::New("invalid URL escape " + Quote(text.substr(i, 3)));
    }
    decoded += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
    i += 2;
  }
  return decoded;
}

bool HasControlByte(std::string_view text) {
  // The cast keeps bytes of 0x80 and above out of the check, so only bytes below 0x20 and DEL
  // fail.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// ":" followed by digits only, or nothing at all.
bool IsOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  return std::all_of(colon_port.begin() + 1, colon_port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "scheme:rest"; no scheme when the text does not start with one.
Error SplitScheme(std::string_view text, std::string& scheme, std::string_view& rest) {
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Letters continue the scheme. A digit, '+', '-' or '.' continues it too, except in first
    // place: "1:x" has no scheme.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    // The first byte that cannot be part of a scheme decides: a colon ends the scheme, anything
    // else (as in "/a:b") means there is none. Text made only of scheme bytes has no scheme
    // either.
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = text.substr(0, i);
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = text.substr(i + 1);
    }
    return {};
  }
  return {};
}

Error CheckHost(std::string_view host) {
  std::string_view colon_port;
  // For a bracketed host, only what follows ']' may be a port; otherwise what follows the last
  // colon is. "h:80" and "[::1]:80" pass, "h:x" is refused.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    colon_port = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!IsOptionalPort(colon_port)) {
    return Error::New("invalid port " + Quote(colon_port) + " after host");
  }
  auto decoded = Unescape(host);
  return decoded.ok() ? Error() : decoded.error();
}

Error ParseAuthority(std::string_view authority, URLReference& url) {
  // The last '@' separates the user, so "a@b@host" has the user "a@b".
  const size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (Error err = CheckHost(host)) return err;
  url.host = host;
  if (at != std::string_view::npos) {
    url.has_user = true;
    url.user = authority.substr(0, at);
    if (auto decoded = Unescape(url.user); !decoded.ok()) return decoded.error();
  }
  return {};
}

Error ParseWithoutFragment(std::string_view text, URLReference& url) {
  if (HasControlByte(text)) return Error::New("invalid control character in URL");
  std::string_view rest;
  if (Error err = SplitScheme(text, url.scheme, rest)) return err;
  // Only a single '?' at the very end sets force_query: "x?" sets it, while "x?a?" has the query
  // "a?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A scheme followed by a path that is not rooted is opaque, e.g. "mailto:a@b".
      url.opaque = rest;
      return {};
    }
    // "a:b/c" without scheme would read as one: a relative path's first segment has no colon.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Error err = ParseAuthority(authority, url)) return err;
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  auto path = Unescape(rest);
  if (!path.ok()) return path.error();
  url.path = std::move(path).value();
  // The raw path is kept so that String writes the original escapes back.
  url.raw_path = rest;
  return {};
}

Error ParseError(std::string_view text, const Error& reason) {
  return Error::New("parse " + Quote(text) + ": " + reason.text());
}

}  // namespace

std::string URLReference::Hostname() const {
  const std::optional<HostPort> parts = SplitAtPort(host);
  return std::string(Unbracketed(parts ? parts->host : host));
}

std::string URLReference::Port() const {
  const std::optional<HostPort> parts = SplitAtPort(host);
  return parts ? std::string(parts->port) : std::string();
}

std::string URLReference::String() const {
  std::string text;
  if (!scheme.empty()) text += scheme + ":";
  if (!opaque.empty()) {
    text += opaque;
  } else {
    // "file:/x" (omit_host, no host or user) is written without "//".
    if ((!scheme.empty() || !host.empty() || has_user) && !(omit_host && host.empty() && !has_user)) {
      if (!host.empty() || !path.empty() || has_user) text += "//";
      if (has_user) text += user + "@";
      text += host;
    }
    if (!raw_path.empty() && raw_path.front() != '/' && !host.empty()) text += '/';
    // Nothing is written before a relative path whose first segment has a colon, so "./" is added
    // to stop it from reading back as a scheme.
    if (text.empty() && raw_path.substr(0, raw_path.find('/')).find(':') != std::string::npos) text += "./";
    text += raw_path;
  }
  if (force_query || !query.empty()) text += "?" + query;
  if (!fragment.empty()) text += "#" + fragment;
  return text;
}

Result<URLReference> ParseURLReference(std::string_view text) {
  const size_t hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  URLReference url;
  // The error quotes only the text before '#'; a bad fragment escape quotes the whole text.
  if (Error err = ParseWithoutFragment(before, url)) return ParseError(before, err);
  if (hash != std::string_view::npos) {
    url.fragment = text.substr(hash + 1);
    if (auto decoded = Unescape(url.fragment); !decoded.ok()) return ParseError(text, decoded.error());
  }
  return url;
}

}  // namespace qnh::net
