#pragma once
// The "$transcript" reply: a compact JSON picture of everything a generation
// received (shape in the model layer's README).

#include <nlohmann/json.hpp>

#include "model/system_language_model.hpp"

namespace model {

nlohmann::ordered_json renderTranscript(const GenerationRequest& request);

}  // namespace model
