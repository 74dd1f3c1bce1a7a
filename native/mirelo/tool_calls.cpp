/*
 * Turns each tool call by the model into a stored record followed by a deliberate failure: the
 * tool writes to the collector it shares, and isInterception() later tells that failure from real
 * model errors.
 */
#include "tool_calls.hpp"

#include "ids.hpp"

namespace mirelo {

void ToolCallCollector::record(std::string name, std::string arguments) {
  // The id is made outside the lock: it reads the system's randomness.
  CapturedToolCall call{"call_" + newUUIDLower(), std::move(name), std::move(arguments)};
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<CapturedToolCall> ToolCallCollector::calls() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so a concurrent record() cannot reallocate the
  // vector under it.
  return calls_;
}

InterceptingTool::InterceptingTool(std::string name, std::string description, model::GenerationSchema parameters,
                                   std::shared_ptr<ToolCallCollector> collector)
    : name_(std::move(name)),
      description_(std::move(description)),
      parameters_(std::move(parameters)),
      collector_(std::move(collector)) {}

model::ToolOutcome InterceptingTool::call(const model::GeneratedContent& arguments) {
  // Recorded before failing, so whoever sees the failure already finds the call in calls().
  collector_->record(name_, arguments.jsonString());
  return common::unexpected(std::shared_ptr<const model::ToolFailure>(std::make_shared<ToolCallIntercepted>()));
}

bool isInterception(const model::ModelError& error) {
  return model::underlyingErrorAs<ToolCallIntercepted>(error) != nullptr;
}

}  // namespace mirelo
