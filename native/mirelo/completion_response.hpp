#pragma once
// The chat-completion object of a non-streamed reply.

#include <cstdint>
#include <string>

#include "chat_outcome.hpp"
#include "json.hpp"

namespace mirelo {

// {"id", "type": "function", "function": {"name", "arguments"}}
JSON toolCallJSON(const CapturedToolCall& call);

// With a fresh reply id and the current time.
JSON completionJSON(const ChatOutcome& outcome);
JSON completionJSON(const ChatOutcome& outcome, const std::string& id, std::int64_t created);

}  // namespace mirelo
