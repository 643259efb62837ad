// Error values: the one failure model of every component.
//
// An `Error` is either empty (success) or holds a text and may carry causes.
// Components return errors as values and never throw across their
// boundaries. Wrapping adds context ("context: cause") and keeps the cause;
// joining carries several causes. `Is` finds a sentinel at any depth.
// Sentinels are process-wide constants compared by identity, never by text:
//
//   inline const qnh::Error kErrSomething = qnh::Error::New("something failed");
//   if (err.Is(kErrSomething)) ...
//
// Both `Error` and `Result` must be looked at: dropping one is a compile
// warning. Where a failure truly does not matter, say so with a cast to void
// and a comment why.
#pragma once

#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qnh {

class [[nodiscard]] Error {
 public:
  // The empty value: success.
  Error() = default;

  // A new error with `text` and no cause; every call makes a distinct identity.
  static Error New(std::string text);

  // "context: cause", keeping `cause` for identity tests.
  static Error Wrap(std::string_view context, const Error& cause);

  // An error whose text is `text` alone and that still carries `cause` for
  // identity tests: a failure marked as being of a kind.
  static Error WithCause(std::string text, const Error& cause);

  // Several causes in one error whose text is theirs joined by `separator`.
  // Empty errors among them are skipped; none left gives the empty value.
  static Error Join(const std::vector<Error>& causes, std::string_view separator = "\n");

  // A failed system call: "<call>: <the C library's text for code>", as in
  // "open /var/log/x.log: No such file or directory". `call` names the call
  // and, where it helps, its object.
  static Error FromErrno(std::string_view call, int code = errno);

  // The same with the reason's first letter in lower case, the form network
  // failures take: "connect: connection refused".
  static Error FromNetErrno(std::string_view call, int code = errno);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, causes included; empty for success.
  const std::string& text() const;

  // True when this error is `target` or carries it among its causes at any depth.
  bool Is(const Error& target) const;

  // The direct causes (one for a wrapped error, several for a joined one).
  const std::vector<Error>& causes() const;

  // Identity, not text: two errors are equal when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// What a `Result` made from the empty error holds instead: a failure whose
// cause was lost on the way. Making one is a programming fault.
inline const Error kErrFailureWithoutError = Error::New("failure without an error");

// A value or the error that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // `error` must not be empty: a result is either a value or a failure.
  // Debug builds stop at an empty one; others report
  // `kErrFailureWithoutError`, never success without a value.
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(error_ && "a Result made from the empty error");
    if (!error_) error_ = kErrFailureWithoutError;
  }

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace qnh
