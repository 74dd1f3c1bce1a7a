#pragma once
// What the built-in model knows about generation schemas: whether content fits
// one, and the content it makes up for one.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "model/generation_schema.hpp"

namespace model {

// Why the value does not fit the schema; nothing when it fits.
std::optional<std::string> misfit(const GenerationSchema& schema, const nlohmann::ordered_json& value);

// Content made from the schema: every required property, the smallest allowed
// arrays, the first alternative of each choice. Ends on recursive schemas (a
// reference met again inside itself becomes null). Fails when an array asks
// for more than `maxElements` elements.
common::Result<nlohmann::ordered_json, std::string> contentFor(const GenerationSchema& schema, std::int64_t maxElements);

}  // namespace model
