#pragma once
// Decoding of outside JSON text (request bodies). The top level must be an
// object or an array, nesting is bounded by kMaxJSONDepth, and a failure is
// an OtherError whose description says what is wrong and where. Thread-safe.

#include <string_view>

#include "failure.hpp"
#include "json.hpp"

namespace mirelo {

Result<JSON> readJSON(std::string_view text);

}  // namespace mirelo
