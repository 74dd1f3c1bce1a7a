// Llama 3 headers:
//   <|begin_of_text|><|start_header_id|>{role}<|end_header_id|>\n\n{text, trimmed}<|eot_id|>
//   ... <|start_header_id|>assistant<|end_header_id|>\n\n
// Llama 3.1 and later add the system header with the knowledge date, put the
// tools in the first user message, write a call as
// {"name": ..., "parameters": ...} and a result as an ipython turn.

#include "common/json_string.hpp"
#include "layouts.hpp"

namespace engine::chat::detail {
namespace {

// Only the three markers go through marker(). Role and text go through append(), so marker texts
// inside a message stay ordinary text.
void turn(Prompt& p, std::string_view role, std::string_view text) {
  p.marker("<|start_header_id|>");
  p.append(role);
  p.marker("<|end_header_id|>");
  p.append("\n\n");
  p.append(text);
  p.marker("<|eot_id|>");
}

// renderLlama3() never passes Tool here, since withToolsAsText() has made such messages user ones,
// and renderLlama31() writes its ipython turns itself.
std::string_view roleName(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "ipython";
  }
  return "user";
}

// No eot_id follows: the turn stays open for the model's reply to continue.
void opening(Prompt& p) {
  p.marker("<|start_header_id|>");
  p.append("assistant");
  p.marker("<|end_header_id|>");
  p.append("\n\n");
}

}  // namespace

Result<Prompt> renderLlama3(const Transcript& transcript) {
  const Transcript t = withToolsAsText(transcript);
  Prompt p;
  p.marker("<|begin_of_text|>");
  for (const Message& m : t.messages) turn(p, roleName(m.role), strip(m.content));
  opening(p);
  return p;
}

Result<Prompt> renderLlama31(const Transcript& t, const RenderOptions& options) {
  const auto& ms = t.messages;
  std::size_t from = 0;
  std::string_view system;
  if (!ms.empty() && ms.front().role == Role::System) {
    // A view into t, which outlives it; strip() copies nothing.
    system = strip(ms.front().content);
    from = 1;
  }
  Prompt p;
  p.marker("<|begin_of_text|>");
  std::string header;
  if (!t.tools.empty()) header += "Environment: ipython\n";
  header += "Cutting Knowledge Date: December 2023\nToday Date: ";
  // The fallback is a fixed date, so the prompt never depends on the clock.
  header += options.date.empty() ? "26 Jul 2024" : options.date;
  header += "\n\n";
  header += system;
  // Written even without a system message; the header then ends in its two newlines, as turn()
  // trims nothing.
  turn(p, "system", header);

  // True from the start when there are no tools, so the check after the loop can fail only for a
  // transcript that has them.
  bool toolsPlaced = t.tools.empty();
  for (std::size_t i = from; i < ms.size(); ++i) {
    const Message& m = ms[i];
    if (m.role == Role::User && !toolsPlaced) {
      std::string text =
          "Given the following functions, please respond with a JSON for a function call with its proper "
          "arguments that best answers the given prompt.\n\n"
          "Respond in the format {\"name\": function name, \"parameters\": dictionary of argument name and its "
          "value}.Do not use variables.\n\n";
      for (const auto& tool : t.tools) text += pythonJSON(toolJSON(tool), 4) + "\n\n";
      text += strip(m.content);
      turn(p, "user", text);
      toolsPlaced = true;
    } else if (m.role == Role::Assistant && !m.toolCalls.empty()) {
      // The turn holds one bare JSON object, so a second call has no place; any text beside the
      // call is not written.
      if (m.toolCalls.size() > 1) return badTranscript("this chat format takes one tool call per message");
      std::string call = "{\"name\": ";
      common::appendJSONString(call, m.toolCalls.front().name);
      call += ", \"parameters\": " + pythonJSONText(m.toolCalls.front().arguments) + "}";
      turn(p, "assistant", call);
    } else if (m.role == Role::Tool) {
      // Unlike user and system texts, a result is passed on untrimmed.
      turn(p, "ipython", m.content);
    } else {
      turn(p, roleName(m.role), strip(m.content));
    }
  }
  // A lone system message with one tool ends here.
  if (!toolsPlaced) return badTranscript("tools need a user message to go in");
  opening(p);
  return p;
}

}  // namespace engine::chat::detail
