#pragma once
// Failures as values: every layer returns a Result, and one mapping
// (apiError in error_mapping.hpp) turns any Failure into the HTTP answer.

#include <string>
#include <utility>
#include <variant>

#include <boost/system/error_code.hpp>

#include "api_error.hpp"
#include "common/result.hpp"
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

  // The readable description: the API error's message, the generation or
  // tool error's description, the socket error's message, or the text given.
  std::string description() const;

 private:
  Value value_;
};

// A value or the Failure that prevented it.
template <class T>
using Result = common::Result<T, Failure>;

}  // namespace mirelo
