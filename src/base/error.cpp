/*
 * Errors are immutable nodes shared by pointer, and a null pointer means success. Every
 * constructor builds one node holding the full text and the non-empty causes: Wrap and WithCause
 * fall back to New when the cause is empty, and Join skips empty causes. Copies of an Error share
 * its node, so Is and == compare identity rather than text. The accessors return static empties
 * for success, so their references stay valid.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace qnh {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  // An empty cause gives a fresh error whose text is the context alone, with no trailing ": ".
  if (!cause) return New(std::string(context));
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  if (!cause) return New(std::move(text));
  return Error(std::make_shared<const Node>(Node{std::move(text), {cause}}));
}

Error Error::Join(const std::vector<Error>& causes, std::string_view separator) {
  Node node;
  for (const Error& cause : causes) {
    if (!cause) continue;
    // The separator goes only between kept causes: Join({a, empty, b}, "; ") gives "a; b" with two
    // causes.
    if (!node.causes.empty()) node.text.append(separator);
    node.text.append(cause.text());
    node.causes.push_back(cause);
  }
  // No causes, or only empty ones, gives success.
  if (node.causes.empty()) return Error();
  return Error(std::make_shared<const Node>(std::move(node)));
}

namespace {

// "<call>: <reason>", the reason as the C library words it.
std::string ErrnoText(std::string_view call, int code) {
  const char* reason = std::strerror(code);
  std::string text;
  text.reserve(call.size() + 2 + std::strlen(reason));
  text.append(call).append(": ").append(reason);
  return text;
}

}  // namespace

Error Error::FromErrno(std::string_view call, int code) { return New(ErrnoText(call, code)); }

Error Error::FromNetErrno(std::string_view call, int code) {
  std::string text = ErrnoText(call, code);
  // The index call.size() + 2 is the first byte after "call: ". For "connect", that is index 9, so
  // "Connection refused" becomes "connection refused".
  char& first = text[call.size() + 2];  // the C library's reasons are never empty
  first = static_cast<char>(std::tolower(static_cast<unsigned char>(first)));
  return New(std::move(text));
}

const std::string& Error::text() const {
  // A static, so the returned reference outlives a success value.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

const std::vector<Error>& Error::causes() const {
  static const std::vector<Error> kNone;
  return node_ ? node_->causes : kNone;
}

bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return false;
  // A sentinel and every copy of it share one node, so they match here.
  if (node_ == target.node_) return true;
  // Depth first through every cause, so each cause that Join keeps is searched.
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

}  // namespace qnh
