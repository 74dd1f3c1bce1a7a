#pragma once
// A conversation as the model layer holds it: messages in order and the tools
// the model may call. Plain values; JSON travels as text.

#include <string>
#include <vector>

namespace engine::chat {

enum class Role { System, User, Assistant, Tool };

struct ToolCall {
  std::string id;         // the caller's id for the call (not shown to every family)
  std::string name;
  std::string arguments;  // a JSON object, as text
};

struct Message {
  Role role = Role::User;
  std::string content;
  std::vector<ToolCall> toolCalls;  // Assistant: the calls it made
  std::string toolName;             // Tool: the function whose result this is
  std::string toolCallId;           // Tool: the call it answers
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string parameters;  // a JSON Schema, as text; empty: no parameters
};

struct Transcript {
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
};

}  // namespace engine::chat
