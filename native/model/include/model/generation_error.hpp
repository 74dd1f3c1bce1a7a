#pragma once
// Failures of a generation, told apart as the server's error mapping needs.

#include <string>

namespace model {

struct GenerationError {
  enum class Kind { exceededContextWindowSize, guardrailViolation, unsupportedLanguageOrLocale, other };
  Kind kind = Kind::other;
  std::string description;  // the localised description; always set
};

}  // namespace model
