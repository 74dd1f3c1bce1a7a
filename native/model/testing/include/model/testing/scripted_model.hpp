/*
 * Replays the same script on every call to generate, reporting itself available and without a
 * context size. Because generate is const, the recorded request and the delivery counter are
 * mutable. The counter is atomic and may be polled from another thread during a generation, while
 * the recorded request is a plain optional that each new generation overwrites.
 */
#pragma once
// A model whose one generation is given by the test: snapshots, then tool
// calls through the session's tools, then an error or the reply. It records
// what it was asked, for the runner's tests.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/language_model_session.hpp"
#include "model/system_language_model.hpp"

namespace model::testing {

// With no arguments it scripts an empty text reply, or an empty object when the request has a
// schema.
struct Generation {
  explicit Generation(std::vector<std::string> snapshots_ = {},
                      std::vector<std::pair<std::string, std::string>> toolCalls_ = {},
                      std::shared_ptr<const model::ModelError> error_ = nullptr,
                      std::string content_ = "{}")
      : snapshots(std::move(snapshots_)),
        toolCalls(std::move(toolCalls_)),
        error(std::move(error_)),
        content(std::move(content_)) {}

  std::vector<std::string> snapshots;
  std::vector<std::pair<std::string, std::string>> toolCalls;  // name, arguments JSON text
  std::shared_ptr<const model::ModelError> error;  // ends the generation when set
  std::string content;                              // JSON text of a structured reply
};

inline std::shared_ptr<const model::ModelError> failing(model::ModelError error) {
  return std::make_shared<const model::ModelError>(std::move(error));
}

class ScriptedModel final : public model::SystemLanguageModel {
 public:
  explicit ScriptedModel(Generation generation) : generation_(std::move(generation)) {}

  model::Availability availability() const override { return {}; }
  std::optional<std::int64_t> reportedContextSize() const override { return std::nullopt; }

  common::Result<model::GenerationOutput, model::ModelError> generate(
      const model::GenerationRequest& request, const model::SnapshotHandler& onSnapshot) const override {
    asked_ = Asked{request.prompt, request.options, request.schema != nullptr, request.tools.size()};
    std::string text;
    for (const std::string& snapshot : generation_.snapshots) {
      // Counted before the handler runs, so the snapshot that stops the generation is included.
      ++delivered_;
      // Snapshots are cumulative, so the latest one replaces the text instead of being appended.
      text = snapshot;
      // A stop is a successful end with the text so far; the scripted tool calls and error are
      // skipped.
      if (onSnapshot(snapshot) == model::SnapshotAction::stop) return model::GenerationOutput{text, std::nullopt};
    }
    std::optional<model::ModelError> toolError;
    for (const auto& [name, arguments] : generation_.toolCalls) {
      for (const auto& tool : request.tools) {
        // A scripted name that no tool has is passed over without an error.
        if (tool->name() != name) continue;
        // The parse result is dereferenced unchecked, so the script must hold valid JSON text.
        auto outcome = tool->call(*model::GeneratedContent::fromJSON(arguments));
        // Only the first tool error is kept, and the remaining calls still run. It takes
        // precedence over the scripted error below.
        if (!outcome && !toolError) toolError = model::ToolCallError{name, outcome.error()};
      }
    }
    if (toolError) return *toolError;
    if (generation_.error) return *generation_.error;
    if (request.schema != nullptr)
      return model::GenerationOutput{text, *model::GeneratedContent::fromJSON(generation_.content)};
    return model::GenerationOutput{text, std::nullopt};
  }

  struct Asked {
    std::string prompt;
    model::GenerationOptions options;
    bool schema = false;
    std::size_t tools = 0;
  };
  // Read after the generation has ended.
  const std::optional<Asked>& asked() const { return asked_; }
  int delivered() const { return delivered_.load(); }

 private:
  Generation generation_;
  mutable std::optional<Asked> asked_;
  mutable std::atomic<int> delivered_{0};
};

}  // namespace model::testing
