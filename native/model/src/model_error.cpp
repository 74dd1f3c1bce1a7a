/*
 * Turns model errors into text: most carry a finished description, a tool failure is put together
 * from the tool's name and its cause, and a ModelError goes to the overload for the alternative it
 * holds.
 */
#include "model/model_error.hpp"

namespace model {

std::string localizedDescription(const GenerationError& error) { return error.description; }

std::string localizedDescription(const ToolCallError& error) {
  // A missing cause and a cause with an empty description both give the short form, which ends in
  // "failed."
  const std::string cause = error.underlyingError ? error.underlyingError->description() : std::string();
  return "The tool \"" + error.toolName + "\" failed" + (cause.empty() ? "." : ": " + cause);
}

std::string localizedDescription(const GenerationSchemaError& error) { return error.description; }

std::string localizedDescription(const GeneratedContentError& error) { return error.description; }

std::string localizedDescription(const ModelError& error) {
  return std::visit([](const auto& e) { return localizedDescription(e); }, error);
}

}  // namespace model
