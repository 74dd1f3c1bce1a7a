#pragma once
// Answers one chat request without streaming: a fresh collector and session,
// the request's options and response schema, one reply, and tool calls
// recognised by their interception.
//
// Blocks the calling thread while the model generates: call it off the
// network thread.

#include <memory>

#include "ChatOutcome.hpp"
#include "ChatRequest.hpp"
#include "Failure.hpp"
#include "model/GenerationOptions.hpp"
#include "model/SystemLanguageModel.hpp"

namespace mirelo {

// Default sampling, the request's temperature and token limit.
model::GenerationOptions generationOptions(const ChatRequest& request);

Result<ChatOutcome> runChat(const ChatRequest& request, std::shared_ptr<const model::SystemLanguageModel> model);

}  // namespace mirelo
