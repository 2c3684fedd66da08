// Errors as values. An Error is either nil (success) or carries a message and an optional
// link to the error it wraps; named errors (kErrX constants) are compared by identity
// through any amount of wrapping with Is(). Result<T> is a value or an Error.
// Immutable once built; safe to copy and share between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morvik::sys {

class Error {
 public:
  Error() = default;  // nil: no error

  // A fresh error with this message (no identity beyond itself).
  static Error New(std::string message);

  // "%w: %v": message "outer: cause", identifiable as outer (and whatever outer wraps).
  static Error Wrap(const Error& outer, const Error& cause);

  // A new message around err, still identifiable as err ("context: %w" style).
  static Error WithMessage(std::string message, const Error& err);

  bool IsNil() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when there is an error
  const std::string& Message() const;                           // "" for nil

  // True when err is target or wraps it (identity, not text).
  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> unwrap;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Go's %v of an error: its message, or "<nil>".
std::string ErrText(const Error& err);

// Go's %v of a list of strings: "[a b c]".
std::string ListText(const std::vector<std::string>& items);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT
  bool ok() const { return err_.IsNil(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
};

using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace morvik::sys

template <>
struct fmt::formatter<morvik::sys::Error> : fmt::formatter<std::string> {
  auto format(const morvik::sys::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(morvik::sys::ErrText(e), ctx);
  }
};
