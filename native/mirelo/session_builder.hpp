#pragma once
// Turns a chat request's messages and tools into a model session whose
// transcript holds the instructions, tool definitions and earlier turns, plus
// the live prompt for the caller to submit. Synchronous; contacts no model.

#include <memory>
#include <string>

#include "chat_request.hpp"
#include "failure.hpp"
#include "tool_calls.hpp"
#include "model/language_model_session.hpp"
#include "model/system_language_model.hpp"

namespace mirelo {

struct PreparedSession {
  model::LanguageModelSession session;
  std::string prompt;
};

// Every tool of the session records into `collector`. Fails with an
// APIError for a request that cannot become a session, or passes on the
// platform's refusal of a tool-call argument text or an assembled schema.
Result<PreparedSession> makeSession(const ChatRequest& request, std::shared_ptr<ToolCallCollector> collector,
                                    std::shared_ptr<const model::SystemLanguageModel> model);

}  // namespace mirelo
