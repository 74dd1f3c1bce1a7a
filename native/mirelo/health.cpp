/*
 * Answers the health and model list routes with JSON built from the model's current state. Each
 * handler builds its body first, then sends it with status 200, even when the model is
 * unavailable: clients must read the body to learn that. The context size is asked for and
 * reported only while the model is available.
 */
#include "health.hpp"

#include "model_identifier.hpp"
#include "response_writer.hpp"

namespace mirelo {

std::string reasonText(const model::Availability& availability) {
  switch (availability.reason) {
    case model::UnavailableReason::deviceNotEligible: return "This Mac can't run Apple Intelligence.";
    case model::UnavailableReason::appleIntelligenceNotEnabled:
      return "Apple Intelligence is turned off. Turn it on in System Settings \u2192 Apple Intelligence & Siri.";
    case model::UnavailableReason::modelNotReady: return "Apple's on-device model is still downloading. Try again later.";
    // Leaves the switch for the general sentence below, which quotes the model's own reason text.
    case model::UnavailableReason::other: break;
  }
  return "Apple's on-device model is unavailable (" + availability.reasonText + ").";
}

JSON availabilityJSON(const model::SystemLanguageModel& model) {
  // Read once, so that the flag and the reason come from the same report.
  const model::Availability availability = model.availability();
  if (availability.available) return JSON{{"available", true}, {"contextSize", model.contextSize()}};
  return JSON{{"available", false}, {"reason", reasonText(availability)}};
}

JSON modelListJSON(const model::SystemLanguageModel& model) {
  JSON entry{{"id", kModelIdentifier}, {"object", "model"}, {"owned_by", "apple"}};
  // The entry stays in the list when the model is unavailable; only its context_length is left
  // out.
  if (model.availability().available) entry["context_length"] = model.contextSize();
  return JSON{{"object", "list"}, {"data", JSON::array({std::move(entry)})}};
}

asio::awaitable<RouteOutcome> handleHealth(RouteContext& context) {
  RouteOutcome sent = co_await respondJSON(context.connection, 200, availabilityJSON(*context.model));
  co_return sent;
}

asio::awaitable<RouteOutcome> handleModels(RouteContext& context) {
  RouteOutcome sent = co_await respondJSON(context.connection, 200, modelListJSON(*context.model));
  co_return sent;
}

}  // namespace mirelo
