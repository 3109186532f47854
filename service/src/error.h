#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace veltra::service {

// A failure with a chain of context: the outermost message first, then its causes.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // This error as the cause of a new, outer message.
  Error context(std::string outer) const {
    Error wrapped(std::move(outer));
    wrapped.chain_.insert(wrapped.chain_.end(), chain_.begin(), chain_.end());
    return wrapped;
  }

  const std::string& message() const { return chain_.front(); }
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // The outermost message alone (pipe answers, last_error).
  std::string shortForm() const { return chain_.front(); }
  // The message, then "Caused by:" and one line per cause (log lines, final output).
  std::string fullForm() const;

 private:
  std::vector<std::string> chain_;
};

// Success with a value, or an Error.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace veltra::service
