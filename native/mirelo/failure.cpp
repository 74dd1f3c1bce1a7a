/*
 * Turns whichever error a Failure holds into readable text by visiting its variant.
 */
#include "failure.hpp"

namespace mirelo {

namespace {

// std::visit needs a match for every alternative of Failure::Value, so adding an alternative
// without an overload here does not compile.
struct Describe {
  std::string operator()(const APIError& error) const { return error.message; }
  std::string operator()(const model::GenerationError& error) const { return error.description; }
  std::string operator()(const ToolCallFailure& error) const { return error.description; }
  std::string operator()(const NetworkError& error) const { return error.code.message(); }
  std::string operator()(const OtherError& error) const { return error.description; }
};

}  // namespace

std::string Failure::description() const { return std::visit(Describe{}, value_); }

}  // namespace mirelo
