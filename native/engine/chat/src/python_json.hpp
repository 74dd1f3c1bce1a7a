#pragma once
// JSON written as the chat templates' `tojson` writes it (Python's
// json.dumps with ensure_ascii off): ", " and ": " between items on one
// line, or "," and ": " with an indent; member order kept.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace engine::chat::detail {

using Json = nlohmann::ordered_json;

// `text` as JSON, or nothing when it is not JSON or nests deeper than the
// writer below goes (it recurses once a level).
std::optional<Json> parseJSON(std::string_view text);

// indent < 0: one line.
std::string pythonJSON(const Json& value, int indent = -1);

// `text` parsed and written again in that style; text that is not JSON is
// returned as it is, since it is the model's or the caller's own text.
std::string pythonJSONText(std::string_view text, int indent = -1);

}  // namespace engine::chat::detail
