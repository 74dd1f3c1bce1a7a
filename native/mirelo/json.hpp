#pragma once
// The decoded JSON value of the server: member order and integer/float kinds
// are kept, so values pass through unchanged.

#include <nlohmann/json.hpp>

namespace mirelo {

using JSON = nlohmann::ordered_json;

// The member named key of an object, or null when it has none.
inline const JSON* member(const JSON& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace mirelo
