#pragma once
// The built-in model's script: the JSON file named by MIRELO_MODEL_SCRIPT that
// decides what the model reports and how it replies (format in README.md).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "model/system_language_model.hpp"

namespace model {

struct ScriptedToolCall {
  std::string name;
  nlohmann::ordered_json arguments;
};

// One entry of "replies"; the first rule whose `match` occurs in the live
// prompt decides the reply.
struct ReplyRule {
  std::optional<std::string> match;  // absent: always applies
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> snapshots;
  std::optional<nlohmann::ordered_json> content;
  std::vector<ScriptedToolCall> toolCalls;
  std::optional<std::string> error;
  std::int64_t delayMs = 0;
};

struct ModelScript {
  Availability availability;
  std::optional<std::int64_t> contextSize;
  std::vector<ReplyRule> replies;
};

// Parses the script's text. `origin` names the file in error texts, which are
// one line each: `model script "<origin>": <problem>`.
common::Result<ModelScript, std::string> parseModelScript(std::string_view text, std::string_view origin);

// Reads and parses the file at `path`.
common::Result<ModelScript, std::string> readModelScript(const std::string& path);

}  // namespace model
