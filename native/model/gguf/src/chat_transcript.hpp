#pragma once
// What the model reads: the session's transcript and live prompt as the chat
// format's conversation, tools with their parameters as JSON Schema, and the
// reply's schema described in the system text when asked for.

#include <string>

#include <nlohmann/json.hpp>

#include "engine/chat/transcript.hpp"
#include "model/generation_schema.hpp"
#include "model/system_language_model.hpp"

namespace model::gguf {

// The schema as JSON Schema, dependencies under "$defs".
nlohmann::ordered_json toJSONSchema(const GenerationSchema& schema);

engine::chat::Transcript chatTranscript(const GenerationRequest& request);

}  // namespace model::gguf
