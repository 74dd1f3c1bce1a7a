#pragma once
// The decoded JSON value of the server: member order and integer/float kinds
// are kept, so values pass through unchanged.

#include <nlohmann/json.hpp>

namespace mirelo {

using JSON = nlohmann::ordered_json;

}  // namespace mirelo
