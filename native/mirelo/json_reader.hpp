#pragma once
// Decoding of outside JSON text (request bodies). The top level must be an
// object or an array, nesting is bounded by kMaxJSONDepth, and a failure is
// the client's 400 (invalid_request_error) saying what is wrong and where
// the reader stopped. Thread-safe.

#include <string>
#include <string_view>

#include "failure.hpp"
#include "json.hpp"

namespace mirelo {

Result<JSON> readJSON(std::string_view text);

// What is wrong with a JSON text of any kind and where the reader stopped
// (the parser's description); empty when it reads.
std::string jsonSyntaxProblem(std::string_view text);

}  // namespace mirelo
