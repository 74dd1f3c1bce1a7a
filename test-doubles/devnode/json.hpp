#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace devnode {

// Key order matters to people reading the answers, so keep insertion order.
using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 from outside input becomes U+FFFD instead of throwing.
inline std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Parses without throwing; a discarded value means the text was not JSON.
inline Json parseJson(std::string_view text) { return Json::parse(text, nullptr, false); }

}  // namespace devnode
