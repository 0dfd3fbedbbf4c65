#pragma once
// Failures are values: every step returns its result or a Failure, and each
// layer wraps the failure it received into a message of its own.

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vellumark {

/// One message and, optionally, the failure that caused it. The text is the
/// message, followed by ": " and the cause's text when there is a cause.
class Failure {
 public:
  explicit Failure(std::string message) : message_(std::move(message)) {}
  Failure(std::string message, Failure cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const Failure>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  /// The wrapped cause, or null.
  const Failure* cause() const { return cause_.get(); }
  std::string text() const;

 private:
  std::string message_;
  std::shared_ptr<const Failure> cause_;
};

/// The system's description of an error number, in lower case
/// ("no such file or directory").
std::string reason(int err);

/// A file-system failure: "OP PATH: reason", e.g. "open /a/b.txt: permission denied".
Failure system_failure(std::string_view op, std::string_view path, int err);

/// Either a value or a Failure; the expected-like return type of every step.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Failure& failure() const& { assert(!ok()); return std::get<1>(v_); }
  Failure&& failure() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Failure> v_;
};

/// A step that yields nothing but success or a Failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::make_shared<Failure>(std::move(failure))) {}  // NOLINT

  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  const Failure& failure() const { assert(!ok()); return *failure_; }

 private:
  std::shared_ptr<Failure> failure_;
};

}  // namespace vellumark
