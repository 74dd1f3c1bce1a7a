#pragma once
// What one finished, non-streamed chat run produced: reply text, or the tool
// calls the model made (never both).

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tool_calls.hpp"

namespace mirelo {

class ChatOutcome {
 public:
  static ChatOutcome text(std::string text) { return ChatOutcome(std::move(text)); }
  static ChatOutcome toolCalls(std::vector<CapturedToolCall> calls) { return ChatOutcome(std::move(calls)); }

  // Under a response schema: the JSON text of the structured reply.
  const std::string* textValue() const { return std::get_if<std::string>(&value_); }
  // In the order they were recorded.
  const std::vector<CapturedToolCall>* toolCallsValue() const {
    return std::get_if<std::vector<CapturedToolCall>>(&value_);
  }

 private:
  explicit ChatOutcome(std::variant<std::string, std::vector<CapturedToolCall>> value) : value_(std::move(value)) {}
  std::variant<std::string, std::vector<CapturedToolCall>> value_;
};

}  // namespace mirelo
