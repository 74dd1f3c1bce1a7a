/*
 * Answers availability and context size queries with the values fixed at construction. Generation
 * is not overridden, so it is left to the base class.
 */
#pragma once
// A model that only reports availability and context size, as the front needs.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "model/system_language_model.hpp"

namespace model::testing {

class FakeModel final : public model::SystemLanguageModel {
 public:
  FakeModel(model::Availability availability, std::optional<std::int64_t> contextSize)
      : availability_(std::move(availability)), contextSize_(contextSize) {}

  // A default-built availability is what counts as available here; without an argument the model
  // reports no context size.
  static FakeModel available(std::optional<std::int64_t> contextSize = std::nullopt) { return {{}, contextSize}; }
  // The text is moved into the availability, and no context size is reported.
  static FakeModel unavailable(model::UnavailableReason reason, std::string text) {
    return {{false, reason, std::move(text)}, std::nullopt};
  }

  model::Availability availability() const override { return availability_; }
  std::optional<std::int64_t> reportedContextSize() const override { return contextSize_; }

 private:
  model::Availability availability_;
  std::optional<std::int64_t> contextSize_;
};

}  // namespace model::testing
