/*
 * Parses JSON under a nesting limit and writes it out again with Python's spacing.
 * pythonJSONText() chains the two halves, parseJSON() then pythonJSON(), and keeps the input where
 * parsing yields nothing. write() recurses through the value and appends to the single string that
 * pythonJSON() made.
 */
#include "python_json.hpp"

#include "common/json_string.hpp"

namespace engine::chat::detail {
namespace {

constexpr int kMaxDepth = 64;

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write(std::string& out, const Json& v, int indent, int depth) {
  const char* itemSeparator = indent < 0 ? ", " : ",";
  if (v.is_object()) {
    // Returning early keeps {} on one line under an indent too.
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += itemSeparator;
      first = false;
      if (indent >= 0) newline(out, indent, depth + 1);
      common::appendJSONString(out, key);
      out += ": ";
      write(out, item, indent, depth + 1);
    }
    // Back at the container's own depth, so the brace lines up with the line that opened it.
    if (indent >= 0) newline(out, indent, depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += itemSeparator;
      first = false;
      if (indent >= 0) newline(out, indent, depth + 1);
      write(out, item, indent, depth + 1);
    }
    if (indent >= 0) newline(out, indent, depth);
    out += ']';
  } else if (v.is_string()) {
    common::appendJSONString(out, v.get_ref<const std::string&>());
  } else {
    out += v.dump();  // numbers, booleans, null: the same in both writers
  }
}

}  // namespace

std::string pythonJSON(const Json& value, int indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

std::optional<Json> parseJSON(std::string_view text) {
  bool tooDeep = false;
  const Json::parser_callback_t limit = [&tooDeep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  Json parsed = Json::parse(text, limit, false);
  // nlohmann turns a root that the callback rejected into null, so tooDeep is what tells such text
  // from a valid null; is_discarded() covers malformed text, since parse() was told not to throw.
  if (tooDeep || parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string pythonJSONText(std::string_view text, int indent) {
  const auto parsed = parseJSON(text);
  return parsed ? pythonJSON(*parsed, indent) : std::string(text);
}

}  // namespace engine::chat::detail
