#pragma once
// Every failure of the model layer, as one value.

#include <memory>
#include <string>
#include <variant>

#include "model/generated_content.hpp"
#include "model/generation_error.hpp"
#include "model/generation_schema.hpp"
#include "model/tool.hpp"

namespace model {

// A tool's call failed and so ended the generation.
struct ToolCallError {
  std::string toolName;
  std::shared_ptr<const ToolFailure> underlyingError;  // never null
};

using ModelError = std::variant<GenerationError, ToolCallError, GenerationSchemaError, GeneratedContentError>;

// The localised description of any of them.
std::string localizedDescription(const GenerationError& error);
std::string localizedDescription(const ToolCallError& error);
std::string localizedDescription(const GenerationSchemaError& error);
std::string localizedDescription(const GeneratedContentError& error);
std::string localizedDescription(const ModelError& error);

// The underlying error of a tool-call error, when it is of kind F.
template <class F>
const F* underlyingErrorAs(const ModelError& error) {
  const auto* call = std::get_if<ToolCallError>(&error);
  return call == nullptr ? nullptr : dynamic_cast<const F*>(call->underlyingError.get());
}

}  // namespace model
