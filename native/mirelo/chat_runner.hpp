#pragma once
// Answers one chat request without streaming: a fresh collector and session,
// the request's options and response schema, one reply, and tool calls
// recognised by their interception.
//
// Blocks the calling thread while the model generates: call it off the
// network thread.

#include <memory>

#include "chat_outcome.hpp"
#include "chat_request.hpp"
#include "failure.hpp"
#include "model/generation_options.hpp"
#include "model/language_model_session.hpp"
#include "model/system_language_model.hpp"

namespace mirelo {

// Default sampling, the request's temperature and token limit.
model::GenerationOptions generationOptions(const ChatRequest& request);

// stopRequested (when set) is asked as the reply grows: a client that has gone
// ends the generation, whose failure then goes nowhere.
Result<ChatOutcome> runChat(const ChatRequest& request, std::shared_ptr<const model::SystemLanguageModel> model,
                            const model::StopRequested& stopRequested = {});

}  // namespace mirelo
