#include "json_reader.hpp"

#include <string>
#include <utility>

#include "limits.hpp"
#include "model/generated_content.hpp"

namespace mirelo {

Result<JSON> readJSON(std::string_view text) {
  auto value = model::readOrderedJSON(text, kMaxJSONDepth);
  if (!value) {
    // Our own limit on valid JSON, so the client's to fix, not a model failure.
    if (value.error().tooDeep)
      return invalidRequest("JSON text is nested deeper than " + std::to_string(kMaxJSONDepth) + " levels.");
    const std::string& description = value.error().description;
    return Failure::other(description.empty() ? "The data is not valid JSON." : description);
  }
  if (!value->is_object() && !value->is_array()) {
    return Failure::other("JSON text did not start with an array or an object.");
  }
  return std::move(*value);
}

}  // namespace mirelo
