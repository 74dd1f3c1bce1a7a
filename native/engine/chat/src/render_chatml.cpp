// ChatML as Qwen 2.5, Qwen 3 and SmolLM2 lay it out:
//   <|im_start|>system\n{system}<|im_end|>\n
//   <|im_start|>user\n{text}<|im_end|>\n
//   <|im_start|>assistant\n{text}\n<tool_call>\n{"name": ..., "arguments": ...}\n</tool_call><|im_end|>\n
//   <|im_start|>user\n<tool_response>\n{result}\n</tool_response><|im_end|>\n
//   <|im_start|>assistant\n
// Tools go into the system turn after its text, one JSON object a line
// inside <tools></tools>, with the instructions the Qwen templates give.
// Qwen 3 reasons in <think> blocks: replies before the last user message are
// shown without theirs, and with thinking off the assistant's turn opens
// with an empty one.

#include "common/json_string.hpp"
#include "layouts.hpp"

namespace engine::chat::detail {
namespace {

constexpr std::string_view kStart = "<|im_start|>";
constexpr std::string_view kEnd = "<|im_end|>";

void turn(Prompt& p, std::string_view role, std::string_view text) {
  p.marker(kStart);
  p.append(role);
  p.append("\n");
  p.append(text);
  p.marker(kEnd);
  p.append("\n");
}

std::string toolsSystem(const Transcript& t, std::string_view system) {
  std::string s(system);
  if (!s.empty()) s += "\n\n";
  s +=
      "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
      "You are provided with function signatures within <tools></tools> XML tags:\n<tools>";
  for (const auto& tool : t.tools) s += "\n" + pythonJSON(toolJSON(tool));
  s +=
      "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
      "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
      "<args-json-object>}\n</tool_call>";
  return s;
}

// The reply without the reasoning before its last </think>.
std::string_view withoutReasoning(std::string_view content) {
  const auto end = content.rfind("</think>");
  if (end == std::string_view::npos) return content;
  content.remove_prefix(end + std::string_view("</think>").size());
  while (!content.empty() && content.front() == '\n') content.remove_prefix(1);
  return content;
}

}  // namespace

Result<Prompt> renderChatML(const Transcript& t, const Format& format, const RenderOptions& options) {
  Prompt p;
  const auto& ms = t.messages;
  std::size_t lastUser = 0;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].role == Role::User) lastUser = i;
  }
  std::size_t from = 0;
  std::string_view system = format.defaultSystem();
  if (!ms.empty() && ms.front().role == Role::System) {
    system = ms.front().content;
    from = 1;
  }
  if (!t.tools.empty())
    turn(p, "system", toolsSystem(t, system));
  else if (from == 1 || !system.empty())
    turn(p, "system", system);

  for (std::size_t i = from; i < ms.size(); ++i) {
    const Message& m = ms[i];
    switch (m.role) {
      case Role::System: turn(p, "system", m.content); break;
      case Role::User: turn(p, "user", m.content); break;
      case Role::Assistant: {
        const std::string_view content = format.reasons() && i < lastUser ? withoutReasoning(m.content) : m.content;
        p.marker(kStart);
        p.append("assistant\n");
        p.append(content);
        for (std::size_t c = 0; c < m.toolCalls.size(); ++c) {
          if (c > 0 || !content.empty()) p.append("\n");
          std::string call = "<tool_call>\n{\"name\": ";
          common::appendJSONString(call, m.toolCalls[c].name);
          call += ", \"arguments\": " + pythonJSONText(m.toolCalls[c].arguments) + "}\n</tool_call>";
          p.append(call);
        }
        p.marker(kEnd);
        p.append("\n");
        break;
      }
      case Role::Tool: {
        // Results of one round of calls share one user turn.
        if (i == from || ms[i - 1].role != Role::Tool) {
          p.marker(kStart);
          p.append("user");
        }
        p.append("\n<tool_response>\n");
        p.append(m.content);
        p.append("\n</tool_response>");
        if (i + 1 == ms.size() || ms[i + 1].role != Role::Tool) {
          p.marker(kEnd);
          p.append("\n");
        }
        break;
      }
    }
  }
  p.marker(kStart);
  p.append("assistant\n");
  if (format.reasons() && !options.thinking) p.append("<think>\n\n</think>\n\n");
  return p;
}

}  // namespace engine::chat::detail
