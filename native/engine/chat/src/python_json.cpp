#include "python_json.hpp"

#include "common/json_string.hpp"

namespace engine::chat::detail {
namespace {

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write(std::string& out, const Json& v, int indent, int depth) {
  const char* itemSeparator = indent < 0 ? ", " : ",";
  if (v.is_object()) {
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

std::string pythonJSONText(std::string_view text, int indent) {
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::string(text);
  return pythonJSON(parsed, indent);
}

}  // namespace engine::chat::detail
