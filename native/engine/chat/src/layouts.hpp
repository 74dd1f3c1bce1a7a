#pragma once
// One renderer per layout, and what the layouts without tool roles share.

#include "engine/chat/format.hpp"
#include "python_json.hpp"

namespace engine::chat::detail {

Result<Prompt> renderChatML(const Transcript& t, const Format& format, const RenderOptions& options);
Result<Prompt> renderLlama3(const Transcript& t);
Result<Prompt> renderLlama31(const Transcript& t, const RenderOptions& options);
Result<Prompt> renderInst(const Transcript& t, bool llama2);
Result<Prompt> renderZephyr(const Transcript& t);

// {"type": "function", "function": {"name", "description", "parameters"}},
// the shape chat templates are given tools in.
Json toolJSON(const ToolDefinition& tool);

// The transcript with tools written into the system text, calls into the
// assistant's text and results as user turns, for layouts without tool roles.
Transcript withToolsAsText(const Transcript& t);

// Python's str.strip() over ASCII whitespace, as the templates' trim does.
std::string_view strip(std::string_view s);

Error badTranscript(std::string message);

}  // namespace engine::chat::detail
