/*
 * Turns tool definitions, calls and results into plain message text for layouts without tool
 * roles, and holds small helpers the renderers share. withToolsAsText() moves the definitions into
 * a leading system message, folds calls into the assistant's content and makes results user
 * messages, so its output has no tools, calls or Tool roles left. toolJSON() describes one tool,
 * both here and for layouts that place tools themselves.
 */
#include "common/json_string.hpp"
#include "layouts.hpp"

namespace engine::chat::detail {

Json toolJSON(const ToolDefinition& tool) {
  Json function = Json::object();
  function["name"] = tool.name;
  if (!tool.description.empty()) function["description"] = tool.description;
  if (!tool.parameters.empty()) {
    auto parameters = parseJSON(tool.parameters);
    // A schema that does not parse is kept as a JSON string, so the object around it stays valid.
    function["parameters"] = parameters ? std::move(*parameters) : Json(tool.parameters);
  }
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

Transcript withToolsAsText(const Transcript& t) {
  Transcript out;
  std::size_t from = 0;
  if (!t.tools.empty()) {
    std::string system;
    if (!t.messages.empty() && t.messages.front().role == Role::System) {
      system = t.messages.front().content + "\n\n";
      from = 1;
    }
    system +=
        "You can call the functions below. To call one, reply with only a JSON object of the form "
        "{\"name\": function name, \"arguments\": object of arguments}.\n";
    for (const auto& tool : t.tools) system += "\n" + pythonJSON(toolJSON(tool));
    out.messages.push_back({Role::System, std::move(system), {}, {}, {}});
  }
  for (std::size_t i = from; i < t.messages.size(); ++i) {
    Message m = t.messages[i];
    if (m.role == Role::Assistant && !m.toolCalls.empty()) {
      for (const auto& call : m.toolCalls) {
        // Separates the calls from the reply's text and from each other; a call with nothing
        // before it starts the content.
        if (!m.content.empty()) m.content += "\n";
        m.content += "{\"name\": ";
        common::appendJSONString(m.content, call.name);
        m.content += ", \"arguments\": " + pythonJSONText(call.arguments) + "}";
      }
      m.toolCalls.clear();
    } else if (m.role == Role::Tool) {
      Json result = Json::object();
      if (!m.toolName.empty()) result["name"] = m.toolName;
      result["result"] = m.content;
      m = Message{Role::User, pythonJSON(result), {}, {}, {}};
    }
    out.messages.push_back(std::move(m));
  }
  return out;
}

std::string_view strip(std::string_view s) {
  // The ASCII characters that Python's str.strip() removes.
  constexpr std::string_view kSpace = " \t\n\r\v\f\x1c\x1d\x1e\x1f";
  const auto begin = s.find_first_not_of(kSpace);
  // Blank text has no last character to find, and the length below would be computed from npos.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

Error badTranscript(std::string message) { return Error{ErrorCode::BadTranscript, std::move(message)}; }

}  // namespace engine::chat::detail
