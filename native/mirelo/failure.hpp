#pragma once
// Failures as values: every layer returns a Result, and one mapping
// (apiError in error_mapping.hpp) turns any Failure into the HTTP answer.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/system/error_code.hpp>

#include "api_error.hpp"
#include "model/generation_error.hpp"

namespace mirelo {

// A socket error reported while receiving or sending.
struct NetworkError {
  boost::system::error_code code;
};

// A tool's own error that ended a generation (not an interception: those
// never become failures).
struct ToolCallFailure {
  std::string toolName;
  std::string description;
};

// Any other error, known only by its description (JSON decoding, schema
// construction, ...).
struct OtherError {
  std::string description;
};

class Failure {
 public:
  using Value = std::variant<APIError, model::GenerationError, ToolCallFailure, NetworkError, OtherError>;

  Failure(APIError error) : value_(std::move(error)) {}
  Failure(model::GenerationError error) : value_(std::move(error)) {}
  Failure(ToolCallFailure error) : value_(std::move(error)) {}
  Failure(NetworkError error) : value_(error) {}
  Failure(OtherError error) : value_(std::move(error)) {}

  static Failure network(boost::system::error_code code) { return Failure(NetworkError{code}); }
  static Failure other(std::string description) { return Failure(OtherError{std::move(description)}); }

  const Value& value() const noexcept { return value_; }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value_);
  }

  // The error's readable description, as a platform error would print it.
  std::string description() const;

 private:
  Value value_;
};

// A value or the Failure that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}
  Result(APIError error) : Result(Failure(std::move(error))) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Failure& failure() const& { return std::get<1>(state_); }
  Failure&& failure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;  // success
  Result(Failure failure) : failure_(std::move(failure)) {}
  Result(APIError error) : failure_(Failure(std::move(error))) {}

  bool ok() const noexcept { return !failure_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  const Failure& failure() const& { return *failure_; }
  Failure&& failure() && { return std::move(*failure_); }

 private:
  std::optional<Failure> failure_;
};

}  // namespace mirelo
