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
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qnh {

class Error {
 public:
  // The empty value: success.
  Error() = default;

  // A new error with `text` and no cause; every call makes a distinct identity.
  static Error New(std::string text);

  // "context: cause", keeping `cause` for identity tests.
  static Error Wrap(std::string_view context, const Error& cause);

  // Several causes in one error whose text is theirs joined by `separator`.
  // Empty errors among them are skipped; none left gives the empty value.
  static Error Join(const std::vector<Error>& causes, std::string_view separator = "\n");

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

// A value or the error that kept it from being made.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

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
