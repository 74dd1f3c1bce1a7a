#include "json_reader.hpp"

#include <string>
#include <utility>

#include "limits.hpp"
#include "model/generated_content.hpp"

namespace mirelo {

namespace {

// The parser's description says where it stopped ("at line 1, column 9").
std::string problemOf(const model::JSONTextError& error) {
  if (error.tooDeep) return "it is nested deeper than " + std::to_string(kMaxJSONDepth) + " levels";
  return error.description.empty() ? "it cannot be read" : error.description;
}

}  // namespace

std::string jsonSyntaxProblem(std::string_view text) {
  auto value = model::readOrderedJSON(text, kMaxJSONDepth);
  return value ? std::string() : problemOf(value.error());
}

Result<JSON> readJSON(std::string_view text) {
  auto value = model::readOrderedJSON(text, kMaxJSONDepth);
  // Every refusal is the client's to fix: the text it sent, or valid JSON
  // beyond our own limit, never a fault of the model.
  if (!value) {
    if (value.error().tooDeep)
      return invalidRequest("JSON text is nested deeper than " + std::to_string(kMaxJSONDepth) + " levels.");
    return invalidRequest("The request body is not valid JSON: " + problemOf(value.error()) + ".");
  }
  if (!value->is_object() && !value->is_array()) {
    return invalidRequest(
        "The request body is not valid JSON for this API: at line 1, column 1, the top level must be an object or "
        "an array.");
  }
  return std::move(*value);
}

}  // namespace mirelo
