#pragma once
// The one mapping from any Failure to the answer a client sees.

#include <cstdint>

#include "api_error.hpp"
#include "failure.hpp"
#include "model/system_language_model.hpp"

namespace mirelo {

// contextSize is quoted, digit-grouped for the environment's locale, in the
// context-window message. Never fails.
APIError apiError(const Failure& failure, std::int64_t contextSize);
APIError apiError(const Failure& failure, const model::SystemLanguageModel& model);

}  // namespace mirelo
