/*
 * Chooses the status, message and type of the answer for a failure. An APIError passes through
 * unchanged, a generation error is sorted by its kind, and whatever remains becomes a 500 built
 * from the failure's description. The overload taking a model only decides which context size to
 * quote, then calls the other one.
 */
#include "error_mapping.hpp"

#include "number_format.hpp"

namespace mirelo {

namespace {

APIError modelFailed(const std::string& description) {
  return {500, "Apple's on-device model failed: " + description, "server_error"};
}

APIError fromGenerationError(const model::GenerationError& error, std::int64_t contextSize) {
  using Kind = model::GenerationError::Kind;
  // Kinds the client can act on return a 400 from inside the switch; only a kind that breaks out
  // reaches the 500 below.
  switch (error.kind) {
    case Kind::exceededContextWindowSize:
      return {400,
              "The conversation is too long for Apple's on-device model (" + groupedNumber(contextSize) +
                  " tokens). Start a new chat or pick a model with a larger context.",
              "context_length_exceeded"};
    case Kind::guardrailViolation:
      return {400, "Apple's safety guardrails blocked this request.", "content_filter"};
    case Kind::unsupportedLanguageOrLocale:
      return {400, "Apple's on-device model does not support this language.", "invalid_request_error"};
    case Kind::other: break;
  }
  return modelFailed(error.description);
}

}  // namespace

APIError apiError(const Failure& failure, std::int64_t contextSize) {
  if (const auto* error = failure.as<APIError>()) return *error;
  if (const auto* error = failure.as<model::GenerationError>()) return fromGenerationError(*error, contextSize);
  return modelFailed(failure.description());
}

APIError apiError(const Failure& failure, const model::SystemLanguageModel& model) {
  // Only the context-window message needs the size; don't ask the model otherwise.
  if (const auto* error = failure.as<model::GenerationError>();
      error != nullptr && error->kind == model::GenerationError::Kind::exceededContextWindowSize) {
    return apiError(failure, model.contextSize());
  }
  // No message built on this path quotes the size, so the default passed here never reaches the
  // client.
  return apiError(failure, model::kDefaultContextSize);
}

}  // namespace mirelo
