#pragma once
// The model as clients see it: the availability report and the model list,
// computed afresh from the model on every call.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "json.hpp"
#include "route_context.hpp"
#include "model/system_language_model.hpp"

namespace mirelo {

// The text for an unavailability reason, e.g. the "still downloading" line.
std::string reasonText(const model::Availability& availability);

// {"available": true, "contextSize": N} or {"available": false, "reason": text}.
JSON availabilityJSON(const model::SystemLanguageModel& model);
// {"object": "list", "data": [{"id", "object", "owned_by"[, "context_length"]}]}
JSON modelListJSON(const model::SystemLanguageModel& model);

asio::awaitable<RouteOutcome> handleHealth(RouteContext& context);
asio::awaitable<RouteOutcome> handleModels(RouteContext& context);

}  // namespace mirelo
