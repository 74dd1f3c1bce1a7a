/*
 * Builds the JSON object for a reply that is sent whole. The one-argument form supplies a new id
 * and the time, then calls the other, whose result depends only on its arguments and the model
 * name. The kind of outcome decides both the message and the finish reason.
 */
#include "completion_response.hpp"

#include "ids.hpp"
#include "model_identifier.hpp"

namespace mirelo {

JSON toolCallJSON(const CapturedToolCall& call) {
  return JSON{{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

JSON completionJSON(const ChatOutcome& outcome) { return completionJSON(outcome, newReplyId(), createdNow()); }

JSON completionJSON(const ChatOutcome& outcome, const std::string& id, std::int64_t created) {
  JSON message = JSON::object();
  message["role"] = "assistant";
  std::string finishReason = "stop";
  if (const std::string* text = outcome.textValue()) {
    message["content"] = *text;
  } else {
    // With tool calls the content key stays, as null, instead of being left out.
    message["content"] = nullptr;
    JSON calls = JSON::array();
    // The dereference holds because an outcome is either text or tool calls, and text was ruled
    // out above.
    for (const CapturedToolCall& call : *outcome.toolCallsValue())
      calls.push_back(toolCallJSON(call));
    message["tool_calls"] = std::move(calls);
    finishReason = "tool_calls";
  }

  JSON choice = JSON::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finishReason;

  JSON completion = JSON::object();
  completion["id"] = id;
  completion["object"] = "chat.completion";
  completion["created"] = created;
  completion["model"] = std::string(kModelIdentifier);
  completion["choices"] = JSON::array({std::move(choice)});
  return completion;
}

}  // namespace mirelo
