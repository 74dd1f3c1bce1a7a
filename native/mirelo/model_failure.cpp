/*
 * Turns a model-layer error into a Failure by testing its alternatives in turn; one that is
 * neither tested kind keeps only its localized description.
 */
#include "model_failure.hpp"

namespace mirelo {

Failure toFailure(const model::ModelError& error) {
  if (const auto* generation = std::get_if<model::GenerationError>(&error)) return Failure(*generation);
  if (const auto* call = std::get_if<model::ToolCallError>(&error)) {
    return Failure(ToolCallFailure{call->toolName, model::localizedDescription(*call)});
  }
  return Failure::other(model::localizedDescription(error));
}

}  // namespace mirelo
